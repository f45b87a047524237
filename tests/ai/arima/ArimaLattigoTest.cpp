#ifdef NORVANTA_HAVE_LATTIGO

// The encrypted forecast under real encryption. Each step of the error recursion
// costs one level, so the series is kept short enough for the chain without
// bootstrapping.

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/arima/ArimaTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(ArimaLattigoTest, ForecastMatchesThePlainModel)
{
  const int n = 16;
  const HeProfile profile = testutil::arimaProfile(1024, 20, true, "Lattigo_CKKS");
  auto he = HeContext::create("Lattigo_CKKS", profile.getHeConfigRequirement());
  const auto plain = testutil::pretrainedArima(2, 1, n);
  Arima model(*he);
  model.encodeEncrypt(*plain, profile);
  const std::vector<double> series = testutil::armaSeries(40, 0.5, false);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {testutil::seriesTensor(series)});
  EncryptedData out(*he);
  model.predict(out, in);
  const std::vector<double> lastN(series.end() - n, series.end());
  EXPECT_NEAR(plain->predict({testutil::seriesTensor(lastN)}).at(0)->at(0, 0),
              encoder.decryptDecodeOutput(out)->at(0, 0), 1e-3);
}

#endif
