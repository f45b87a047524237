#include "ai/tc/TcTestNodes.h"
#include "hebase/utils/TestHelpers.h"
#include "math/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/FcNode.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

struct FcFixture
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;

  FcFixture(const std::vector<int>& shape, int outputs, bool bias)
  {
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape(shape, 0)});
    node = tc.addNode(FULLY_CONNECTED_NODE, {input});
    fc().setNumOutputs(outputs);
    fc().setHasBias(bias);
    input->stepValidateAndInitPlainInfo();
  }
  FcNode& fc() { return static_cast<FcNode&>(*node); }
};

// x·W + b computed element by element.
DoubleTensor reference(const DoubleTensor& x, const DoubleTensor& w, const DoubleTensor& b)
{
  const int rows = x.getShape()[0], inner = x.getShape()[1], cols = w.getShape()[1];
  DoubleTensor y({rows, cols});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      double s = b.at(c);
      for (int k = 0; k < inner; ++k)
        s += x.at(r, k) * w.at(k, c);
      y.at(r, c) = s;
    }
  return y;
}

} // namespace

TEST(FcNodeTest, PlainForwardAndBackward)
{
  FcFixture f({-1, 3}, 4, true);
  f.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(f.node->getOutputShape(), PlainShape({-1, 4}, 0));
  EXPECT_EQ(f.node->getPlainWeightShapes(), (std::vector<std::vector<int>>{{3, 4}, {4}}));
  EXPECT_EQ(f.node->getNumParameters(), 16);
  EXPECT_EQ(f.node->getTypeAsString(), "Fully_Connected");
  EXPECT_TRUE(f.node->getScaleInfo().canChangeScale);
  EXPECT_TRUE(f.node->isOutputScaleIndependentOfInputScale());
  EXPECT_EQ(f.node->getMinApplicableTileOrder(), 3);

  const DoubleTensor x = counting({2, 3}, -2);
  const DoubleTensor w = counting({3, 4}, -5);
  const DoubleTensor b = counting({4}, 1);
  f.node->setPlainWeight(0, w);
  f.node->setPlainWeight(1, b);
  const DoubleTensor y = f.node->tcComputeForwardPlain({x});
  EXPECT_EQ(y.getShape(), (std::vector<int>{2, 4}));
  EXPECT_LT(maxDiff(y, reference(x, w, b)), 1e-12);

  const DoubleTensor g = counting({2, 4}, 0.5);
  f.node->resetPlainGradients();
  const std::vector<DoubleTensor> gx = f.node->tcComputeBackwardPlain(g, {x});
  ASSERT_EQ(gx.size(), 1u);
  ASSERT_EQ(gx[0].getShape(), (std::vector<int>{2, 3}));
  const std::vector<DoubleTensor>& grads = f.node->getPlainGradients();
  ASSERT_EQ(grads.size(), 2u);
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 4; ++c) {
      double gw = 0;
      for (int r = 0; r < 2; ++r)
        gw += x.at(r, k) * g.at(r, c);
      EXPECT_DOUBLE_EQ(grads[0].at(k, c), gw);
    }
  for (int c = 0; c < 4; ++c)
    EXPECT_DOUBLE_EQ(grads[1].at(c), g.at(0, c) + g.at(1, c));
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 3; ++k) {
      double gi = 0;
      for (int c = 0; c < 4; ++c)
        gi += g.at(r, c) * w.at(k, c);
      EXPECT_DOUBLE_EQ(gx[0].at(r, k), gi);
    }
}

TEST(FcNodeTest, WithoutBiasAndRefusals)
{
  FcFixture f({-1, 3}, 4, false);
  f.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(f.node->getWeightNames(), (std::vector<std::string>{"weights"}));
  EXPECT_EQ(f.node->getNumParameters(), 12);

  FcFixture image({-1, 3, 4, 5}, 4, true);
  const PlainShape before = image.node->getOutputShape();
  const std::string msg =
      errorOf<std::runtime_error>([&] { image.node->stepValidateAndInitPlainInfo(); });
  EXPECT_TRUE(startsWith(msg, "Fully-connected layer must have a 2D input, received the "
                              "following input: "))
      << msg;
  EXPECT_EQ(image.node->getOutputShape(), before);

  FcNode& fc = f.fc();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fc.updatePerFeatureScaleFactors({2}, true); }),
            "per-feature scales supported only for interleaved");
  fc.setInterleaved(true);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fc.updatePerFeatureScaleFactors({2}, false); }),
            "per-feature scales supported only for input");
  fc.updatePerFeatureScaleFactors({2, 3}, true);
  EXPECT_TRUE(fc.absorbsPerFeatureScales());
  EXPECT_EQ(fc.getMinApplicableTileOrder(), 5);
}

TEST(FcNodeTest, SaveLoadAndInterleavedLayout)
{
  FcFixture f({4, 60}, 10, true);
  f.tc.getConfig().fixedBatchSize = true;
  f.node->stepValidateAndInitPlainInfo();
  std::stringstream regular;
  const std::streamoff regularBytes = f.node->save(regular);
  EXPECT_EQ(regularBytes, (std::streamoff)regular.str().size());

  // Image [batch, C, X, Y] = [4, 3, 4, 5] laid out as (C, X, Y, batch, free).
  FcNode& fc = f.fc();
  fc.setInterleaved(true);
  HeTensorMetadata& md = f.input->getOutputMetadata();
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 3, 0, -1});
  md.ttShape = shapeOf({TTDim(3, 4), TTDim(4, 4), TTDim(5, 8), TTDim(8, 8), TTDim(1, 16)});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fc.validateInputShapesInInterleaved(); })
                .find("Interleaved FC input shape should have batch size of 4"),
            0u);
  EXPECT_EQ(fc.getXDim(), -1);
  md.ttShape = shapeOf({TTDim(3, 4), TTDim(4, 4), TTDim(5, 8), TTDim(4, 8), TTDim(1, 16)});
  fc.validateInputShapesInInterleaved();
  EXPECT_EQ(fc.getSummedDimsForInterleaved(), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(fc.getBatchDim(), 3);
  EXPECT_EQ(fc.getCSize(), 3);
  EXPECT_EQ(fc.getDimDuplicated(), 4);
  EXPECT_TRUE(fc.requiresDuplicate());
  EXPECT_FALSE(fc.requiresClear());

  std::stringstream inter;
  const std::streamoff interBytes = f.node->save(inter);
  EXPECT_EQ(interBytes - regularBytes, 28);
  auto loaded = TcNode::constructByType(FULLY_CONNECTED_NODE);
  EXPECT_EQ(loaded->load(inter), interBytes);
  const FcNode& l = static_cast<const FcNode&>(*loaded);
  EXPECT_TRUE(l.isInterleaved());
  EXPECT_EQ(l.getNumOutputs(), 10);
  EXPECT_EQ(l.getSummedDimsForInterleaved(), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(l.getYSize(), 5);

  // A record cut inside the kind's own fields changes nothing.
  FcNode untouched;
  untouched.setNumOutputs(7);
  std::istringstream cut(inter.str().substr(0, inter.str().size() - 2));
  EXPECT_THROW(untouched.load(cut), std::runtime_error);
  EXPECT_EQ(untouched.getNumOutputs(), 7);
  EXPECT_FALSE(untouched.isInterleaved());
}
