#ifdef NORVANTA_HAVE_LATTIGO

// Squared distances to every centroid under real encryption.

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/kmeans/KMeans.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(KMeansLattigoTest, TheClientPicksThePlainModelsCentroid)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 3, 40, 10);
  auto he = HeContext::create("Lattigo_CKKS", req);
  DoubleTensor c({3, 4});
  c.init({{0, 0, 0, 0}, {1, 1, 1, 1}, {-1, 0.5, 0.5, 1}});
  KMeansPlain plain;
  plain.setCentroids(c);
  KMeans model(*he);
  model.encodeEncrypt(plain, HeProfile::createForTest(req, TTShape({4, 4, 64}), "DEFAULT", 2, true, false, NONE,
                                                       "Lattigo_CKKS"));
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{40, 4});
  for (int r = 0; r < 40; ++r)
    for (int f = 0; f < 4; ++f)
      x->at(r, f) = c.at(r % 3, f) + 0.1 * ((r + f) % 3 - 1);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {x});
  EncryptedData out(*he);
  model.predict(out, in);
  const auto got = encoder.decryptDecodeOutput(out);
  const auto want = plain.predict({x}).at(0);
  ASSERT_EQ(got->getShape(), (std::vector<int>{1, 40}));
  for (int r = 0; r < 40; ++r)
    EXPECT_EQ(got->at(0, r), want->at(0, r));
}

#endif
