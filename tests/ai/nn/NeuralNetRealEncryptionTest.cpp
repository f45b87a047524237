/*
 * Encodes a small dense network under each real backend the build registers, decrypts it and
 * checks that the weights come back.
 */
#include "ai/nn/NetArchBuilder.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(NeuralNetRealEncryptionTest, ADenseNetworkBuildsAndDecryptsUnderEachBackend)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(512, 9, 40, 10);
  // One plain model serves both backends and stays the reference for the comparison.
  auto plain = plainOf(smallDenseNet().tc);
  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS"}) {
    SCOPED_TRACE(backend);
    if (!HeContext::isRegisteredHeContext(backend))
      continue; // a backend this build leaves out
    const auto he = HeContext::create(backend, req);
    const HeProfile profile = HeProfile::createForTest(req, TTShape({4, 2, 64}), "regular_3D", 2,
                                                       true, false, NONE, backend);
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, profile);
    ASSERT_TRUE(net.isInitialized());
    // CKKS is approximate, so the tolerance of 1e-3 is wider than the 1e-6 used on the simulator.
    net.decryptDecode()->compareWeights(*plain, false, 1e-3);
  }
}
