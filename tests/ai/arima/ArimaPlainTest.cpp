/*
 * Checks the unencrypted ARIMA model: which settings its init refuses, what it forecasts and when
 * it declines to forecast. The helpers build valid settings that a test then spoils or extends,
 * and turn the outcome of init into a string that can be compared. Forecasts are checked against
 * values worked out by hand or by a short recursion in the test. The last test reaches the same
 * model through the general model factory instead of constructing it directly.
 */
#include "norvanta/ai/arima/ArimaPlain.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

using namespace norvanta;

namespace {

// With mu and theta1 at 0 the forecast depends on phi and the series alone, which keeps expected
// values easy to work out by hand.
PlainModelHyperParams pretrainedParams(int p, int d, const std::vector<double>& phi, int n = 4)
{
  PlainModelHyperParams hp;
  hp.setNumValuesUsedForPrediction(n);
  hp.setP(p);
  hp.setD(d);
  hp.setMu(0);
  hp.setTheta1(0);
  hp.setPhi(phi);
  return hp;
}

// Lays the values out as one column, shape {size, 1}, with the oldest first.
std::shared_ptr<DoubleTensor> series(const std::vector<double>& v)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{static_cast<int>(v.size()), 1});
  for (size_t i = 0; i < v.size(); ++i)
    t->at(static_cast<int>(i), 0) = v[i];
  return t;
}

// Gives the message of the refusal, or an empty string when init accepts the settings. An empty
// result contains none of the expected texts, so a missing refusal fails the test. Other exception
// types pass through.
std::string initFailure(const PlainModelHyperParams& hp)
{
  ArimaPlain m;
  try {
    m.init(hp, {}, {});
  } catch (const assert_error& e) {
    return e.what();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

} // namespace

// Each case starts from the same valid settings and changes them, so the message belongs to that
// change.
TEST(ArimaPlainTest, RefusesBadHyperParametersWithTheFirstFailingCheck)
{
  struct Case
  {
    std::string expected;
    std::function<void(PlainModelHyperParams&)> change;
  };
  const std::vector<Case> cases = {
      // What a user can leave out or give wrong is told in a sentence naming the setting.
      {"ArimaPlain::init needs numValuesUsedForPrediction, the number of the latest series "
       "values a prediction uses: it is -1 (not set); set it to 0 or more",
       [](PlainModelHyperParams& hp) {
         // Two settings are wrong here on purpose: the expected text names the first one, which
         // fixes the order of the checks.
         hp.setNumValuesUsedForPrediction(-1);
         hp.setInt("p", 0);
       }},
      {"ArimaPlain::init needs numSamples, the length of the series a trainable model is fit "
       "on: it is -1 (not set); set it to 0 or more",
       [](PlainModelHyperParams& hp) { hp.setTrainable(true); }},
      {"ArimaPlain::init needs p = 1 phi coefficients (setPhi), and 0 were given",
       [](PlainModelHyperParams& hp) { hp.setPhi({}); }},
      {"ArimaPlain::init needs the coefficient mu of a model that is not trainable: it is NaN "
       "(not set)",
       [](PlainModelHyperParams& hp) { hp.setMu(NAN); }},
      // The typed setters refuse these values (see below); the generic setter stores them.
      {"p > 0 && p <= 10", [](PlainModelHyperParams& hp) { hp.setInt("p", 0); }},
      {"p > 0 && p <= 10", [](PlainModelHyperParams& hp) { hp.setInt("p", 11); }},
      {"d < 2", [](PlainModelHyperParams& hp) { hp.setInt("d", 2); }},
      {"q == 1", [](PlainModelHyperParams& hp) { hp.setInt("q", 0); }},
      {"d >= 0", [](PlainModelHyperParams& hp) { hp.setInt("d", -1); }},
  };
  for (const Case& c : cases) {
    PlainModelHyperParams hp = pretrainedParams(1, 0, {0.5});
    c.change(hp);
    const std::string what = initFailure(hp);
    EXPECT_NE(std::string::npos, what.find(c.expected)) << c.expected << " / " << what;
    // Messages written for users must not carry the source path, while a failed assertion must.
    // The comparison of the two booleans tests both directions.
    const bool sentence = c.expected.find("ArimaPlain::init") == 0;
    EXPECT_EQ(sentence, what.find("ai/arima/ArimaPlain") == std::string::npos) << what;
  }
  // The typed setters take the orders the model supports, and finite coefficients.
  PlainModelHyperParams hp = pretrainedParams(1, 0, {0.5});
  // The lambdas change the shared hp above, so a setter that stored a value before refusing it
  // would show up in the checks after the loop.
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
      {[&] { hp.setP(0); }, "The hyper-parameter p must be an integer from 1 to 10, got 0"},
      {[&] { hp.setP(11); }, "The hyper-parameter p must be an integer from 1 to 10, got 11"},
      {[&] { hp.setD(2); }, "The hyper-parameter d must be an integer from 0 to 1, got 2"},
      {[&] { hp.setQ(0); }, "The hyper-parameter q must be 1, got 0"},
      {[&] { hp.setPhi({0.5, NAN}); },
       "The hyper-parameter phi must hold finite numbers, got nan at position 1"},
  };
  for (const auto& [call, message] : refused) {
    try {
      call();
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(message, e.what());
    }
  }
  EXPECT_EQ(1, hp.p());
  EXPECT_EQ(std::vector<double>{0.5}, hp.phi());
}

