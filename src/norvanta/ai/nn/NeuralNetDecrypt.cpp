#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"

namespace norvanta {

namespace {

std::vector<int> withoutUnitDims(const std::vector<int>& shape)
{
  std::vector<int> res;
  for (int d : shape)
    if (d != 1)
      res.push_back(d);
  return res;
}

// Weights come back in the order of their packing, which may add unit dims; the plain
// network computes with the shapes its nodes expect.
void restoreExpectedShapes(TcNode& node, const std::vector<std::vector<int>>& expected)
{
  for (size_t i = 0; i < expected.size() && i < node.getPlainWeights().size(); ++i) {
    DoubleTensor w = node.getPlainWeights()[i];
    if (w.getShape() == expected[i] ||
        withoutUnitDims(w.getShape()) != withoutUnitDims(expected[i]))
      continue;
    w.reshape(expected[i], false, false);
    node.setPlainWeightShape(static_cast<int>(i), expected[i]);
    node.setPlainWeight(static_cast<int>(i), w);
  }
}

} // namespace

std::shared_ptr<PlainModel> NeuralNet::decryptDecode() const
{
  validateInit();
  auto res = std::make_shared<NeuralNetPlain>();
  // The plain network gets its own links: it must predict after this network is gone.
  res->neuralNetContext = neuralNetContext;
  res->neuralNetContext.setTensorCircuit(&res->tensorCircuit);
  res->neuralNetContext.setNeuralNet(nullptr);
  res->tensorCircuit.setNeuralNetConfig(&res->neuralNetContext.getConfig());
  res->tensorCircuit.setNeuralNet(nullptr);
  res->tensorCircuit = tensorCircuit;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    TcNode& target = res->tensorCircuit.getNode(i);
    const std::vector<std::vector<int>> expected = target.getPlainWeightShapes();
    tensorCircuit.getNode(i).decryptDecode(target);
    restoreExpectedShapes(target, expected);
  }
  res->tensorCircuit.clearHeContext();
  res->tensorCircuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  res->initCommon(hyperParams);
  return res;
}

} // namespace norvanta
