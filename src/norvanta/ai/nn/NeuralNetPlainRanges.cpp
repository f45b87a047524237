#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"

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
  for (int index : tensorCircuit.getTopologicalOrder()) {
    const auto* node = dynamic_cast<const PolyApproxNode*>(&tensorCircuit.getNode(index));
    if (node == nullptr)
      continue;
    const DoubleTensor& in = outputs.at(node->getInputNodes().at(0)->getIndexId());
    for (int s : node->samplesOutsideRange(in).samples)
      samples.insert(s);
  }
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

} // namespace norvanta
