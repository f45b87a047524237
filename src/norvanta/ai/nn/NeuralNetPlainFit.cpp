/*
 * Runs prediction and training of the plain network over its tensor circuit. Training takes
 * samples and labels batch by batch and runs the forward pass, the loss gradient, the backward
 * pass and the weight update in that order, because each step reads what the one before left: the
 * layer outputs, then the gradient of the mean squared error, then the gradients held in the
 * nodes. Vectors of outputs and gradients are indexed by node index, not by position in the
 * topological order. With saveLayersOutputs set, the values of the latest pass also stay in
 * members.
 */
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/nn/WrapFailure.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"
#include "norvanta/base/NorvantaTimer.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

void printTitle(bool verbose, const std::string& title)
{
  if (!verbose)
    return;
  std::cout << std::endl
            << std::endl
            << "********** " << title << " **********" << std::endl
            << std::endl;
}

} // namespace

PlainModel::Outputs NeuralNetPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  // Without kept layer outputs, each output moves into the last layer that reads it.
  TcComputeForwardPlain(outputs, saveLayersOutputs).apply(tensorCircuit, inputs);
  // This copy must come before the return, which moves the last node's tensor out of the vector.
  if (saveLayersOutputs)
    layersOutputs = outputs;
  // The result is the output of the node that comes last in topological order; the loss gradient
  // starts from the same node.
  const int last = tensorCircuit.getTopologicalOrder().back();
  return {std::make_shared<DoubleTensor>(std::move(outputs.at(last)))};
}

void NeuralNetPlain::fitImpl(const Inputs& inputs)
{
  validateInit();
  if (inputs.size() != 2)
    throw std::invalid_argument("NeuralNetPlain::fitImpl - expecting two DoubleTensors as inputs.");
  // Without a fit batch size, the weights are updated after every single sample.
  const int batchSize = getHyperParams().fitHyperParams.fitBatchSize().value_or(1);
  const int batchDim = getInputsBatchDim().value();
  const bool verbose = isVerbose();
  for (const Inputs& batch : BatchUtils::extractBatches(inputs, batchDim, batchSize)) {
    const DoubleTensor& samples = *batch.at(0);
    const DoubleTensor& labels = *batch.at(1);
    if (verbose) {
      std::cout << "Training pass" << std::endl;
      samples.debugPrint("samples", VERBOSITY_REGULAR, std::cout);
      labels.debugPrint("labels", VERBOSITY_REGULAR, std::cout);
    }
    // A fresh vector for each batch, so no output of an earlier batch can reach this batch's
    // gradients.
    std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
    printTitle(verbose, "Starting plain forward pass");
    fitForwardPass(outputs, samples);
    if (saveLayersOutputs)
      layersOutputs = outputs;
    printTitle(verbose, "Computing plain loss gradient");
    DoubleTensor lossGradient;
    fitComputeLossGradient(lossGradient, outputs, labels);
    printTitle(verbose, "Starting plain backpropagation");
    fitBackwardPass(outputs, lossGradient);
    printTitle(verbose, "Updating plain weights using gradients");
    fitUpdateWeights();
  }
}

void NeuralNetPlain::fitForwardPass(std::vector<DoubleTensor>& outputs,
                                    const DoubleTensor& samples) const
{
  NorvantaTimer timer("NeuralNetPlain::fitForwardPass");
  TcComputeForwardPlain(outputs).apply(tensorCircuit,
                                       {std::make_shared<const DoubleTensor>(samples)});
}

