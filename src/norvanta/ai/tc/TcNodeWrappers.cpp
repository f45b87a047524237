/*
 * Wraps the encrypted and plain passes of a single node with the work shared by its kinds: verbose
 * printing, checks and bookkeeping around the virtual computation. The encrypted forward pass
 * takes the producers' outputs from a TcRun, calls forwardHe and stores the result in this node's
 * cache of the same run, so the producers must have run first. The encrypted backward pass gets
 * its inputs and output gradient from the caller, and compares the weight gradients with expected
 * ones where such are set. The plain passes exchange DoubleTensors with the caller directly and go
 * through no TcRun.
 */
#include "norvanta/ai/tc/TcNode.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/TcRun.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/EraInfo.h"
#include "norvanta/hebase/CircuitRecorder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// A shape of {2, 3} becomes "[2, 3]", and an empty one "[]".
std::string shapeText(const std::vector<int>& shape)
{
  std::string res = "[";
  for (size_t i = 0; i < shape.size(); ++i)
    res += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return res + "]";
}

} // namespace

void TcNode::printNodeStartSection(const std::string& label) const
{
  if (!isVerbose())
    return;
  std::cout << std::endl;
  std::cout << "=== [" << label << "] Starting node " << indexId << ": "
            << getTypeAndNameAsString() << std::endl;
}

void TcNode::printPlainTensorsInfo(const std::string& label,
                                   const std::vector<DoubleTensor>& tensors) const
{
  if (!isVerbose())
    return;
  std::cout << tensors.size() << " " << label << "s:" << std::endl;
  for (size_t i = 0; i < tensors.size(); ++i) {
    std::cout << "   " << label << " #" << i << " shape: " << shapeText(tensors[i].getShape())
              << std::endl;
    // Shapes are printed for a verbose node, the values themselves only from verbosity 4 up.
    if (getVerbosity() >= 4)
      std::cout << tensors[i] << std::endl;
  }
}

void TcNode::forwardHeWrapper() const
{
  // The run is a local view, but the output outlives it, because it is stored in the node's own
  // cache.
  TcRun run = TcRun::overNodeCaches(getTensorCircuit());
  forwardHeWrapper(run);
}

void TcNode::forwardHeWrapper(TcRun& run) const
{
  printNodeStartSection("forward");
  // Every producer is checked before any output is consumed, so that a refused call
  // leaves every count as it was; a producer feeding several operands is read once per
  // edge.
  for (const TcNode* in : inputNodes)
    run.outputOf(*in).checkConsumable(
        *in, static_cast<int>(std::count(inputNodes.begin(), inputNodes.end(), in)));
  // Each operand takes one read. With inputNodes {a, a} the check above asks for 2 remaining reads
  // of a, and the two calls below bring 2 down to 0. If that releases the cache's reference, the
  // pointers collected here still keep the tensor alive while forwardHe works on it.
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  inputs.reserve(inputNodes.size());
  for (TcNode* in : inputNodes)
    inputs.push_back(run.outputOf(*in).consume(*in, run.releasesConsumedOutputs()));
  TensorCircuitUtils::printNodeInputsInfo(*this, inputs, false);
  TensorCircuitUtils::printNodeWeightsInfo(*this);
  if (isVerbose())
    std::cout << "Actions:" << std::endl;
  const TensorCircuit& tc = getTensorCircuit();
  if (tc.hasHeContext()) {
    // The recording context groups the operations recorded for this node under an era.
    if (const CircuitRecorder* recorder = tc.getHeContext().getCircuitRecorder())
      recorder->getRecordedCircuit().addEra(
          std::make_shared<circuit::EraInfo>(name, getTypeAsString()));
  }
  TcOutputCache& own = run.outputOf(*this);
  // The argument is evaluated first, so when forwardHe throws, this cache keeps what it held. The
  // reads of the inputs stay counted all the same.
  own.set(forwardHe(inputs));
  own.setEndTime(std::chrono::system_clock::now());
  // The end time must be set by now, since the elapsed time runs from the circuit's start to it.
  if (isVerbose() && getType() == OUTPUT_NODE) {
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                           own.getEndTime() - tc.getRunStartTime())
                           .count();
    std::cout << "Elapsed time since circuit start: "
              << NorvantaTimer::getDurationAsString(us, true) << std::endl;
  }
  TensorCircuitUtils::printOutputInfo(*this, *own.get(), false);
}

