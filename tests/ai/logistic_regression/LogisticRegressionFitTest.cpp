/*
 * Trains logistic and linear regression on encrypted data with the mockup backend and compares the
 * decrypted weights with plain training or with known values. The usual path is to build a
 * trainable plain model, encode it in FITMODE, encrypt samples and labels with the model's own
 * encoder, call fit and then decryptDecode. Gradient steps change the weights as they go, while
 * the closed-form linear fit has them only after fitEnd. Tests of refusals also check that the
 * weights or the mode are as they were before the call.
 */
#include "ai/logistic_regression/LogisticRegressionTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionFitIoEncoderImpl.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

using namespace norvanta;

namespace {

using testutil::errorOf;

HeConfigRequirement requirement(int depth, bool bootstrappable)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(64, depth, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->minChainIndexForBootstrapping = 12;
    // A bootstrap brings values back to the full depth of the chain. Callers that ask for
    // bootstrapping need a depth above the minimum index of 12, as with 30.
    req.bootstrapConfig->targetChainIndex = depth;
  }
  return req;
}

HeProfile fitProfile(const HeConfigRequirement& req, const TTShape& layout)
{
  // In fit mode the samples lie along dimension 0 and the features along the last one, so a layout
  // of {16, 1, 4} holds 16 samples by 4 features in a tile.
  return HeProfile::createForTest(req, layout, "FITMODE", 0, true, false, NONE, "Mockup_Mockup");
}

// The estimator flag matters for LR_NO_ACTIVATION, where it selects the closed-form fit in place
// of gradient descent. With a sigmoid activation the fit takes gradient steps even when the flag
// is true.
std::shared_ptr<LogisticRegressionPlain> trainable(LRActivationType act, const std::string& weights, int batch,
                                                   int iterations, bool estimator = true,
                                                   double learningRate = 0.5)
{
  PlainModelHyperParams hp;
  hp.setUseLinearRegressionEstimator(estimator);
  hp.setLogisticRegressionActivation(act);
  hp.setTrainable(true);
  hp.fitHyperParams.setFitBatchSize(batch);
  hp.fitHyperParams.setNumberOfIterations(iterations);
  hp.fitHyperParams.setLearningRate(learningRate);
  auto m = std::make_shared<LogisticRegressionPlain>();
  m->init(hp, {std::make_shared<std::istringstream>(weights)}, {"w.json"});
  return m;
}

const std::string WEIGHTS = R"({"coef_": [0.5, -0.25, 0.125], "intercept_": 0.1})";

std::shared_ptr<DoubleTensor> matrix(int rows, int cols, const std::function<double(int, int)>& f)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{rows, cols});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      t->at(r, c) = f(r, c);
  return t;
}

std::shared_ptr<DoubleTensor> samples(int rows)
{
  // The values are repeatable and stay within [-1, 1]: row 1, column 2 gives 13 % 11 = 2, hence 2
  // / 5 - 1 = -0.6.
  return matrix(rows, 3, [](int r, int c) { return ((r * 7 + c * 3) % 11) / 5.0 - 1; });
}

std::shared_ptr<DoubleTensor> labels(int rows)
{
  // Every third label, starting at row 0, is 0 and the others are 1, so both classes occur in a
  // batch.
  return matrix(rows, 1, [](int r, int) { return r % 3 ? 1.0 : 0.0; });
}

