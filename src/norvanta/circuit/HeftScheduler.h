#pragma once

#include "norvanta/circuit/Schedule.h"
#include "norvanta/hebase/HeOperations.h"
#include "norvanta/base/Verbosity.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class HeContext;

namespace circuit {

/// The strategy "heft": places every node, in topological order, on the worker
/// where it is estimated to finish earliest (insertion-based earliest finish time),
/// from the operation times the context measures. Each node gets its expected
/// execution window in microseconds; CPU workers are recorded as CPU device 0.
class HeftScheduler : public AbstractScheduler
{
public:
  using FreeIntervals = std::vector<std::set<std::pair<int64_t, int64_t>>>;

  /// Keeps the context (it must outlive the scheduler) and copies its measures.
  /// @throws std::runtime_error from HeContext::getEstimatedMeasures for a context
  ///         without measures.
  HeftScheduler(const HeContext& he, Verbosity verbosity);

  /// Places every node and, above VERBOSITY_NONE, prints the estimated run time
  /// (the end of the last node in topological order).
  /// @throws std::runtime_error for a gate without a duration or a missing measure;
  ///         the nodes placed before keep their places.
  void computeSchedule(Schedule& schedule) override;

  /// The node's estimated duration on the worker, in microseconds: the measured
  /// times of the counted operations its gate costs in the catalogue of HE
  /// operations, one chain index up for a gate that rescales.
  /// @throws std::runtime_error "HeftScheduler::getNodeEstimatedDuration -
  ///         unrecognized node gate list name: <name>" for a kind defined outside
  ///         the library; or the measures' error.
  int64_t getNodeEstimatedDuration(const std::shared_ptr<Node>& node, const WorkerMetadata& worker);
  /// The time to carry the producer's result from one worker to the other: 0 on the
  /// same worker or between CPUs, one toDevice time across CPU and GPU, two
  /// between GPUs.
  int64_t getEstimatedCommunicationDuration(const std::shared_ptr<Node>& node,
                                            const WorkerMetadata& from, const WorkerMetadata& to);
  /// Places one node on the worker where it ends earliest, cutting its window out of
  /// that worker's free intervals.
  /// @throws std::out_of_range "map::at" for an input not placed yet;
  ///         std::runtime_error "HeftScheduler::computeSchedule - unexpected error"
  ///         when no worker has room.
  void assignNodeToWorker(const std::shared_ptr<Node>& node, Schedule& schedule,
                          FreeIntervals& freeIntervals, std::map<uint64_t, int>& placement);

  const std::map<std::string, int64_t>& getMeasures() const { return measures; }

private:
  int64_t time(heop::Counter op, int chainIndex, DeviceType device) const;

  const HeContext& he;
  Verbosity verbosity;
  std::map<std::string, int64_t> measures;
};

} // namespace circuit
} // namespace norvanta
