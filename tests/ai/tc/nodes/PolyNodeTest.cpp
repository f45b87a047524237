#include "ai/tc/TcTestNodes.h"
#include "base/CapturedWarnings.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/TransformerCircuitSemantics.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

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
  {
    CapturedWarnings warnings;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(six.poly().isNormalizedPolyMode());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(warnings.text, "Warning: Ignoring the request to normalize polynomial activation "
                             "coefficients in encrypted mode.\n");
    EXPECT_EQ(warnings.kinds, std::vector<WarningKind>({WarningKind::CONVERSION}));
  }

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

namespace {

// Runs the node on the simulator over an input held at scale 2, with output scale 5
// for an unnormalised polynomial, and returns the result at scale 1.
DoubleTensor runHe(PolyFixture& f, HeContext& he, const DoubleTensor& x)
{
  HeTensorMetadata& md = f.input->getOutputMetadata();
  md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(2);
  md.ttShape = shapeOf({TTDim(2, 4), TTDim(4, 4)});
  md.chainIndex = 6;
  DoubleTensor scaled = x;
  scaled.multiplyScalar(md.scaleFactor);
  auto in = std::make_shared<const CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(he, scaled, md.ttShape, md.tensorDimensionMapping, 6));
  auto out = f.node->forwardHe({in});
  return TensorCircuitUtils::extractLogicalTensor(*out, f.node->getOutputMetadata().tensorDimensionMapping,
                                                  f.node->getOutputScaleFactor());
}

} // namespace

TEST(PolyNodeTest, EncryptedPassWithPlainCoefficients)
{
  PolyFixture neg("poly", {0, -1});
  auto he = mockup(16);
  neg.tc.setHeContext(*he);
  neg.input->getOutputMetadata().scaleFactor = 2.0;
  neg.input->getOutputMetadata().chainIndex = 6;
  neg.input->getOutputMetadata().tensorDimensionMapping = TensorDimensionMapping::createTrivial(2);
  neg.node->stepValidateAndInitPlainInfo();
  neg.node->initScaleHandlingMembers();
  neg.node->stepInitHe();
  EXPECT_TRUE(neg.poly().getNegation());
  EXPECT_EQ(neg.poly().getActualCoeffs(), (std::vector<double>{0, 1}));
  EXPECT_TRUE(neg.poly().getEncryptedCoeffs().empty());
  EXPECT_TRUE(neg.node->getUsedTilesCiHistogram().empty());
  const DoubleTensor x = counting({2, 4}, -3);
  EXPECT_LT(maxDiff(runHe(neg, *he, x), neg.node->tcComputeForwardPlain({x})), 1e-6);
}

TEST(PolyNodeTest, EncryptedCoefficientsSurviveClearingAndDecrypt)
{
  PolyFixture f("poly", {0.5, 1, -2});
  f.tc.getConfig().encryptedParameters = true;
  auto he = mockup(16);
  f.tc.setHeContext(*he);
  f.input->getOutputMetadata().scaleFactor = 2.0;
  f.input->getOutputMetadata().chainIndex = 6;
  f.input->getOutputMetadata().tensorDimensionMapping = TensorDimensionMapping::createTrivial(2);
  f.node->stepValidateAndInitPlainInfo();
  f.node->initScaleHandlingMembers();
  f.node->setOutputScaleFactor(5.0);
  f.node->stepInitHe();
  EXPECT_EQ(f.poly().getActualCoeffs(), (std::vector<double>{2.5, 2.5, -2.5}));
  ASSERT_EQ(f.poly().getEncryptedCoeffs().size(), 3u);
  int tiles = 0;
  for (auto [ci, n] : f.node->getUsedTilesCiHistogram())
    tiles += n;
  EXPECT_EQ(tiles, 3);

  const DoubleTensor x = counting({2, 4}, -3);
  const DoubleTensor expected = f.node->tcComputeForwardPlain({x});
  EXPECT_LT(maxDiff(runHe(f, *he, x), expected), 1e-6);

  // Clearing hides the coefficients: the pass still runs from the encrypted ones and the
  // saved form holds zeros.
  f.node->stepClearConfidentialInfo();
  EXPECT_TRUE(f.poly().getActualCoeffs().empty());
  EXPECT_EQ(f.poly().getCoeffs(), (std::vector<double>{0, 0, 0}));
  EXPECT_LT(maxDiff(runHe(f, *he, x), expected), 1e-6);
  std::stringstream s;
  f.node->save(s);
  auto owner = std::make_shared<PolyFixture>("poly", std::vector<double>{});
  owner->tc.setHeContext(*he);
  owner->node->load(s);
  EXPECT_EQ(owner->poly().getCoeffs(), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(owner->poly().getEncryptedCoeffs().size(), 3u);

  // Decrypting restores the coefficients, so a decrypted network still predicts.
  PolyNode plain;
  f.node->decryptDecode(plain);
  ASSERT_EQ(plain.getCoeffs().size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(plain.getCoeffs()[i], (std::vector<double>{0.5, 1, -2})[i], 1e-6);

  EXPECT_NE(assertionOf([&] {
              std::vector<std::shared_ptr<CTileTensor>> grads;
              f.node->backwardHe(nullptr, {}, grads);
            }).find("!isEncryptedParameters()"),
            std::string::npos);
  f.node->clearHeContext();
  EXPECT_TRUE(f.poly().getEncryptedCoeffs().empty());
}

TEST(PolyNodeTest, ALargeActivationIsSplitOnlyInTheLayoutItsTagExpects)
{
  const std::string root = TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT;
  const std::string end = TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END;
  const auto regular = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  const auto split = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1, 2}, {}}, 3);
  const auto trivial = TensorDimensionMapping::createTrivial(3);
  struct Case
  {
    std::string mode;
    std::string tag;
    std::vector<int> shape;
    TensorDimensionMapping in;
    TensorDimensionMapping out;
  };
  const std::vector<Case> cases = {
      {ModelMode::TRANSFORMER_MODE, root, {1, 64, 1}, regular, split},
      {ModelMode::TRANSFORMER_MODE, end, {1, 64, 1}, split, regular},
      // The default transformer layout and other shapes are evaluated as they come.
      {ModelMode::TRANSFORMER_MODE, root, {2, 12, 64}, trivial, trivial},
      {ModelMode::TRANSFORMER_MODE, root, {2, 64, 1}, regular, regular},
      {ModelMode::TRANSFORMER_MODE, end, {1, 64, 1}, regular, regular},
      {ModelMode::TRANSFORMER_MODE, "", {1, 64, 1}, regular, regular},
      {"regular_3D", root, {1, 64, 1}, regular, regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.tag + " " + std::to_string(c.shape[0]));
    PolyFixture f("square", {});
    f.tc.getConfig().mode = c.mode;
    f.node->setInputShapes({PlainShape(c.shape)});
    f.input->getOutputMetadata().tensorDimensionMapping = c.in;
    if (!c.tag.empty())
      f.node->addTag(c.tag);
    EXPECT_EQ(f.poly().computeOutputMapping(), c.out);
  }
}
