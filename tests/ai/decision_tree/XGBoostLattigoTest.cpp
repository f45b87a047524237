/*
 * Encodes the ensemble for Lattigo CKKS, predicts on encrypted rows and compares the decrypted
 * sums with those of the plain model. It is compiled only where NORVANTA_HAVE_LATTIGO is defined.
 */
#ifdef NORVANTA_HAVE_LATTIGO

// The ensemble fixture under real encryption, with its shared comparisons.

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/decision_tree/TreeFixtures.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(XGBoostLattigoTest, TheEnsembleMatchesThePlainSums)
{
  // Comparisons with gRep 4 and fRep 2 take 18 levels, a leaf at depth 3 three more.
  const HeProfile profile = HeProfile::createForTest(HeConfigRequirement::insecure(1024, 22, 40, 10),
                                                     TTShape({1024, 1}), "DEFAULT", 0, false, false, NONE,
                                                     "Lattigo_CKKS");
  auto he = HeContext::create("Lattigo_CKKS", profile.getHeConfigRequirement());
  auto plain = testutil::xgboostPlain();
  XGBoost model(*he, nullptr);
  model.encode(*plain, profile);
  // The fixture allows 10 cached comparisons, but the ensemble has only 3 to share.
  EXPECT_EQ(3u, model.getCache()->size());

  // The sample pattern repeats after 12 rows, so 24 rows meet each combination of sides at least
  // twice.
  const int rows = 24;
  const auto x = testutil::xgboostSamples(rows);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {x});
  EncryptedData out(*he);
  model.predict(out, in);
  const auto y = encoder.decryptDecodeOutput(out);
  const auto ref = plain->predict({x}).at(0);
  // CKKS computes approximately, hence a tolerance instead of equality.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 2; ++c)
      EXPECT_NEAR(ref->at(r, c), y->at(r, c), 5e-2) << r << "," << c;
}

#endif
