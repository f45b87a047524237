#include "norvanta/circuit/HeftScheduler.h"

#include "norvanta/circuit/Node.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/RunStats.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace norvanta {
namespace circuit {

namespace {

constexpr int64_t END_OF_TIME = std::numeric_limits<int64_t>::max();

struct GateCost
{
  std::vector<RunStats::OperationType> ops;
  bool nextChainIndex = false; // priced one chain index up (before the rescale)
};

const std::unordered_map<std::string, GateCost>& gateCosts()
{
  using R = RunStats;
  static const std::unordered_map<std::string, GateCost> costs = {
      {"READ", {{}}},
      {"SET_CI", {{}}},
      {"SELECTOR", {{}}},
      {"EXTRACT_MTILE", {{}}},
      // Nodes a model circuit holds besides the computing ones.
      {"OUTPUT", {{}}},
      {"BARRIER", {{}}},
      {"TO_DEVICE", {{R::TO_DEVICE}}},
      {"TO_WORKER", {{R::TO_DEVICE}}},
      {"FROM_WORKER", {{R::TO_DEVICE}}},
      {"SET", {{R::ENCODE}}},
      {"ENCODE", {{R::ENCODE}}},
      {"ADD", {{R::ADD_RAW}}},
      {"ADD_RAW", {{R::ADD_RAW}}},
      {"SUB", {{R::SUB_RAW}}},
      {"SUB_RAW", {{R::SUB_RAW}}},
      {"PADD", {{R::ADD_PLAIN_RAW}}},
      {"PADD_RAW", {{R::ADD_PLAIN_RAW}}},
      {"ADD_SCALAR_INT", {{R::ADD_PLAIN_RAW}}},
      {"ADD_SCALAR_DOUBLE", {{R::ADD_PLAIN_RAW}}},
      {"ADD_SCALAR_COMPLEX", {{R::ADD_PLAIN_RAW}}},
      {"PSUB", {{R::SUB_PLAIN_RAW}}},
      {"PSUB_RAW", {{R::SUB_PLAIN_RAW}}},
      {"MUL", {{R::MULTIPLY_RAW, R::RELINEARIZE, R::RESCALE_RAW}, true}},
      {"MUL_RAW", {{R::MULTIPLY_RAW}}},
      {"PMUL", {{R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, true}},
      {"PMUL_RAW", {{R::MULTIPLY_PLAIN_RAW}}},
      {"MUL_SCALAR_INT", {{R::MULTIPLY_PLAIN_RAW}}},
      {"MUL_SCALAR_DOUBLE", {{R::MULTIPLY_PLAIN_RAW}}},
      {"MUL_SCALAR_COMPLEX", {{R::MULTIPLY_PLAIN_RAW}}},
      {"SQ", {{R::SQUARE_RAW, R::RELINEARIZE, R::RESCALE_RAW}, true}},
      {"SQ_RAW", {{R::SQUARE_RAW}}},
      {"RELIN", {{R::RELINEARIZE}}},
      {"RESC", {{R::RESCALE_RAW}, true}},
      {"RESC_RAW", {{R::RESCALE_RAW}, true}},
      {"NEG", {{R::NEGATE}}},
      {"CONJ", {{R::CONJUGATE}}},
      {"CONJ_RAW", {{R::CONJUGATE}}},
      {"NULLIFY_IMAGINARY_PART", {{R::CONJUGATE, R::ADD_RAW}}},
      {"MUL_IMAGINARY_UNIT", {{R::MULTIPLY_IMAGINARY_UNIT}}},
      {"ROTATE", {{R::ROTATE}}},
      {"BOOTSTRAP", {{R::BOOTSTRAP}}},
      {"BOOTSTRAPREAL", {{R::BOOTSTRAP_REAL}}},
  };
  return costs;
}

} // namespace

HeftScheduler::HeftScheduler(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity), measures(he.getEstimatedMeasures())
{
}

int64_t HeftScheduler::time(int op, int chainIndex, DeviceType device) const
{
  return RunStats::getOperationTime(measures, static_cast<RunStats::OperationType>(op), chainIndex,
                                    he.slotCount(), device);
}

int64_t HeftScheduler::getNodeEstimatedDuration(const std::shared_ptr<Node>& node,
                                                const WorkerMetadata& worker)
{
  const std::string gate = node->getGateListName();
  auto it = gateCosts().find(gate);
  if (it == gateCosts().end())
    throw std::runtime_error(
        "HeftScheduler::getNodeEstimatedDuration - unrecognized node gate list name: " + gate);
  const int ci = node->getChainIndex() + (it->second.nextChainIndex ? 1 : 0);
  int64_t res = 0;
  for (RunStats::OperationType op : it->second.ops)
    res += time(op, ci, worker.deviceType);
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
  const int64_t t = time(RunStats::TO_DEVICE, node->getChainIndex(), DEVICE_GPU);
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
    auto first = intervals.upper_bound({ready, END_OF_TIME});
    if (first != intervals.begin())
      --first;
    for (auto it = first; it != intervals.end(); ++it) {
      const std::pair<int64_t, int64_t>& interval = *it;
      if (interval.second < ready)
        continue;
      const int64_t s = std::max(interval.first, ready);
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
  intervals.erase(bestInterval);
  intervals.insert({bestEnd, bestInterval.second});
  if (bestInterval.first != bestStart)
    intervals.insert({bestInterval.first, bestStart});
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
