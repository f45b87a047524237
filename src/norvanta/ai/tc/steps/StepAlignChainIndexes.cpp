/*
 * Finds the chain index of each node's output by computing the circuit once on random input.
 * setupClean runs the nodes in topological order and copies shape and chain index from the cached
 * outputs into the metadata. alignChainIndexesToBase then lowers the recorded indexes by one
 * common offset, so it depends on setupClean having run. The constructor calls both and restores
 * the metadata if either throws.
 */
#include "norvanta/ai/tc/steps/StepAlignChainIndexes.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/NeuralNetContext.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/SimulatorUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace norvanta {

StepAlignChainIndexes::StepAlignChainIndexes(const NeuralNetContext& context,
                                             TensorCircuit& circuit, const ModelMode& mode,
                                             int baseChainIndex)
    : he(circuit.getHeContext()), context(context), circuit(circuit), mode(mode),
      baseChainIndex(baseChainIndex)
{
  NorvantaTimer timer("StepAlignChainIndexes");
  circuit.assertHasFlags({TensorCircuit::FLAG_PACKING}, "StepPacking");
  std::vector<std::pair<TTShape, int>> before;
  // Taken before setupClean overwrites these two fields, so that the handler below can put them
  // back by node index.
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const HeTensorMetadata& md = circuit.getNode(i).getOutputMetadata();
    before.emplace_back(md.ttShape, md.chainIndex);
  }
  try {
    setupClean();
    alignChainIndexesToBase();
  } catch (...) {
    for (int i = 0; i < circuit.getNumNodes(); ++i) {
      HeTensorMetadata& md = circuit.getNode(i).getOutputMetadata();
      md.ttShape = before[i].first;
      md.chainIndex = before[i].second;
    }
    throw;
  }
}

void StepAlignChainIndexes::setupClean()
{
  if (static_cast<int>(NeuralNetConfig::verbosity) > 2)
    std::cout << "Clean setup layers" << std::endl;
  SimulatorUtils sim(circuit, baseChainIndex);
  sim.initRandInput(mode, context.getNeuralNet().getRequirementForFixedBatchSize());
  const int inputIndex = circuit.getInputNodeIndex();
  bootstrapsPerNode.assign(static_cast<size_t>(circuit.getNumNodes()), 0);
  for (int index : circuit.getTopologicalOrder()) {
    TcNode& node = circuit.getNode(index);
    // Topological order means a node's inputs are already initialised and computed here. The input
    // node is initialised too but not computed, as its value comes from the random input.
    node.stepInitHe();
    if (index == inputIndex)
      continue;
    bootstrapsPerNode.at(static_cast<size_t>(index)) =
        sim.countBootstraps([&] { node.forwardHeWrapper(); });
    HeTensorMetadata& md = node.getOutputMetadata();
    md.ttShape = node.getCachedOutput()->getShape();
    md.chainIndex = node.getCachedOutput()->getChainIndex();
  }
}

void StepAlignChainIndexes::alignChainIndexesToBase()
{
  const int inputChainIndex =
      circuit.getNode(circuit.getInputNodeIndex()).getOutputMetadata().chainIndex;
  const int offset = inputChainIndex - baseChainIndex;
  always_assert(offset >= 0);
  // Bootstrapping raises the chain index again during the run, so input minus last index would not
  // measure consumption; the input must already be at the base.
  if (he.getAutomaticBootstrapping()) {
    always_assert(offset == 0);
    return;
  }
  const int lastChainIndex =
      circuit.getNode(circuit.getLastNodeIndex()).getOutputMetadata().chainIndex;
  // With input at 12, base 9 and last node at 2, the offset is 3 and 2 - 3 is negative: 10 needed,
  // 9 allowed. A last node at 4 would pass and end at 1.
  if (lastChainIndex - offset < 0)
    throw std::runtime_error("Given NN expected to consume too much chain index: " +
                             std::to_string(inputChainIndex - lastChainIndex) + " needed, " +
                             std::to_string(baseChainIndex) + " allowed");
  // Shifting starts only after the checks have passed. A second call would find offset 0 and
  // change nothing.
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    circuit.getNode(i).getOutputMetadata().chainIndex -= offset;
}

} // namespace norvanta