void NeuralNetPlain::fitComputeLossGradient(DoubleTensor& lossGradient,
                                            const std::vector<DoubleTensor>& outputs,
                                            const DoubleTensor& labels) const
{
  NorvantaTimer timer("NeuralNetPlain::fitComputeLossGradient");
  // The number of label elements, which for labels of shape [batch, 1] is the number of samples.
  const int n = labels.size();
  DoubleTensor diff = outputs.at(tensorCircuit.getTopologicalOrder().back());
  // Labels reach fit in the order of their shape check ([batch, 1]); the loss takes
  // them in the output's, which may hold further trailing dimensions of size 1.
  if (labels.getShape() != diff.getShape() &&
      ModelIoEncoderImpl::shapeInModelOrder(labels.getShape(), diff.getShape()) == diff.getShape()) {
    DoubleTensor shaped = labels;
    shaped.reshape(diff.getShape());
    diff.elementSub(shaped);
  } else {
    diff.elementSub(labels);
  }
  if (isVerbose()) {
    double sumOfSquares = 0;
    for (int i = 0; i < diff.size(); ++i)
      sumOfSquares += diff.at(i) * diff.at(i);
    std::cout << "Current loss: " << sumOfSquares / n << std::endl;
  }
  // The loss is the sum of (output - label)^2 over n, so its derivative by an output is 2 *
  // (output - label) / n. With output 3, label 1 and n = 4 that is 2 * 2 / 4 = 1.
  diff.multiplyScalar(2.0 / n);
  lossGradient = std::move(diff);
}

void NeuralNetPlain::fitBackwardPass(const std::vector<DoubleTensor>& outputs,
                                     const DoubleTensor& lossGradient)
{
  NorvantaTimer timer("NeuralNetPlain::fitBackwardPass");
  // In reverse topological order every reader of a node comes before the node itself, so a node's
  // gradient is complete by the time its own backward pass uses it.
  std::vector<int> order = tensorCircuit.getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  const int numNodes = tensorCircuit.getNumNodes();
  // reached[i]: some gradient has arrived at node i's output.
  std::vector<DoubleTensor> gradients(numNodes);
  std::vector<bool> reached(numNodes, false);
  gradients.at(order.front()) = lossGradient;
  reached.at(order.front()) = true;
  if (saveLayersOutputs) {
    layersInGradients.resize(numNodes);
    layersWeightsGradients.resize(numNodes);
  }
  for (int g : order) {
    // The input node is where gradients end: nothing lies before it to pass them on to.
    if (g == inputIndex)
      continue;
    const TcNode& node = tensorCircuit.getNode(g);
    std::vector<DoubleTensor> nodeInputs;
    // A node's backward pass needs the values it read in the forward pass, so the outputs of its
    // input nodes must still be held here.
    for (const TcNode* in : node.getInputNodes())
      nodeInputs.push_back(outputs.at(in->getIndexId()));
    std::vector<DoubleTensor> inGradients;
    runWrapped(
        "Plain neural network backward pass of " + node.getTypeAndNameAsString() + " layer failed",
        [&] { inGradients = node.tcComputeBackwardPlainWrapper(gradients.at(g), nodeInputs); });
    if (saveLayersOutputs) {
      layersInGradients.at(g) = inGradients;
      layersWeightsGradients.at(g) = node.getPlainGradients();
    }
    for (size_t j = 0; j < node.getInputNodes().size(); ++j) {
      const int t = node.getInputNodes()[j]->getIndexId();
      // A node read by several layers gets the sum of their gradients: 0.5 from one and -0.2 from
      // another give 0.3. The first must be assigned, since the slot still holds an empty tensor
      // with no shape to add to.
      if (!reached.at(t)) {
        gradients.at(t) = inGradients.at(j);
        reached.at(t) = true;
      } else {
        gradients.at(t).elementAdd(inGradients.at(j));
      }
    }
  }
}

void NeuralNetPlain::fitUpdateWeights()
{
  NorvantaTimer timer("NeuralNetPlain::fitUpdateWeights");
  // The ranges were those of the weights before.
  clearValueRanges();
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  // Plain index order is enough: each call takes only the learning rate and works from the
  // gradients the backward pass left in that node.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    if (i == inputIndex)
      continue;
    TcNode& node = tensorCircuit.getNode(i);
    runWrapped("Plain neural network update weights of " + node.getTypeAndNameAsString() +
                   " layer failed",
               [&] { node.updatePlainWeights(getHyperParams().fitHyperParams.learningRate()); });
  }
}

} // namespace norvanta
