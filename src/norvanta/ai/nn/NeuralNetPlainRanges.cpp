#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace norvanta {

std::vector<int> NeuralNetPlain::samplesOutsideActivationRanges(const Inputs& inputs) const
{
  validateInputs(inputs);
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  TcComputeForwardPlain(outputs, true).apply(tensorCircuit, inputs);
  std::set<int> samples;
  for (int index : tensorCircuit.getTopologicalOrder())
    for (int s : tensorCircuit.getNode(index).samplesOutsideInputRange(outputs))
      samples.insert(s);
  return {samples.begin(), samples.end()};
}

std::vector<std::pair<std::string, SamplesOutsideRange>>
NeuralNetPlain::layersOutsideRange(const Inputs& inputs, double bound) const
{
  if (!(std::isfinite(bound) && bound > 0))
    throw std::invalid_argument("NeuralNetPlain::layersOutsideRange: the bound must be positive "
                                "and finite, while it is " + std::to_string(bound));
  validateInputs(inputs);
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  TcComputeForwardPlain(outputs, true).apply(tensorCircuit, inputs);
  std::vector<std::pair<std::string, SamplesOutsideRange>> res;
  for (int index : tensorCircuit.getTopologicalOrder()) {
    SamplesOutsideRange outside = SamplesOutsideRange::find(outputs.at(index), bound);
    if (!outside.empty())
      res.emplace_back(tensorCircuit.getNode(index).getTypeAndNameAsString(), std::move(outside));
  }
  return res;
}

namespace {

// The largest, over the first dimension (the batch), of the sum of magnitudes of the
// rest; the sum of all when the tensor has no batch of `batch` samples.
double largestSampleL1(const DoubleTensor& g, int batch)
{
  const std::vector<int> shape = g.getShape();
  if (shape.empty() || shape[0] != batch || batch <= 0) {
    double sum = 0;
    for (int k = 0; k < g.size(); ++k)
      sum += std::abs(g.at(k));
    return sum;
  }
  const int per = g.size() / batch;
  double best = 0;
  for (int b = 0; b < batch; ++b) {
    double sum = 0;
    for (int k = 0; k < per; ++k)
      sum += std::abs(g.at(b * per + k));
    best = std::max(best, sum);
  }
  return best;
}

constexpr int MAX_OUTPUTS_FOR_SENSITIVITIES = 256;

} // namespace

std::vector<double> NeuralNetPlain::computeSensitivities(const std::vector<DoubleTensor>& outputs) const
{
  const int numNodes = tensorCircuit.getNumNodes();
  const std::vector<double> unknown(static_cast<size_t>(numNodes), -1.0);
  std::vector<int> order = tensorCircuit.getTopologicalOrder();
  const int last = order.back();
  const DoubleTensor& y = outputs.at(static_cast<size_t>(last));
  const int batch = y.order() > 0 ? y.getDimSize(0) : 1;
  const int perSample = batch > 0 ? y.size() / batch : 0;
  if (perSample <= 0 || perSample > MAX_OUTPUTS_FOR_SENSITIVITIES)
    return unknown;
  std::reverse(order.begin(), order.end());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  // The backward passes add to the weights' gradients: they run on a copy.
  TensorCircuit scratch = tensorCircuit;
  scratch.copyPlainWeights(tensorCircuit);
  std::vector<double> res(static_cast<size_t>(numNodes), 0.0);
  try {
    for (int o = 0; o < perSample; ++o) {
      std::vector<DoubleTensor> gradients(static_cast<size_t>(numNodes));
      std::vector<bool> reached(static_cast<size_t>(numNodes), false);
      DoubleTensor seed = y;
      for (int k = 0; k < seed.size(); ++k)
        seed.at(k) = k % perSample == o ? 1.0 : 0.0;
      gradients.at(static_cast<size_t>(last)) = std::move(seed);
      reached.at(static_cast<size_t>(last)) = true;
      for (int g : order) {
        if (!reached.at(static_cast<size_t>(g)))
          continue;
        res.at(static_cast<size_t>(g)) =
            std::max(res.at(static_cast<size_t>(g)),
                     largestSampleL1(gradients.at(static_cast<size_t>(g)), batch));
        if (g == inputIndex)
          continue;
        const TcNode& node = scratch.getNode(g);
        std::vector<DoubleTensor> nodeInputs;
        for (const TcNode* in : node.getInputNodes())
          nodeInputs.push_back(outputs.at(static_cast<size_t>(in->getIndexId())));
        const std::vector<DoubleTensor> inGradients =
            node.tcComputeBackwardPlainWrapper(gradients.at(static_cast<size_t>(g)), nodeInputs);
        for (size_t j = 0; j < node.getInputNodes().size(); ++j) {
          const auto t = static_cast<size_t>(node.getInputNodes()[j]->getIndexId());
          if (!reached.at(t)) {
            gradients.at(t) = inGradients.at(j);
            reached.at(t) = true;
          } else {
            gradients.at(t).elementAdd(inGradients.at(j));
          }
        }
      }
    }
  } catch (const std::exception&) {
    // A layer without a backward pass: its network states no sensitivities.
    return unknown;
  }
  return res;
}

void NeuralNetPlain::recordValueRanges(const Inputs& inputs)
{
  validateInputs(inputs);
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  TcComputeForwardPlain(outputs, true).apply(tensorCircuit, inputs);
  std::vector<double> ranges = valueRanges;
  ranges.resize(outputs.size(), 0.0);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const DoubleTensor& out = outputs[i];
    for (int k = 0; k < out.size(); ++k) {
      const double v = std::abs(out.at(k));
      ranges[i] = std::isfinite(v) ? std::max(ranges[i], v) : HUGE_VAL;
    }
  }
  const std::vector<double> found = computeSensitivities(outputs);
  std::vector<double> sensitivities = valueSensitivities;
  sensitivities.resize(outputs.size(), 0.0);
  for (size_t i = 0; i < outputs.size(); ++i)
    sensitivities[i] = found[i] < 0 || sensitivities[i] < 0 ? -1.0 : std::max(sensitivities[i], found[i]);
  valueRanges = std::move(ranges);
  valueSensitivities = std::move(sensitivities);
}

} // namespace norvanta
