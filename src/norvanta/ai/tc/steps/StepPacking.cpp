/*
 * Chooses tile layouts by walking the circuit once on a dry run: a node first configures its
 * packing from the layouts of its inputs, then is simulated so that its own output layout is known
 * to the nodes after it. A node that needs another layout can call back into the repack methods,
 * which insert a RepackNode beside it while the walk is under way. The simulator object lives for
 * the length of apply and keeps both the dry-run context and the saved one.
 */
#include "norvanta/ai/tc/steps/StepPacking.h"

#include "norvanta/ai/HeModelAbort.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/SimulatorUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"

#include <exception>
#include <stdexcept>

namespace norvanta {

StepPacking::~StepPacking() = default;

std::string StepPacking::getMode() const
{
  return circuit.getConfig().mode;
}

std::vector<TcNode*> StepPacking::getNodesInTopologicalOrder()
{
  std::vector<TcNode*> res;
  for (int i : circuit.getTopologicalOrder())
    res.push_back(&circuit.getNode(i));
  return res;
}

void StepPacking::apply()
{
  NorvantaTimer timer("StepPacking::apply");
  circuit.assertHasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}, "StepPacking");
  // The network and the dry run are set up before any node records anything, so that
  // a circuit without them is refused as it was.
  const NeuralNetInterface& net = circuit.getNeuralNet();
  SimulatorUtils sim(circuit, net.getBaseChainIndex());
  sim.initRandInput(net.getMode(), net.getRequirementForFixedBatchSize());
  // Numbers the nodes before the walk can insert repacking nodes, so the indices describe the
  // circuit as it stood at the start.
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    circuit.getNode(i).setPlainCircuitIndex(i);
  for (TcNode& node : circuit) {
    if (node.getType() == INPUT_NODE)
      continue;
    // The class carries the kind's packing, so a stand-in of another class is refused.
    node.checkClassOfKind();
    node.stepConfigurePacking(*this);
    simulate(node);
    // The flag was raised on the dry-run context, so it is raised on the saved one too before the
    // throw; otherwise the abort would not show there.
    if (sim.getSimulationContext().wasAbortFlagRaised()) {
      sim.getSavedContext().raiseAbortFlag();
      throw HeModelAbort();
    }
  }
  circuit.setFlags({TensorCircuit::FLAG_PACKING});
}

void StepPacking::simulate(TcNode& node)
{
  const std::string prefix =
      "Neural network forward pass of " + node.getStringId() + " layer failed";
  try {
    SimulatorUtils::simulateNode(node);
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
  } catch (...) {
    throw std::runtime_error(prefix + ": unknown exception");
  }
}

RepackNode& StepPacking::repackInput(TcNode& node, int input, const RepackSetUp& setUp)
{
  auto& repack = circuit.addPreprocessingNode<RepackNode>(node, input);
  setUp(repack);
  TensorCircuitUtils::prepareAddedNode(repack);
  // The walk has passed the place of the new node, so it runs here.
  simulate(repack);
  return repack;
}

// Unlike repackInput, this does not simulate the new node: while node is still configuring its
// packing it has not run yet, so there is no fresh output to repack.
RepackNode& StepPacking::repackOutput(TcNode& node, std::optional<int> output,
                                      const RepackSetUp& setUp)
{
  auto& repack = output.has_value() ? circuit.addPostprocessingNode<RepackNode>(node, *output)
                                    : circuit.addPostprocessingNode<RepackNode>(node);
  setUp(repack);
  TensorCircuitUtils::prepareAddedNode(repack);
  return repack;
}

void StepPacking::remapInput(TcNode& node, int input, const TensorDimensionMapping& mapping,
                             const TTShape& shape)
{
  repackInput(node, input, [&](RepackNode& remap) {
    remap.setMethod(RepackNode::REPACK_METHOD_REMAP);
    remap.setTargetMapping(mapping);
    remap.setTargetShape(shape);
  });
}

} // namespace norvanta
