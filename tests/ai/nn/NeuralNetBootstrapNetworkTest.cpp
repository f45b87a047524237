// A CIFAR-shaped network compiled with automatic bootstrapping (lattigo's parameters,
// run on the simulator): the search finds a profile and the network agrees with plain;
// on every backend the plan bootstraps where the run does.

#include "ai/OptimizerTestUtils.h"
#include "ai/nn/CifarShapedNet.h"
#include "ai/nn/EncryptedRoundTrip.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/counting/TrackingContext.h"
#ifdef NORVANTA_HAVE_SEAL
#include "norvanta/hebase/seal/SealCkksContext.h"
#endif
#ifdef NORVANTA_HAVE_OPENFHE
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

namespace {

// The simulator as an option of the search, which asks for the slot counts it offers.
class MockupOption : public FormulaOptionOf<MockupContext>
{
public:
  int getMinSupportedNumSlots() const override { return 16; }
  int getMaxSupportedNumSlots() const override { return 32768; }
};

// A backend's option that prices bootstrapping, with an explicit bootstrappable
// requirement that leaves the bootstrap configuration to the backend, and the chain
// index that backend bootstraps at.
struct BootstrappingBackend
{
  std::string name;
  std::function<std::shared_ptr<HeContext>()> option;
  HeConfigRequirement req;
  int minChainIndex;
};

HeConfigRequirement automaticallyBootstrapping(HeConfigRequirement r,
                                               std::optional<BootstrapConfig> config)
{
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  r.bootstrapConfig = config;
  return r;
}

std::vector<BootstrappingBackend> bootstrappingBackends()
{
  std::vector<BootstrappingBackend> res;
  // Without a configuration, and with one whose chain indexes are left at -1.
  res.push_back({"Mockup", [] { return std::make_shared<MockupOption>(); },
                 automaticallyBootstrapping(HeConfigRequirement::insecure(16384, 12, 40, 10),
                                            BootstrapConfig()),
                 0});
#ifdef NORVANTA_HAVE_LATTIGO
  res.push_back({"Lattigo_CKKS", [] { return std::make_shared<FormulaOption>(); },
                 automaticallyBootstrapping(lattigotest::req(16384, 10, 31, 20, 128), std::nullopt),
                 1});
#endif
#ifdef NORVANTA_HAVE_SEAL
  res.push_back({"SEAL_CKKS", [] { return std::make_shared<FormulaOptionOf<SealCkksContext>>(); },
                 automaticallyBootstrapping(HeConfigRequirement::insecure(8192, 20, 50, 8),
                                            BootstrapConfig()),
                 0});
#endif
#ifdef NORVANTA_HAVE_OPENFHE
  res.push_back({"OpenFHE_CKKS",
                 [] { return std::make_shared<FormulaOptionOf<OpenFheCkksContext>>(); },
                 automaticallyBootstrapping(HeConfigRequirement::insecure(8192, 20, 50, 8),
                                            BootstrapConfig()),
                 2});
#endif
  return res;
}

} // namespace

// The dry run inside compile must bootstrap where the encrypted run does: the plan's
// count of bootstraps is the count of a run on a simulator that holds the backend's
// traits and the context's bootstrap configuration.
TEST(NeuralNetBootstrapNetworkTest, ThePlanBootstrapsWhereTheRunDoesOnEveryBackend)
{
  auto plain = plainOf(cifarShapedArch().tc);
  for (const BootstrappingBackend& b : bootstrappingBackends()) {
    SCOPED_TRACE(b.name);
    const std::shared_ptr<HeContext> option = b.option();
    HeRunRequirements req;
    req.setHeContextOptions({option});
    req.setExplicitHeConfigRequirement(b.req);
    testing::internal::CaptureStdout();
    std::optional<HeProfile> p;
    try {
      p = HeModel::compile(*plain, req);
    } catch (...) {
      std::cout << testing::internal::GetCapturedStdout();
      throw;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(p.has_value()) << out;
    const HeConfigRequirement& planned = p->getHeConfigRequirement();
    ASSERT_TRUE(planned.bootstrapConfig.has_value());
    EXPECT_EQ(planned.bootstrapConfig->minChainIndexForBootstrapping, b.minChainIndex);
    EXPECT_EQ(p->getBaseChainIndex(), planned.bootstrapConfig->targetChainIndex);
    const int plannedBootstraps = p->getModelMeasures().bootstraps;
    EXPECT_GT(plannedBootstraps, 0);

    MockupContext run;
    run.imitateTraits(option->getTraits());
    HeConfigRequirement runReq = planned;
    runReq.securityLevel = 0;
    run.init(runReq);
    ASSERT_EQ(run.getBootstrapConfig(), *planned.bootstrapConfig);
    NeuralNet net(run);
    net.encodeEncrypt(*plain, *p);
    const int images = std::max(1, p->getOptimalBatchSize());
    // The network's outputs are of degree 8 in its inputs: at half the usual amplitude
    // its random weights keep them within the 8 integer bits of SEAL's and OpenFHE's
    // requirements (at 0.5 some draws reached 1.4e3 and wrapped by 256).
    const auto x = cifarShapedImages(images, 0.25);
    run.startOperationCountTrack();
    const DoubleTensor got = predictThroughEncoder(run, net, x);
    run.stopOperationCountTrack();
    EXPECT_EQ(run.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), plannedBootstraps);
    const DoubleTensor expected = *plain->predict({x}).at(0);
    ASSERT_EQ(got.getShape(), expected.getShape());
    for (int k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got.at(k), expected.at(k), 1e-6 * (1 + std::abs(expected.at(k)))) << k;
  }
}