// In the first model the differences of {1, 2, 4, 7} are {1, 2, 3}. With phi = 1 the next
// difference is 3, and adding the last value 7 gives 10.
TEST(ArimaPlainTest, ForecastsTheNextValueAddingTheLastValueBackForOneDifference)
{
  ArimaPlain m;
  m.init(pretrainedParams(1, 1, {1}), {}, {});
  const auto out = m.predict({series({1, 2, 4, 7})});
  ASSERT_EQ((std::vector<int>{1, 1}), out.at(0)->getShape());
  EXPECT_DOUBLE_EQ(10, out[0]->at(0, 0));

  // p = 2, d = 0, with the moving-average error: recomputed here step by step.
  ArimaPlain ma;
  PlainModelHyperParams hp = pretrainedParams(2, 0, {0.5, -0.25}, 5);
  hp.setMu(0.1);
  hp.setTheta1(0.4);
  hp.setVarw(2.0);
  ma.init(hp, {}, {});
  const std::vector<double> y = {1, 3, 2, 5, 4};
  auto ar = [&](int t) { return 0.1 + 0.5 * y[t - 1] - 0.25 * y[t - 2]; };
  // The error starts at t = 2, the first step with two earlier values, and is then carried forward
  // through theta1: 0.65, 4.39, 0.144. The forecast is 0.144 * 0.4 + 0.85 = 0.9076.
  double e = y[2] - ar(2);
  for (int t = 3; t < 5; ++t)
    e = y[t] - (e * 0.4 + ar(t));
  EXPECT_NEAR(e * 0.4 + ar(5), ma.predict({series(y)})[0]->at(0, 0), 1e-12);
  EXPECT_EQ(2.0, ma.getErrorVariance());
  // The first model was never given a varw, which reads as NaN and is left out of the printout
  // below.
  EXPECT_TRUE(std::isnan(m.getErrorVariance()));

  std::ostringstream printed;
  ma.debugPrint("", VERBOSITY_REGULAR, printed);
  EXPECT_NE(std::string::npos, printed.str().find("phi2   = -0.25")) << printed.str();
  EXPECT_NE(std::string::npos, printed.str().find("varw   = 2")) << printed.str();
  std::ostringstream noVarw;
  m.debugPrint("", VERBOSITY_REGULAR, noVarw);
  EXPECT_EQ(std::string::npos, noVarw.str().find("varw")) << noVarw.str();
}

TEST(ArimaPlainTest, RefusesShortSeriesAndTrainableModels)
{
  ArimaPlain m;
  // The window of 4 values decides here, not p: 3 values would be enough for p = 2 without
  // differencing.
  m.init(pretrainedParams(2, 0, {1, 0}), {}, {});
  try {
    m.predict({series({1, 2, 3})});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Input has shape [3,1], but expecting at least 4 elements for prediction", e.what());
  }
  // A series that passes the length check but leaves only p values after differencing.
  ArimaPlain d1;
  // A window of 0 lets every length through the first check. Three values leave two differences,
  // no more than p, so there is no error term to start from; four values leave three, which is
  // enough.
  d1.init(pretrainedParams(2, 1, {1, 0}, 0), {}, {});
  EXPECT_THROW(d1.predict({series({1, 2, 3})}), std::invalid_argument);
  EXPECT_NO_THROW(d1.predict({series({1, 2, 3, 4})}));

  ArimaPlain trainable;
  // A trainable model needs no phi or mu, but the number of samples must be set, as it fixes the
  // input shape.
  PlainModelHyperParams hp;
  hp.setNumValuesUsedForPrediction(0);
  hp.setTrainable(true);
  hp.setNumSamples(40);
  trainable.init(hp, {}, {});
  EXPECT_TRUE(trainable.phi.empty());
  EXPECT_EQ(40, trainable.numSamples);
  EXPECT_EQ((std::vector<int>{40, 1}), trainable.getInputsPlainTensorMetadata().at(0).getShape());
  // Switching to predict mode does not supply coefficients, so an untrained model still refuses to
  // forecast.
  trainable.setPredictMode();
  EXPECT_THROW(trainable.predict({series({1, 2, 3, 4})}), std::invalid_argument);
}

// The factory gets only the settings and must pick this model from them; the forecast of 10 shows
// that the settings also arrived in it.
TEST(ArimaPlainTest, IsTheFirstFamilyDiscoveryTries)
{
  EXPECT_EQ("ArimaPlain", PlainModel::getAllModelTypes().at(0)->getClassName());
  const auto found = PlainModel::create(pretrainedParams(1, 1, {1}));
  EXPECT_EQ("ArimaPlain", found->getClassName());
  EXPECT_DOUBLE_EQ(10, found->predict({series({1, 2, 4, 7})}).at(0)->at(0, 0));
}
