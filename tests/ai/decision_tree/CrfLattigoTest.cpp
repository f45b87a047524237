#ifdef NORVANTA_HAVE_LATTIGO

// The forest under real encryption: the decrypted counters are the plain leaf counts.

#include "norvanta/ai/decision_tree/Crf.h"
#include "norvanta/ai/decision_tree/CrfPlain.h"

#include "ai/decision_tree/CrfTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::crftest;

TEST(CrfLattigoTest, EncryptedCountersDecryptToThePlainLeafCounts)
{
  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(1024, 3, 40, 10));
  const Samples data = oneHotSamples(threePredictors(), 40, 12);
  Crf forest(*he);
  forest.setHyperParams(3, 3, threePredictors(), 21);
  CTileTensor x(*he), y(*he);
  forest.encodeEncryptInput(x, y, data.x, data.y);
  forest.fit(x, y);
  auto plain = forest.decryptDecode();
  for (size_t t = 0; t < forest.getTrees().size(); ++t) {
    const auto& leaves = forest.getTrees()[t].getLeaves();
    for (size_t j = 0; j < leaves.size(); ++j)
      EXPECT_EQ(plain->getTrees()[t][j].counters, plainCounts(leaves[j].condition, data))
          << t << " " << j;
  }
}

#endif
