#pragma once

#include "norvanta/circuit/Schedule.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace norvanta {
namespace circuit {

/// The strategy "mtiles_on_cpu" for one GPU worker helped by CPU workers: the
/// EXTRACT_MTILE nodes (building plain tiles from a tensor) are dealt round-robin
/// to the CPU workers, everything else runs on the GPU worker. A CPU worker's
/// built tiles are counted against its memory budget; when the count reaches the
/// limit a BARRIER node, listed on that CPU worker after the current tile, makes it
/// wait until the GPU has encoded an earlier tile of the same worker.
class BuildMtileOnCpuScheduler : public AbstractScheduler
{
public:
  /// One CPU worker's bookkeeping.
  struct CpuWorkerTrack
  {
    size_t workerIndex = 0;
    size_t mtilesAssigned = 0;
    size_t mtilesInMemory = 0;
    std::deque<uint64_t> barrierAnchors;
    size_t mtileLimit = 0;
    size_t mtileQuota = 0;
  };

  /// Tiles per barrier step, as a share of the tiles that fit.
  static constexpr double quotaFactor = 0.1;

  /// @param slotCount the slots of one tile; a tile takes 16 bytes per slot.
  explicit BuildMtileOnCpuScheduler(int slotCount);

  /// @throws assert_error "schedule.workerAssignments.size() ==
  ///         schedule.workerMetadata.size()", "type == DEVICE_CPU", "numCpus > 0",
  ///         "(numCpus + 1) == schedule.workerMetadata.size()" unless the workers are
  ///         one GPU and at least one CPU; std::runtime_error "CPU memory size too low
  ///         for the quota factor, MTile quota size is zero" before any node is placed.
  void computeSchedule(Schedule& schedule) override;

  void initDevicesInfo(const Schedule& schedule);
  void initSchedulerConstants(const Schedule& schedule);
  /// The current track's worker for an MTile, else the GPU worker.
  size_t getAssignedWorkerId(bool isMtile);
  void assignNodeToWorker(Schedule& schedule, const std::shared_ptr<Node>& node, size_t worker);
  /// Places the tile's ENCODE consumer on the GPU and adds a barrier when the
  /// current track is full.
  void handleMtileNode(Schedule& schedule, const std::shared_ptr<Node>& mtileNode);

  int64_t getGpuWorkerIndex() const { return gpuWorkerIndex; }
  size_t getMtileSizeBytes() const { return mtileSizeBytes; }
  const std::vector<CpuWorkerTrack>& getTracks() const { return tracks; }

private:
  int64_t gpuWorkerIndex = -1;
  size_t numCpus = 0;
  size_t currentTrack = 0;
  std::vector<CpuWorkerTrack> tracks;
  size_t mtileSizeBytes = 0;
};

} // namespace circuit
} // namespace norvanta
