/*
 * Checks that two networks agree in structure and that their plain weights match within eps,
 * walking both circuits by node index and each layer's weight tensors in order. The circuits must
 * hold matching layer types at the same indices.
 */
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/base/AlwaysAssert.h"

#include <iostream>

namespace norvanta {

void NeuralNetPlain::compareWeights(const PlainModel& other, bool verbose, double eps) const
{
  // A reference cast throws std::bad_cast when the other model is not a NeuralNetPlain.
  const NeuralNetPlain& model2 = dynamic_cast<const NeuralNetPlain&>(other);
  const int numLayers = tensorCircuit.getNumNodes();
  always_assert(numLayers == model2.getTensorCircuit().getNumNodes());
  double sum = 0;
  int count = 0;
  for (int i = 0; i < numLayers; ++i) {
    const TcNode& layer1 = tensorCircuit.getNode(i);
    const TcNode& layer2 = model2.getTensorCircuit().getNode(i);
    always_assert(layer1.getType() == layer2.getType());
    const std::vector<DoubleTensor>& weights1 = layer1.getPlainWeights();
    const std::vector<DoubleTensor>& weights2 = layer2.getPlainWeights();
    always_assert(weights1.size() == weights2.size());
    for (size_t j = 0; j < weights1.size(); ++j) {
      const std::string title =
          "Layer " + layer1.getTypeAndNameAsString() + " weight tensor #" + std::to_string(j);
      // The title names layer and tensor in both the comparison and the printed line. The average
      // counts every tensor once, whatever its number of elements.
      const double e = weights1[j].assertEquals(weights2[j], title, eps, false);
      if (verbose)
        std::cout << title << " diff: " << e << std::endl;
      sum += e;
      ++count;
    }
  }
  if (verbose)
    std::cout << "Average mse for " << count << " weight tensors: " << sum / count << std::endl;
}

} // namespace norvanta
