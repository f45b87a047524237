// What a backend answers for the bootstrap chain indexes of a requirement is what a
// context initialised with that requirement holds: the profile search plans with the
// answer, and the model refuses a context whose configuration differs from the plan.

#include "base/TestHelpers.h"

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The factory builds a requirement without security, and the level is overwritten afterwards, so a
// case can ask for 128 or keep 0. An empty config is not the same input as a default
// BootstrapConfig: the first says nothing about bootstrapping options, the second is a
// configuration that may leave its chain indexes open.
HeConfigRequirement bootstrappable(int slots, int depth, int frac, int integer, int level,
                                   std::optional<BootstrapConfig> config)
{
  HeConfigRequirement r = HeConfigRequirement::insecure(slots, depth, frac, integer);
  r.securityLevel = level;
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  r.bootstrapConfig = config;
  return r;
}

// Sets the target alone and leaves the minimum chain index at its default. A test that needs a
// particular minimum has to assign it afterwards.
BootstrapConfig withTarget(int target)
{
  BootstrapConfig c;
  c.targetChainIndex = target;
  return c;
}

// One backend under test. Each call of make has to yield a context of its own, because the tests
// initialise what they get.
struct ChainIndexBackend
{
  std::string name;
  std::function<std::shared_ptr<HeContext>()> make;
  // Small parameters that the backend bootstraps with cheaply.
  int slots, depth, frac, integer;
};

std::vector<ChainIndexBackend> backends()
{
  std::vector<ChainIndexBackend> res = {
      {"Mockup", [] { return std::make_shared<MockupContext>(); }, 16, 8, 40, 10},
      {"Empty", [] { return std::make_shared<EmptyContext>(); }, 16, 8, 40, 10},
  };
  // A backend that is not registered in this build is skipped, so the remaining ones are still
  // tested. The inner lambda copies key because the factory is called after this call has
  // returned, and it clones so that init never reaches the context held by the registry.
  const auto registered = [&](const std::string& key, int slots, int depth, int frac,
                              int integer) {
    if (HeContext::isRegisteredHeContext(key))
      res.push_back({key,
                     [key] { return HeContext::getRegisteredHeContextMap().at(key)->clone(); },
                     slots, depth, frac, integer});
  };
  registered("SEAL_CKKS", 2048, 20, 40, 8);
  registered("OpenFHE_CKKS", 2048, 22, 50, 10);
  return res;
}

} // namespace

TEST(BootstrapChainIndexesTest, TheAnswerIsWhatTheInitialisedContextHolds)
{
  // No configuration, one that leaves both chain indexes to the backend, and one that
  // names options of its own, which the answer keeps.
  BootstrapConfig own;
  own.storeEncMatrices = false;
  own.loadEncMatrices = false;
  const std::vector<std::optional<BootstrapConfig>> configs = {std::nullopt, BootstrapConfig(),
                                                               own};
  // Every backend meets all three configurations, so an answer that is right only when a
  // configuration is given, or only when none is, still fails.
  for (const ChainIndexBackend& b : backends())
    for (const std::optional<BootstrapConfig>& config : configs) {
      SCOPED_TRACE(b.name + (config ? " with a configuration" : " without a configuration"));
      const HeConfigRequirement req =
          bootstrappable(b.slots, b.depth, b.frac, b.integer, 0, config);
      const std::shared_ptr<HeContext> he = b.make();
      // The question goes to a context that is not yet initialised, so the answer can only come
      // from the requirement and the backend's own rules, not from state that init left behind.
      const BootstrapConfig planned = he->getBootstrapChainIndexes(req);
      // Holds for the case without a configuration too: the backend then has to choose the index
      // itself instead of passing -1 on.
      EXPECT_NE(planned.minChainIndexForBootstrapping, -1);
      if (config)
        EXPECT_EQ(planned.storeEncMatrices, config->storeEncMatrices);
      // Initialising with the very same requirement has to reach the same plan. The getters are
      // compared as well as the stored configuration, since a context could store one index and
      // report another.
      he->init(req);
      EXPECT_EQ(he->getBootstrapConfig(), planned);
      EXPECT_EQ(he->getMinChainIndexForBootstrapping(), planned.minChainIndexForBootstrapping);
      EXPECT_EQ(he->getChainIndexAfterBootstrapping(), planned.targetChainIndex);
    }
}

