#include "norvanta/ai/nn/NeuralNet.h"

#include "norvanta/ai/nn/NeuralNetPlain.h"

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
  expectedForwardLayersOutputs = outputs;
}

void NeuralNet::setExpectedBackwardLayersInGradients(
    const std::vector<std::vector<DoubleTensor>>& gradients) const
{
  if (!hyperParams.debugMode() || !isFitMode())
    throw std::runtime_error("NeuralNet::setExpectedBackwardLayersInGradients - can set expected "
                             "inputs gradients to compare with only in debug mode and fit mode.");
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
    const_cast<TcNode&>(tensorCircuit.getNode(n)).setExpectedWeightsGradients(gradients[n]);
}

} // namespace norvanta
