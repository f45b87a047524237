/*
 * Builds a schedule by walking the circuit once in topological order and fixing a worker and a
 * time window for each node before the next is looked at. Three pieces of state carry the
 * decisions forward: the free intervals per worker, the map from node id to worker, and the window
 * written into each node. A node's ready time is read from the windows and workers of its inputs,
 * so inputs must be placed before their consumers.
 */
#include "norvanta/circuit/HeftScheduler.h"

#include "norvanta/circuit/Node.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace norvanta {
namespace circuit {

namespace {

// Closes the last free interval of a worker and also stands for "no candidate yet" in the search
// for the earliest end.
constexpr int64_t END_OF_TIME = std::numeric_limits<int64_t>::max();

} // namespace

HeftScheduler::HeftScheduler(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity), measures(he.getEstimatedMeasures())
{
}

int64_t HeftScheduler::time(heop::Counter op, int chainIndex, DeviceType device) const
{
  return heop::measuredTime(measures, op, chainIndex, he.slotCount(), device);
}

int64_t HeftScheduler::getNodeEstimatedDuration(const std::shared_ptr<Node>& node,
                                                const WorkerMetadata& worker)
{
  // Every gate of the catalogue carries its cost; only a kind defined outside the
  // library has none.
  const std::optional<NodeKind> kind = node->getKind();
  if (!kind)
    throw std::runtime_error(
        "HeftScheduler::getNodeEstimatedDuration - unrecognized node gate list name: " +
        std::string(node->getGateListName()));
  const heop::Cost& cost = heop::row(*kind).cost;
  // The time is looked up at the index before the gate lowers it: a rescaling node recorded at 5
  // uses the measure for 6.
  const int ci = node->getChainIndex() + (cost.move == heop::LOWERS_CHAIN_INDEX ? 1 : 0);
  int64_t res = 0;
  for (int i = 0; i < cost.size; ++i)
    res += time(cost.counters[i], ci, worker.deviceType);
  return res;
}

int64_t HeftScheduler::getEstimatedCommunicationDuration(const std::shared_ptr<Node>& node,
                                                         const WorkerMetadata& from,
                                                         const WorkerMetadata& to)
{
  if (from == to)
    return 0;
  if (from.deviceType == DEVICE_CPU && to.deviceType == DEVICE_CPU)
    return 0;
  // One measure prices either direction. With 30 microseconds, CPU to GPU costs 30 and GPU to
  // another GPU 60.
  const int64_t t = time(heop::TO_DEVICE, node->getChainIndex(), DEVICE_GPU);
  return from.deviceType == to.deviceType ? 2 * t : t;
}

void HeftScheduler::assignNodeToWorker(const std::shared_ptr<Node>& node, Schedule& schedule,
                                       FreeIntervals& freeIntervals,
                                       std::map<uint64_t, int>& placement)
{
  int64_t bestEnd = END_OF_TIME, bestStart = 0;
  int bestWorker = -1;
  std::pair<int64_t, int64_t> bestInterval;
  for (size_t w = 0; w < schedule.workerMetadata.size(); ++w) {
    const WorkerMetadata& worker = schedule.workerMetadata.at(w);
    // A node without inputs is ready at 0. Otherwise the latest arrival counts: inputs ending at
    // 100 and 80 with transfers of 0 and 30 give 110.
    int64_t ready = 0;
    for (const auto& in : node->getInputs()) {
      const WorkerMetadata& from = schedule.workerMetadata.at(placement.at(in->getId()));
      ready = std::max(ready, in->getExpectedExecutionWindow().second +
                                  getEstimatedCommunicationDuration(in, from, worker));
    }
    const int64_t d = getNodeEstimatedDuration(node, worker);
    // Free intervals are disjoint, so ends ascend with starts: the walk can begin at
    // the last interval starting by the ready time.
    const auto& intervals = freeIntervals.at(w);
    // With ready 110 and intervals {90,200} and {300,400}, upper_bound finds the second and the
    // step back returns to the first, where the node may still fit.
    auto first = intervals.upper_bound({ready, END_OF_TIME});
    if (first != intervals.begin())
      --first;
    for (auto it = first; it != intervals.end(); ++it) {
      const std::pair<int64_t, int64_t>& interval = *it;
      if (interval.second < ready)
        continue;
      const int64_t s = std::max(interval.first, ready);
      // Both comparisons are strict. On equal ends the lower worker index stays chosen, and an
      // interval filled to its very end is passed over, so the remainder inserted below is never
      // empty.
      if (d + s < bestEnd && d + s < interval.second) {
        bestEnd = d + s;
        bestStart = s;
        bestWorker = static_cast<int>(w);
        bestInterval = interval;
        break;
      }
    }
  }
  if (bestWorker < 0)
    throw std::runtime_error("HeftScheduler::computeSchedule - unexpected error");

  placement[node->getId()] = bestWorker;
  auto& intervals = freeIntervals.at(bestWorker);
  // Cutting 110 to 150 out of {90,200} leaves {150,200} and {90,110}. The erase must come first: a
  // zero-length window at the interval's start inserts the same pair again.
  intervals.erase(bestInterval);
  intervals.insert({bestEnd, bestInterval.second});
  if (bestInterval.first != bestStart)
    intervals.insert({bestInterval.first, bestStart});
  // The list follows topological order, not start time, since a later node may fill an earlier
  // gap.
  schedule.workerAssignments.at(bestWorker).push_back(node->getId());
  const WorkerMetadata& chosen = schedule.workerMetadata.at(bestWorker);
  // Every CPU worker is recorded as CPU 0.
  node->setAssignedWorker(
      Device(chosen.deviceType, chosen.deviceType == DEVICE_GPU ? chosen.deviceId : 0));
  node->setExpectedExecutionWindow(bestStart, bestEnd);
}

void HeftScheduler::computeSchedule(Schedule& schedule)
{
  NorvantaTimer::ScopedPush timer("HeftScheduler::computeSchedule");
  const std::vector<std::shared_ptr<Node>> nodes = schedule.circuit.getNodesInTopologicalOrder();
  FreeIntervals freeIntervals(schedule.workerMetadata.size(), {{0, END_OF_TIME}});
  std::map<uint64_t, int> placement;
  for (const auto& node : nodes)
    assignNodeToWorker(node, schedule, freeIntervals, placement);
  if (verbosity > VERBOSITY_NONE && !nodes.empty()) {
    const int64_t t = nodes.back()->getExpectedExecutionWindow().second;
    std::cout << "HeftScheduler estimated circuit runtime: "
              << NorvantaTimer::getDurationAsString(t, true) << " (" << t / 1000 << " ms)"
              << std::endl;
  }
}

} // namespace circuit
} // namespace norvanta
