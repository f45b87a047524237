/*
 * Checks the joining of two tensors along an axis, both plain and on packed tiles of a simulated
 * context, and the inverse split that yields the gradients. The packed tests share one order: set
 * the axis, validate, pack both inputs, set the output mapping, initialise the scales and the
 * node, then run. Results are compared with the plain join or with the operands themselves.
 */
#include "ai/tc/nodes/TwoInputsFixture.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/nodes/ConcatNode.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

ConcatNode& concat(TwoInputs& f) { return static_cast<ConcatNode&>(*f.node); }

} // namespace

TEST(ConcatNodeTest, PlainJoinAndSplitAlongTheAxis)
{
  TwoInputs f(CONCAT_NODE, PlainShape({2, 3}), PlainShape({2, 5}), true);
  // A negative axis counts from the end. Validation turns -1 into 1 for two dimensions, and the
  // resolved value is the one saved further down.
  concat(f).setAxis(-1);
  f.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(concat(f).getAxis(), 1);
  EXPECT_EQ(f.node->getOutputShape().getShape(), (std::vector<int>{2, 8}));
  const DoubleTensor a = counting({2, 3});
  const DoubleTensor b = counting({2, 5}, 100);
  const DoubleTensor y = f.node->tcComputeForwardPlain({a, b});
  // Column 2 is the last one of input 0, and column 3 of the result is column 0 of input 1.
  EXPECT_EQ(y.at(1, 2), a.at(1, 2));
  EXPECT_EQ(y.at(1, 3), b.at(1, 0));
  // The output serves as its own gradient, so the split must give back a and b exactly.
  const std::vector<DoubleTensor> g = f.node->tcComputeBackwardPlain(y, {a, b});
  EXPECT_EQ(maxDiff(g.at(0), a), 0);
  EXPECT_EQ(maxDiff(g.at(1), b), 0);
  EXPECT_EQ(f.node->getExpectedNumInputs(), 2);
  EXPECT_EQ(concat(f).getConsumedDepth(), 1);

  std::stringstream s;
  f.node->save(s);
  auto loaded = TcNode::constructByType(CONCAT_NODE);
  loaded->load(s);
  EXPECT_EQ(static_cast<ConcatNode&>(*loaded).getAxis(), 1);
}

TEST(ConcatNodeTest, ShapesThatDifferOutsideTheAxisAreRefused)
{
  // The first shape differs in a dimension outside the axis, the second in the number of
  // dimensions.
  for (const PlainShape& other : {PlainShape({3, 3}), PlainShape({2, 3, 1})}) {
    TwoInputs f(CONCAT_NODE, PlainShape({2, 3}), other, true);
    concat(f).setAxis(1);
    const std::string msg =
        errorOf<std::runtime_error>([&] { f.node->stepValidateAndInitPlainInfo(); });
    EXPECT_EQ(msg, "The two inputs of Concat layer must be of the same shape along the "
                   "non-concatenated axis, received inputs " +
                       PlainShape({2, 3}).toString(VERBOSITY_REGULAR) + " and " +
                       other.toString(VERBOSITY_REGULAR) + " with axis 1");
  }
}

TEST(ConcatNodeTest, UnderHeInputZeroComesFirstWhicheverOperandIsStable)
{
  auto he = mockup(16);
  for (bool largerFirst : {false, true}) {
    const int n0 = largerFirst ? 5 : 3, n1 = largerFirst ? 3 : 5;
    TwoInputs f(CONCAT_NODE, PlainShape({-1, n0}, 0), PlainShape({-1, n1}, 0));
    f.tc.setHeContext(*he);
    concat(f).setAxis(1);
    f.node->stepValidateAndInitPlainInfo();
    // The "other" operand is the input with 3 columns, so its index changes with the order of the
    // sizes, while the output must still begin with input 0.
    EXPECT_EQ(f.binary().getIndexOfOther(), largerFirst ? 1 : 0);
    const DoubleTensor a = counting({2, n0});
    const DoubleTensor b = counting({2, n1}, 100);
    // Each operand fills a tile of 8 in part; together, 3 + 5 columns fill it completely.
    auto ta = f.pack(*he, 0, a, shapeOf({TTDim(2, 2), TTDim(n0, 8)}));
    auto tb = f.pack(*he, 1, b, shapeOf({TTDim(2, 2), TTDim(n1, 8)}));
    BinaryOpInfo info;
    info.outputMapping = TensorDimensionMapping::createTrivial(2);
    f.binary().setBinaryOpInfo(info);
    f.node->initScaleHandlingMembers();
    f.node->stepInitHe();
    EXPECT_EQ(concat(f).getPackedAxis(), 1);
    auto out = f.node->forwardHe({ta, tb});
    EXPECT_EQ(out->getShape().getDim(1).getOriginalSize(), 8);
    const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
        *out, f.node->getOutputMetadata().tensorDimensionMapping, 1);
    EXPECT_LT(maxDiff(got, f.node->tcComputeForwardPlain({a, b})), 1e-9);

  }
}

TEST(ConcatNodeTest, EncryptedGradientsAreTheTwoPartsOfTheOutputGradient)
{
  auto he = mockup(8);
  TwoInputs f(CONCAT_NODE, PlainShape({-1, 4}, 0), PlainShape({-1, 4}, 0));
  f.tc.setHeContext(*he);
  concat(f).setAxis(1);
  f.node->stepValidateAndInitPlainInfo();
  const DoubleTensor a = counting({2, 4});
  const DoubleTensor b = counting({2, 4}, 100);
  const TTShape layout = shapeOf({TTDim(2, 2), TTDim(4, 4)});
  auto ta = f.pack(*he, 0, a, layout);
  auto tb = f.pack(*he, 1, b, layout);
  BinaryOpInfo info;
  info.outputMapping = TensorDimensionMapping::createTrivial(2);
  f.binary().setBinaryOpInfo(info);
  f.node->initScaleHandlingMembers();
  f.node->stepInitHe();
  auto out = f.node->forwardHe({ta, tb});
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // As in the plain test, the output is passed as its own gradient. With 4 columns in tiles of 4,
  // the border between the two parts falls on a tile border.
  f.node->backwardHe(out, {ta, tb}, grads);
  ASSERT_EQ(grads.size(), 2u);
  const TensorDimensionMapping& m = f.node->getOutputMetadata().tensorDimensionMapping;
  EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(*grads[0], m, 1), a), 1e-9);
  EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(*grads[1], m, 1), b), 1e-9);
}