// In fit mode the encoder takes two inputs, samples first and labels second, and encrypts them
// together so that their batches match.
EncryptedData encryptFitData(const HeModel& model, const DoubleTensor& x, const DoubleTensor& y)
{
  EncryptedData data(model.getHeContext());
  model.createModelIoEncoder().encodeEncrypt(
      data, {std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
  return data;
}

void expectSameModel(const LogisticRegressionPlain& a, const LogisticRegressionPlain& b, double eps)
{
  // The shapes must agree before the loop, which reads both tensors by the same flat index.
  ASSERT_EQ(a.getWeights().getShape(), b.getWeights().getShape());
  for (int i = 0; i < a.getWeights().size(); ++i)
    EXPECT_NEAR(a.getWeights().at(i), b.getWeights().at(i), eps);
  EXPECT_NEAR(a.getBias().at(0), b.getBias().at(0), eps);
}

} // namespace

TEST(LogisticRegressionFitTest, EncryptedStepsFollowThePlainSteps)
{
  // 40 samples in batches of 16, 16 and 8: the last batch is scaled by its own size.
  const auto he = HeContext::create("Mockup_Mockup", requirement(40, false));
  // With batches of 16, the 40 rows leave 8 for the last one. The context cannot bootstrap, so the
  // depth of 40 has to carry the whole fit.
  const auto x = samples(40);
  const auto y = labels(40);
  for (LRActivationType act : {LR_SIGMOID_POLY_3_APPROXIMATION, LR_NO_ACTIVATION}) {
    SCOPED_TRACE(act);
    // Without the estimator, a linear regression is trained by gradient descent too.
    const auto plain = trainable(act, WEIGHTS, 16, 3, false);
    // A second model with the same weights is encoded, because plain is itself trained below and
    // must start from the same point.
    const auto start = trainable(act, WEIGHTS, 16, 3, false);
    LogisticRegression model(*he);
    model.encodeEncrypt(*start, fitProfile(requirement(40, false), TTShape({16, 1, 4})));
    EXPECT_EQ(model.getDataDimension(), 2);
    EXPECT_EQ(model.getBatchDimension(), 0);
    model.fit(encryptFitData(model, *x, *y), nullptr);
    plain->fit({x, y});
    const auto back = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
    ASSERT_TRUE(back);
    expectSameModel(*back, *plain, 1e-3);
  }
}

TEST(LogisticRegressionFitTest, BootstrapsOfAFitTakeNoValueBeyondTheSigmoidsRange)
{
  // Breast cancer in one batch of 569 on 1024 slots, on the chain of lattigo's
  // bootstrappable set: three levels between bootstraps. A sum of the batch's errors
  // reaches tens, where a bootstrap keeps nothing; the margins stay in the sigmoid's
  // range.
  HeConfigRequirement req = HeConfigRequirement::insecure(16384, 4, 31, 20);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->minChainIndexForBootstrapping = 1;
  // With a floor of 1 and a target of 4, a value has three levels to spend before it is raised
  // again.
  req.bootstrapConfig->targetChainIndex = 4;
  const auto he = HeContext::create("Mockup_Mockup", req);
  auto& mockup = dynamic_cast<MockupContext&>(*he);
  const double range =
      LogisticRegressionPlain::activationInputBound(LR_SIGMOID_POLY_9_APPROXIMATION);
  // The mockup measures each bootstrapped value against this bound, which is the input range of
  // the sigmoid approximation; the ratio read after the fit is relative to it.
  mockup.setMaxAllowedBsValue(range);
  const auto [x, y] = testutil::breastCancer();
  LogisticRegression model(*he);
  model.encodeEncrypt(*testutil::breastCancerPlain(3), fitProfile(req, TTShape({1024, 1, 16})));
  const EncryptedData data = encryptFitData(model, *x, *y);
  // Tracking starts after the encryption, so the count below belongs to the fit.
  mockup.startOperationCountTrack();
  model.fit(data, nullptr);
  EXPECT_LE(mockup.getHighestBsSeenToMaxRatio(), 1.0);
  // Without at least one bootstrap, the bound on the ratio would hold without testing anything.
  EXPECT_GT(mockup.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);
  const auto back = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_TRUE(back);
  const std::vector<double> got = testutil::weightsThenBias(*back);
  const std::vector<double> want = testutil::breastCancerPlainFit(3);
  // A difference in length stops the test here, since the loop indexes both vectors by the size of
  // want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-9) << i;
}

TEST(LogisticRegressionFitTest, TheFitsEncoderKeepsWhatTheFitStartsFromUntilAStepRuns)
{
  // At learning rate 1e5 the first step's values pass the 2^9 that 10 integer bits hold.
  const auto req = requirement(40, false);
  const auto he = HeContext::create("Mockup_Mockup", req);
  const auto start = trainable(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS, 16, 1, true, 1e5);
  LogisticRegression model(*he);
  model.encodeEncrypt(*start, fitProfile(req, TTShape({16, 1, 4})));
  const auto impl = model.createIoEncoderImpl();
  // The form is compared after a round trip and is also the source of the damaged copies below.
  const std::string form = testutil::bytesOf(*impl);
  std::istringstream in(form);
  const auto loaded =
      std::dynamic_pointer_cast<LogisticRegressionFitIoEncoderImpl>(Saveable::load(*he, in));
  // The settings are what lets the encoder try the fit in advance: the starting weights, the bias
  // and the learning rate.
  ASSERT_TRUE(loaded && loaded->getSettings());
  const LogisticRegressionFitCheck::Settings& s = *loaded->getSettings();
  EXPECT_EQ(s.learningRate, 1e5);
  EXPECT_EQ(s.weights, (std::vector<double>{0.5, -0.25, 0.125}));
  EXPECT_EQ(s.bias, 0.1);
  EXPECT_EQ(testutil::bytesOf(*loaded), form);
  const auto x = std::make_shared<const DoubleTensor>(*samples(16));
  const auto y = std::make_shared<const DoubleTensor>(*labels(16));
  const std::string refusal = errorOf<std::invalid_argument>([&] { loaded->checkEncryptable({x, y}); });
  // A result of 0 from rfind with position 0 means that the message starts with this text; the
  // part after the last comma, which is not fixed here, is left open.
  EXPECT_EQ(refusal.rfind("ModelIoEncoder::encodeEncrypt: the encrypted fit of these samples at "
                          "learning rate 100000 would pass the values that its ciphertexts hold: "
                          "at step 1 of 1 (samples 0 to 15), ", 0), 0u)
      << refusal;

  // A damaged form is refused, and the encoder stays as it was.
  const auto damaged = [&](double from, double to) {
    // The doubles are turned into their raw bytes, so that one stored value can be found in the
    // saved form and replaced by another of the same length.
    std::string a(sizeof from, '\0'), b(sizeof to, '\0');
    std::memcpy(&a[0], &from, sizeof from);
    std::memcpy(&b[0], &to, sizeof to);
    std::string res = form;
    // The search takes the last occurrence of those bytes. If the format stops storing this value
    // as a raw double, the expectation below fails and the form is returned unchanged.
    const size_t at = res.rfind(a);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? res : res.replace(at, a.size(), b);
  };
  // The three forms have a NaN learning rate, an infinite bias in place of 0.1, and an end cut
  // short by three bytes.
  for (const std::string& bad : {damaged(1e5, std::numeric_limits<double>::quiet_NaN()),
                                 damaged(0.1, std::numeric_limits<double>::infinity()),
                                 form.substr(0, form.size() - 3)}) {
    LogisticRegressionFitIoEncoderImpl target(*he);
    std::istringstream damagedIn(bad);
    EXPECT_THROW(target.load(damagedIn), std::runtime_error);
    EXPECT_FALSE(target.getSettings());
  }

  // Once a step has run, the weights are no longer those the encoder would start from.
  const auto small = trainable(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS, 16, 1);
  // This model uses the default learning rate of 0.5, because at 1e5 the encoder would refuse to
  // encrypt the samples and no step could run.
  LogisticRegression trained(*he);
  trained.encodeEncrypt(*small, fitProfile(req, TTShape({16, 1, 4})));
  trained.fit(encryptFitData(trained, *x, *y), nullptr);
  const auto after = std::dynamic_pointer_cast<LogisticRegressionFitIoEncoderImpl>(
      trained.createIoEncoderImpl());
  // The encoder is still the one for fitting, but it has no settings and so nothing from which to
  // foretell the values.
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->getSettings());
}

