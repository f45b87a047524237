/*
 * Trains the encrypted network on one batch: a forward pass fills the nodes' output caches, the
 * loss gradient is formed from the last output and the labels, and a backward pass carries it
 * towards the input. Weights change only in fitBatchEnd, a separate call that has to follow the
 * passes. The output caches are the state shared between the steps, which fixes their order. Where
 * a secret key and reference tensors are present, results are compared with them along the way.
 */
#include "norvanta/ai/nn/NeuralNet.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/nn/WrapFailure.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <iostream>

namespace norvanta {

void NeuralNet::fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> /*metadata*/)
{
  validateInit();
  // The samples come first and the labels second.
  always_assert(inputs.size() == 2);
  if (isVerbose()) {
    std::cout << "Training pass" << std::endl;
    inputs[0]->debugPrint("samples", VERBOSITY_LOW, std::cout);
    inputs[1]->debugPrint("labels", VERBOSITY_LOW, std::cout);
  }
  // The backward pass reads every forward output, so none is released on consumption.
  tensorCircuit.resetOutputCache(false);
  fitPrintTitle("Starting forward pass");
  fitForwardPass(*inputs[0]);
  fitPrintTitle("Computing loss gradient");
  std::shared_ptr<CTileTensor> gradient = fitComputeLossGradient(*inputs[1]);
  fitPrintTitle("Starting backpropagation");
  fitBackwardPass(gradient);
}

void NeuralNet::fitForwardPass(const CTileTensor& samples)
{
  NorvantaTimer timer("NeuralNet::fitForwardPass");
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  // Topological order ensures that the producers' outputs are cached before a node reads them.
  for (int index : tensorCircuit.getTopologicalOrder()) {
    TcNode& node = tensorCircuit.getNode(index);
    if (index == inputIndex) {
      // The chain index is set on a new tensor object because samples is a const argument; the
      // later nodes then start from the base chain index the build aligned them to.
      auto input = std::make_shared<CTileTensor>(samples);
      input->setChainIndex(getBaseChainIndex());
      tensorCircuit.getInputNode().setCachedOutput(input);
    } else {
      runWrapped("Neural network forward pass of " + node.getTypeAndNameAsString() +
                     " layer failed",
                 [&] { node.forwardHeWrapper(); });
    }
    // Comparison has to decrypt, so it is skipped without a secret key. The metrics are dropped,
    // as only the check and its printout matter here.
    if (!expectedForwardLayersOutputs.empty() && getHeContext().hasSecretKey()) {
      AccuracyMetrics discarded;
      TensorCircuitUtils::compareWithExpected(
          discarded, *node.getCachedOutput(), node.getOutputMetadata().tensorDimensionMapping,
          node.getOutputScaleFactor(), expectedForwardLayersOutputs.at(index),
          isNeuralNetVerbose(),
          "Neural network forward pass " + node.getTypeAndNameAsString() + " layer output");
    }
  }
}

// Computes the gradient of the mean squared error, 2 / batchSize * (output - labels), still
// multiplied by the output's scale factor. With a batch of 4, scale 2, a stored output of 3 and a
// label of 1, it gives (3 - 2) * 0.5 = 0.5. The forward pass must have left the last node's output
// in its cache.
std::shared_ptr<CTileTensor> NeuralNet::fitComputeLossGradient(const CTileTensor& labels)
{
  NorvantaTimer timer("NeuralNet::fitComputeLossGradient");
  always_assert(getMode().hasInputsBatchDim());
  // The original batch size is used, not the size padded to the tiles, so that the mean counts
  // real samples.
  const int batchSize =
      labels.getShape().getOriginalSizes(false).at(*getMode().getInputsBatchDim());
  const TcNode& last = tensorCircuit.getNode(tensorCircuit.getLastNodeIndex());
  const double scale = last.getOutputScaleFactor();
  // The loss gradient takes the place of the last node's output in its cache.
  auto gradient = std::const_pointer_cast<CTileTensor>(last.getCachedOutput());
  always_assert(gradient != nullptr);
  CTileTensor scaledLabels(labels);
  // The output carries its scale factor, so the labels need the same one before the two can be
  // subtracted.
  scaledLabels.multiplyScalar(scale);
  gradient->sub(scaledLabels);
  if (isVerbose() && !getHeContext().getTraits().isDebugEmpty()) {
    // The loss is worked out on a copy because squaring in place would destroy the gradient.
    CTileTensor loss(*gradient);
    loss.square();
    loss.multiplyScalar(1.0 / (scale * batchSize));
    loss.debugPrint("current loss", VERBOSITY_REGULAR, std::cout);
  }
  gradient->multiplyScalar(2.0 / batchSize);
  gradient->duplicateOverDim(0);
  return gradient;
}

