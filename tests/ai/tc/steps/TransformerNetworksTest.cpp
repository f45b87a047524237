/*
 * Compares encrypted runs of small transformer-like circuits with the plain pass over the same
 * weights and input. Each test sets the mode and batch size, lays out the input in tiles, adds
 * nodes, then validates, draws random weights and prepares, in that order, because weights need
 * the validated shapes and the encrypted run needs the prepared circuit. Some tests also pin the
 * multiplication method chosen, so that the comparison is known to cover it.
 */
#include "ai/tc/steps/PreparedNet.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/RotaryEncodingNode.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/ai/tc/steps/StepGenerationUnfolding.h"
#include "norvanta/ai/tc/nodes/TransposeNode.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A sequence [1, 8, 16] in the transformer layout: the hidden axis in tiles of 8 on
// packed 0, the positions on packed 1, the batch of one in tiles of 2 on packed 2.
void layTokens(PreparedNet& n)
{
  n.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  n.tc.getConfig().fixedBatchSize = true;
  n.net.fixedBatchSize = 1;
  // The first list gives the logical axis held by each packed dimension, so packed 0 holds axis 2,
  // the 16 hidden values. The tile sizes 8 x 8 x 2 multiply to 128, the size passed to mockup;
  // another size needs other tiles.
  n.layInput({2, 1, 0}, shapeOf({TTDim(16, 8), TTDim(8, 8), TTDim(1, 2)}));
}

std::shared_ptr<TcNode> product(PreparedNet& n, const std::shared_ptr<TcNode>& in,
                                const std::vector<int>& weight)
{
  auto p = n.add(MATMUL_UNARY_NODE, {in});
  auto& m = PreparedNet::as<MatMulUnaryNode>(p);
  // The weight stands on the right, x w, so its first dimension must equal the last one of the
  // input: [1, 8, 16] times [16, 24] gives [1, 8, 24].
  m.setWeightIsLeft(false);
  m.setPlainWeightShape(0, weight);
  return p;
}

DoubleTensor tokens()
{
  DoubleTensor x = counting({1, 8, 16});
  // The values 1 to 128 become -63.5 to 63.5 and then about -0.496 to 0.496, centred on zero and
  // small in size.
  x.addScalar(-64.5);
  x.multiplyScalar(1.0 / 128);
  return x;
}

} // namespace

TEST(TransformerNetworksTest, ADiagonalisedWeightProductRunsLikeThePlainProduct)
{
  // 16 columns are split over the batch tiles; 24 are not a power of two.
  for (int cols : {16, 24}) {
    PreparedNet n(mockup(128, 10), {1, 8, 16});
    layTokens(n);
    auto p = product(n, n.input, {16, cols});
    n.validate();
    n.randomWeights();
    n.prepare();
    // Without this check the comparison below could pass through another multiplication method and
    // say nothing about the diagonal one.
    EXPECT_EQ(PreparedNet::as<MatMulUnaryNode>(p).getMatMulMethod(),
              MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
    const DoubleTensor x = tokens();
    EXPECT_LT(maxDiff(n.runHe(x), n.runPlain(x)), 1e-6) << cols;
  }
}

TEST(TransformerNetworksTest, ADiagonalisedWeightProductRunsUnderLattigo)
{
  if (!HeContext::isRegisteredHeContext("Lattigo_CKKS"))
    GTEST_SKIP() << "lattigo is not in this build";
  PreparedNet n(HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(512, 4, 40, 10)),
                {1, 8, 16});
  n.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  n.tc.getConfig().fixedBatchSize = true;
  n.net.fixedBatchSize = 1;
  // The last tile size is 8 here instead of 2, since 8 x 8 x 8 fills the 512 this context is
  // created with.
  n.layInput({2, 1, 0}, shapeOf({TTDim(16, 8), TTDim(8, 8), TTDim(1, 8)}));
  product(n, n.input, {16, 24});
  n.validate();
  n.randomWeights();
  n.prepare();
  const DoubleTensor x = tokens();
  // CKKS arithmetic is approximate, so the bound is looser than the 1e-6 used with the mockup.
  EXPECT_LT(maxDiff(n.runHe(x), n.runPlain(x)), 1e-3);
}

namespace {

// x [8 positions, 2 heads, 16 features] -> q, k, v products -> rotary encoding of q ->
// q x transposed k -> GELU -> x v -> + x.
void attentionBlock(PreparedNet& n)
{
  n.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  n.tc.getConfig().fixedBatchSize = true;
  // Axis 0 holds the 8 positions in this block, so they take the place of the batch and fix its
  // size.
  n.net.fixedBatchSize = 8;
  n.layInput({2, 1, 0}, shapeOf({TTDim(16, 8), TTDim(2, 8), TTDim(8, 2)}));
  auto q = product(n, n.input, {16, 16});
  auto k = product(n, n.input, {16, 16});
  auto v = product(n, n.input, {16, 16});
  auto rq = n.add(ROTARY_ENCODING_NODE, {q});
  auto& r = PreparedNet::as<RotaryEncodingNode>(rq);
  r.sequenceDim = 0;
  r.headsDim = 1;
  r.hiddenDim = 2;
  r.size1 = 4;
  r.size2 = 4;
  r.embeddingMatrixBase = 10000;
  auto kt = n.add(TRANSPOSE_NODE, {k});
  // Swapping the last two axes turns k from [8, 2, 16] into [8, 16, 2], so the scores are [8, 2,
  // 2]. Multiplied by v they return to [8, 2, 16], the shape of x that the final addition needs.
  PreparedNet::as<TransposeNode>(kt).setPerm({0, 2, 1});
  auto scores = n.add(MATMUL_BINARY_NODE, {rq, kt});
  auto g = n.add(POLY_APPROX_NODE, {scores});
  auto& gelu = PreparedNet::as<PolyApproxNode>(g);
  gelu.function = PolyApproxNode::FUNCTION_GELU;
  gelu.approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  gelu.scale = 8;
  gelu.composition = "g3_g3_f3";
  auto o = n.add(MATMUL_BINARY_NODE, {g, v});
  n.add(ADD_BINARY_NODE, {o, n.input});
}

} // namespace