TEST(LogisticRegressionFitTest, WeightsAtChainIndexZeroStopTrainingWithoutBootstrapping)
{
  // The depth of 4 is small on purpose: steps use up levels, and without bootstrapping the weights
  // soon reach chain index 0.
  const auto req = requirement(4, false);
  const auto he = HeContext::create("Mockup_Mockup", req);
  const auto start = trainable(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS, 16, 1);
  LogisticRegression model(*he);
  model.encodeEncrypt(*start, fitProfile(req, TTShape({16, 1, 4})));
  const EncryptedData data = encryptFitData(model, *samples(16), *labels(16));
  // The batch is encrypted once and fed to each step again; only the weights move down the chain.
  const auto batch = data.getBatch(0).getItems();
  std::string message = "<no throw>";
  // The loop ends at the first refusal. If none comes within four steps, the message keeps its
  // initial text and the final comparison fails.
  for (int step = 0; step < 4 && message == "<no throw>"; ++step) {
    // Weights and chain index are taken before every step, since it is not known beforehand which
    // step will be refused.
    const auto before = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
    const int ci = model.getWeights()->getChainIndex();
    message = errorOf([&] { model.fit(batch, nullptr); });
    if (message != "<no throw>") {
      EXPECT_EQ(ci, 0);
      const auto after = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
      // A tolerance of 0 asks for the very same weights: the check for chain index 0 must come
      // before any update.
      expectSameModel(*after, *before, 0);
    }
  }
  EXPECT_EQ(message, "The logistic regression weights are at chain index 0 and the context is not bootstrappable, "
                     "preventing another fit run");
}

