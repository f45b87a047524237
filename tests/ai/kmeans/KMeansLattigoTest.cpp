/*
 * Sets the same three centroids in a plain and an encrypted model, passes forty samples through
 * encoding, prediction and decoding on the Lattigo CKKS backend, and expects the client's decoded
 * choice to match the plain one sample by sample.
 */
#ifdef NORVANTA_HAVE_LATTIGO

// Squared distances to every centroid under real encryption.

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/kmeans/KMeans.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/kmeans/KMeansTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(KMeansLattigoTest, TheClientPicksThePlainModelsCentroid)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 3, 40, 10);
  auto he = HeContext::create("Lattigo_CKKS", req);
  const DoubleTensor c = testutil::threeCentroids();
  KMeansPlain plain;
  plain.setCentroids(c);
  KMeans model(*he);
  model.encodeEncrypt(plain, HeProfile::createForTest(req, TTShape({4, 4, 64}), "DEFAULT", 2, true, false, NONE,
                                                       "Lattigo_CKKS"));
  const auto x = testutil::samplesNear(c, 40);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {x});
  EncryptedData out(*he);
  model.predict(out, in);
  const auto got = encoder.decryptDecodeOutput(out);
  const auto want = plain.predict({x}).at(0);
  ASSERT_EQ(got->getShape(), (std::vector<int>{1, 40}));
  // Exact equality holds despite approximate distances: a sample is at most 0.04 in squared
  // distance from its own centroid, while the centroids are at least 2.5 apart.
  for (int r = 0; r < 40; ++r)
    EXPECT_EQ(got->at(0, r), want->at(0, r));
}

#endif
