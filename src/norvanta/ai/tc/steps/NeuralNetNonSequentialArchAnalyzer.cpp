/*
 * Decides, for two-input nodes that do not multiply, whether the scale of one input may change
 * while the other input keeps its own. The constructor first records which nodes are scale
 * independent, then takes the nodes in topological order. Each decision climbs from the changed
 * input to its scale-independent source and walks forward from there, reading the decisions
 * already stored for earlier nodes.
 */
#include "norvanta/ai/tc/steps/NeuralNetNonSequentialArchAnalyzer.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/base/AlwaysAssert.h"

#include <limits>

namespace norvanta {

NeuralNetNonSequentialArchAnalyzer::NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& circuit)
    : circuit(circuit)
{
  initScaleIndependentIndicators();
  calcIsSafeToChangeMultipleInputsScales();
}

void NeuralNetNonSequentialArchAnalyzer::initScaleIndependentIndicators()
{
  isOutputScaleIndependentOfInputScale.clear();
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    isOutputScaleIndependentOfInputScale.push_back(
        circuit.getNode(i).isOutputScaleIndependentOfInputScale());
}

// Gives -1 when the climb meets a scale-dependent node with no input or with several, as there is
// then no single source to follow.
int NeuralNetNonSequentialArchAnalyzer::getFirstOutputScaleIndependentOfInputScaleNode(int k) const
{
  while (!isOutputScaleIndependentOfInputScale.at(k)) {
    const std::vector<TcNode*>& inputs = circuit.getNode(k).getInputNodes();
    if (inputs.size() != 1)
      return -1;
    k = inputs[0]->getIndexId();
  }
  return k;
}

std::set<int> NeuralNetNonSequentialArchAnalyzer::getOutputScaleAffectedNodes(int node,
                                                                              int excluded) const
{
  return walkAffected(node, excluded, -1, std::numeric_limits<int>::max());
}

std::set<int> NeuralNetNonSequentialArchAnalyzer::walkAffected(int s, int x, int target,
                                                               int limit) const
{
  if (!isOutputScaleIndependentOfInputScale.at(s))
    always_assert_fail("isOutputScaleIndependentOfInputScale[node]", __FILE__, __LINE__, __func__);
  std::set<int> result = {s};
  std::set<int> frontier = {s};
  while (!frontier.empty()) {
    std::set<int> next;
    for (int k : frontier) {
      if (positionInOrder.at(k) >= limit)
        continue;
      for (const TcNode* consumer : circuit.getNode(k).getOutputNodes()) {
        const int c = consumer->getIndexId();
        // A dependent consumer counts as affected even when it is the excluded node; the exclusion
        // below stops only the jump to its other input.
        if (!isOutputScaleIndependentOfInputScale[c])
          next.insert(c);
        if (c == x)
          continue;
        const std::vector<TcNode*>& ins = consumer->getInputNodes();
        if (ins.size() != 2)
          continue;
        const int a = ins[0]->getIndexId(), b = ins[1]->getIndexId();
        // Both inputs have to keep matching scales, so a change on one is passed on to the source
        // of the other if that one may change.
        if (k == a && safeToChange[c].second)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(b));
        if (k == b && safeToChange[c].first)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(a));
      }
    }
    next.erase(-1);
    frontier.clear();
    // Only newly found nodes enter the next round, so the loop ends even where paths rejoin.
    for (int n : next)
      if (result.insert(n).second)
        frontier.insert(n);
    if (target != -1 && result.count(target))
      break;
  }
  return result;
}

void NeuralNetNonSequentialArchAnalyzer::calcIsSafeToChangeMultipleInputsScales()
{
  const int n = circuit.getNumNodes();
  safeToChange.assign(n, {false, false});
  const std::vector<int> order = circuit.getTopologicalOrder();
  // The walks below compare positions, so the whole table is filled before the first decision.
  positionInOrder.assign(n, 0);
  for (int i = 0; i < n; ++i)
    positionInOrder[order[i]] = i;
  for (int index : order) {
    const TcNode& node = circuit.getNode(index);
    const std::vector<TcNode*>& inputNodes = node.getInputNodes();
    if (inputNodes.size() < 2)
      continue;
    always_assert(inputNodes.size() == 2);
    if (node.isMultiplicativeBinaryOp())
      continue;
    const int a = inputNodes[0]->getIndexId(), b = inputNodes[1]->getIndexId();
    // Say node 3 adds nodes 1 and 2, both fed by the scale-independent node 0. If 1 and 2 are
    // scale dependent, the walk from 0 reaches both and node 3 gets {false, false}. If 2 is
    // independent, the walk for 1 does not meet 2 and the walk for 2 starts at 2 itself, so node 3
    // gets {true, true}.
    const auto safe = [&](int changed, int kept) {
      const int start = getFirstOutputScaleIndependentOfInputScaleNode(changed);
      if (start == -1)
        return false;
      return walkAffected(start, index, kept, positionInOrder[index]).count(kept) == 0;
    };
    safeToChange[index] = {safe(a, b), safe(b, a)};
  }
}

} // namespace norvanta