TEST(TransformerNetworksTest, AnAttentionBlockRunsLikeThePlainPass)
{
  PreparedNet n(mockup(128, 40), {8, 2, 16});
  attentionBlock(n);
  n.validate();
  n.randomWeights();
  n.prepare();
  DoubleTensor x = counting({8, 2, 16});
  x.addScalar(-128.5);
  x.multiplyScalar(1.0 / 256);
  const DoubleTensor plain = n.runPlain(x);
  // If the plain result were close to zero, the bound of 1e-3 below would hold for almost any
  // output.
  ASSERT_GT(plain.maxAbs(), 0.1);
  EXPECT_LT(maxDiff(n.runHe(x), plain), 1e-3);
}

TEST(TransformerNetworksTest, EveryFoldOfAnUnfoldedGenerationYieldsThePlainToken)
{
  PreparedNet n(mockup(128, 12), {1, 4, 8});
  n.tc.getConfig().mode = ModelMode::CUSTOM_GENERATION_MODE;
  n.tc.getConfig().fixedBatchSize = true;
  n.net.fixedBatchSize = 1;
  n.layInput({2, 1, 0}, shapeOf({TTDim(8, 8), TTDim(4, 8), TTDim(1, 2)}));
  auto p = product(n, n.input, {8, 8});
  auto last = n.add(SLICE_NODE, {p});
  last->setName("m/sequential.1/sequential.1.0/Gather");
  // Keeps position 3 of axis 1, the last of the four, so [1, 4, 8] shrinks to [1, 1, 8].
  PreparedNet::as<SliceNode>(last).setSlices({3}, {4}, {1});
  n.validate();
  n.randomWeights();
  // Unfolding changes the circuit itself, so it runs after the weights exist and before prepare.
  StepGenerationUnfolding unfolding(n.tc);
  unfolding.setNumUnfoldIterations(3);
  unfolding.apply();
  n.prepare();

  DoubleTensor x = counting({1, 4, 8});
  x.multiplyScalar(1.0 / 32);
  // Sized after unfolding, with one entry for each node of the unfolded circuit. The pass is
  // called directly because the loop below needs the plain value of every output node, not one
  // result.
  std::vector<DoubleTensor> plain(n.tc.getNumNodes());
  TcComputeForwardPlain(plain).apply(n.tc, {std::make_shared<const DoubleTensor>(x)});
  // The returned tensor is not needed; the encrypted results are read from the output nodes'
  // caches.
  n.runHe(x);
  int outputs = 0;
  for (int i = 0; i < n.tc.getNumNodes(); ++i) {
    const TcNode& node = n.tc.getNode(i);
    if (node.getType() != OUTPUT_NODE)
      continue;
    ++outputs;
    const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
        *node.getCachedOutput(), node.getOutputMetadata().tensorDimensionMapping,
        node.getOutputScaleFactor());
    ASSERT_EQ(got.getShape(), (std::vector<int>{1, 1, 8})) << node.getName();
    EXPECT_LT(maxDiff(got, plain.at(i)), 1e-6) << node.getName();
  }
  // Three iterations must give three outputs; the count also keeps the loop from passing without
  // having compared anything.
  EXPECT_EQ(outputs, 3);
}

TEST(TransformerNetworksTest, OutsideTheTransformerModesProductsMultiplyAndSum)
{
  // x [B, 4, 3] -> p = x w [B, 4, 4] -> p x [B, 4, 3], a full tile of 2 samples on the
  // last dimension.
  PreparedNet n(mockup(64, 8), {-1, 4, 3});
  n.tc.getConfig().mode = NeuralNetModes::getRegularName(4);
  // The -1 marks packed dimension 2 as holding no logical axis. The batch axis is on packed 3, and
  // the tiles 4 x 4 x 2 x 2 multiply to the 64 of the mockup.
  n.layInput({1, 2, -1, 0}, shapeOf({TTDim(4, 4), TTDim(3, 4), TTDim(1, 2), TTDim(2, 2)}));
  auto p = product(n, n.input, {3, 4});
  n.add(MATMUL_BINARY_NODE, {p, n.input});
  n.validate();
  n.randomWeights();
  n.prepare();
  EXPECT_EQ(PreparedNet::as<MatMulUnaryNode>(p).getMatMulMethod(),
            MatMulUnaryNode::MULTIPLY_AND_SUM);
  DoubleTensor x = counting({2, 4, 3});
  x.multiplyScalar(1.0 / 24);
  const DoubleTensor plain = n.runPlain(x);
  EXPECT_LT(maxDiff(n.runHe(x), plain), 1e-6);
}
