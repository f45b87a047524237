/*
 * Connects the plain network to the model framework and answers questions about its circuit: the
 * shapes of its inputs, its batch dimension, its encrypted counterpart and its attention heads.
 * The shape and batch queries call validateInit first, as they describe an initialised network.
 * The answers are worked out from the circuit and the hyper-parameters on each call.
 */
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <stdexcept>

namespace norvanta {

namespace {

// The initialiser runs during static initialisation, which registers the factory without an
// explicit call; the constant serves only to trigger it.
const bool registeredNeuralNetPlain = [] {
  PlainModelRegistry::setFactory(PlainModelFamily::NEURAL_NET,
                                 [] { return std::make_shared<NeuralNetPlain>(); });
  return true;
}();

} // namespace

NeuralNetPlain::NeuralNetPlain() = default;

NeuralNetPlain::~NeuralNetPlain() = default;

std::vector<PlainShape> NeuralNetPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  const TcNode& input = tensorCircuit.getNode(tensorCircuit.getInputNodeIndex());
  std::vector<std::vector<int>> shapes{input.getInputShapes().at(0).getShape()};
  const int batchDim = 0;
  const bool fixedBatchSize = getHyperParams().modelSpecifiedFixedBatchSize();
  if (fixedBatchSize)
    always_assert(shapes.at(0).at(batchDim) >= 1);
  else
    always_assert(shapes.at(0).at(batchDim) == PlainShape::DYNAMIC_SIZED_BATCH_DIM);
  if (isFitMode()) {
    // Labels hold one value per sample and share the input's batch size: a fixed input shape of
    // [16, 3, 32, 32] gives [16, 1], a dynamic one leaves the batch entry dynamic.
    std::vector<int> labels{PlainShape::DYNAMIC_SIZED_BATCH_DIM, 1};
    if (fixedBatchSize)
      labels[0] = shapes.at(0).at(0);
    shapes.push_back(labels);
  }
  std::vector<PlainShape> res;
  for (const std::vector<int>& shape : shapes)
    res.emplace_back(shape, batchDim);
  return res;
}

std::optional<int> NeuralNetPlain::getInputsBatchDim() const
{
  validateInit();
  return 0;
}

std::shared_ptr<HeModel> NeuralNetPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<NeuralNet>(he);
}

int NeuralNetPlain::getNumTransformerAttentionHeads() const
{
  // The first qualifying reshape in node order decides. A reshape to [1, 128, 768] is passed over,
  // and one to [16, 12, 64] gives 12 heads. A reshape to another order met before that ends the
  // search with an error.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    const auto* reshape = tensorCircuit.getNode(i).as<ReshapeNode>();
    if (reshape == nullptr)
      continue;
    const PlainShape& shape = reshape->getNewShape();
    if (shape.getOrder() != 3)
      throw std::runtime_error("Expecting reshape to shapes of order 3. Got shape " +
                               shape.toString(VERBOSITY_REGULAR) +
                               ". This model is either not a transformer, or an unsupported "
                               "transformer type.");
    if (shape.getDimSize(0) == 1 || shape.getDimSize(1) == 1)
      continue;
    return shape.getDimSize(1);
  }
  throw std::runtime_error("Failed to find the reshape node that defines the number of attention "
                           "heads. This model is either not a transformer or an unsupported "
                           "transformer type.");
}

} // namespace norvanta
