/*
 * Checks matrix products of two inputs and of an input with a weight, from shape rules to
 * encrypted training. The plain passes are tested against hand-derived sums and then act as the
 * reference for the encrypted gradients, while the encrypted products are compared with
 * broadcastingMatMul. The encrypted tests share one transposed tile layout and one pair of small
 * matrices. They set metadata on the input nodes by hand, because those nodes are never
 * initialized for encryption here. For a forward pass the order is plain validation, metadata and
 * operation info, initScaleHandlingMembers, stepInitHe, forwardHe.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/nodes/TwoInputsFixture.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/MatMulBinaryNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Both prefixes are compared with the start of the node's message character by character, so they
// must change together with its text.
const std::string binaryPrefix = "NN cannot matrix-multiplay two tensors of shapes ";
const std::string unaryPrefix = "NN cannot matrix-multiply a tensor of shape ";

PlainShape batched(const std::vector<int>& sizes) { return PlainShape(sizes, 0); }

// Tiles of 4 x 4 x 1 holding matrices transposed: packed 0 the columns, packed 1 the rows.
TTShape transposedTiles(int rows, int cols, int batch = 1)
{
  // For the 2 x 3 matrix this gives sizes 3, 2, 1 in tiles of 4, 4, 1: a single tile of 16 slots,
  // the slot count that the encrypted tests ask of their context.
  return shapeOf({TTDim(cols, 4), TTDim(rows, 4), TTDim(batch, 1)});
}

// Entry i names the original dimension held by packed dimension i: columns, rows, batch. The
// weight has no batch, so its third packed dimension maps to nothing.
const TensorDimensionMapping transposed3({2, 1, 0});
const TensorDimensionMapping transposed2({1, 0, std::nullopt});

// A non-symmetric pair: a is 2 x 3, b is 3 x 2.
DoubleTensor matrixA() { return counting({1, 2, 3}); }
DoubleTensor matrixB()
{
  // Unequal entries in a non-square shape, so a swapped index or a missed transposition changes
  // the result. The gradient test uses the last row, (-1, 4).
  DoubleTensor b({3, 2});
  b.init({{1, -2}, {0.5, 3}, {-1, 4}});
  return b;
}

// A one-weight circuit that stops short of validating the node under test, so the shape tests can
// catch its errors and the encrypted tests can first set the mode and context.
struct UnaryFixture
{
  // Declared before tc, hence destroyed after it.
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<MatMulUnaryNode> node = std::make_shared<MatMulUnaryNode>();

  UnaryFixture(const PlainShape& input, const DoubleTensor& weight, bool weightIsLeft,
               bool fixedBatch)
  {
    tc.getConfig().fixedBatchSize = fixedBatch;
    net.own(tc);
    in = tc.addNode(INPUT_NODE, {});
    // The shape is set directly as an output shape, so the input node needs no validation step of
    // its own.
    in->setOutputShape(input);
    node->setWeightIsLeft(weightIsLeft);
    // The weight and its side are in place before the node joins the circuit, and well before
    // validation, which derives the output shape from them.
    node->setPlainWeightShape(0, weight.getShape());
    node->setPlainWeight(0, weight);
    tc.addNode(node, {in});
  }
};

} // namespace

TEST(MatMulNodesTest, BinaryShapesFollowTheBatchRules)
{
  struct Case
  {
    std::vector<int> s0, s1;
    bool fixed;
    std::string error; // empty: the output shape below
    std::vector<int> out;
  };
  const std::string rule1 = "the order of input shapes must be the same";
  const std::string rule2 = "both tensors must be at least 3D";
  // Without a fixed batch size both inputs need a batch dimension: {2, 3} by {3, 4} fails for
  // having none, {-1, 2, 3} by {3, 4} for unequal orders. With a fixed size the same kinds of
  // shapes pass, and {5, 2, 3} by {3, 4} broadcasts the second matrix over the 5 batch positions
  // to {5, 2, 4}.
  for (const Case& c : std::vector<Case>{{{-1, 2, 3}, {-1, 3, 4}, false, "", {-1, 2, 4}},
                                         {{2, 3}, {3, 4}, false, rule2, {}},
                                         {{-1, 2, 3}, {3, 4}, false, rule1, {}},
                                         {{2, 3}, {3, 4}, true, "", {2, 4}},
                                         {{5, 2, 3}, {3, 4}, true, "", {5, 2, 4}}}) {
    TwoInputs f(MATMUL_BINARY_NODE, batched(c.s0), batched(c.s1), c.fixed);
    const std::string err =
        errorOf<std::runtime_error>([&] { f.node->stepValidateAndInitPlainInfo(); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no throw>");
      EXPECT_EQ(f.node->getOutputShape().getShape(), c.out);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rule itself may stand anywhere in the message.
      EXPECT_EQ(err.rfind(binaryPrefix, 0), 0u) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

TEST(MatMulNodesTest, UnaryShapesFollowTheBatchRules)
{
  struct Case
  {
    std::vector<int> input, weight;
    bool left, fixed;
    std::string error;
    std::vector<int> out;
  };
  const std::string rule1 = "both tensors must be at least 2D";
  const std::string rule2 = "the order of the weight's shape cannot be bigger";
  const std::string rule3 = "the input must be at least 3D";
  // A weight on the left multiplies the rows: {3, 4} by {-1, 4, 5} gives {-1, 3, 5}. With a 2D
  // input {-1, 4} the left weight would sum over the batch dimension, hence the demand for 3D.
  // Once the batch size is fixed that is allowed, and {3, 2} by {2, 4} gives {3, 4}.
  for (const Case& c : std::vector<Case>{{{-1, 5, 4}, {4, 3}, false, false, "", {-1, 5, 3}},
                                         {{-1, 4, 5}, {3, 4}, true, false, "", {-1, 3, 5}},
                                         {{-1, 4}, {3, 4}, true, false, rule3, {}},
                                         {{-1}, {3, 4}, false, false, rule1, {}},
                                         {{-1, 4}, {2, 4, 3}, false, false, rule2, {}},
                                         {{2, 4}, {3, 2}, true, true, "", {3, 4}}}) {
    DoubleTensor w(c.weight);
    UnaryFixture f(batched(c.input), w, c.left, c.fixed);
    const std::string err =
        errorOf<std::runtime_error>([&] { f.node->stepValidateAndInitPlainInfo(); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no throw>");
      EXPECT_EQ(f.node->getOutputShape().getShape(), c.out);
    } else {
      EXPECT_EQ(err.rfind(unaryPrefix, 0), 0u) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
  // A one-dimensional weight trips an assertion instead of raising the runtime_error of the cases
  // above, and the assertion's text is the failed condition.
  UnaryFixture flat(batched({-1, 4}), DoubleTensor({4}), false, false);
  EXPECT_EQ(assertionOf([&] { flat.node->stepValidateAndInitPlainInfo(); }),
            "otherShape.size() > 1");
}

TEST(MatMulNodesTest, PlainGradientsAreSummedToEachOperandShape)
{
  // A weight shared by every batch position collects the gradients of all of them.
  const DoubleTensor x = counting({2, 2, 3});
  // With an output gradient of ones, the gradient of w(2, k) is the sum of x(b, i, 2) over both
  // batch positions and both rows, whatever k is.
  double column2 = 0;
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < 2; ++i)
      column2 += x.at(b, i, 2);
  UnaryFixture f(PlainShape({2, 2, 3}), matrixB(), false, true);
  f.node->stepValidateAndInitPlainInfo();
  DoubleTensor g({2, 2, 2});
  g.setVal(1);
  const std::vector<DoubleTensor> dx = f.node->tcComputeBackwardPlain(g, {x});
  ASSERT_EQ(dx.at(0).getShape(), x.getShape());
  // The gradient of x(1, 0, 2) is the sum over k of g(1, 0, k) * w(2, k), which is row 2 of the
  // weight added up: -1 + 4 = 3.
  EXPECT_DOUBLE_EQ(dx[0].at(1, 0, 2), -1 + 4);
  const DoubleTensor& dw = f.node->getPlainGradients().at(0);
  ASSERT_EQ(dw.getShape(), (std::vector<int>{3, 2}));
  EXPECT_DOUBLE_EQ(dw.at(2, 0), column2);

  // The second input has batch size 1 and is broadcast over 2 positions, so its gradient must be
  // summed back to size 1. It then equals the shared weight's gradient above.
  TwoInputs b(MATMUL_BINARY_NODE, PlainShape({2, 2, 3}), PlainShape({1, 3, 2}), true);
  DoubleTensor y = matrixB();
  y.reshape({1, 3, 2});
  const std::vector<DoubleTensor> gb = b.node->tcComputeBackwardPlain(g, {x, y});
  EXPECT_EQ(gb.at(0).getShape(), x.getShape());
  ASSERT_EQ(gb.at(1).getShape(), y.getShape());
  EXPECT_DOUBLE_EQ(gb[1].at(0, 2, 1), column2);
}

TEST(MatMulNodesTest, TransposedTileProductsGiveTheProductInBothNodes)
{
  auto he = mockup(16, 8);
  const DoubleTensor a = matrixA();
  DoubleTensor b3 = matrixB();
  // The explicit batch dimension of 1 gives the matrix three dimensions, as transposed3 expects.
  b3.reshape({1, 3, 2});
  DoubleTensor expected;
  DoubleTensorOperators::broadcastingMatMul(a, b3, expected);

  // Two ciphertexts.
  TwoInputs bin(MATMUL_BINARY_NODE, PlainShape({1, 2, 3}), PlainShape({1, 3, 2}), true);
  bin.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  bin.tc.setHeContext(*he);
  bin.node->stepValidateAndInitPlainInfo();
  std::shared_ptr<const CTileTensor> packed[2];
  const DoubleTensor* values[2] = {&a, &b3};
  const TTShape shapes[2] = {transposedTiles(2, 3), transposedTiles(3, 2)};
  for (int i = 0; i < 2; ++i) {
    // The metadata must describe the tiles packed below exactly: same shape, mapping and chain
    // index. The node plans from the metadata but computes on the tiles.
    HeTensorMetadata& md = bin.input(i).getOutputMetadata();
    md.ttShape = shapes[i];
    md.tensorDimensionMapping = transposed3;
    md.chainIndex = 7;
    packed[i] = std::make_shared<const CTileTensor>(
        TensorCircuitUtils::packLogicalTensor(*he, *values[i], shapes[i], transposed3, 7));
  }
  BinaryOpInfo info;
  // The output keeps the transposed layout, which is why the result is extracted with transposed3
  // as well.
  info.outputMapping = transposed3;
  bin.binary().setBinaryOpInfo(info);
  bin.node->initScaleHandlingMembers();
  bin.node->stepInitHe();
  auto out = bin.node->forwardHe({packed[0], packed[1]});
  // The product takes three levels of the chain, from 7 down to 4.
  EXPECT_EQ(out->getChainIndex(), 4);
  EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(*out, transposed3, 1.0), expected),
            1e-6);

  // A ciphertext and a weight.
  UnaryFixture un(PlainShape({1, 2, 3}), matrixB(), false, true);
  un.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  un.tc.setHeContext(*he);
  un.node->stepValidateAndInitPlainInfo();
  HeTensorMetadata& md = un.in->getOutputMetadata();
  md.ttShape = shapes[0];
  md.tensorDimensionMapping = transposed3;
  md.chainIndex = 7;
  // The weight's third packed dimension has size 1 and no original dimension. The operation info
  // below names it, dimension 2, as one to duplicate.
  HeTensorMetadata wmd;
  wmd.ttShape = transposedTiles(3, 2);
  wmd.tensorDimensionMapping = transposed2;
  un.node->setWeightMetadata({wmd});
  BinaryOpInfo uinfo;
  uinfo.outputMapping = transposed3;
  uinfo.otherDimsToDuplicate = {2};
  un.node->setBinaryOpInfo(uinfo);
  // A new node starts with MULTIPLY_AND_SUM, so the method for this layout has to be chosen
  // explicitly.
  un.node->setMatMulMethod(MatMulUnaryNode::DIAGONALIZED_MAT_MAT);
  un.node->initScaleHandlingMembers();
  un.node->stepInitHe();
  // Only the input is passed, as the node holds the weight itself. The factors are those of the
  // two-ciphertext case, so the same expected product applies.
  auto uout = un.node->forwardHe({packed[0]});
  EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(*uout, transposed3, 1.0), expected),
            1e-6);
}

TEST(MatMulNodesTest, TheUnaryNodeKeepsItsFieldsThroughSaveLoadAndClone)
{
  UnaryFixture f(batched({-1, 5, 4}), DoubleTensor({4, 3}), false, false);
  // The values set here and the side given to the fixture are meant to be told apart from a new
  // node's state: for instance, weightIsLeft is true by default and false here.
  f.node->setWeightScaleMultiplier(0.5);
  f.node->setMatMulMethod(MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
  BinaryOpInfo info;
  info.dimsSummedOver = {1};
  info.stableDimsToDuplicate = {0};
  f.node->setBinaryOpInfo(info);
  std::stringstream ss;
  const std::streamoff written = f.node->save(ss);
  MatMulUnaryNode loaded;
  EXPECT_EQ(loaded.load(ss), written);
  const std::shared_ptr<TcNode> clone = f.node->cloneWithoutWeights();
  for (const MatMulUnaryNode* n : std::vector<const MatMulUnaryNode*>{
           &loaded, static_cast<const MatMulUnaryNode*>(clone.get())}) {
    EXPECT_FALSE(n->getWeightIsLeft());
    EXPECT_EQ(n->getWeightScaleMultiplier(), 0.5);
    EXPECT_EQ(n->getMatMulMethod(), MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
    EXPECT_EQ(n->getDimSummedOver(), 1);
    EXPECT_EQ(n->getDimsDuplicated(), (std::vector<int>{0}));
  }
  // One parameter for each entry of the 4 x 3 weight.
  EXPECT_EQ(f.node->getNumParameters(), 12);

  // A short record leaves the node as it was.
  std::stringstream cut(ss.str().substr(0, written - 2));
  MatMulUnaryNode untouched;
  EXPECT_THROW(untouched.load(cut), std::runtime_error);
  EXPECT_TRUE(untouched.getWeightIsLeft());
  EXPECT_EQ(untouched.getMatMulMethod(), MatMulUnaryNode::MULTIPLY_AND_SUM);
}

TEST(MatMulNodesTest, TransposedTileProductsTrainLikeThePlainPass)
{
  auto he = mockup(16, 10);
  const DoubleTensor a = matrixA();
  DoubleTensor b3 = matrixB();
  b3.reshape({1, 3, 2});
  DoubleTensor g({1, 2, 2});
  // Unequal entries make the gradients depend on the position. The input gradient is g times the
  // transposed second matrix, so its first entry is 0.5 * 1 + (-1) * (-2) = 2.5.
  g.init({1, 2, 2}, {0.5, -1, 2, 0.25});
  const TTShape shapes[2] = {transposedTiles(2, 3), transposedTiles(3, 2)};
  auto pack = [&](const DoubleTensor& v, const TTShape& s) {
    return std::make_shared<const CTileTensor>(
        TensorCircuitUtils::packLogicalTensor(*he, v, s, transposed3, 9));
  };
  auto x = pack(a, shapes[0]);
  auto y = pack(b3, shapes[1]);
  auto grad = pack(g, transposedTiles(2, 2));

  // Two ciphertexts: both input gradients.
  TwoInputs bin(MATMUL_BINARY_NODE, PlainShape({1, 2, 3}), PlainShape({1, 3, 2}), true);
  bin.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  bin.tc.setHeContext(*he);
  bin.node->stepValidateAndInitPlainInfo();
  bin.node->initScaleHandlingMembers();
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // Fills grads with one gradient per input, in input order. The backward pass gets its layout
  // from the tiles handed in, as no metadata was set on these input nodes.
  bin.node->backwardHe(grad, {x, y}, grads);
  const std::vector<DoubleTensor> expected = bin.node->tcComputeBackwardPlain(g, {a, b3});
  ASSERT_EQ(grads.size(), 2u);
  for (int k = 0; k < 2; ++k)
    EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(*grads[k], transposed3, 1.0),
                      expected[k]),
              1e-6)
        << k;

  // A ciphertext and an encrypted weight: the weight's and the input's gradients.
  UnaryFixture un(PlainShape({1, 2, 3}), matrixB(), false, true);
  un.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  un.tc.setHeContext(*he);
  un.node->stepValidateAndInitPlainInfo();
  HeTensorMetadata& md = un.in->getOutputMetadata();
  md.ttShape = shapes[0];
  md.tensorDimensionMapping = transposed3;
  md.chainIndex = 9;
  HeTensorMetadata wmd;
  wmd.ttShape = transposedTiles(3, 2);
  wmd.tensorDimensionMapping = transposed2;
  un.node->setWeightMetadata({wmd});
  BinaryOpInfo info;
  info.outputMapping = transposed3;
  info.otherDimsToDuplicate = {2};
  un.node->setBinaryOpInfo(info);
  un.node->setMatMulMethod(MatMulUnaryNode::DIAGONALIZED_MAT_MAT);
  un.node->initScaleHandlingMembers();
  un.node->stepInitHe();
  std::vector<std::shared_ptr<CTileTensor>> inputGrads;
  // Only the input's gradient comes back through inputGrads. The weight's stays in the node and is
  // read through getGradients().
  un.node->backwardHe(grad, {x}, inputGrads);
  // Also fills the node's plain weight gradients, so it has to run before the last comparison
  // reads them.
  const std::vector<DoubleTensor> dx = un.node->tcComputeBackwardPlain(g, {a});
  ASSERT_EQ(inputGrads.size(), 1u);
  EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(*inputGrads[0], transposed3, 1.0),
                    dx[0]),
            1e-6);
  EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(*un.node->getGradients().at(0),
                                                             transposed2, 1.0),
                    un.node->getPlainGradients().at(0)),
            1e-6);

  // Other methods do not train.
  un.node->setMatMulMethod(MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
  EXPECT_EQ(assertionOf([&] { un.node->backwardHe(grad, {x}, inputGrads); }),
            "matMulMethod == DIAGONALIZED_MAT_MAT");
}
