/*
 * Fills a circuit's nodes with random plain weights as one step that either completes or is
 * undone: the flags and the range are checked, the old weights are copied, the nodes draw in index
 * order, and the flag is set last.
 */
#include "norvanta/ai/tc/steps/StepInitRandomWeights.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/base/AlwaysAssert.h"

#include <vector>

namespace norvanta {

StepInitRandomWeights::~StepInitRandomWeights() = default;

void StepInitRandomWeights::apply(TensorCircuit& circuit)
{
  const std::string context = "Initializing random weights";
  circuit.assertHasFlags({TensorCircuit::FLAG_INIT_ARCH}, context);
  circuit.assertNoFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}, context);
  // The generator asserts these per weight; asserting them here keeps every node
  // untouched when they fail.
  always_assert(min <= max);
  always_assert(sparseRate >= 0 && sparseRate <= 1);

  std::vector<std::vector<DoubleTensor>> before;
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    before.push_back(circuit.getNode(i).getPlainWeights());
  int done = 0;
  try {
    for (; done < circuit.getNumNodes(); ++done)
      circuit.getNode(done).stepInitRandomWeights(min, max, sparseRate);
  } catch (...) {
    // The node at index done may have replaced some of its weights before it threw, so the restore
    // includes it: with done = 2, nodes 0, 1 and 2 get their copies back.
    for (int i = 0; i <= done && i < circuit.getNumNodes(); ++i) {
      TcNode& node = circuit.getNode(i);
      for (size_t w = 0; w < before[i].size(); ++w)
        node.setPlainWeight(static_cast<int>(w), before[i][w]);
    }
    throw;
  }
  circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

} // namespace norvanta
