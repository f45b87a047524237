#pragma once

#include "norvanta/circuit/Schedule.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace norvanta {
namespace circuit {

/// The strategy "emb": splits every embarrassingly parallel group of the circuit
/// (SchedulerHints) into connected components and deals them out over the workers;
/// every other node runs on worker 0. A GPU worker of device id 0 gets no component
/// (it keeps the rest of the circuit). One scheduler object serves one schedule.
class EmbarrassinglyParallelScheduler : public AbstractScheduler
{
public:
  using Component = std::set<std::shared_ptr<Node>>;
  using WorkerPreference = std::vector<std::pair<int, int>>;

  /// Fills the worker lists: each list holds its nodes in the circuit's topological
  /// order; every node is given worker 0's device.
  /// @throws std::runtime_error "Node <id> appears in 2 embarrassingly parallel
  ///         groups" (the lists still empty); "EmbarrassinglyParallelScheduler:
  ///         invalid worker" for an outside input on a device no worker has.
  void computeSchedule(Schedule& schedule) override;

  /// Places the components of every parallel group in nodeToWorker.
  void scheduleParallelBlocks(const Schedule& schedule);
  /// The components of the given nodes, edges taken both ways and only inside
  /// the set, ordered by their smallest node id.
  /// @throws std::runtime_error "Could not find node with id <id>".
  std::vector<Component> getConnectedComponents(const Circuit& circuit,
                                                const std::set<uint64_t>& nodeIds);
  /// (worker, count) of the component's outside inputs per worker that holds them,
  /// fewest first.
  /// @throws std::runtime_error "EmbarrassinglyParallelScheduler: invalid worker".
  WorkerPreference findWorkerPreference(const Schedule& schedule, const Component& component);
  /// @throws std::runtime_error "Node <id> appears in 2 embarrassingly parallel
  ///         groups" for a node placed before; earlier nodes stay placed.
  void assignComponentToWorker(const Component& component, int worker);

  const std::map<std::shared_ptr<Node>, int>& getNodeToWorker() const { return nodeToWorker; }

private:
  std::map<std::shared_ptr<Node>, int> nodeToWorker;
};

} // namespace circuit
} // namespace norvanta