TEST(LogisticRegressionFitTest, ClosedFormFitsALineAfterTheLastBatch)
{
  const auto req = requirement(40, false);
  const auto he = HeContext::create("Mockup_Mockup", req);
  // One feature, no activation and the estimator left on select the closed form, and the batch
  // size of 64 takes all rows at once.
  const auto start = trainable(LR_NO_ACTIVATION, R"({"coef_": [0], "intercept_": 0})", 64, 1);
  LogisticRegression model(*he);
  model.encodeEncrypt(*start, fitProfile(req, TTShape({64, 1})));
  ASSERT_TRUE(model.isLinearRegressionFitByEstimator());
  EXPECT_EQ(model.getNumFeatures(), 1);
  EXPECT_EQ(model.getDataDimension(), 1);
  // No tiles are in use yet, because in this mode the weights do not exist until the fit has
  // ended.
  EXPECT_TRUE(model.getUsedTiles().empty());

  // x runs evenly from 0 to 1 and the labels lie exactly on y = 3 + 2x, so row 63 has x = 1 and y
  // = 5.
  const auto x = matrix(64, 1, [](int r, int) { return r / 63.0; });
  const auto y = matrix(64, 1, [&](int r, int) { return 3 + 2 * x->at(r, 0); });
  const EncryptedData data = encryptFitData(model, *x, *y);
  // This call only takes in the batch; the model still has no weights afterwards, as the saved
  // copy shows.
  model.fit(data.getBatch(0).getItems(), nullptr);

  // Saved before the end of the fit, it holds no weights and loads as such.
  std::stringstream saved;
  model.save(saved);
  const auto loaded = std::dynamic_pointer_cast<LogisticRegression>(loadHeModel(*he, saved));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->getWeights()->isPackedTensor());
  EXPECT_FALSE(loaded->getBias()->isPackedTensor());
  EXPECT_TRUE(loaded->getUsedTiles().empty());

  // Ending the fit produces the weights from what the batches gathered, so it must come before
  // decryptDecode.
  model.fitEnd();
  const auto back = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->getWeights().at(0), 2, 0.05);
  EXPECT_NEAR(back->getBias().at(0), 3, 0.05);
  EXPECT_EQ(errorOf([&] { model.switchToPredictMode(); }),
            "switchToPredictMode: unable to switch between fit and predict mode ");
}

