#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"

#include <set>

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

} // namespace norvanta
