#ifdef NORVANTA_HAVE_SEAL

// Gradient steps that bootstrap, under real encryption: SEAL bootstraps a small ring
// at security level 0 in about a second and 0.6 GB.

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/logistic_regression/LogisticRegressionTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;

// Each step bootstraps its errors; a sum of them over the batch, bootstrapped before
// its scale, took the bias 1.2e-3 from the plain fit in three steps.
TEST(LogisticRegressionSealTest, BootstrappedStepsFollowThePlainSteps)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 21, 40, 8);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  const auto he = HeContext::create("SEAL_CKKS", req);
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_9_APPROXIMATION);
  hp.setTrainable(true);
  hp.fitHyperParams.setLearningRate(0.5);
  hp.fitHyperParams.setFitBatchSize(64);
  hp.fitHyperParams.setNumberOfEpochs(3);
  const auto makePlain = [&hp] {
    auto p = std::make_shared<LogisticRegressionPlain>();
    const std::string weights = R"({"coef_": [0.5, -0.25, 0.125], "intercept_": 0.1})";
    p->init(hp, {std::make_shared<std::istringstream>(weights)}, {"w.json"});
    return p;
  };
  const auto plain = makePlain();
  LogisticRegression model(*he);
  const HeConfigRequirement& completed = he->getHeConfigRequirement();
  const HeProfile profile = HeProfile::createForTest(completed, TTShape({64, 1, 16}), "FITMODE", 0,
                                                     true, false, NONE, "SEAL_CKKS");
  model.encodeEncrypt(*makePlain(), profile);
  const auto x = testutil::lrSamples(64);
  const auto y = testutil::lrLabels(64);
  EncryptedData in(*he);
  model.createModelIoEncoder().encodeEncrypt(in, {x, y});
  model.fit(in, nullptr);
  plain->fit({x, y});
  const auto back = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_TRUE(back);
  const std::vector<double> got = testutil::weightsThenBias(*back);
  const std::vector<double> want = testutil::weightsThenBias(*plain);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-4) << i;
}

#endif
