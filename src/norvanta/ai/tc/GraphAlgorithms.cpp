/*
 * Explores a circuit's edges breadth first from one node, and uses that search to test whether the
 * circuit hangs together.
 */
#include "norvanta/ai/tc/GraphAlgorithms.h"

#include "norvanta/ai/tc/TensorCircuit.h"

#include <queue>
#include <stdexcept>

namespace norvanta {

std::set<int> GraphAlgorithms::getReachableNodes(const TensorCircuit& circuit, int nodeId,
                                                 bool forward, bool backward)
{
  if (!forward && !backward)
    throw std::runtime_error("Calculating reachable nodes in graph must go at least in one "
                             "direction: forward or backward");
  // Called only for its exception on a bad index, before the search starts.
  circuit.getNode(nodeId);
  std::set<int> res{nodeId};
  std::queue<int> queue;
  queue.push(nodeId);
  auto visit = [&](const std::vector<TcNode*>& neighbours) {
    for (const TcNode* n : neighbours)
      if (res.insert(n->getIndexId()).second)
        queue.push(n->getIndexId());
  };
  while (!queue.empty()) {
    const TcNode& b = circuit.getNode(queue.front());
    queue.pop();
    if (forward)
      visit(b.getOutputNodes());
    if (backward)
      visit(b.getInputNodes());
  }
  return res;
}

bool GraphAlgorithms::isSingleComponent(const TensorCircuit& circuit)
{
  // Both directions are needed: with edges 0 to 2 and 1 to 2, following consumers from 0 finds 2
  // but misses 1.
  return static_cast<int>(getReachableNodes(circuit, 0, true, true).size()) ==
         circuit.getNumNodes();
}

} // namespace norvanta