TEST(LogisticRegressionFitTest, SwitchToPredictModeRelaysTheWeights)
{
  const auto x = samples(16);
  const auto y = labels(16);
  for (bool bootstrappable : {false, true}) {
    SCOPED_TRACE(bootstrappable);
    const auto req = requirement(30, bootstrappable);
    const auto he = HeContext::create("Mockup_Mockup", req);
    const auto start = trainable(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS, 16, 1);
    LogisticRegression model(*he);
    model.encodeEncrypt(*start, fitProfile(req, TTShape({16, 1, 4})));
    model.fit(encryptFitData(model, *x, *y), nullptr);
    // The trained weights are decrypted before the switch, to serve as the reference for
    // predictions made after it.
    const auto trained = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
    EXPECT_EQ(model.getWeights()->getShape().getOriginalSizes(), (std::vector<int>{1, 1, 3}));
    if (!bootstrappable) {
      EXPECT_EQ(errorOf([&] { model.switchToPredictMode(); }),
                "switchToPredictMode: unable to switch between fit and predict mode ");
      // A refused switch must leave the mode, the data dimension and the shape of the weights as
      // they were, so that the model can go on fitting.
      EXPECT_TRUE(model.isFitMode());
      EXPECT_EQ(model.getDataDimension(), 2);
      EXPECT_EQ(model.getWeights()->getShape().getOriginalSizes(), (std::vector<int>{1, 1, 3}));
      continue;
    }
    model.switchToPredictMode();
    EXPECT_FALSE(model.isFitMode());
    EXPECT_EQ(model.getMode().name, "DEFAULT");
    EXPECT_EQ(model.getDataDimension(), 0);
    EXPECT_EQ(model.getBatchDimension(), 2);
    // The features move from the last dimension to the first, and the weights are duplicated along
    // dimension 2, where the samples now lie, so one copy meets each sample.
    EXPECT_EQ(model.getWeights()->getShape().getOriginalSizes(), (std::vector<int>{3, 1, 1}));
    EXPECT_TRUE(model.getWeights()->getShape().getDim(2).isFullyDuplicated());

    const ModelIoEncoder encoder = model.createModelIoEncoder();
    // Prediction takes samples alone; the second input, the labels, belongs to fit mode.
    ASSERT_EQ(encoder.getInputsHeTensorMetadata().size(), 1u);
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, {x});
    EncryptedData out(*he);
    model.predict(out, in);
    const auto got = encoder.decryptDecodeOutput(out);
    PlainModelHyperParams hp;
    hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_3_APPROXIMATION);
    LogisticRegressionPlain predictor;
    // The reference predictor is built from the weights as trained, so a value lost or misplaced
    // by the switch shows up in the predictions.
    predictor.initFromTensor(hp, trained->getWeights(), trained->getBias().at(0));
    const auto want = predictor.predict({x}).at(0);
    ASSERT_EQ(got->getShape(), (std::vector<int>{16, 1}));
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(got->at(i, 0), want->at(i, 0), 1e-3);
  }
}

TEST(LogisticRegressionFitTest, InputsOfAnotherContextAreRefusedBeforeAnyChange)
{
  const auto req = requirement(30, false);
  const auto he = HeContext::create("Mockup_Mockup", req);
  // Both contexts come from the same requirement and both models have the same layout, so the
  // inputs differ from acceptable ones only in the context they belong to.
  const auto other = HeContext::create("Mockup_Mockup", req);
  const auto start = trainable(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS, 16, 1);
  LogisticRegression model(*he);
  model.encodeEncrypt(*start, fitProfile(req, TTShape({16, 1, 4})));
  LogisticRegression foreign(*other);
  foreign.encodeEncrypt(*trainable(LR_SIGMOID_POLY_3_APPROXIMATION, WEIGHTS, 16, 1), fitProfile(req, TTShape({16, 1, 4})));
  const EncryptedData data = encryptFitData(foreign, *samples(16), *labels(16));
  const auto before = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  // Both overloads of fit are tried, the one for whole data and the one for the items of a batch,
  // and each must refuse for itself.
  for (const std::string& message : {errorOf([&] { model.fit(data, nullptr); }),
                                     errorOf([&] { model.fit(data.getBatch(0).getItems(), nullptr); })})
    EXPECT_NE(message.find("context"), std::string::npos) << message;
  const auto after = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  // The comparison is exact and comes after both refusals, so neither call may have altered the
  // weights.
  expectSameModel(*after, *before, 0);
}