TEST(BootstrapChainIndexesTest, ATargetOfTheRequirementIsKeptWhereTheBackendHonoursIt)
{
  // The target 5 lies within the depth of 8 and has to come back unchanged from both simulators.
  const HeConfigRequirement req = bootstrappable(16, 8, 40, 10, 0, withTarget(5));
  EXPECT_EQ(MockupContext().getBootstrapChainIndexes(req).targetChainIndex, 5);
  EXPECT_EQ(EmptyContext().getBootstrapChainIndexes(req).targetChainIndex, 5);
  // A recording takes its target from the configuration only, as its init does.
  CircuitContext circuit;
  const BootstrapConfig planned = circuit.getBootstrapChainIndexes(req);
  circuit.init(req);
  EXPECT_EQ(circuit.getBootstrapConfig(), planned);
  // A default configuration names no target, and a recording has none of its own to fall back on,
  // so it refuses. Mockup and Empty answer the same kind of configuration in the test above.
  EXPECT_THROW(CircuitContext().getBootstrapChainIndexes(
                   bootstrappable(16, 8, 40, 10, 0, BootstrapConfig())),
               std::runtime_error);
}

TEST(BootstrapChainIndexesTest, ARequirementThatCannotBootstrapIsRefusedBySentence)
{
  // Holds only the start of the expected message, so that a case need not fix figures that follow
  // it, such as how many chain indexes a bootstrap needs.
  struct Case
  {
    std::string backend;
    HeConfigRequirement req;
    std::string start;
  };
  // The slots, depth and level of a requirement reappear in most of the sentences, so changing a
  // number in a case means changing its text too.
  const std::vector<Case> cases = {
      // The precise and the shorter series both need more than 12 chain indexes.
      {"SEAL_CKKS", bootstrappable(16384, 12, 40, 4, 128, std::nullopt),
       "SEAL_CKKS cannot bootstrap with 16384 slots at depth 12 and security level 128: a "
       "bootstrap needs "},
      {"OpenFHE_CKKS", bootstrappable(2048, 5, 50, 10, 0, std::nullopt),
       "OpenFHE_CKKS cannot bootstrap with 2048 slots at depth 5 and security level 0: a "
       "bootstrap takes "},
      // OpenFHE's level budget fixes where a bootstrap lands.
      {"OpenFHE_CKKS", bootstrappable(2048, 22, 50, 10, 0, withTarget(9)),
       "OpenFHE_CKKS cannot bootstrap with 2048 slots at depth 22 and security level 0: its "
       "bootstraps land on chain index 5, the configuration asks for 9"},
      {"Lattigo_CKKS", bootstrappable(1024, 1, 30, 3, 128, std::nullopt),
       "Lattigo_CKKS cannot bootstrap: no bootstrappable preset offers 1024 slots"},
  };
  for (const Case& c : cases) {
    // Cases of a backend that this build does not register are passed over without failing.
    if (!HeContext::isRegisteredHeContext(c.backend))
      continue;
    SCOPED_TRACE(c.start);
    const std::shared_ptr<HeContext> he =
        HeContext::getRegisteredHeContextMap().at(c.backend)->clone();
    const std::string message =
        errorOf<std::runtime_error>([&] { he->getBootstrapChainIndexes(c.req); });
    // With start position 0, rfind can match only at the beginning, so the result is 0 when the
    // message opens with the sentence and npos otherwise. A plain find would also search the rest
    // of the message.
    EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
    // Completing a requirement without a configuration asks the same question.
    if (!c.req.bootstrapConfig)
      EXPECT_THROW(he->getActualConfigRequirement(c.req), std::runtime_error);
  }
}

TEST(BootstrapChainIndexesTest, ARequirementWithoutBootstrappingIsAWrongArgument)
{
  // Nothing sets bootstrappable here. Asking for bootstrap indexes is then the caller's mistake
  // and raises invalid_argument, whereas a backend that cannot meet a bootstrappable requirement
  // raises runtime_error.
  HeConfigRequirement plain = HeConfigRequirement::insecure(16, 8, 40, 10);
  EXPECT_THROW(MockupContext().getBootstrapChainIndexes(plain), std::invalid_argument);
  // Chain indexes a simulation cannot bootstrap between.
  for (const auto& [min, target] : std::vector<std::pair<int, int>>{{3, 3}, {5, 2}, {-3, 4}, {0, 9}}) {
    BootstrapConfig c = withTarget(target);
    // The pairs cover a target equal to the minimum (3, 3), one below it (5, 2), a negative
    // minimum (-3), and a target of 9 above the requirement's depth of 8.
    c.minChainIndexForBootstrapping = min;
    EXPECT_THROW(EmptyContext().getBootstrapChainIndexes(bootstrappable(16, 8, 40, 10, 0, c)),
                 std::invalid_argument)
        << min << " " << target;
  }
  for (const std::string& key : {"SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"})
    if (HeContext::isRegisteredHeContext(key)) {
      // Only the slot count changes, to one that the first test uses with SEAL and OpenFHE. The
      // requirement still does not ask for bootstrapping, and that is what has to be refused.
      plain.numSlots = 2048;
      // Asked of the registry's own context without a clone, which is enough because nothing here
      // initialises it.
      EXPECT_THROW(HeContext::getRegisteredHeContextMap().at(key)->getBootstrapChainIndexes(plain),
                   std::invalid_argument)
          << key;
    }
}