// Walks the nodes from last to first. By the time a node is reached, its consumers have been
// handled, so its entry in outputGradients is the complete sum of what they passed back.
void NeuralNet::fitBackwardPass(std::shared_ptr<CTileTensor> lossGradient)
{
  NorvantaTimer timer("NeuralNet::fitBackwardPass");
  std::vector<int> order = tensorCircuit.getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  // Indexed by node index; a null entry means that no gradient has arrived.
  std::vector<std::shared_ptr<CTileTensor>> outputGradients(tensorCircuit.getNumNodes());
  // The reversed order has to begin with the node whose output the loss was computed from.
  outputGradients.at(order.front()) = std::move(lossGradient);
  const bool canCompare = getHeContext().hasSecretKey();
  for (int m : order) {
    if (m == inputIndex)
      continue;
    // A node on no path to the last node receives no gradient and has none to pass on.
    if (outputGradients.at(m) == nullptr)
      continue;
    TcNode& node = tensorCircuit.getNode(m);
    std::vector<std::shared_ptr<const CTileTensor>> inputs;
    // These are the outputs cached by the forward pass, in the order of the node's inputs;
    // inputGradients is matched to the same order below.
    for (const TcNode* producer : node.getInputNodes())
      inputs.push_back(producer->getCachedOutput());
    std::vector<std::shared_ptr<CTileTensor>> inputGradients;
    runWrapped("Neural network backward pass of " + node.getTypeAndNameAsString() +
                   " layer failed",
               [&] { node.backwardHeWrapper(outputGradients.at(m), inputs, inputGradients); });
    if (!expectedBackwardLayersInGradients.empty() && canCompare) {
      const std::vector<DoubleTensor>& expected = expectedBackwardLayersInGradients.at(m);
      const size_t numInGradient = inputGradients.size();
      always_assert(expectedBackwardLayersInGradients.at(m).size() == numInGradient);
      for (size_t k = 0; k < numInGradient; ++k) {
        const TcNode& producer = *node.getInputNodes().at(k);
        AccuracyMetrics discarded;
        // The gradient for an input is laid out and scaled like the output of the node that
        // produced it, so the producer's metadata is used.
        TensorCircuitUtils::compareWithExpected(
            discarded, *inputGradients[k], producer.getOutputMetadata().tensorDimensionMapping,
            producer.getOutputScaleFactor(), expected[k], isNeuralNetVerbose(),
            "Neural network backward pass " + node.getTypeAndNameAsString() + " layer input #" +
                std::to_string(k + 1) + " gradient");
      }
    }
    for (size_t k = 0; k < inputGradients.size(); ++k) {
      const int j = node.getInputNodes().at(k)->getIndexId();
      // The first gradient to arrive is copied and later ones are added to it. If node 3 feeds
      // nodes 5 and 6, the slot of 3 ends as the sum of both, and the same holds for a node that
      // takes one producer twice.
      if (outputGradients.at(j) == nullptr)
        outputGradients.at(j) = std::make_shared<CTileTensor>(*inputGradients[k]);
      else
        outputGradients.at(j)->add(*inputGradients[k]);
    }
  }
}

void NeuralNet::fitBatchEnd()
{
  fitPrintTitle("Updating weights using gradients");
  fitUpdateWeights();
}

void NeuralNet::fitUpdateWeights()
{
  NorvantaTimer timer("NeuralNet::fitUpdateWeights");
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    // The input node is left out here, as it is in the backward pass.
    if (i == inputIndex)
      continue;
    TcNode& node = tensorCircuit.getNode(i);
    const double learningRate = getFitHyperParams().learningRate();
    runWrapped("Neural network update weights of " + node.getTypeAndNameAsString() +
                   " layer failed",
               [&] { node.updateWeights(learningRate); });
  }
}

void NeuralNet::fitPrintTitle(const std::string& title) const
{
  if (!isVerbose() || getHeContext().getTraits().isDebugEmpty())
    return;
  std::cout << std::endl
            << std::endl
            << "********** " << title << " **********" << std::endl
            << std::endl;
}

} // namespace norvanta
