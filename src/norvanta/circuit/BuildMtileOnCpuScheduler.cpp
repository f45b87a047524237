/*
 * Deals tile-building nodes in turn to the CPU workers and gives the other nodes of the circuit to
 * the single GPU worker. computeSchedule first rebuilds the per-CPU tracks and their limits, then
 * walks the nodes in topological order. For each tile, getAssignedWorkerId reads the current track
 * and handleMtileNode then updates that track and moves on to the next, so the two must be called
 * in that order.
 */
#include "norvanta/circuit/BuildMtileOnCpuScheduler.h"

#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>
#include <string>

namespace norvanta {
namespace circuit {

BuildMtileOnCpuScheduler::BuildMtileOnCpuScheduler(int slotCount)
    : mtileSizeBytes(16 * static_cast<size_t>(slotCount))
{
}

void BuildMtileOnCpuScheduler::computeSchedule(Schedule& schedule)
{
  NorvantaTimer::ScopedPush timer("BuildMtileOnCpuScheduler::computeSchedule");
  always_assert(schedule.workerAssignments.size() == schedule.workerMetadata.size());
  initDevicesInfo(schedule);
  initSchedulerConstants(schedule);
  for (const auto& node : schedule.circuit.getNodesInTopologicalOrder()) {
    const std::optional<NodeKind> kind = node->getKind();
    if (kind == NodeKind::ENCODE)
      continue; // placed with its EXTRACT_MTILE producer
    if (kind == NodeKind::EXTRACT_MTILE) {
      assignNodeToWorker(schedule, node, getAssignedWorkerId(true));
      handleMtileNode(schedule, node);
    } else {
      assignNodeToWorker(schedule, node, getAssignedWorkerId(false));
    }
  }
}

// Starts from empty tracks, so that nothing is left over from an earlier schedule.
void BuildMtileOnCpuScheduler::initDevicesInfo(const Schedule& schedule)
{
  tracks.clear();
  gpuWorkerIndex = -1;
  numCpus = 0;
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const DeviceType type = schedule.workerMetadata[i].deviceType;
    if (type == DEVICE_GPU) {
      gpuWorkerIndex = static_cast<int64_t>(i);
      continue;
    }
    always_assert(type == DEVICE_CPU);
    CpuWorkerTrack track;
    track.workerIndex = i;
    tracks.push_back(track);
    ++numCpus;
  }
  always_assert(numCpus > 0);
  // Holds only with exactly one GPU: with none the sum is one too large, with two it is one too
  // small.
  always_assert((numCpus + 1) == schedule.workerMetadata.size());
}

void BuildMtileOnCpuScheduler::initSchedulerConstants(const Schedule& schedule)
{
  currentTrack = 0;
  for (CpuWorkerTrack& track : tracks) {
    const int64_t m = schedule.workerMetadata.at(track.workerIndex).memoryLimit;
    track.mtileLimit = static_cast<size_t>(m) / mtileSizeBytes;
    // The product is rounded down: room for 25 tiles gives a quota of 2, and room for fewer than
    // 10 gives 0, which is refused below because the quota is later used as a divisor.
    track.mtileQuota = static_cast<size_t>(static_cast<double>(track.mtileLimit) * quotaFactor);
    always_assert(track.mtileQuota <= track.mtileLimit);
    if (track.mtileQuota == 0)
      throw std::runtime_error(
          "CPU memory size too low for the quota factor, MTile quota size is zero");
  }
}

size_t BuildMtileOnCpuScheduler::getAssignedWorkerId(bool isMtile)
{
  return isMtile ? tracks.at(currentTrack).workerIndex : static_cast<size_t>(gpuWorkerIndex);
}

void BuildMtileOnCpuScheduler::assignNodeToWorker(Schedule& schedule,
                                                  const std::shared_ptr<Node>& node, size_t worker)
{
  std::vector<uint64_t>& list = schedule.workerAssignments.at(worker);
  const WorkerMetadata& meta = schedule.workerMetadata.at(worker);
  list.push_back(node->getId());
  node->setAssignedWorker(meta.getDevice());
}

void BuildMtileOnCpuScheduler::handleMtileNode(Schedule& schedule,
                                               const std::shared_ptr<Node>& mtileNode)
{
  CpuWorkerTrack& track = tracks.at(currentTrack);
  ++track.mtilesAssigned;
  ++track.mtilesInMemory;
  // The tile is counted as held until its one ENCODE node has run, so a second consumer would
  // break the count.
  always_assert(mtileNode->getConsumers().size() == 1);
  const std::shared_ptr<Node> encodeNode = mtileNode->getConsumers()[0];
  always_assert(encodeNode->getKind() == NodeKind::ENCODE);
  assignNodeToWorker(schedule, encodeNode, static_cast<size_t>(gpuWorkerIndex));
  // Each quota-th tile of a track leaves its ENCODE node as an anchor. With a quota of 2 these are
  // the track's tiles 2, 4, 6 and so on.
  if (track.mtilesAssigned % track.mtileQuota == 0)
    track.barrierAnchors.push_back(encodeNode->getId());
  // With a limit of 25 and a quota of 2, the first barrier follows tile 25 and waits for the
  // encoding of tile 2. The count drops to 23, so the next barrier follows tile 27 and waits for
  // tile 4. As the quota is at most the limit, an anchor is present when the first barrier needs
  // one.
  if (track.mtilesInMemory == track.mtileLimit) {
    auto barrier =
        std::make_shared<BarrierNode>(static_cast<uint64_t>(schedule.circuit.allocateNodeId()));
    barrier->addInputId(track.barrierAnchors.front());
    schedule.circuit.addNode(barrier);
    // The barrier runs on this CPU worker after the current tile: the worker builds
    // no further tile until the GPU has encoded the anchored one, which keeps its
    // tiles in memory within the budget.
    assignNodeToWorker(schedule, barrier, track.workerIndex);
    track.barrierAnchors.pop_front();
    track.mtilesInMemory -= track.mtileQuota;
  }
  // Moves on only after the barrier is placed, since the code above works on the track that
  // received this tile.
  currentTrack = (currentTrack + 1) % numCpus;
}

} // namespace circuit
} // namespace norvanta
