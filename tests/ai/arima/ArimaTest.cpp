/*
 * Compares the encrypted ARIMA forecast with the plain model and checks what the encrypted model
 * refuses. Most tests build a plain model, encode it under a mockup context and let the encoder
 * made by that model prepare the series. Saving and loading are covered for models with all
 * coefficients, without the error variance and before training, including damaged forms. A model
 * must be bound to a context before it can be encoded.
 */
#include "base/CheckedForms.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/ai/arima/ArimaIoEncoderImpl.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/arima/ArimaTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using testutil::arimaProfile;
using testutil::pretrainedArima;
using testutil::seriesTensor;

namespace {

constexpr int SLOTS = 128;

// Encrypts the series as given, forecasts and decrypts. The series may be longer than the window
// the model uses, in which case the latest values count. The context must be the one the model was
// built with.
double encryptedForecast(const HeContext& he, const Arima& model, const std::vector<double>& series)
{
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(he);
  encoder.encodeEncrypt(in, {seriesTensor(series)});
  EncryptedData out(he);
  model.predict(out, in);
  const auto y = encoder.decryptDecodeOutput(out);
  EXPECT_EQ((std::vector<int>{1, 1}), y->getShape());
  return y->at(0, 0);
}

} // namespace

TEST(ArimaTest, ForecastsTheLatestValuesAsThePlainModelDoes)
{
  const std::vector<double> series = testutil::armaSeries(100, 0.5, false);
  // The encrypted path receives all 100 values while the plain model gets just the window, so
  // agreement also shows that the right end of the series was selected.
  const std::vector<double> last64(series.end() - 64, series.end());
  struct Case
  {
    int p, d, n;
    bool encrypted;
  };
  // p = n - d runs a single step: the pure autoregressive forecast.
  for (const Case& c : {Case{2, 0, 64, true}, Case{2, 1, 64, true}, Case{2, 1, 64, false}, Case{3, 1, 4, true},
                        Case{4, 0, 4, false}}) {
    SCOPED_TRACE(std::to_string(c.p) + " " + std::to_string(c.d) + " " + std::to_string(c.n));
    const HeProfile profile = arimaProfile(SLOTS, 80, c.encrypted);
    auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
    const auto plain = pretrainedArima(c.p, c.d, c.n);
    auto model = std::dynamic_pointer_cast<Arima>(plain->getEmptyHeModel(*he));
    // The weights may be encrypted or merely encoded, but the series is encrypted in both cases.
    if (c.encrypted)
      model->encodeEncrypt(*plain, profile);
    else
      model->encode(*plain, profile);
    std::vector<double> lastN(series.end() - c.n, series.end());
    double expected = 0;
    // The plain predict refuses a series that leaves only p values, so the other branch builds the
    // expected value from the autoregressive part.
    if (c.n - c.d > c.p) {
      expected = plain->predict({seriesTensor(lastN)}).at(0)->at(0, 0);
    } else {
      // No error to carry: the autoregressive part alone.
      const double last = lastN.back();
      // The last value is read before differencing removes it, because it has to be added back to
      // the forecast difference.
      if (c.d == 1) {
        for (size_t j = 0; j + 1 < lastN.size(); ++j)
          lastN[j] = lastN[j + 1] - lastN[j];
        lastN.pop_back();
      }
      expected = plain->predictByAr(lastN, c.p) + (c.d == 1 ? last : 0);
    }
    EXPECT_NEAR(expected, encryptedForecast(*he, *model, series), 1e-3);
    // One tile for each of the p phi coefficients, plus mu, theta1 and varw, all at the base chain
    // index.
    EXPECT_EQ((std::map<int32_t, int32_t>{{model->getBaseChainIndex(), c.p + 3}}), model->getUsedTiles());
  }
}

TEST(ArimaTest, RefusesSeriesThatLeaveNoSlotForTheForecast)
{
  // A series as long as the tile is refused too: 128 values in 128 slots leave no room for the
  // forecast that follows them.
  for (int n : {SLOTS, SLOTS + 1}) {
    const HeProfile profile = arimaProfile(SLOTS, 10, true);
    auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
    Arima model(*he);
    try {
      model.encodeEncrypt(*pretrainedArima(1, 0, n), profile);
      FAIL() << n;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos,
                std::string(e.what()).find("Arima prediction is supported only for time-series of size at most numSlots."))
          << e.what();
    }
    // A refused encoding must not leave the model half set up.
    EXPECT_FALSE(model.isInitialized());
  }
  // Training must be encrypted, and its series must fit the tile.
  const HeProfile plainWeights = arimaProfile(SLOTS, 10, false);
  auto he = HeContext::create("Mockup_Mockup", plainWeights.getHeConfigRequirement());
  Arima plainModel(*he);
  EXPECT_THROW(plainModel.encode(*testutil::trainableArima(1, 0, 40), plainWeights), std::runtime_error);
}

