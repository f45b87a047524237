#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/NetArchBuilder.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(NeuralNetRealBackendsTest, AnImageToColumnNetworkPredictsUnderRealEncryption)
{
  // Channels last: 8 x 8 images, 2 filters of 3 x 3, square, flatten, dense 3.
  NetArch arch({-1, 8, 8, 1});
  arch.tc.getConfig().channelsLast = true;
  arch.dense(arch.add(FLATTEN_NODE, {arch.square(arch.conv(arch.input, 2, 3, 1))}), 3);
  auto plain = plainOf(arch.tc);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 8, 8, 1});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 * std::sin(0.7 + 0.9 * k);
  const DoubleTensor expected = *plain->predict({x}).at(0);

  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS"}) {
    SCOPED_TRACE(backend);
    if (!HeContext::isRegisteredHeContext(backend))
      continue; // a backend this build leaves out
    const HeConfigRequirement req = HeConfigRequirement::insecure(512, 9, 40, 10);
    const auto he = HeContext::create(backend, req);
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(),
                                                       TTShape({16, 16, 2}), "conv_image_to_col",
                                                       2, true, false, NONE, backend));
    const DoubleTensor got = testutil::predictThroughEncoder(*he, net, x);
    ASSERT_EQ(got.getShape(), expected.getShape());
    for (int k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got.at(k), expected.at(k), 1e-3) << k;
  }
}
