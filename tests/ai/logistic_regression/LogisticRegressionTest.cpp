/*
 * Checks a logistic regression run under a mock HE context against its plain counterpart. The
 * helpers build a plain model from JSON text and a profile. A test encodes or encrypts that model
 * into a LogisticRegression bound to a context, and encryptedPredict then takes samples through
 * encryption, prediction and decryption. A model must be encoded before it can predict, be saved
 * or be decrypted. Other tests cover what is refused: a model with no context, unsuitable tile
 * layouts, damaged saved bytes and weights that are not encrypted, mostly by exact error text and
 * by the state left behind.
 */
#include "base/TestHelpers.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;

namespace {

using testutil::errorOf;

HeConfigRequirement requirement(bool bootstrappable = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 40, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->minChainIndexForBootstrapping = 12;
    req.bootstrapConfig->targetChainIndex = 40;
  }
  return req;
}

// The profile is built from the same requirement() and context name that the tests pass to
// HeContext::create, so the two must change together.
HeProfile profile(const TTShape& layout, const std::string& mode, bool encrypted = true, bool bootstrappable = false)
{
  // The conditional covers the whole && expression: layout {4, 1, 16} in mode DEFAULT passes 2,
  // while the two-dimensional {4, 16}, or another mode, passes 0.
  return HeProfile::createForTest(requirement(bootstrappable), layout, mode, mode == "DEFAULT" && layout.getNumDims() == 3 ? 2 : 0, encrypted,
                                  false, NONE, "Mockup_Mockup");
}

// The result serves both as the source to encode and as the reference for predictions. A batch of
// zero or less leaves the fit batch size at its default.
std::shared_ptr<LogisticRegressionPlain> plainModel(LRActivationType act, const std::string& weights,
                                                    bool trainable = false, int batch = -1, int iterations = 1)
{
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(act);
  hp.setTrainable(trainable);
  if (batch > 0)
    hp.fitHyperParams.setFitBatchSize(batch);
  hp.fitHyperParams.setNumberOfIterations(iterations);
  hp.fitHyperParams.setLearningRate(0.5);
  auto m = std::make_shared<LogisticRegressionPlain>();
  // The weights come from the in-memory stream, made anew on each call because reading consumes
  // it; "w.json" is just the name handed over with it.
  m->init(hp, {std::make_shared<std::istringstream>(weights)}, {"w.json"});
  return m;
}

const std::string WEIGHTS = R"({"coef_": [0.5, -0.25, 0.125], "intercept_": 0.1})";

// Samples [rows, 3] in [-1, 1].
std::shared_ptr<DoubleTensor> samples(int rows, double scale = 1)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, 3});
  // The remainder runs from 0 to 10, so dividing by 5.0 and subtracting 1 spans -1 to 1 before
  // scaling. Row 1, column 2 gives 13 % 11 = 2, hence -0.6.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 3; ++c)
      x->at(r, c) = scale * (((r * 7 + c * 3) % 11) / 5.0 - 1);
  return x;
}

// Samples are encrypted here even when the model's weights are only encoded. One encoder, made
// from the model, serves both directions, so the model has to be encoded first.
std::shared_ptr<const DoubleTensor> encryptedPredict(const HeModel& model, const DoubleTensor& x)
{
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(model.getHeContext());
  // The encoder takes shared pointers, so the caller's tensor is copied into one.
  encoder.encodeEncrypt(in, {std::make_shared<const DoubleTensor>(x)});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return encoder.decryptDecodeOutput(out);
}

} // namespace

TEST(LogisticRegressionTest, ContextlessConstructionHasTheDefaults)
{
  const LogisticRegression model;
  EXPECT_EQ(model.getActivation(), LR_NO_ACTIVATION);
  EXPECT_EQ(model.getNumFeatures(), 0);
  EXPECT_FALSE(model.getNegateSigmoid());
  EXPECT_FALSE(model.hasHeContext());
  EXPECT_EQ(errorOf([&] { model.getHeContext(); }), "LogisticRegression is bound to no HE context");
  LogisticRegression encodeWithout;
  EXPECT_THROW(encodeWithout.encode(*plainModel(LR_NO_ACTIVATION, WEIGHTS), profile(TTShape({4, 1, 16}), "DEFAULT")),
               std::runtime_error);
  EXPECT_FALSE(encodeWithout.isInitialized());
}

