/*
 * Spreads the independent parts of marked node groups over several workers and leaves the
 * remaining nodes to worker 0. Each marked group is split into connected components, which can run
 * side by side because no edge inside the group joins them. Placement goes in two passes, first by
 * the workers of a component's inputs and then by turn, and is recorded in nodeToWorker. Only
 * after that does computeSchedule walk the circuit and fill the workers' lists from that record.
 */
#include "norvanta/circuit/EmbarrassinglyParallelScheduler.h"

#include "norvanta/circuit/Node.h"
#include "norvanta/circuit/SchedulerHints.h"
#include "norvanta/base/NorvantaTimer.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

namespace norvanta {
namespace circuit {

void EmbarrassinglyParallelScheduler::computeSchedule(Schedule& schedule)
{
  NorvantaTimer::ScopedPush timer("EmbarrassinglyParallelScheduler::computeSchedule");
  // Has to run first, since the loop below reads the nodeToWorker entries it makes.
  scheduleParallelBlocks(schedule);
  const std::vector<std::shared_ptr<Node>> nodes = schedule.circuit.getNodesInTopologicalOrder();
  const Device first = schedule.workerMetadata.at(0).getDevice();
  for (const auto& node : nodes) {
    auto it = nodeToWorker.find(node);
    const int w = it == nodeToWorker.end() ? 0 : it->second;
    // One pass in topological order fills all lists, so within each list a node comes after those
    // of its inputs that are in the same list.
    std::vector<uint64_t>& list = schedule.workerAssignments.at(w);
    node->setAssignedWorker(first);
    list.push_back(node->getId());
  }
}

void EmbarrassinglyParallelScheduler::scheduleParallelBlocks(const Schedule& schedule)
{
  // A GPU of device id 0 comes first in the model framework's lists and keeps the
  // rest of the circuit to itself.
  std::vector<int> eligible;
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const WorkerMetadata& w = schedule.workerMetadata[i];
    if (!(w.deviceType == DEVICE_GPU && w.deviceId == 0))
      eligible.push_back(static_cast<int>(i));
  }
  // With fewer than two eligible workers there is nothing to spread, and nodeToWorker gets no
  // entries. The return also keeps an empty list from reaching the pool loop below, which would
  // then never end.
  if (eligible.size() <= 1)
    return;

  const std::map<std::string, std::set<uint64_t>> groups = schedule.circuit.getGroups();
  for (const auto& [name, ids] : groups) {
    if (!SchedulerHints::isBlock(name, SchedulerHints::EMBARRASSINGLY_PARALLEL))
      continue;
    const std::vector<Component> components = getConnectedComponents(schedule.circuit, ids);
    if (components.empty())
      continue;
    // Every group starts again at the first eligible worker.
    std::vector<int> pool;
    // Whole rounds of the eligible workers are added until there is a slot for each component.
    // Five components and workers {1, 2} give 1, 2, 1, 2, 1, 2, so neither worker can take more
    // than three.
    while (pool.size() < components.size())
      pool.insert(pool.end(), eligible.begin(), eligible.end());

    std::vector<bool> placed(components.size(), false);
    // This pass covers all components before any is placed by turn, so those with a preference
    // choose while the pool is still full.
    for (size_t k = 0; k < components.size(); ++k) {
      for (const auto& [worker, count] : findWorkerPreference(schedule, components[k])) {
        auto slot = std::find(pool.begin(), pool.end(), worker);
        if (slot == pool.end())
          continue;
        assignComponentToWorker(components[k], worker);
        // Uses up one slot. Once a worker has none left, later components fall back to their next
        // preference or to the second pass.
        pool.erase(slot);
        placed[k] = true;
        break;
      }
    }
    for (size_t k = 0; k < components.size(); ++k) {
      // A component placed by its inputs' workers is done; one whose nodes came
      // with a worker keeps it.
      if (placed[k] || (*components[k].begin())->getAssignedWorker().has_value())
        continue;
      // The pool cannot be empty here: it began with at least one slot per component, and each
      // component takes at most one.
      const int worker = pool.front();
      pool.erase(pool.begin());
      assignComponentToWorker(components[k], worker);
    }
  }
}

// Searches breadth first from each unvisited id, following edges both ways but only between nodes
// of the given set. With ids {1, 2, 3, 4} and edges 1 to 3 and 2 to 4, the result is {1, 3} and
// {2, 4}; two nodes linked only through an outside node stay apart.
std::vector<EmbarrassinglyParallelScheduler::Component>
EmbarrassinglyParallelScheduler::getConnectedComponents(const Circuit& circuit,
                                                        const std::set<uint64_t>& nodeIds)
{
  std::set<std::shared_ptr<Node>> allowed;
  for (uint64_t id : nodeIds)
    allowed.insert(circuit.getNodeById(id));
  std::set<std::shared_ptr<Node>> visited;
  std::vector<Component> res;
  for (uint64_t id : nodeIds) {
    std::shared_ptr<Node> start = circuit.getNodeById(id);
    if (visited.count(start))
      continue;
    Component component;
    std::deque<std::shared_ptr<Node>> queue{start};
    while (!queue.empty()) {
      std::shared_ptr<Node> n = queue.front();
      queue.pop_front();
      // A node reached twice before it was taken is queued twice; take it once.
      if (!visited.insert(n).second)
        continue;
      component.insert(n);
      auto visit = [&](const std::shared_ptr<Node>& m) {
        if (!visited.count(m) && allowed.count(m))
          queue.push_back(m);
      };
      for (const auto& c : n->getConsumers())
        visit(c);
      for (const auto& in : n->getInputs())
        visit(in);
    }
    res.push_back(std::move(component));
  }
  return res;
}

EmbarrassinglyParallelScheduler::WorkerPreference
EmbarrassinglyParallelScheduler::findWorkerPreference(const Schedule& schedule,
                                                      const Component& component)
{
  // A set, so an input that feeds several nodes of the component counts once.
  std::set<std::shared_ptr<Node>> outside;
  for (const auto& n : component)
    for (const auto& in : n->getInputs())
      if (!component.count(in))
        outside.insert(in);
  std::map<int, int> counts;
  for (const auto& in : outside) {
    // Inputs without a worker have no say. Placements made during this step are kept in
    // nodeToWorker and not on the nodes, so they do not count here.
    const std::optional<Device>& d = in->getAssignedWorker();
    if (!d)
      continue;
    int found = -1;
    for (size_t i = 0; i < schedule.workerMetadata.size() && found < 0; ++i)
      if (schedule.workerMetadata[i].deviceType == d->first &&
          schedule.workerMetadata[i].deviceId == d->second)
        found = static_cast<int>(i);
    // A device that matches no listed worker is an error, as there would be no index to count it
    // under.
    if (found < 0)
      throw std::runtime_error("EmbarrassinglyParallelScheduler: invalid worker");
    ++counts[found];
  }
  WorkerPreference res(counts.begin(), counts.end());
  // Fewest first; equal counts keep ascending worker order.
  std::stable_sort(res.begin(), res.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return res;
}

void EmbarrassinglyParallelScheduler::assignComponentToWorker(const Component& component, int worker)
{
  for (const auto& n : component) {
    // emplace refuses a node that already has a worker, which catches a node shared by two marked
    // groups, even when both would choose the same worker.
    if (!nodeToWorker.emplace(n, worker).second)
      throw std::runtime_error("Node " + std::to_string(n->getId()) +
                               " appears in 2 embarrassingly parallel groups");
  }
}

} // namespace circuit
} // namespace norvanta
