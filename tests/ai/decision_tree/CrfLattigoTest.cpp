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

// With 10 integer bits a slot at chain index 0 holds values below 512: a leaf that all
// 511 samples reach still decrypts exactly, and a 512th sample, which would wrap that
// counter to -512, is refused before anything is encrypted.
TEST(CrfLattigoTest, ALeafCountsUpToTheRangeOfItsChainIndex)
{
  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(1024, 4, 40, 10));
  Samples data{DoubleTensor({512, 9}), DoubleTensor({512, 1})};
  for (int s = 0; s < 512; ++s) {
    for (int c : {0, 3, 7})
      data.x.at(s, c) = 1;
    data.y.at(s, 0) = 1;
  }
  const Samples most{rowsOf(data.x, 0, 511), rowsOf(data.y, 0, 511)};
  Crf forest(*he);
  forest.setHyperParams(1, 5, threePredictors(), 8);
  CTileTensor x(*he), y(*he);
  EXPECT_THROW(forest.encodeEncryptInput(x, y, data.x, data.y), std::invalid_argument);
  forest.encodeEncryptInput(x, y, most.x, most.y);
  forest.fit(x, y);
  auto plain = forest.decryptDecode();
  const auto& leaves = forest.getTrees()[0].getLeaves();
  for (size_t j = 0; j < leaves.size(); ++j)
    EXPECT_EQ(plain->getTrees()[0][j].counters, plainCounts(leaves[j].condition, most)) << j;
}

#endif
