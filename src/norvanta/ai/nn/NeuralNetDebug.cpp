/*
 * Holds the debugging hooks of the encrypted network: setters that store a plain model and
 * reference tensors, and a decoder that turns a node's output back into a plain tensor. The
 * training passes compare their results with the stored layer outputs and input gradients when the
 * context has a secret key, so the references must be set before the pass runs. Weight gradients
 * go to the nodes themselves instead. The setters for references are const and still change the
 * network's state.
 */
#include "norvanta/ai/nn/NeuralNet.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <stdexcept>

namespace norvanta {

// Every setter checks the mode and its argument before it changes anything.

void NeuralNet::setPlainModelForDebug(std::shared_ptr<NeuralNetPlain> plainModel)
{
  if (!hyperParams.debugMode())
    throw std::runtime_error(
        "NeuralNet::setPlainModelForDebug - can set plain model only in debug mode.");
  plainModelForDebug = std::move(plainModel);
}

void NeuralNet::setExpectedForwardLayersOutputs(const std::vector<DoubleTensor>& outputs) const
{
  if (!hyperParams.debugMode())
    throw std::runtime_error("NeuralNet::setExpectedForwardLayersOutputs - can set expected "
                             "outputs to compare with only in debug mode.");
  // Looked up by node index in fitForwardPass, which throws if the list is too short. An empty
  // list turns the comparison off.
  expectedForwardLayersOutputs = outputs;
}

void NeuralNet::setExpectedBackwardLayersInGradients(
    const std::vector<std::vector<DoubleTensor>>& gradients) const
{
  if (!hyperParams.debugMode() || !isFitMode())
    throw std::runtime_error("NeuralNet::setExpectedBackwardLayersInGradients - can set expected "
                             "inputs gradients to compare with only in debug mode and fit mode.");
  // The outer index is the node and the inner one its input; fitBackwardPass asserts that the
  // inner list has one entry for each input gradient of the node.
  expectedBackwardLayersInGradients = gradients;
}

void NeuralNet::setExpectedBackwardLayersWeightsGradients(
    const std::vector<std::vector<DoubleTensor>>& gradients) const
{
  if (!hyperParams.debugMode() || !isFitMode())
    throw std::runtime_error(
        "NeuralNet::setExpectedBackwardLayersWeightsGradients - can set expected weights "
        "gradients to compare with only in debug mode and fit mode.");
  const int numNodes = tensorCircuit.getNumNodes();
  // Refused before any node is filled, so that a short list changes nothing.
  if (gradients.size() < static_cast<size_t>(numNodes))
    throw std::out_of_range("NeuralNet::setExpectedBackwardLayersWeightsGradients - " +
                            std::to_string(gradients.size()) + " entries given for " +
                            std::to_string(numNodes) + " nodes");
  for (int n = 0; n < numNodes; ++n)
    tensorCircuit.getNode(n).setExpectedWeightsGradients(gradients[n]);
}

std::optional<DoubleTensor> NeuralNet::decodeInPlainLayout(const TcNode& node,
                                                           std::vector<int> plainShape)
{
  // The node must hold a cached output here, so a pass has to have run without releasing it.
  return decodeInPlainLayout(node, *node.getCachedOutput(), std::move(plainShape));
}

std::optional<DoubleTensor> NeuralNet::decodeInPlainLayout(const TcNode& node,
                                                           const CTileTensor& output,
                                                           std::vector<int> plainShape)
{
  // An empty result means that the output cannot be given the plain shape, either by the node's
  // own account or because the sizes below disagree.
  if (!node.getOutputMatchesPlainShape())
    return std::nullopt;
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(
      output, node.getOutputMetadata().tensorDimensionMapping,
      node.getOutputScaleFactor());
  // Such features are reordered only while the tensor is still a matrix whose second dimension is
  // the product of the two factors; other shapes keep their order.
  if (const auto features = ConvolutionNode::getPositionFirstFeatures(node))
    if (res.order() == 2 && res.getDimSize(1) == features->first * features->second)
      res = ConvolutionNode::reorderPositionFirstFeatures(res, 1, features->first,
                                                          features->second, false);
  int64_t known = 1;
  for (int d : plainShape)
    if (d > 0)
      known *= d;
  // A negative entry stands for the size left over. With 24 values and {2, -1, 3}, known is 6, the
  // entry becomes 4 and known ends at 24. A further negative entry would then become 1.
  for (int& d : plainShape)
    if (d < 0) {
      // The zero test comes first because the remainder by zero is undefined; known becomes zero
      // when an empty tensor has already filled an earlier negative entry.
      if (known == 0 || res.size() % known != 0)
        return std::nullopt;
      d = static_cast<int>(res.size() / known);
      known *= d;
    }
  if (known != res.size())
    return std::nullopt;
  if (res.getShape() != plainShape)
    res.reshape(plainShape, false, false);
  return res;
}

} // namespace norvanta
