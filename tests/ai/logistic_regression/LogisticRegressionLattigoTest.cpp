/*
 * Holds encrypted logistic regression to the plain model within 1e-3, when lattigo is available.
 * One context serves two passes over 64 samples: the first predicts, the second takes labels as
 * well and trains. In both, the encrypted model makes the encoder, the encoder fills an
 * EncryptedData, and the decrypted result is compared with what a plain model computes from the
 * same tensors.
 */
#ifdef NORVANTA_HAVE_LATTIGO

// Encrypted prediction and one gradient step under real encryption.

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/logistic_regression/LogisticRegressionTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

TEST(LogisticRegressionLattigoTest, PredictsAndTrainsAsThePlainModel)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 12, 40, 10);
  auto he = HeContext::create("Lattigo_CKKS", req);
  const auto x = testutil::lrSamples(64);
  const auto y = testutil::lrLabels(64);
  for (bool fit : {false, true}) {
    SCOPED_TRACE(fit);
    const auto makePlain = [fit] { return testutil::lrPlain(fit); };
    const auto plain = makePlain();
    LogisticRegression model(*he);
    // Both tile shapes multiply to the 1024 asked for above: 64 * 1 * 16 for the fit and 4 * 1 *
    // 256 for prediction.
    model.encodeEncrypt(*makePlain(), HeProfile::createForTest(req, fit ? TTShape({64, 1, 16}) : TTShape({4, 1, 256}),
                                                               fit ? "FITMODE" : "DEFAULT", fit ? 0 : 2, true, false,
                                                               NONE, "Lattigo_CKKS"));
    const ModelIoEncoder encoder = model.createModelIoEncoder();
    EncryptedData in(*he);
    if (fit) {
      encoder.encodeEncrypt(in, {x, y});
      model.fit(in, nullptr);
      plain->fit({x, y});
      // A fit's result is the model itself, so the trained weights are decrypted back into a plain
      // model; the cast gives access to its weights and bias.
      const auto back = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(back->getWeights().at(i), plain->getWeights().at(i), 1e-3);
      EXPECT_NEAR(back->getBias().at(0), plain->getBias().at(0), 1e-3);
      continue;
    }
    encoder.encodeEncrypt(in, {x});
    EncryptedData out(*he);
    model.predict(out, in);
    const auto got = encoder.decryptDecodeOutput(out);
    const auto want = plain->predict({x}).at(0);
    for (int r = 0; r < 64; ++r)
      EXPECT_NEAR(got->at(r, 0), want->at(r, 0), 1e-3);
  }
}

#endif
