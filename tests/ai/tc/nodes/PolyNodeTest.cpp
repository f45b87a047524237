#include "ai/tc/TcTestNodes.h"
#include "hebase/utils/FlagSetting.h"
#include "hebase/utils/TestHelpers.h"
#include "math/TileTensorTestUtils.h"

#include "norvanta/ai/nn/NeuralNetConfig.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// An input of shape [-1, 4] feeding one polynomial node, under a network configuration,
// with the scale factors kept on the node itself.
struct PolyFixture
{
  FlagSetting oldScales{"newScaleHandleAlgorithm", false};
  NeuralNetConfig nnConfig;
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;

  PolyFixture(const std::string& type, const std::vector<double>& coeffs)
  {
    tc.setNeuralNetConfig(&nnConfig);
    tc.getConfig().encryptedParameters = false;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, 4}, 0)});
    node = tc.addNode(POLY_NODE, {input});
    poly().setActivationType(type);
    poly().setCoeffs(coeffs);
    input->stepValidateAndInitPlainInfo();
  }
  PolyNode& poly() { return static_cast<PolyNode&>(*node); }
};

} // namespace

TEST(PolyNodeTest, PlainPasses)
{
  PolyFixture f("poly", {1, -2, 3});
  f.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(f.node->getOutputShape(), PlainShape({-1, 4}, 0));
  EXPECT_EQ(f.node->getTypeAsString(), "Polynomial");
  const DoubleTensor x = counting({2, 4}, -3);
  const DoubleTensor g = counting({2, 4}, 1);
  const DoubleTensor y = f.node->tcComputeForwardPlain({x});
  const std::vector<DoubleTensor> gx = f.node->tcComputeBackwardPlain(g, {x});
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) {
      const double v = x.at(r, c);
      EXPECT_DOUBLE_EQ(y.at(r, c), 1 - 2 * v + 3 * v * v);
      EXPECT_DOUBLE_EQ(gx.at(0).at(r, c), (-2 + 6 * v) * g.at(r, c));
    }

  PolyFixture sq("square", {});
  sq.node->stepValidateAndInitPlainInfo();
  EXPECT_DOUBLE_EQ(sq.node->tcComputeForwardPlain({x}).at(1, 3), x.at(1, 3) * x.at(1, 3));
  EXPECT_DOUBLE_EQ(sq.node->tcComputeBackwardPlain(g, {x}).at(0).at(0, 1),
                   2 * x.at(0, 1) * g.at(0, 1));

  PolyFixture relu("relu", {});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { relu.node->tcComputeForwardPlain({x}); }),
            "Unsupported activation type: relu");

  PolyFixture empty("poly", {});
  empty.node->setName("act1");
  const std::string msg =
      errorOf<std::invalid_argument>([&] { empty.node->stepValidateAndInitPlainInfo(); });
  EXPECT_NE(msg.find("act1"), std::string::npos) << msg;
}

