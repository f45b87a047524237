/*
 * Decides from a circuit's input shape, node kinds, strides and shapes which convolution packing
 * modes it admits, and prepares it for the chosen one. The applicability tests are read-only and
 * share the small helpers below. alignToMode validates the circuit, runs the test belonging to the
 * mode, and only then moves flatten nodes and recomputes the plain information.
 */
#include "norvanta/ai/nn/NeuralNetArch.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "norvanta/ai/tc/nodes/Sliding2DNode.h"
#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "norvanta/base/MathUtils.h"

#include <stdexcept>

namespace norvanta {

namespace {

bool hasImageInput(const TensorCircuit& circuit)
{
  return circuit.getNode(circuit.getInputNodeIndex()).getInputShapes().at(0).getOrder() == 4;
}

bool hasSlidingNode(const TensorCircuit& circuit)
{
  return circuit.getNumNodesOf<Sliding2DNode>() > 0;
}

// Whether every node's kind may stand in a circuit of the convolution modes given
// (its row's convModes column): the internal-stride ones, or also image-to-column.
bool onlyKindsOf(const TensorCircuit& circuit, ConvModes modes)
{
  // A kind marked NONE fails under either request. With ALL asked for, a kind marked STRIDED fails
  // too, while with STRIDED asked for, both STRIDED and ALL pass.
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const ConvModes fits = nodeKindRules(circuit.getNode(i).getType()).convModes;
    if (fits == ConvModes::NONE || (modes == ConvModes::ALL && fits != ConvModes::ALL))
      return false;
  }
  return true;
}

} // namespace

bool NeuralNetArch::isConvInterExtSizePlanModeApplicable(const TensorCircuit& circuit) const
{
  return hasImageInput(circuit) && hasSlidingNode(circuit);
}

bool NeuralNetArch::isConvInternalStrideModeApplicable(const TensorCircuit& circuit) const
{
  if (!hasImageInput(circuit) || !hasSlidingNode(circuit))
    return false;
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const auto* s = circuit.getNode(i).as<Sliding2DNode>();
    // Both axes are tested separately, so a window with row stride 2 and column stride 3 rules the
    // mode out. Nodes that are not sliding windows give null and are skipped.
    if (s != nullptr &&
        (!MathUtils::isPowerOf2(s->getStrideRows()) || !MathUtils::isPowerOf2(s->getStrideCols())))
      return false;
  }
  if (!onlyKindsOf(circuit, ConvModes::STRIDED))
    return false;
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const TcNode& node = circuit.getNode(i);
    // These modes lay out both operands of an element-wise operation alike: none may
    // broadcast.
    if (dynamic_cast<const ElementwiseBroadcastingBinaryNode*>(&node) != nullptr &&
        node.getInputShapes().at(0) != node.getInputShapes().at(1))
      return false;
    // A reshape is tolerated only when it changes nothing, its output shape being equal to its
    // input shape.
    if (node.getType() == RESHAPE_NODE && node.getOutputShape() != node.getInputShapes().at(0))
      return false;
  }
  return true;
}

bool NeuralNetArch::isConvInternalStrideFlatteningModeApplicable(const TensorCircuit& circuit) const
{
  return isConvInternalStrideModeApplicable(circuit);
}

bool NeuralNetArch::isConvImageToColModeApplicable(const TensorCircuit& circuit) const
{
  // Exactly one of each is required; a second convolution or a missing flatten already rules the
  // mode out.
  if (circuit.getNumNodes(CONVOLUTION_NODE) != 1 || circuit.getNumNodes(FLATTEN_NODE) != 1)
    return false;
  // The input must feed a single node and that node must be the convolution. Any other arrangement
  // leaves conv null, which is tested before it is dereferenced.
  const std::vector<int> fed = circuit.getNodesFedByInput();
  const auto* conv = fed.size() == 1 ? circuit.getNode(fed[0]).as<ConvolutionNode>() : nullptr;
  if (conv == nullptr ||
      conv->getInputShapes().at(0).getNumChannels(circuit.getConfig().channelsLast) != 1)
    return false;
  if (conv->hasMultiGroups() || !conv->getPadding().allZero())
    return false;
  return onlyKindsOf(circuit, ConvModes::ALL);
}

void NeuralNetArch::alignToMode(const std::string& modeName, TensorCircuit& circuit) const
{
  // All checks come before the first change, so a refused mode leaves the circuit as it was. A
  // mode name matching none of the families below passes straight on to the alignment.
  circuit.validateLegalSimpleCircuit();
  if (NeuralNetModes::isConvInterExtSizePlan(modeName) &&
      !isConvInterExtSizePlanModeApplicable(circuit))
    throw std::runtime_error(
        "NN convInterExtSizePlan mode is not applicable with respect to the NN architecture");
  if (NeuralNetModes::isConvInternalStride(modeName) &&
      !isConvInternalStrideModeApplicable(circuit))
    throw std::runtime_error(
        "NN convInternalStride mode is not applicable with respect to the NN architecture");
  if (NeuralNetModes::isConvInternalStrideFlattening(modeName) &&
      !isConvInternalStrideFlatteningModeApplicable(circuit))
    throw std::runtime_error(
        "NN convInternalStrideFlattening mode is not applicable with respect to the NN "
        "architecture");
  if (modeName == NeuralNetModes::convImageToCol && !isConvImageToColModeApplicable(circuit))
    throw std::runtime_error(
        "NN convImageToCol mode is not applicable with respect to the NN architecture");
  // The flag tells the alignment whether it is for image-to-column packing. Plain information is
  // computed again afterwards because moving flatten nodes can change the shapes between nodes.
  circuit.alignFlattenNodes(modeName == NeuralNetModes::convImageToCol);
  StepValidatePlainCircuitAndInitPlainInfo().apply(circuit);
}

} // namespace norvanta
