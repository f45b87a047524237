#pragma once

#include "norvanta/circuit/Circuit.h"
#include "norvanta/base/Device.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/base/SaveableBasic.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {
namespace circuit {

class Node;

/// One worker of a run: its device and memory budget. Saved as a 16-byte record
/// (device type int32, device id int32, memory limit int64), without a header.
class WorkerMetadata : public SaveableBasic
{
public:
  WorkerMetadata() = default;
  WorkerMetadata(DeviceType type, int32_t id, int64_t memoryLimit)
      : deviceType(type), deviceId(id), memoryLimit(memoryLimit)
  {
  }

  DeviceType deviceType = DEVICE_CPU;
  int32_t deviceId = 0;
  int64_t memoryLimit = 0;

  Device getDevice() const { return Device(deviceType, deviceId); }

  std::streamoff save(std::ostream& out) const override;
  /// @throws std::runtime_error on a short read; nothing changes then.
  std::streamoff load(std::istream& in) override;

  bool operator==(const WorkerMetadata& o) const
  {
    return deviceType == o.deviceType && deviceId == o.deviceId && memoryLimit == o.memoryLimit;
  }
  bool operator!=(const WorkerMetadata& o) const { return !(*this == o); }
};

/// Which worker runs which node of a circuit, in which order: the hand-over between
/// the schedulers and the runner. A schedule owns its own copy of the circuit; the
/// node ids of its lists refer to that copy's nodes. Saved under "Schedule" with
/// context id -1; the pre-run lists are not saved.
class Schedule : public Saveable
{
public:
  /// Largest number of workers a saved schedule may hold.
  static constexpr uint64_t MAX_LOADED_WORKERS = 1000;

  Schedule() = default;
  Schedule(const Schedule&) = default;
  Schedule& operator=(const Schedule&) = default;

  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "Schedule"; }

  /// The length of every main-run list, in worker order.
  std::vector<int> getNumberOfAssignedNodes() const;
  /// The lists with every id replaced by the circuit's node.
  /// @throws std::runtime_error "Could not find node with id <id>".
  std::vector<std::vector<std::shared_ptr<Node>>>
  convertAssignmentsToPNode(const std::vector<std::vector<uint64_t>>& assignments) const;

  std::vector<WorkerMetadata> workerMetadata;
  std::vector<std::vector<uint64_t>> workerAssignments;
  std::vector<std::vector<uint64_t>> preRunAssignments;
  Circuit circuit;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads into a fresh schedule and takes it over only when the whole body was
  /// read, so a refused load leaves this schedule as it was.
  /// @throws std::runtime_error on a short read, more than 1000 workers, or a list
  ///         longer than the circuit's node count; as Circuit's load.
  void loadImpl(std::istream& in) override;
};

/// The base of the scheduling strategies.
class AbstractScheduler
{
public:
  virtual ~AbstractScheduler() = default;
  /// Whether the strategy may be given two or more GPU workers.
  virtual bool supportsMultipleGpus() const { return false; }

  /// Fills the schedule: a copy of the circuit (edges built), the workers, one
  /// empty main and pre-run list per worker, then the strategy's assignment.
  /// @throws assert_error "workerMetadata.size() > 0" (the schedule unchanged); as
  ///         the strategy.
  void compute(Schedule& schedule, const Circuit& circuit,
               const std::vector<WorkerMetadata>& workerMetadata);

protected:
  virtual void computeSchedule(Schedule& schedule) = 0;
};

/// Every node on the first worker, in topological order.
class SingleThreadRecordedScheduler : public AbstractScheduler
{
protected:
  /// @throws as getNodesInTopologicalOrder.
  void computeSchedule(Schedule& schedule) override;
};

/// Every node on the (last listed) worker of the device it was recorded for. In
/// GPU-memory mode the plain complex "SET" nodes go to the pre-run lists.
class DevicePreservingRecordedScheduler : public AbstractScheduler
{
public:
  explicit DevicePreservingRecordedScheduler(bool gpuMemoryMode) : gpuMemoryMode(gpuMemoryMode) {}
  bool isGpuMemoryMode() const { return gpuMemoryMode; }

protected:
  /// @throws std::runtime_error "DevicePreservingRecordedScheduler::computeSchedule -
  ///         there is no worker with device for node <id>(<gate>). Required device:
  ///         <device>"; nodes before it stay assigned.
  void computeSchedule(Schedule& schedule) override;

private:
  bool gpuMemoryMode;
};

} // namespace circuit
} // namespace norvanta