TEST(PolyNodeTest, NormalisationMode)
{
  FlagSetting allow("allowPolyNormalization", false);
  PolyFixture neg("poly", {0, -1});
  EXPECT_TRUE(neg.poly().isNegate());
  EXPECT_TRUE(neg.poly().isNormalizedPolyMode());
  EXPECT_EQ(neg.poly().computeNormFactor(), 1.0);
  EXPECT_TRUE(neg.poly().getNegation());
  PolyFixture almost("poly", {0, -1.0000001});
  EXPECT_FALSE(almost.poly().isNegate());
  EXPECT_FALSE(almost.poly().isNormalizedPolyMode());

  FlagSetting on("allowPolyNormalization", true);
  PolyFixture five("poly", {1, 2, 3, 4, 5});
  EXPECT_TRUE(five.poly().isNormalizedPolyMode());
  EXPECT_EQ(five.poly().getPolyEvalType(), MIN_DEPTH);
  PolyFixture six("poly", {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(six.poly().isNormalizedPolyMode());
  EXPECT_EQ(six.poly().getPolyEvalType(), NUMERICAL_STABILITY);
  six.nnConfig.setNormalizePolyActivation(true);
  EXPECT_TRUE(six.poly().isNormalizedPolyMode());

  // Encrypted parameters never normalise a polynomial, and say so when asked to.
  six.tc.getConfig().encryptedParameters = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(six.poly().isNormalizedPolyMode());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: ignoring the request to normalize polynomial activation coefficients "
            "in encrypted mode.\n");

  PolyFixture bad("relu", {});
  EXPECT_NE(assertionOf([&] { bad.poly().isNormalizedPolyMode(); })
                .find("activationType == polyActivation"),
            std::string::npos);
}

TEST(PolyNodeTest, ScaleFactorsFoldIntoCoefficients)
{
  FlagSetting on("allowPolyNormalization", true);
  PolyFixture sq("square", {});
  sq.node->initScaleHandlingMembers();
  const ScaleInfo info = sq.node->getScaleInfo();
  EXPECT_EQ(info.functionType, ScaleInfo::POW);
  EXPECT_EQ(info.exponent, 2.0);
  EXPECT_EQ(info.multiplier, 1.0);
  sq.node->setInputScaleFactor(3.0, 0);
  EXPECT_DOUBLE_EQ(sq.node->getOutputScaleFactor(), 9.0);
  sq.node->setOutputScaleFactor(16.0);
  EXPECT_DOUBLE_EQ(sq.node->getInputScaleFactor(0), 4.0);

  PolyFixture p("poly", {0, 1, -2});
  p.node->initScaleHandlingMembers();
  p.node->setInputScaleFactor(3.0, 0);
  EXPECT_DOUBLE_EQ(p.node->getInputScaleFactor(0), 3.0);
  EXPECT_DOUBLE_EQ(p.node->getOutputScaleFactor(), 4.5);
  EXPECT_TRUE(p.poly().getNegation());
  EXPECT_EQ(p.poly().computeNormFactor(), 2.0);
  const std::vector<double>& a = p.poly().getActualCoeffs();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_DOUBLE_EQ(a[0], 0);
  EXPECT_DOUBLE_EQ(a[1], -1.5);
  EXPECT_EQ(a[2], 1.0);

  // A refused factor leaves both scale factors as they were.
  const std::string inf = errorOf<std::runtime_error>([&] { p.node->setInputScaleFactor(1e200, 0); });
  EXPECT_EQ(inf, "Reached an output scale factor of infinity or nan. Current output scale "
                 "factor=inf maxDegree=2");
  EXPECT_DOUBLE_EQ(p.node->getInputScaleFactor(0), 3.0);
  EXPECT_DOUBLE_EQ(p.node->getOutputScaleFactor(), 4.5);

  FlagSetting off("allowPolyNormalization", false);
  PolyFixture plain("poly", {1, 1, 1});
  plain.node->initScaleHandlingMembers();
  EXPECT_TRUE(plain.node->getScaleInfo().canChangeScale);
  plain.node->setInputScaleFactor(2.0, 0);
  plain.node->setOutputScaleFactor(5.0);
  EXPECT_EQ(plain.poly().getActualCoeffs(), (std::vector<double>{5, 2.5, 1.25}));
  EXPECT_TRUE(plain.node->isValidScaleChange(4, 6));
  EXPECT_FALSE(plain.node->isValidScaleChange(5, 6));

  FlagSetting on2("allowPolyNormalization", true);
  PolyFixture tiny("poly", {1, 1e-12});
  const std::string zero =
      errorOf<std::runtime_error>([&] { tiny.node->initScaleHandlingMembers(); });
  EXPECT_TRUE(startsWith(zero, "Encountered polynomial activation of degree 1 where the "
                               "coefficient of the highest power has a value of 0.000000 "
                               "which equals zero or is very close to zero."))
      << zero;
  EXPECT_NE(assertionOf([&] { tiny.node->setOutputScaleFactor(0); }).find("newScaleFactor > 0"),
            std::string::npos);
}

TEST(PolyNodeTest, SaveAndLoad)
{
  PolyFixture p("poly", {0.5, 1, -2});
  std::stringstream s;
  const std::streamoff written = p.node->save(s);
  EXPECT_EQ(written, (std::streamoff)s.str().size());
  auto loaded = TcNode::constructByType(POLY_NODE);
  EXPECT_EQ(loaded->load(s), written);
  const PolyNode& l = static_cast<const PolyNode&>(*loaded);
  EXPECT_EQ(l.getActivationType(), "poly");
  EXPECT_EQ(l.getCoeffs(), (std::vector<double>{0.5, 1, -2}));
  EXPECT_TRUE(l.getEncryptedCoeffs().empty());

  // A stream that claims 101 encrypted coefficients is refused and changes nothing.
  std::string bytes = s.str();
  bytes[bytes.size() - 8] = 101;
  PolyNode untouched;
  untouched.setActivationType("square");
  std::istringstream bad(bytes);
  EXPECT_THROW(untouched.load(bad), std::runtime_error);
  EXPECT_EQ(untouched.getActivationType(), "square");
}
