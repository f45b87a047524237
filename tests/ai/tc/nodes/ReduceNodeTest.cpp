#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/ReduceNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

struct ReduceFixture
{
  FlagSetting storedScales{"newScaleHandleAlgorithm", false};
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;

  ReduceFixture(NodeType kind, const PlainShape& in, int axis, bool keepDims,
                bool fixedBatch = false)
  {
    tc.getConfig().fixedBatchSize = fixedBatch;
    input = tc.addNode(INPUT_NODE, {});
    input->setOutputShape(in);
    node = tc.addNode(kind, {input});
    reduce().setAxis(axis);
    reduce().setKeepDims(keepDims);
  }
  ReduceNode& reduce() { return static_cast<ReduceNode&>(*node); }
  std::shared_ptr<const CTileTensor> runHe(const HeContext& he, const DoubleTensor& x,
                                           const TTShape& shape, double scale, int unknownDim = -1)
  {
    tc.setHeContext(he);
    node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = input->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(shape.getNumDims());
    md.chainIndex = 3;
    DoubleTensor scaled = x;
    scaled.multiplyScalar(scale);
    auto packed = std::make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, scaled, shape, md.tensorDimensionMapping, md.chainIndex));
    if (unknownDim >= 0)
      packed->setDimUnknown(unknownDim);
    md.ttShape = packed->getShape();
    node->initScaleHandlingMembers();
    node->setInputScaleFactor(scale, 0);
    node->stepInitHe();
    return node->forwardHe({packed});
  }
};

} // namespace

TEST(ReduceNodeTest, ValidationRemovesOrKeepsTheAxis)
{
  struct Case
  {
    PlainShape in;
    int axis;
    bool keepDims, fixedBatch;
    std::vector<int> out; // empty: refused
  };
  for (const Case& c : std::vector<Case>{{PlainShape({-1, 4, 6}, 0), 2, false, false, {-1, 4}},
                                         {PlainShape({-1, 4, 6}, 0), 2, true, false, {-1, 4, 1}},
                                         {PlainShape({-1, 4, 6}, 0), -1, false, false, {-1, 4}},
                                         {PlainShape({-1, 6}, 0), 1, false, false, {}},
                                         {PlainShape({-1, 6}, 0), 1, true, false, {-1, 1}},
                                         {PlainShape({4}), 0, true, true, {}}}) {
    ReduceFixture f(REDUCE_SUM_NODE, c.in, c.axis, c.keepDims, c.fixedBatch);
    if (c.out.empty()) {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { f.node->stepValidateAndInitPlainInfo(); }),
                "Cannot reduce a tensor of shape " + c.in.toString(VERBOSITY_REGULAR) +
                    " and not keep the reduced dim, tensor must be at least 2D");
    } else {
      f.node->stepValidateAndInitPlainInfo();
      EXPECT_EQ(f.node->getOutputShape().getShape(), c.out);
      EXPECT_EQ(f.reduce().getAxis(), c.in.getOrder() - 1);
    }
  }
}

TEST(ReduceNodeTest, TheMeanLeavesItsDivisionToTheScaleFactor)
{
  ReduceFixture f(REDUCE_MEAN_NODE, PlainShape({-1, 3, 4}, 0), 2, false);
  auto he = mockup(16);
  DoubleTensor x({1, 3, 4});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      x.at(0, i, j) = j + 1;
  auto out = f.runHe(*he, x, shapeOf({TTDim(1, 1), TTDim(3, 4), TTDim(4, 4)}), 2.0);
  EXPECT_DOUBLE_EQ(f.node->getOutputScaleFactor(), 8.0);
  EXPECT_EQ(f.node->getScaleInfo().functionType, ScaleInfo::MULT_SCALAR);
  EXPECT_DOUBLE_EQ(f.node->getScaleInfo().multiplier, 4.0);
  const TensorDimensionMapping& m = f.node->getOutputMetadata().tensorDimensionMapping;
  const DoubleTensor raw = TensorCircuitUtils::extractLogicalTensor(*out, m, 1.0);
  EXPECT_NEAR(raw.at(0, 1), 20, 1e-6);
  EXPECT_NEAR(TensorCircuitUtils::extractLogicalTensor(*out, m, 8.0).at(0, 2), 2.5, 1e-9);
  EXPECT_DOUBLE_EQ(f.node->tcComputeForwardPlain({x}).at(0, 1), 2.5);
  f.node->setOutputScaleFactor(8.0);
  EXPECT_DOUBLE_EQ(f.node->getStoredInputScaleFactors().at(0), 2.0);
  EXPECT_EQ(assertionOf([&] { f.node->setInputScaleFactor(1.0, 1); }), "index == 0");
}

TEST(ReduceNodeTest, UnknownSlotsAreClearedOnlyWhenTheyWouldBeSummed)
{
  auto he = mockup(16);
  const DoubleTensor x = counting({1, 3, 4});
  for (bool unknown : {false, true}) {
    ReduceFixture f(REDUCE_SUM_NODE, PlainShape({-1, 3, 4}, 0), 1, true);
    auto out = f.runHe(*he, x, shapeOf({TTDim(1, 1), TTDim(3, 4), TTDim(4, 4)}), 1.0,
                       unknown ? 1 : -1);
    EXPECT_EQ(f.reduce().requiresClear(), unknown);
    EXPECT_EQ(out->getChainIndex(), unknown ? 2 : 3);
    EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(
                          *out, f.node->getOutputMetadata().tensorDimensionMapping, 1),
                      f.node->tcComputeForwardPlain({x})),
              1e-6);
    EXPECT_DOUBLE_EQ(f.node->getOutputScaleFactor(), 1.0);
  }
}

TEST(ReduceNodeTest, GradientsOfTheMeanSpreadOverTheAxisAndTheSumHasNone)
{
  ReduceFixture mean(REDUCE_MEAN_NODE, PlainShape({-1, 4, 6}, 0), 2, false);
  mean.node->stepValidateAndInitPlainInfo();
  const DoubleTensor g = counting({2, 4});
  const std::vector<DoubleTensor> gx =
      mean.node->tcComputeBackwardPlain(g, {counting({2, 4, 6})});
  ASSERT_EQ(gx.at(0).getShape(), (std::vector<int>{2, 4, 6}));
  EXPECT_DOUBLE_EQ(gx[0].at(1, 2, 5), g.at(1, 2) / 6);

  auto he = mockup(16);
  ReduceFixture sum(REDUCE_SUM_NODE, PlainShape({-1, 3, 4}, 0), 2, true);
  auto out =
      sum.runHe(*he, counting({1, 3, 4}), shapeOf({TTDim(1, 1), TTDim(3, 4), TTDim(4, 4)}), 1);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { sum.node->backwardHe(out, {out}, grads); }),
            "ReduceNode::applyInverseReduceOp - not implemented.");
  EXPECT_THROW(sum.node->tcComputeBackwardPlain(g, {g}), std::runtime_error);

  std::stringstream s;
  sum.node->save(s);
  auto loaded = TcNode::constructByType(REDUCE_SUM_NODE);
  loaded->load(s);
  const auto& l = static_cast<ReduceNode&>(*loaded);
  EXPECT_EQ(l.getAxis(), 2);
  EXPECT_TRUE(l.getKeepDims());
  EXPECT_EQ(l.getReducedDims(), (std::vector<int32_t>{2}));
  EXPECT_EQ(l.getReducedDimSize(), 4);
}
