/*
 * Checks batch normalisation as a plain formula and as packed arithmetic on a simulated context,
 * along with its refusals of bad axes and variances. A two-node circuit holds the weights and a
 * fixed input layout; a test sets up the scale handling, encodes the constants with stepInitHe,
 * then runs packed data and compares it with the plain pass. The order matters, because the
 * encoded constants depend on the input scale and on where the multiplication happens. Chain
 * indices tell whether the node spent a level.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/nodes/ImageNodeTestUtils.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Input [-1, C, 2, 2] laid out as (C, H, W, batch) -> batch normalisation on axis 1.
struct BnNet
{
  StubNet net;
  TensorCircuit tc;
  std::unique_ptr<MockupContext> he = mockup(32);
  std::shared_ptr<TcNode> input, node;

  BnNet(int channels, PerFeatureScalesPropagation propagation, double epsilon,
        const std::vector<double>& means, const std::vector<double>& vars,
        const std::vector<double>& scales, const std::vector<double>& biases)
  {
    net.own(tc);
    tc.setHeContext(*he);
    // Per-feature factors are handed on only for plain parameters.
    tc.getConfig().encryptedParameters = false;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, channels, 2, 2}, 0)});
    input->stepValidateAndInitPlainInfo();
    node = tc.addNode(BATCH_NORM_NODE, {input});
    bn().setAxis(1);
    bn().setEpsilon(epsilon);
    node->setPerFeatureScalesPropagation(propagation);
    node->stepValidateAndInitPlainInfo();
    int i = 0;
    // The list follows the weight indices: 0 means, 1 vars, 2 scales, 3 biases.
    for (const std::vector<double>* v : {&means, &vars, &scales, &biases}) {
      DoubleTensor t({channels});
      t.init(*v);
      node->setPlainWeight(i++, t);
    }
    HeTensorMetadata& md = input->getOutputMetadata();
    // Tile dimension k holds original dimension perm[k]. The tile sizes below, 2 * 2 * 2 * 4, fill
    // the 32 slots of the context.
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 3, 0});
    md.ttShape = shapeOf({TTDim(channels, 2), TTDim(2, 2), TTDim(2, 2), TTDim(2, 4)});
    // Starting level for the tests: an output at 3 has cost one multiplication, an output at 4
    // none.
    md.chainIndex = 4;
  }
  BatchNormNode& bn() { return static_cast<BatchNormNode&>(*node); }

  // The input scaled per channel by `factors` times `scale`, through the node, decoded
  // with `scale`.
  DoubleTensor run(const DoubleTensor& x, double scale, const std::vector<double>& factors)
  {
    DoubleTensor scaled = x;
    for (int k = 0; k < x.size(); ++k)
      scaled.at(k) *= scale;
    // The factors imitate a producer that has already multiplied channel c by factors[c]. The
    // index i walks the 2x2 image as row i / 2, column i % 2.
    for (int b = 0; b < x.getDimSize(0); ++b)
      for (int c = 0; c < x.getDimSize(1); ++c)
        for (int i = 0; i < 4; ++i)
          scaled.at(b, c, i / 2, i % 2) *= factors.empty() ? 1 : factors.at(c);
    const HeTensorMetadata& md = input->getOutputMetadata();
    auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *he, scaled, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
    auto y = node->forwardHe({in});
    lastChainIndex = y->getChainIndex();
    return TensorCircuitUtils::extractLogicalTensor(
        *y, node->getOutputMetadata().tensorDimensionMapping, scale);
  }
  // One value of packed weight i per feature.
  std::vector<double> weightValues(int i) const
  {
    const TileTensor& w = *node->getWeights().at(i);
    return TensorCircuitUtils::extractLogicalTensor(w, TensorDimensionMapping::createTrivial(4), 1)
        .getFlattened();
  }
  int lastChainIndex = -1;
};

} // namespace

TEST(BatchNormNodeTest, ValidationAndAxes)
{
  ImageNodeNet n(BATCH_NORM_NODE, {-1, 8, 5, 5});
  BatchNormNode& bn = n.as<BatchNormNode>();
  EXPECT_EQ(bn.getTypeAsString(), "Batch_Norm");
  EXPECT_EQ(bn.getWeightNames(), (std::vector<std::string>{"means", "vars", "scales", "biases"}));
  bn.setAxis(1);
  n.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(bn.getPlainWeightShapes(), (std::vector<std::vector<int>>(4, {8})));
  EXPECT_EQ(bn.getNumParameters(), 32);
  EXPECT_EQ(bn.getOutputShape(), PlainShape({-1, 8, 5, 5}, 0));
  // The range -1 to 1 could yield negative variances, so weight 1 is expected to hold ones
  // instead.
  n.node->stepInitRandomWeights(-1, 1, 0);
  for (double v : bn.getPlainWeights()[1].getFlattened())
    EXPECT_EQ(v, 1.0);

  // Axis 0 is the open batch dimension, -1 is not counted from the end, and 4 is one past the last
  // dimension. A refusal must leave the four weight shapes empty.
  for (int axis : {0, -1, 4}) {
    ImageNodeNet m(BATCH_NORM_NODE, {-1, 8, 5, 5});
    m.as<BatchNormNode>().setAxis(axis);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m.node->stepValidateAndInitPlainInfo(); }),
              "Illegal axis " + std::to_string(axis) + " for batch normalization with input " +
                  PlainShape({-1, 8, 5, 5}, 0).toString(VERBOSITY_REGULAR));
    EXPECT_EQ(m.node->getPlainWeightShapes(), (std::vector<std::vector<int>>(4)));
  }
  ImageNodeNet fixed(BATCH_NORM_NODE, {3, 8, 5, 5});
  fixed.tc.getConfig().fixedBatchSize = true;
  fixed.as<BatchNormNode>().setAxis(0);
  fixed.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(fixed.node->getNumParameters(), 12);
}

TEST(BatchNormNodeTest, OneFeatureMultipliedInTheNode)
{
  // The factor is f = scale / sqrt(var + epsilon) = 2 / sqrt(3 + 1) = 1, so an input of 5 gives (5
  // - 1) * 1 + 0.5 = 4.5.
  BnNet n(1, NO_PROPAGATION, 1, {1}, {3}, {2}, {0.5});
  DoubleTensor five;
  five.init({2, 1, 2, 2}, 5.0);
  EXPECT_DOUBLE_EQ(n.node->tcComputeForwardPlain({five}).at(0), 4.5);
  const double s = 4;
  n.input->getOutputMetadata().scaleFactor = s;
  n.node->initScaleHandlingMembers();
  n.node->setInputScaleFactor(s, 0);
  n.node->stepInitHe();
  // The multiplier is encoded at the input's level 4, and the adder one lower, where the product
  // lands.
  EXPECT_EQ(n.node->getWeightMetadata()[0].chainIndex, 4);
  EXPECT_EQ(n.node->getWeightMetadata()[1].chainIndex, 3);
  EXPECT_NEAR(n.weightValues(0).at(0), 1.0, 1e-9);
  // The adder is (bias - mean * f) * s = (0.5 - 1) * 4 = -2. The multiplier above stays free of s,
  // since the input already carries it.
  EXPECT_NEAR(n.weightValues(1).at(0), -0.5 * s, 1e-9);
  const DoubleTensor got = n.run(five, s, {});
  EXPECT_EQ(n.lastChainIndex, 3);
  EXPECT_LT(maxDiff(got, n.node->tcComputeForwardPlain({five})), 1e-6);
}

TEST(BatchNormNodeTest, FactorsHandedToANeighbourCostNoLevel)
{
  // vars 0 and epsilon 1 make f the scales.
  for (PerFeatureScalesPropagation p : {FORWARD_PROPAGATION, BACKWARD_PROPAGATION}) {
    SCOPED_TRACE(p == FORWARD_PROPAGATION ? "to the consumers" : "to the producer");
    BnNet n(2, p, 1, {1, -1}, {0, 0}, {2, 4}, {0.5, 3});
    n.node->initScaleHandlingMembers();
    EXPECT_EQ(n.bn().calcPlainMultFactor(), (std::vector<double>{2, 4}));
    if (p == FORWARD_PROPAGATION) {
      // Going forward, the node skips the product and leaves its output divided by f, so it
      // reports 1 / f: 1/2 and 1/4.
      EXPECT_EQ(n.node->getOutputPerFeatureScaleFactors(), (std::vector<double>{0.5, 0.25}));
      EXPECT_TRUE(n.node->getInputPerFeatureScaleFactors().empty());
    } else {
      // Going backward, the producer is expected to deliver each channel already multiplied by f.
      EXPECT_EQ(n.node->getInputPerFeatureScaleFactors(), (std::vector<double>{2, 4}));
      EXPECT_TRUE(n.node->getOutputPerFeatureScaleFactors().empty());
    }
    n.node->stepInitHe();
    // With the factor handed on there is no multiplier to encode, and the adder stays on the
    // input's level 4.
    EXPECT_EQ(n.node->getWeights()[0], nullptr);
    EXPECT_EQ(n.node->getWeightMetadata()[1].chainIndex, 4);
    {
      // A propagation changed after the encoding finds no multiplier: refused, not a crash.
      n.node->setPerFeatureScalesPropagation(NO_PROPAGATION);
      EXPECT_NE(errorOf<std::runtime_error>([&] {
                  n.run(counting({2, 2, 2, 2}), 1, {});
                }).find("the constants are not encoded"),
                std::string::npos);
      // Put back so that the run below matches the encoded constants again.
      n.node->setPerFeatureScalesPropagation(p);
    }
    const std::vector<double> adder = n.weightValues(1);
    if (p == FORWARD_PROPAGATION) {
      // The adder is divided by f too: (bias - mean * f) / f gives -0.75 and 1.75.
      EXPECT_NEAR(adder.at(0), (0.5 - 2) / 2, 1e-9);
      EXPECT_NEAR(adder.at(1), (3 + 4) / 4.0, 1e-9);
    }
    const DoubleTensor x = counting({2, 2, 2, 2}, -8);
    // For backward propagation the run scales the input by f, playing the producer's part.
    DoubleTensor got =
        n.run(x, 1, p == BACKWARD_PROPAGATION ? std::vector<double>{2, 4} : std::vector<double>{});
    EXPECT_EQ(n.lastChainIndex, 4);
    // Plays the consumer: multiplying by f undoes the 1 / f left in the output.
    if (p == FORWARD_PROPAGATION)
      for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 2; ++c)
          for (int i = 0; i < 4; ++i)
            got.at(b, c, i / 2, i % 2) *= c == 0 ? 2 : 4;
    EXPECT_LT(maxDiff(got, n.node->tcComputeForwardPlain({x})), 1e-6);
  }
}

TEST(BatchNormNodeTest, WhoInitiatesPerFeatureFactors)
{
  struct Case
  {
    const char* what;
    std::vector<int> shape;
    int axis;
    bool channelsLast, encrypted, plainBatchNorm, expected;
  };
  const Case cases[] = {
      {"channels of a plain-parameter image", {-1, 3, 4, 4}, 1, false, false, false, true},
      {"channels last", {-1, 4, 4, 3}, 3, true, false, false, true},
      {"two dimensions", {-1, 3}, 1, false, false, false, false},
      {"not the channels", {-1, 3, 4, 4}, 2, false, false, false, false},
      {"encrypted parameters", {-1, 3, 4, 4}, 1, false, true, false, false},
      {"encrypted network, plain batch normalisation", {-1, 3, 4, 4}, 1, false, true, true, true},
  };
  // In these cases the node starts the factors when it normalises the channels of a
  // four-dimensional image and its own parameters are plain; the plainBatchNorm flag keeps them
  // plain inside an encrypted network.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageNodeNet n(BATCH_NORM_NODE, c.shape, c.channelsLast);
    n.tc.getConfig().encryptedParameters = c.encrypted;
    n.tc.getConfig().plainBatchNormInEncryptedNn = c.plainBatchNorm;
    n.as<BatchNormNode>().setAxis(c.axis);
    n.node->stepValidateAndInitPlainInfo();
    EXPECT_EQ(n.node->initiatesPerFeatureScales(), c.expected);
  }
}

TEST(BatchNormNodeTest, NonPositiveOrNaNVariancesAreRefusedAndChangeNothing)
{
  // With epsilon 1, the variance -2 gives -1. NaN compares false with any number, so a check for
  // "<= 0" alone would let it through.
  for (double var : {-2.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(var);
    BnNet n(2, FORWARD_PROPAGATION, 1, {0, 0}, {1, var}, {1, 1}, {0, 0});
    const std::string expected = "Batch normalization [1] Batch_Norm: variance plus epsilon of "
                                 "feature 1 is not positive: ";
    // The four calls run in turn on one node, so anything stored by a refused call would show up
    // in the checks after it.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { n.bn().calcPlainMultFactor(); },
             [&] { n.node->tcComputeForwardPlain({counting({1, 2, 2, 2})}); },
             [&] { n.node->initScaleHandlingMembers(); }, [&] { n.node->stepInitHe(); }}) {
      EXPECT_TRUE(startsWith(errorOf<std::invalid_argument>(call), expected));
      EXPECT_TRUE(n.node->getOutputPerFeatureScaleFactors().empty());
      EXPECT_TRUE(n.node->getWeightMetadata().empty());
      EXPECT_TRUE(n.node->getWeights().empty());
    }
  }
}

TEST(BatchNormNodeTest, SavedAxisAndEpsilonComeBackBitForBit)
{
  ImageNodeNet n(BATCH_NORM_NODE, {-1, 8, 5, 5});
  n.as<BatchNormNode>().setAxis(2);
  // The sum 0.1 + 0.2 differs from 0.3 in its last bits, so a detour through short text or a float
  // would fail the exact comparisons.
  n.as<BatchNormNode>().setEpsilon(0.1 + 0.2);
  std::stringstream s;
  const std::streamoff size = n.node->save(s);
  auto loaded = TcNode::constructByType(BATCH_NORM_NODE);
  EXPECT_EQ(loaded->load(s), size);
  const auto& l = static_cast<const BatchNormNode&>(*loaded);
  EXPECT_EQ(l.getAxis(), 2);
  EXPECT_EQ(l.getEpsilon(), 0.1 + 0.2);
  EXPECT_EQ(static_cast<const BatchNormNode&>(*n.node->cloneWithoutWeights()).getEpsilon(),
            0.1 + 0.2);
}
