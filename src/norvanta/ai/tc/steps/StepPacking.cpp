#include "norvanta/ai/tc/steps/StepPacking.h"

#include "norvanta/ai/HeModelAbort.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/SimulatorUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/ai/tc/nodes/ConcatNode.h"
#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <algorithm>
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
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    circuit.getNode(i).setPlainCircuitIndex(i);
  for (TcNode& node : circuit) {
    if (node.getType() == INPUT_NODE)
      continue;
    // The class carries the kind's packing, so a stand-in of another class is refused.
    node.checkClassOfKind();
    node.stepConfigurePacking(*this);
    simulate(node);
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

void StepPacking::configFlattenNode(FlattenNode& f)
{
  f.setPerformOrigTensorFlattening(f.flattensPhysically(circuit.getNeuralNet().getMode().name));
}

void StepPacking::configFcNode(FcNode& fc)
{
  fc.setFlattenOutput(false);
  const TensorDimensionMapping& m =
      fc.getInputNodes().at(0)->getOutputMetadata().tensorDimensionMapping;
  const int unmapped = m.getFirstUnmappedPackedDim();
  if (m.getOrigOrder() != 4 || m.getOrder() != 5 || (unmapped != 0 && unmapped != 3))
    return;
  int largestOrder = -1;
  const TcNode* node = &circuit.getNode(circuit.getLastNodeIndex());
  while (true) {
    largestOrder = std::max(largestOrder, node->getOutputShape().getOrder());
    if (node == &fc) {
      fc.setFlattenOutput(largestOrder <= 2);
      return;
    }
    if (node->getInputNodes().size() > 1)
      return;
    node = node->getInputNodes().at(0);
  }
}

void StepPacking::configPolyNode(PolyNode& p)
{
  const TcNode& in = *p.getInputNodes().at(0);
  const TTShape s =
      in.hasCachedOutput() ? in.getCachedOutput()->getShape() : in.getOutputMetadata().ttShape;
  if (!p.getRequiresCompress(s))
    return;
  auto& compress = circuit.addPreprocessingNode<RepackNode>(p, 0);
  compress.setMethod(RepackNode::REPACK_METHOD_COMPRESS);
  TensorCircuitUtils::prepareAddedNode(compress);
  simulate(compress);

  auto& restore = circuit.addPostprocessingNode<RepackNode>(p);
  p.resetOutputCache();
  restore.setMethod(RepackNode::REPACK_METHOD_COMPRESS);
  restore.setInverse(true);
  restore.setUncompressedShape(s);
  TensorCircuitUtils::prepareAddedNode(restore);
}

void StepPacking::configConcatNode(ConcatNode& c)
{
  const int other = c.getIndexOfOther();
  const int main = 1 - other;
  const HeTensorMetadata& in = c.getInputNodes().at(main)->getOutputMetadata();
  const TensorDimensionMapping& m = in.tensorDimensionMapping;
  const int d = m.origToPackedDim(c.getAxis());
  TTShape s = in.ttShape.getIncompleteTileSizesAndInterleaved();
  const TTDim old = s.getDim(d);
  TTDim open(-1, old.getTileSize());
  open.setInterleaved(old.isInterleaved(), 1);
  s.getDim(d) = open;
  BinaryOpInfo info = c.getBinaryOpInfo();
  info.outputMapping = m;
  c.setBinaryOpInfo(info);
  addRemapNodeToBinaryNodeInputIfNeeded(c, m, s, other);
}

void StepPacking::configElementwiseBroadcastingBinaryNode(ElementwiseBroadcastingBinaryNode& e)
{
  const int other = e.getIndexOfOther();
  const int stable = 1 - other;
  const HeTensorMetadata& s = e.getInputNodes().at(stable)->getOutputMetadata();
  const HeTensorMetadata& o = e.getInputNodes().at(other)->getOutputMetadata();
  BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(
      s.tensorDimensionMapping, o.tensorDimensionMapping, s.ttShape, o.ttShape,
      circuit.getConfig().fixedBatchSize);
  e.setBinaryOpInfo(info);
  addRemapNodeToBinaryNodeInputIfNeeded(e, info.newOtherMapping, info.newOtherTtShape, other);
}

void StepPacking::configPolyApproxNode(PolyApproxNode&) {}

bool StepPacking::shouldAddRemapToBinaryNodeInput(const BinaryOpNode& node,
                                                  const TensorDimensionMapping& mapping,
                                                  const TTShape& shape, int k) const
{
  const HeTensorMetadata& in = node.getInputNodes().at(k)->getOutputMetadata();
  if (!shape.isIncomplete())
    return TTRemapOps::shouldModifyMappingAndShape(in.tensorDimensionMapping, mapping, in.ttShape,
                                                   shape);
  const TTShape& in0 = node.getInputNodes().at(0)->getOutputMetadata().ttShape;
  const TTShape& in1 = node.getInputNodes().at(1)->getOutputMetadata().ttShape;
  if (in0.getNumDims() != in1.getNumDims())
    return true;
  if (mapping == in.tensorDimensionMapping)
    return false;
  if (mapping.isGeneral() || in.tensorDimensionMapping.isGeneral())
    return true;
  const std::vector<int> p =
      mapping.computePackedDimsConvertingPermutation(in.tensorDimensionMapping);
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != static_cast<int>(i) && p[i] != -1)
      return true;
  always_assert(in0.getIncompleteTileSizesAndInterleaved() ==
                in1.getIncompleteTileSizesAndInterleaved());
  return false;
}

void StepPacking::addRemapNodeToBinaryNodeInputIfNeeded(BinaryOpNode& node,
                                                        const TensorDimensionMapping& mapping,
                                                        const TTShape& shape, int k) const
{
  if (shouldAddRemapToBinaryNodeInput(node, mapping, shape, k))
    insertRemapNode(node, k, mapping, shape);
}

void StepPacking::insertRemapNode(TcNode& node, int k, const TensorDimensionMapping& mapping,
                                  const TTShape& shape) const
{
  auto& remap = circuit.addPreprocessingNode<RepackNode>(node, k);
  remap.setMethod(RepackNode::REPACK_METHOD_REMAP);
  remap.setTargetMapping(mapping);
  remap.setTargetShape(shape);
  TensorCircuitUtils::prepareAddedNode(remap);
  simulate(remap);
}

} // namespace norvanta