// The caller supplies the inputs here, so a backward pass takes no reads off any output cache. The
// gradients by input go into inputGradients, those by weight into the node's own `gradients`.
void TcNode::backwardHeWrapper(const std::shared_ptr<const CTileTensor>& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  printNodeStartSection("backward");
  TensorCircuitUtils::printNodeInputsInfo(*this, inputs, false);
  TensorCircuitUtils::printNodeWeightsInfo(*this);
  TensorCircuitUtils::printOutputInfo(*this, *outputGradient, true);
  if (isVerbose())
    std::cout << "Actions:" << std::endl;
  // Gradients are set up only for a node that has weights and no gradients yet. Those left by an
  // earlier call reach backwardHe as they are.
  if (gradients.empty() && !weights.empty())
    resetGradientsHe();
  backwardHe(outputGradient, inputs, inputGradients);
  TensorCircuitUtils::printWeightsGradientsInfo(*this);
  if (isVerbose()) {
    // A vector of pointers to mutable tensors does not convert to a vector of pointers to const
    // ones, so the pointers (not the tensors) are copied for printing.
    std::vector<std::shared_ptr<const CTileTensor>> grads(inputGradients.begin(),
                                                          inputGradients.end());
    TensorCircuitUtils::printNodeInputsInfo(*this, grads, true);
  }
  if (expectedWeightsGradients.empty())
    return;
  const size_t numWeights = weights.size();
  const std::vector<HeTensorMetadata>& mds = weightMetadata;
  // The loop indexes both vectors by weight, so each needs one entry per weight. The expected
  // gradients are read with at() instead, so a missing one throws when its turn comes, after the
  // earlier weights were compared.
  always_assert(gradients.size() == numWeights);
  always_assert(mds.size() == numWeights);
  AccuracyMetrics metrics;
  for (size_t i = 0; i < numWeights; ++i)
    TensorCircuitUtils::compareWithExpected(
        metrics, *gradients[i], mds[i].tensorDimensionMapping, mds[i].scaleFactor,
        expectedWeightsGradients.at(i), NeuralNetConfig::verbosity > 1,
        "Neural network backward pass " + getTypeAndNameAsString() + " layer weight #" +
            std::to_string(i + 1) + " gradient");
}

DoubleTensor TcNode::tcComputeForwardPlainWrapper(const std::vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("forward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  if (isVerbose())
    std::cout << "   Actions:" << std::endl;
  // The count is compared first, because the loop below indexes inputShapes by input.
  if (inputs.size() != inputShapes.size())
    throw std::invalid_argument("Tensor circuit node " + getTypeAndNameAsString() + " expects " +
                                std::to_string(inputShapes.size()) + " input(s), " +
                                std::to_string(inputs.size()) + " given");
  for (size_t i = 0; i < inputs.size(); ++i)
    inputs[i].assertShapeEquals(inputShapes[i].getShape());
  DoubleTensor res = tcComputeForwardPlain(inputs);
  if (isVerbose()) {
    std::cout << "   Output shape: " << shapeText(res.getShape()) << std::endl;
    if (getVerbosity() >= 4)
      std::cout << res << std::endl;
  }
  return res;
}

std::vector<DoubleTensor> TcNode::tcComputeBackwardPlainWrapper(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("backward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  if (isVerbose()) {
    std::cout << "   Output gradient shape: " << shapeText(outputGradient.getShape())
              << std::endl;
    if (getVerbosity() >= 4)
      std::cout << outputGradient << std::endl;
    std::cout << "   Actions:" << std::endl;
  }
  if (plainGradients.empty() && !plainWeights.empty())
    resetPlainGradients();
  std::vector<DoubleTensor> res = tcComputeBackwardPlain(outputGradient, inputs);
  // Here "output" labels what the backward computation returns, not the node's forward output; the
  // weights' gradients are read from plainGradients.
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("output", res);
  return res;
}

} // namespace norvanta