TEST(LogisticRegressionTest, PredictsAsThePlainModelPerActivation)
{
  const auto he = HeContext::create("Mockup_Mockup", requirement());
  const auto x = samples(64);
  // The sign activation is left out, since its encrypted result differs from the plain one by
  // design and has its own test.
  for (LRActivationType act : {LR_SIGMOID_POLY_3_APPROXIMATION, LR_SIGMOID_POLY_7_APPROXIMATION,
                               LR_SIGMOID_POLY_9_APPROXIMATION, LR_NO_ACTIVATION}) {
    SCOPED_TRACE(act);
    for (bool encrypted : {true, false}) {
      const auto plain = plainModel(act, WEIGHTS);
      LogisticRegression model(*he);
      if (encrypted)
        model.encodeEncrypt(*plain, profile(TTShape({4, 1, 16}), "DEFAULT"));
      else
        model.encode(*plain, profile(TTShape({4, 1, 16}), "DEFAULT", false));
      EXPECT_EQ(model.getNumFeatures(), 3);
      const auto got = encryptedPredict(model, *x);
      const auto want = plain->predict({x}).at(0);
      ASSERT_EQ(got->getShape(), (std::vector<int>{64, 1}));
      for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(got->at(i, 0), want->at(i, 0), 1e-3);
    }
  }
}

// A weight of 1000 puts the scores at 1000 and -1000, far from the step at zero. The encrypted
// model answers 1 and 0 where the plain one answers 1 and -1, so the two are checked against
// separate values.
TEST(LogisticRegressionTest, EncryptedSignIsAStepToZeroOrOne)
{
  const auto he = HeContext::create("Mockup_Mockup", requirement());
  const auto plain = plainModel(LR_SIGN_ACTIVATION, R"({"coef_": [1000, 0, 0], "intercept_": 0})");
  LogisticRegression model(*he);
  model.encodeEncrypt(*plain, profile(TTShape({4, 1, 16}), "DEFAULT"));
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 3});
  x->init({{1, 0, 0}, {-1, 0, 0}});
  const auto got = encryptedPredict(model, *x);
  EXPECT_NEAR(got->at(0, 0), 1, 0.01);
  EXPECT_NEAR(got->at(1, 0), 0, 0.01);
  const auto plainY = plain->predict({x}).at(0);
  EXPECT_EQ(plainY->at(0, 0), 1);
  EXPECT_EQ(plainY->at(1, 0), -1);
}

