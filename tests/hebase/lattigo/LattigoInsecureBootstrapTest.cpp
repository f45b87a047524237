// The insecure bootstrapping sets for tests: the chains of the secure sets of 16384 and
// 32768 slots on rings of an eighth of their degree, served to requirements of security
// level 0 only. Their keys take seconds and well under 2 GB.
#include "LattigoTestUtils.h"

#include "base/TestHelpers.h"


#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

using namespace norvanta;
using namespace norvanta::lattigotest;

namespace {

HeConfigRequirement boot(int slots, int depth, int frac, int integer, int level)
{
  HeConfigRequirement r = req(slots, depth, frac, integer, level, CUSTOM_ROTATIONS, {1});
  r.bootstrappable = true;
  return r;
}

struct ToySet
{
  const char* name;
  int slots, depth, frac, integer, after;
  // The secure set whose chain it is.
  const char* secure;
  int secureSlots;
};

const ToySet TOY_SETS[] = {
    {"N12QP880H2048H32", 2048, 15, 31, 20, 4, "N15QP880H16384H32", 16384},
    {"N13QP1793H4096H32", 4096, 25, 30, 55, 12, "N16QP1793H32768H32", 32768},
};

} // namespace

TEST(LattigoInsecureBootstrap, ServedToSecurityLevelZeroOnly)
{
  LattigoContext he;
  for (const ToySet& t : TOY_SETS) {
    SCOPED_TRACE(t.name);
    const HeConfigRequirement insecure = boot(t.slots, 10, t.frac, 10, 0);
    const std::optional<LattigoPreset> p = LattigoContext::getMostSuitablePreset(insecure);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->name, t.name);
    EXPECT_EQ(p->securityLevel, 0);
    const HeConfigRequirement actual = he.getActualConfigRequirement(insecure);
    EXPECT_EQ(actual.securityLevel, 0);
    EXPECT_EQ(actual.numSlots, t.slots);
    EXPECT_EQ(actual.multiplicationDepth, t.depth);
    ASSERT_TRUE(actual.bootstrapConfig.has_value());
    EXPECT_EQ(actual.bootstrapConfig->targetChainIndex, t.after);

    // The same chain and landing as the secure set it shrinks, so that plans made at its
    // slot count bootstrap where theirs do.
    const std::optional<LattigoPreset> secure =
        LattigoContext::getMostSuitablePreset(boot(t.secureSlots, t.depth, t.frac, t.integer, 128));
    ASSERT_TRUE(secure.has_value());
    EXPECT_EQ(secure->name, t.secure);
    EXPECT_EQ(secure->multiplicationDepth, p->multiplicationDepth);
    EXPECT_EQ(secure->chainIndexAfterBootstrapping, p->chainIndexAfterBootstrapping);
    EXPECT_EQ(secure->fractionalPartPrecision, p->fractionalPartPrecision);
    EXPECT_EQ(secure->integerPartPrecision, p->integerPartPrecision);
    EXPECT_EQ(he.getBestFeasibleMulDepth(insecure), t.depth);

    // Never served to a requirement of any security level above 0.
    for (int level : {128, 192, 256}) {
      const HeConfigRequirement secured = boot(t.slots, 10, t.frac, 10, level);
      EXPECT_FALSE(he.isConfigRequirementFeasible(secured)) << level;
      EXPECT_FALSE(LattigoContext::getMostSuitablePreset(secured).has_value()) << level;
      EXPECT_EQ(he.getBestFeasibleMulDepth(secured), -1) << level;
      // Above 128 no set of lattigo's serves; at 128 the refusal names the insecure one.
      const std::string why = he.explainInfeasibility(secured);
      EXPECT_NE(why.find(level == 128 ? std::string(t.name) + ", is insecure, for tests: it "
                                                              "serves security level 0 only"
                                      : "128-bit secure: none offers security level"),
                std::string::npos)
          << why;
      LattigoContext refused;
      EXPECT_THROW(refused.init(secured), std::runtime_error) << level;
      EXPECT_FALSE(refused.isInitialized());
    }
  }
  // A requirement of level 0 at the secure sets' slot counts keeps their sets.
  const HeConfigRequirement atSecureSlots = boot(16384, 10, 31, 20, 0);
  EXPECT_EQ(LattigoContext::getMostSuitablePreset(atSecureSlots)->name, "N15QP880H16384H32");
  EXPECT_EQ(he.getActualConfigRequirement(atSecureSlots).securityLevel, 128);
  // Not bootstrappable, level 0 stays with the sets built from prime sizes.
  EXPECT_FALSE(LattigoContext::getMostSuitablePreset(req(2048, 10, 31, 20, 0)).has_value());
}

// Everything printed of such a context says that it is insecure.
TEST(LattigoInsecureBootstrap, PrintsAsInsecure)
{
  auto he = makeContext(boot(2048, 10, 31, 20, 0));
  std::ostringstream signature, context;
  he->printSignature(signature);
  EXPECT_NE(signature.str().find("security level: 0 (insecure)\n"), std::string::npos)
      << signature.str();
  he->debugPrint("", VERBOSITY_REGULAR, context);
  EXPECT_NE(context.str().find("Security level: 0 (insecure)\n"), std::string::npos)
      << context.str();
  // A profile made insecure for such a context says so too (tested with the profiles).

  // A secure context's print says nothing of the kind.
  auto secure = makeContext(req(2048, 1, 32, 5, 128, NO_ROTATIONS));
  std::ostringstream secureSignature;
  secure->printSignature(secureSignature);
  EXPECT_NE(secureSignature.str().find("security level: 128\n"), std::string::npos)
      << secureSignature.str();
  EXPECT_EQ(secureSignature.str().find("insecure"), std::string::npos);
}

// Reals in [-1, 1] in every slot, at the chain index the context bootstraps from:
// each bootstrap lands where the secure set's does and keeps the precision the context
// states for the set.
TEST(LattigoInsecureBootstrap, BootstrapsWithinItsStatedPrecision)
{
  const HeConfigRequirement r = boot(2048, 10, 31, 20, 0);
  auto he = makeContext(r);
  ASSERT_EQ(he->slotCount(), 2048);
  EXPECT_EQ(he->getTopChainIndex(), 15);
  EXPECT_EQ(he->getSecurityLevel(), 0);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 4);
  const double stated = he->getBootstrapError(r, 1);
  // 16.5 bits.
  EXPECT_NEAR(-std::log2(stated), 16.5, 1e-9);
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int rep = 0; rep < 3; ++rep) {
    SCOPED_TRACE(rep);
    std::vector<double> x(2048);
    for (double& v : x)
      v = unit(gen);
    CTile c = encrypt(*he, x, he->getMinChainIndexForBootstrapping());
    c.bootstrap();
    EXPECT_EQ(c.getChainIndex(), 4);
    EXPECT_LE(maxError(decrypt(c), x), stated);
  }
}
