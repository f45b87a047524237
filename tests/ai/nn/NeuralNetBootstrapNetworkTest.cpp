// A CIFAR-shaped network compiled with automatic bootstrapping (lattigo's parameters,
// run on the simulator): the search finds a profile and the network agrees with plain.

#include "ai/OptimizerTestUtils.h"
#include "ai/nn/CifarShapedNet.h"
#include "ai/nn/EncryptedRoundTrip.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/RunStats.h"
#include "norvanta/hebase/mockup/TrackingContext.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(NeuralNetBootstrapNetworkTest, ACifarShapedNetworkCompilesWithAutomaticBootstrapping)
{
  if (!HeContext::isRegisteredHeContext("Lattigo_CKKS"))
    GTEST_SKIP() << "This build has no lattigo backend";
  auto plain = plainOf(cifarShapedArch().tc);
  testing::internal::CaptureStdout();
  std::optional<HeProfile> p;
  try {
    p = HeModel::compile(*plain, cifarShapedRequirements(std::make_shared<FormulaOption>()));
  } catch (...) {
    std::cout << testing::internal::GetCapturedStdout();
    throw;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p.has_value()) << out;
  EXPECT_TRUE(p->getHeConfigRequirement().automaticBootstrapping);

  p->setNotSecureMockup();
  const auto he = HeContext::create(p->getContextName(), p->getHeConfigRequirement());
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, *p);
  const auto x = cifarShapedImages(2);
  const DoubleTensor expected = *plain->predict({x}).at(0);
  auto& tracking = dynamic_cast<TrackingContext&>(*he);
  tracking.startOperationCountTrack();
  const DoubleTensor got = predictThroughEncoder(*he, net, x);
  tracking.stopOperationCountTrack();
  // Deeper than the parameters' chain: the prediction bootstraps.
  EXPECT_GT(tracking.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got.at(k), expected.at(k), 1e-6 * (1 + std::abs(expected.at(k)))) << k;
}