TEST(LogisticRegressionTest, RefusesLayoutsThatDoNotSuit)
{
  const auto he = HeContext::create("Mockup_Mockup", requirement());
  TTShape complete({4, 1, 16});
  // Giving a dimension its original size is what sets this layout apart from the {4, 1, 16} that
  // the other tests encode with.
  complete.getDim(0).setOriginalSize(3);
  const struct
  {
    TTShape layout;
    std::string message;
  } cases[] = {
      {TTShape({4, 16}), "A 3-dimensional shape is expected, while the received shape has 2 dimensions."},
      {complete, "Tile layout is expected to be incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogisticRegression model(*he);
    EXPECT_EQ(errorOf([&] {
                model.encodeEncrypt(*plainModel(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS), profile(c.layout, "DEFAULT"));
              }),
              c.message);
    EXPECT_FALSE(model.isInitialized());
    // The plain model carries a degree-3 sigmoid, so finding no activation here shows that the
    // refused call did not leave its settings half copied.
    EXPECT_EQ(model.getActivation(), LR_NO_ACTIVATION);
    EXPECT_EQ(model.getTileLayout().getNumDims(), 0);
    EXPECT_EQ(model.getWeights(), nullptr);
  }
}

TEST(LogisticRegressionTest, UsedTilesSaveLoadAndDecrypt)
{
  const auto he = HeContext::create("Mockup_Mockup", requirement());
  const auto plain = plainModel(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS);
  LogisticRegression model(*he);
  model.encodeEncrypt(*plain, profile(TTShape({4, 1, 16}), "DEFAULT"));
  const std::map<int32_t, int32_t> tiles = model.getUsedTiles();
  EXPECT_EQ(tiles, (std::map<int32_t, int32_t>{{39, 1}, {40, 1}}));

  std::stringstream saved;
  model.save(saved);
  // The loader returns a general model pointer; the cast gives null for another type, and the
  // assertion stops the test before it is used.
  const auto loaded = std::dynamic_pointer_cast<LogisticRegression>(loadHeModel(*he, saved));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getActivation(), LR_SIGMOID_POLY_3_APPROXIMATION);
  EXPECT_EQ(loaded->getUsedTiles(), tiles);
  const auto x = samples(16);
  const auto a = encryptedPredict(model, *x);
  const auto b = encryptedPredict(*loaded, *x);
  // Both models hold the same weights, so they must agree far more closely than the 1e-3 allowed
  // against a plain model.
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(a->at(i, 0), b->at(i, 0), 1e-9);

  const auto back = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getActivation(), LR_SIGMOID_POLY_3_APPROXIMATION);
  EXPECT_EQ(back->getWeights().getShape(), (std::vector<int>{3, 1, 1}));
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(back->getWeights().at(i), plain->getWeights().at(i), 1e-6);
  EXPECT_NEAR(back->getBias().at(0), 0.1, 1e-6);
}

TEST(LogisticRegressionTest, ARefusedLoadLeavesTheModelAsItWas)
{
  const auto he = HeContext::create("Mockup_Mockup", requirement());
  LogisticRegression model(*he);
  model.encodeEncrypt(*plainModel(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS), profile(TTShape({4, 1, 16}), "DEFAULT"));
  std::stringstream good;
  model.save(good);
  // This must follow the first save: the good bytes keep the valid activation, and the second
  // stream differs by carrying 7. Saving accepts the value, and loading is where it is refused.
  model.setActivation(static_cast<LRActivationType>(7));
  std::stringstream badActivation;
  model.save(badActivation);
  const std::string bytes = good.str();
  const struct
  {
    // An empty message accepts any error text, as for the two truncated streams. Cutting just
    // three bytes makes the load fail near its end, after most of the data could have been read.
    std::string bytes;
    std::string message;
  } cases[] = {
      {bytes.substr(0, bytes.size() / 2), ""},
      {bytes.substr(0, bytes.size() - 3), ""},
      {badActivation.str(), "LogisticRegression: the saved activation 7 is outside [0, 4]"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    LogisticRegression target(*he);
    const std::string message = errorOf([&] { target.load(in); });
    // errorOf yields this marker when nothing is thrown. Without this check, a truncated load that
    // succeeded would go unnoticed here, because its empty message skips the exact comparison.
    EXPECT_NE(message, "<no throw>");
    if (!c.message.empty())
      EXPECT_EQ(message, c.message);
    EXPECT_FALSE(target.isInitialized());
    EXPECT_EQ(target.getNumFeatures(), 0);
    EXPECT_EQ(target.getWeights(), nullptr);
  }
}

// Encoding without encryption is enough to predict, as the per-activation test shows, but
// decryptDecode demands encrypted weights and bias and says so in its error.
TEST(LogisticRegressionTest, OnlyEncodedWeightsAreRefusedWhereTheyMustBeEncrypted)
{
  const auto he = HeContext::create("Mockup_Mockup", requirement());
  LogisticRegression model(*he);
  model.encode(*plainModel(LR_NO_ACTIVATION, WEIGHTS), profile(TTShape({4, 1, 16}), "DEFAULT", false));
  EXPECT_EQ(errorOf([&] { model.decryptDecode(); }),
            "LogisticRegression::decryptDecode - the weights are only encoded (PTileTensor): this needs encrypted "
            "weights and bias (CTileTensor)");
}