TEST(ArimaTest, SavesAndLoadsWithAndWithoutCoefficients)
{
  const HeProfile profile = arimaProfile(SLOTS, 30, true);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  const std::vector<double> series = testutil::armaSeries(20, 0.5, false);
  // The error variance is optional, and its absence has to survive the round trip as a null tile,
  // as NaN after decryption and as one tile less: 4 instead of 5 for p = 2.
  for (bool withVarw : {true, false}) {
    SCOPED_TRACE(withVarw);
    const auto plain = pretrainedArima(2, 1, 16, withVarw);
    Arima model(*he);
    model.encodeEncrypt(*plain, profile);
    std::stringstream saved;
    model.save(saved);
    const auto loaded = std::dynamic_pointer_cast<Arima>(Saveable::load(*he, saved));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(withVarw, loaded->getVarw() != nullptr);
    // Both forecasts use the same context and series, so the tolerance can be much tighter than
    // against the plain model.
    EXPECT_NEAR(encryptedForecast(*he, model, series), encryptedForecast(*he, *loaded, series), 1e-9);
    const auto back = std::dynamic_pointer_cast<ArimaPlain>(loaded->decryptDecode());
    EXPECT_EQ(withVarw, !std::isnan(back->varw));
    EXPECT_NEAR(-0.2, back->phi.at(1), 1e-6);
    EXPECT_EQ(withVarw ? 5 : 4, loaded->getUsedTiles().begin()->second);
  }

  // A model in fit mode before training saves no coefficient: its form is the framework's
  // body and 21 bytes of orders, flag and lengths.
  Arima trainable(*he);
  trainable.encodeEncrypt(*testutil::trainableArima(2, 1, 40), profile);
  std::stringstream saved;
  trainable.save(saved);
  const std::string bytes = saved.str();
  const auto loaded = std::dynamic_pointer_cast<Arima>(Saveable::load(*he, saved));
  EXPECT_FALSE(loaded->isCoefsComputed());
  EXPECT_EQ(40, loaded->getNumSamples());
  EXPECT_EQ(2, loaded->getP());
  const CheckedForm form = splitCheckedForm(bytes);
  // Counted from the start of these 21 bytes, p is at 0, d at 4, the flag for computed
  // coefficients at 12 and the number of samples at 13. Each check reads the low byte, which comes
  // first. A change to the saved layout has to be matched here.
  const std::string tail = form.body.substr(form.body.size() - 21);
  EXPECT_EQ(2, tail[0]);
  EXPECT_EQ(1, tail[4]);
  EXPECT_EQ(0, tail[12]);
  EXPECT_EQ(40, tail[13]);
  // There are no coefficients to decrypt before training.
  EXPECT_THROW(loaded->decryptDecode(), std::runtime_error);

  // A form with an order out of range, or cut short, is refused and the model stays empty.
  CheckedForm bad = form;
  // Puts 11 in the low byte of p, one above the largest order allowed.
  bad.body[bad.body.size() - 21] = 11;
  for (const std::string& text : {bad.framed(), bytes.substr(0, bytes.size() - 3)}) {
    std::stringstream in(text);
    EXPECT_ANY_THROW(Saveable::load(*he, in));
  }
}

TEST(ArimaTest, ClientRefusesShortSeries)
{
  const HeProfile profile = arimaProfile(SLOTS, 30, true);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  Arima model(*he);
  // The window is 8, so the three values below are too few, and the encoder refuses them on the
  // client side before any forecast is asked for.
  model.encodeEncrypt(*pretrainedArima(1, 0, 8), profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  EXPECT_ANY_THROW(encoder.encodeEncrypt(in, {seriesTensor({1, 2, 3})}));
  std::stringstream saved;
  // The encoder is saved apart from the model and must bring the window length along, since it
  // checks and selects the values by it.
  model.createIoEncoderImpl()->save(saved);
  const auto loaded = std::dynamic_pointer_cast<ArimaIoEncoderImpl>(Saveable::load(*he, saved));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(8, loaded->getNumValuesUsedForPrediction());
  // The count ends the saved form; a negative one would select before the series.
  std::string negative = saved.str();
  // Four 0xff bytes read as the signed 32-bit value -1. The explicit length makes the replacement
  // exactly as long as the count.
  negative.replace(negative.size() - 4, 4, std::string("\xff\xff\xff\xff", 4));
  std::stringstream bad(negative);
  // Loading goes into an encoder that already holds 8, so the last check shows that a failed load
  // leaves the old count in place.
  EXPECT_THROW(loaded->load(bad), std::runtime_error);
  EXPECT_EQ(8, loaded->getNumValuesUsedForPrediction());
}

// A default-constructed model can answer simple queries, such as an order of 0, but encoding and
// asking for the context id throw. The failed encoding leaves it uninitialized.
TEST(ArimaTest, AModelWithoutContextRefusesWhatNeedsOne)
{
  Arima model;
  EXPECT_EQ(0, model.getP());
  EXPECT_FALSE(model.isCoefsComputed());
  const HeProfile profile = arimaProfile(SLOTS, 10, true);
  try {
    model.encodeEncrypt(*pretrainedArima(1, 0, 8), profile);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Arima is bound to no HE context", e.what());
  }
  EXPECT_THROW(model.getContextId(), std::runtime_error);
  EXPECT_FALSE(model.isInitialized());
}
