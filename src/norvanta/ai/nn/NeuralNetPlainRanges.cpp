#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"

#include <set>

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

} // namespace norvanta
