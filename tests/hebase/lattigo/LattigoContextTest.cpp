/*
 * Checks which configurations LattigoContext accepts, which parameters it picks for them, and how
 * contexts built from them compute. Questions of feasibility, presets, bootstrap error and
 * measures go to a LattigoContext that was never initialised, since they need no keys. The tests
 * that encrypt, rotate or inspect real parameters get an initialised context from makeContext.
 * Those in the fixture share one such context, so none of them may change it. Many tests are
 * tables of cases whose rows sit on either side of a limit, so a limit that moves shows up as one
 * named row.
 */
#include "LattigoTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoSecurity.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

using namespace norvanta;
using namespace norvanta::lattigotest;
using testutil::errorOf;

namespace {

const std::string NOT_INIT = HE_CONTEXT_NOT_INITIALIZED;

// Fixes the security level at 128 and sets no bootstrapConfig itself. A test that wants a
// particular target chain index has to emplace one.
HeConfigRequirement boot(int slots, int depth, int frac, int integer)
{
  HeConfigRequirement r = req(slots, depth, frac, integer, 128);
  r.bootstrappable = true;
  return r;
}

// One classic context shared by the tests that need keys.
class LattigoContextTest : public testing::Test
{
protected:
  // Runs once before the first test of the fixture, so its tests share the cost of one key
  // generation. Depth 3 is asked for, but the preset that serves it has depth 5, which is what the
  // tests then see.
  static void SetUpTestSuite() { classic = makeContext(req(4096, 3, 30, 3, 128)); }
  static void TearDownTestSuite() { classic.reset(); }
  // Holds a context only between SetUpTestSuite and TearDownTestSuite. The plain TEST cases don't
  // run inside the fixture and make their own contexts.
  static inline std::shared_ptr<LattigoContext> classic;
};

} // namespace

TEST(LattigoFeasibility, PresetsAndInsecureLimits)
{
  LattigoContext he;
  HeConfigRequirement hierarchical = req(1024, 2, 30, 10, 128);
  hierarchical.publicFunctions.setBool("hierarchicalKeys", true);
  // Rows often pair up around a limit. At security level 0, 40 + 20 = 60 bits for the first prime
  // pass and 40 + 21 = 61 do not, and depth 33 passes where 34 does not. The row of 4096 slots,
  // depth 5 and 8 integer bits fails on security: its primes take 38 + 5 * 30 = 188 bits, a
  // special prime at least as large as the first adds 38 more, and 226 is over the 218 allowed at
  // ring degree 2^13.
  struct Case
  {
    const char* what;
    HeConfigRequirement r;
    bool feasible;
  } cases[] = {
      {"classic 4096", req(4096, 3, 30, 3, 128), true},
      {"classic, main job", req(8192, 4, 34, 10, 128), true},
      {"classic, 40 fractional bits at 8192", req(8192, 4, 40, 20, 128), false},
      {"security 192", req(4096, 3, 30, 3, 192), false},
      {"security 256", req(4096, 3, 30, 3, 256), false},
      {"slots of no preset", req(1024, 1, 30, 3, 128), false},
      {"integer bits past the preset's, in a set of its own", req(16384, 4, 40, 16, 128), true},
      {"integer bits past the preset's, and 128 bits", req(4096, 5, 30, 8, 128), false},
      {"a first prime above 60 bits", req(4096, 2, 30, 31, 128), false},
      {"bootstrappable 32768", boot(32768, 20, 30, 10), true},
      {"bootstrappable preset 9, 31 bits", boot(16384, 10, 31, 20), true},
      {"bootstrappable preset 9, 32 bits", boot(16384, 10, 32, 20), false},
      {"bootstrappable preset 9, 40 bits", boot(16384, 10, 40, 20), false},
      {"insecure at the limits", req(1024, 33, 40, 20, 0), true},
      {"insecure depth 34", req(1024, 34, 40, 20, 0), false},
      {"insecure fractional 15", req(1024, 5, 15, 20, 0), false},
      {"insecure 61 bits", req(1024, 5, 40, 21, 0), false},
      {"insecure 300 slots", req(300, 5, 40, 20, 0), false},
      {"insecure 65536 slots", req(65536, 5, 40, 20, 0), false},
      {"insecure 256 slots", req(256, 5, 40, 20, 0), false},
      {"insecure, no 16-bit primes at 32768 slots", req(32768, 2, 16, 10, 0), false},
      {"hierarchical keys", hierarchical, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(he.isConfigRequirementFeasible(c.r), c.feasible) << c.what;
  // A requirement without a slot count is malformed, not infeasible: it throws instead of
  // returning false.
  EXPECT_EQ(testutil::errorOf<std::invalid_argument>(
                [&] { he.isConfigRequirementFeasible(HeConfigRequirement()); }),
            "The requirement's numSlots is -1 (not set): set it to 1 or more");
}

TEST(LattigoFeasibility, PresetChoiceAndActualRequirement)
{
  LattigoContext he;
  struct Case
  {
    HeConfigRequirement r;
    std::string preset;
    // What the context reports it will really use. A target of -1 stands for no bootstrap
    // configuration at all.
    int depth, frac, integer, target;
  } cases[] = {
      {req(4096, 3, 30, 3, 128), "PN13QP218", 5, 30, 3, -1},
      {req(2048, 1, 32, 5, 128), "PN12QP109", 1, 32, 5, -1},
      {boot(32768, 20, 30, 10), "N16QP1793H32768H32", 25, 30, 55, 12},
      {boot(32768, 10, 45, 10), "N16QP1788H32768H32", 27, 45, 60, 9},
      {boot(32768, 28, 40, 10), "N16QP1767H32768H32", 28, 40, 60, 13},
      {boot(16384, 15, 31, 20), "N15QP880H16384H32", 15, 31, 20, 4},
  };
  for (const Case& c : cases) {
    auto p = LattigoContext::getMostSuitablePreset(c.r);
    // Has to be an ASSERT, because the next lines dereference p.
    ASSERT_TRUE(p.has_value()) << c.preset;
    EXPECT_EQ(p->name, c.preset);
    // The result names what the preset offers, which is at least what was asked for: depth 20 with
    // 10 integer bits on 32768 slots comes back as depth 25 with 55 integer bits.
    HeConfigRequirement a = he.getActualConfigRequirement(c.r);
    EXPECT_EQ(a.multiplicationDepth, c.depth) << c.preset;
    EXPECT_EQ(a.fractionalPartPrecision, c.frac) << c.preset;
    EXPECT_EQ(a.integerPartPrecision, c.integer) << c.preset;
    EXPECT_EQ(a.securityLevel, 128);
    EXPECT_EQ(a.bootstrapConfig.has_value(), c.target >= 0) << c.preset;
    if (c.target >= 0) {
      EXPECT_EQ(a.bootstrapConfig->targetChainIndex, c.target) << c.preset;
      // Where the context bootstraps, so that a plan made from it bootstraps there too.
      EXPECT_EQ(a.bootstrapConfig->minChainIndexForBootstrapping, 1) << c.preset;
    }
  }
  // An insecure requirement is served as it is.
  HeConfigRequirement insecure = req(1024, 2, 30, 10, 0);
  EXPECT_EQ(he.getActualConfigRequirement(insecure), insecure);

  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getActualConfigRequirement(req(1024, 1, 30, 3, 128)); }),
            "Given configuration requirement is not feasible: no preset offers 1024 slots, depth "
            "1, 30 fractional and 3 integer bits at security level 128 (no preset has 1024 slots "
            "at that level)");
  // rfind with position 0 can match only at the start of the message, so this compares a prefix
  // and leaves the rest of the text free.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getBootstrapChainIndexes(boot(1024, 1, 30, 3)); })
                .rfind("Lattigo_CKKS cannot bootstrap: no bootstrappable preset offers 1024 slots", 0),
            0u);
  // Asking for bootstrap indexes of a requirement that isn't bootstrappable is a misuse of the
  // call, reported with another exception type than a bootstrappable requirement that no preset
  // can serve.
  EXPECT_THROW(he.getBootstrapChainIndexes(req(4096, 3, 30, 3, 128)), std::invalid_argument);
}

// The preset table repeats figures that the library's own parameter sets define. Feasibility
// answers and preset choice rest on the table, so a figure that drifts from the library would
// promise slots, depth or precision that the keys don't have.
TEST(LattigoFeasibility, PresetsMatchTheLibrarySets)
{
  for (const LattigoPreset& p : LattigoContext::presets()) {
    // The bootstrappable flag decides which of the two optional fields is filled, so it has to be
    // tested before either is dereferenced.
    latticpp::Parameters params = p.bootstrappable
                                      ? latticpp::params(*p.bootstrapParams)
                                      : latticpp::getDefaultClassicalParams(*p.classicalParams);
    EXPECT_EQ(latticpp::numSlots(params), p.numSlots) << p.name;
    EXPECT_EQ(latticpp::maxLevel(params), p.multiplicationDepth) << p.name;
    EXPECT_EQ(latticpp::paramsScale(params), p.fractionalPartPrecision) << p.name;
    // A value at chain index 0 comes back modulo the first prime over the scale; a
    // bootstrapping set holds its values at chain index 1 or above, where the first
    // two primes over the scale hold them.
    const double q0 = static_cast<double>(latticpp::getQi(params, 0));
    // getQi gives the size of a prime in bits, so dividing by the scale becomes a subtraction. For
    // the 4096-slot preset that is 33 - 30 = 3 integer bits, and a classical preset has to match
    // exactly. For a bootstrappable one the two primes give only an upper bound, as the preset may
    // state fewer bits than they hold.
    if (p.bootstrappable)
      EXPECT_LE(p.integerPartPrecision,
                q0 + static_cast<double>(latticpp::getQi(params, 1)) - p.fractionalPartPrecision)
          << p.name;
    else
      EXPECT_EQ(p.integerPartPrecision, q0 - p.fractionalPartPrecision) << p.name;
  }
}

// A classic requirement whose preset has more than half again the chain it
// needs, or more integer bits than the preset's first prime holds, gets parameters of
// its own depth and precisions, where they exist and keep 128-bit security; the answers
// of feasibility stay the preset's.
TEST(LattigoFeasibility, ParametersSizedToShallowRequirements)
{
  LattigoContext he;
  // The chain is counted in primes, one more than the depth. The depth-5 preset has 6: depth 2
  // needs 3, and 6 is more than 4.5, so it is sized; depth 3 needs 4, and 6 is not more than 6, so
  // it keeps the preset. Depth 3 with 8 integer bits is sized all the same, because the preset's
  // first prime leaves room for only 3.
  struct Case
  {
    const char* what;
    HeConfigRequirement r;
    bool sized;
    // For a sized row this is the depth plus one: the first prime and one for each level. It is
    // compared only where sized is true.
    int qPrimes;
  } cases[] = {
      {"depth 2 of the depth-5 preset", req(4096, 2, 30, 3, 128), true, 3},
      {"depth 0 of the depth-1 preset", req(2048, 0, 32, 5, 128), true, 1},
      {"depth 4 of the depth-17 preset", req(16384, 4, 40, 20, 128), true, 5},
      {"depth 1 of the depth-5 preset", req(4096, 1, 30, 10, 128), true, 2},
      {"depth 3 of the depth-5 preset is close enough", req(4096, 3, 30, 3, 128), false, 6},
      {"depth 4 of the depth-9 preset", req(8192, 4, 34, 10, 128), true, 5},
      {"more integer bits than the depth-5 preset's 3", req(4096, 3, 30, 8, 128), true, 4},
      {"fewer than 16 fractional bits", req(4096, 2, 15, 3, 128), false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Found by ring, so the row asking for 8 integer bits still gets the preset that keeps 3. The
    // best fractional precision below is compared with this preset even when the parameters are
    // sized.
    LattigoPreset preset = *LattigoContext::getPresetOfRing(c.r);
    HeConfigRequirement a = he.getActualConfigRequirement(c.r);
    EXPECT_EQ(a.securityLevel, 128);
    EXPECT_EQ(a.numSlots, c.r.numSlots);
    EXPECT_EQ(a.multiplicationDepth, c.sized ? c.r.multiplicationDepth : preset.multiplicationDepth);
    EXPECT_EQ(a.fractionalPartPrecision,
              c.sized ? c.r.fractionalPartPrecision : static_cast<int>(preset.fractionalPartPrecision));
    EXPECT_EQ(a.integerPartPrecision, c.sized ? c.r.integerPartPrecision : preset.integerPartPrecision);
    EXPECT_FALSE(a.bootstrapConfig.has_value());
    // Served again as it is: a saved context's requirement names its parameters.
    EXPECT_EQ(he.getActualConfigRequirement(a), a);
    EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(c.r),
              static_cast<int>(preset.fractionalPartPrecision));
    if (c.sized) {
      // The same requirement without rotations: the checks below look only at the parameters, so
      // no time goes into rotation keys.
      auto ctx = makeContext(req(c.r.numSlots, c.r.multiplicationDepth, c.r.fractionalPartPrecision,
                                 c.r.integerPartPrecision, c.r.securityLevel, NO_ROTATIONS));
      latticpp::Parameters p = ctx->getParameters();
      EXPECT_EQ(latticpp::qiCount(p), c.qPrimes);
      EXPECT_EQ(latticpp::numSlots(p), c.r.numSlots);
      EXPECT_TRUE(LattigoSecurity::meets128Bits(p));
      EXPECT_EQ(ctx->getTopChainIndex(), c.r.multiplicationDepth);
      EXPECT_EQ(ctx->getSecurityLevel(), 128);
      EXPECT_EQ(ctx->getScaleLog2(), c.r.fractionalPartPrecision);
      EXPECT_EQ(ctx->getIntegerPartPrecision(), c.r.integerPartPrecision);
      // The first prime carries the scale plus the integer bits, 30 + 3 = 33 in the first row. A
      // smaller one would wrap values of the promised size at chain index 0.
      EXPECT_EQ(latticpp::getQi(p, 0), c.r.integerPartPrecision + c.r.fractionalPartPrecision);
    }
  }
}

// The check that sized parameters pass holds for every classical preset and
// refuses a chain over the bound and a special prime below the first prime.
TEST(LattigoFeasibility, SecurityCheckOfParameterSets)
{
  for (const LattigoPreset& p : LattigoContext::presets())
    if (!p.bootstrappable) {
      EXPECT_TRUE(LattigoSecurity::meets128Bits(latticpp::getDefaultClassicalParams(*p.classicalParams)))
          << p.name;
    }
  EXPECT_EQ(LattigoSecurity::maxLogQP128(13), 218);
  // A bound of 0 bits leaves no room for any chain, so a ring degree of 2^17 can't pass the check
  // by default.
  EXPECT_EQ(LattigoSecurity::maxLogQP128(17), 0);
  // 60 + 60 + 60 + 41 = 221 bits at ring degree 2^13.
  EXPECT_FALSE(LattigoSecurity::meets128Bits(
      latticpp::newParametersFromLogModuli(13, {60, 60, 60}, {41}, 40)));
  // 60 + 40 + 40 + 61 = 201 bits stay under 218, and the special prime is larger than the first
  // prime, so both conditions hold.
  EXPECT_TRUE(LattigoSecurity::meets128Bits(
      latticpp::newParametersFromLogModuli(13, {60, 40, 40}, {61}, 40)));
  // A 40-bit special prime under a 50-bit first prime.
  EXPECT_FALSE(LattigoSecurity::meets128Bits(
      latticpp::newParametersFromLogModuli(13, {50, 40}, {40}, 40)));
  // Two special primes cover digits of two Q primes each.
  EXPECT_TRUE(LattigoSecurity::meets128Bits(
      latticpp::newParametersFromLogModuli(14, {45, 34, 34, 34}, {43, 43}, 34)));
  // The special primes give 43 + 43 = 86 bits. Above, the digits take 45 + 34 = 79 and 34 + 34 =
  // 68 bits and are covered; here the first digit takes 45 + 45 = 90 and is not.
  EXPECT_FALSE(LattigoSecurity::meets128Bits(
      latticpp::newParametersFromLogModuli(14, {45, 45, 34, 34}, {43, 43}, 34)));
}

// Two products and a rotation on the sized chain of a depth-2 requirement.
TEST(LattigoContextInit, SizedContextComputesToItsDepth)
{
  auto he = makeContext(req(4096, 2, 30, 3, 128, CUSTOM_ROTATIONS, {1}));
  ASSERT_EQ(he->getTopChainIndex(), 2);
  std::vector<double> v = values(4096, 0.9);
  CTile x = encrypt(*he, v);
  // A copy, because x is needed again as the factor of both products. Each product uses up one
  // level, so y goes from chain index 2 to 0, and the rotation then runs on the last prime.
  CTile y = x;
  y.multiply(x);
  y.multiply(x);
  y.rotate(1);
  EXPECT_EQ(y.getChainIndex(), 0);
  std::vector<double> want(v.size());
  // Rotating by 1 brings slot i + 1 to slot i, with slot 0 wrapping to the end, so each expected
  // value is the cube of its right neighbour.
  for (size_t i = 0; i < v.size(); ++i) {
    double u = v[(i + 1) % v.size()];
    want[i] = u * u * u;
  }
  EXPECT_LT(maxError(decrypt(y), want), 1e-4);
  EXPECT_EQ(he->getMaxAllowedValues(), (std::vector<double>{std::ldexp(1.0, 33), std::ldexp(1.0, 60),
                                                            std::ldexp(1.0, 90)}));
}

TEST(LattigoFeasibility, BestFeasibleValues)
{
  LattigoContext he;
  // The depth is what the call looks for, so it is passed as -1. A result of -1 means that no
  // depth fits: one more fractional bit, 33 instead of 32, is enough for that at 2048 slots.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(2048, -1, 32, 5, 128)), 1);
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(2048, -1, 33, 5, 128)), -1);
  // More integer bits than the presets keep: the deepest set of its own first prime, up
  // to the depth of the preset whose ring it takes.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(16384, -1, 40, 16, 128)), 17);
  // 32 + 37 = 69 bits would be needed for the first prime, past the 60 that one can have, so a set
  // of its own doesn't help either.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(2048, -1, 32, 37, 128)), -1);
  EXPECT_EQ(he.getBestFeasibleMulDepth(boot(32768, -1, 30, 10)), 28);
  EXPECT_EQ(testutil::assertionOf([&] { he.getBestFeasibleMulDepth(req(-1, -1, 30, 10, 128)); }),
            "req.numSlots != -1");
  // At security level 0 the integer bits set the limit: a 60-bit first prime less 20 integer bits
  // leaves 40. With a preset it is the preset's own precision, 30 even when only 20 are asked for,
  // and -1 when 31 are.
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(1024, 5, 20, 20, 0)), 40);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(4096, 3, 20, 3, 128)), 30);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(4096, 3, 31, 3, 128)), -1);
  EXPECT_EQ(he.getMinSupportedNumSlots(), 512);
  EXPECT_EQ(he.getMaxSupportedNumSlots(), 32768);
}

// Each service has to test for initialisation before it touches parameters or keys, and with one
// common message. hasSecretKey is the exception: it answers false instead of throwing.
TEST(LattigoContextUninitialised, RefusesServicesAndQueries)
{
  LattigoContext he;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.slotCount(); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getTopChainIndex(); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getEvaluator(); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getLattigoEncoder(); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getLattigoEncryptor(); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getLattigoDecryptor(); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.createAbstractCipher(); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getEncoder(); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.isRotationExist(1); }), NOT_INIT);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.getMaxAllowedValues(); }), NOT_INIT);
  EXPECT_FALSE(he.hasSecretKey());
}

TEST(LattigoContextInit, RefusedInitLeavesTheContextUninitialised)
{
  LattigoContext he;
  // The message gives the closest limits on offer, so that a caller sees which number to lower: 40
  // fractional bits against 34, and 20 integer bits against 11.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.init(req(8192, 4, 40, 20, 128)); }),
            "Lattigo does not support the requested requirements: no preset offers 8192 slots, "
            "depth 4, 40 fractional and 20 integer bits at security level 128 (the presets of "
            "8192 slots have at most 34 fractional and 11 integer bits)."); 
  EXPECT_FALSE(he.isInitialized());
  // Public functions without encryption are refused by the base after the
  // feasibility test: nothing stays behind.
  HeConfigRequirement noEncrypt = req(1024, 1, 30, 10, 0, NO_ROTATIONS);
  noEncrypt.publicFunctions.setEncrypt(false);
  EXPECT_FALSE(he.publicFunctionsSupported(noEncrypt.publicFunctions));
  EXPECT_THROW(he.init(noEncrypt), std::invalid_argument);
  EXPECT_FALSE(he.isInitialized());
  EXPECT_EQ(he.getContextId(), -1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.slotCount(); }), NOT_INIT);
  // The bootstrapping parameters fix where a bootstrap lands: another target is refused
  // before any key is made.
  HeConfigRequirement target = boot(32768, 20, 30, 10);
  // emplace puts in a default configuration first, so only the target differs from the defaults.
  target.bootstrapConfig.emplace().targetChainIndex = 3;
  const std::string refusal = errorOf<std::runtime_error>([&] { he.init(target); });
  // init and getBootstrapChainIndexes must refuse with the same text, so a planner that asks first
  // gets the answer init would give.
  EXPECT_EQ(refusal, errorOf<std::runtime_error>([&] { he.getBootstrapChainIndexes(target); }));
  EXPECT_EQ(refusal, "Lattigo_CKKS cannot bootstrap with preset N16QP1793H32768H32: its "
                     "bootstraps land on chain index 12, the configuration asks for 3");
  EXPECT_FALSE(he.isInitialized());
  target.bootstrapConfig->targetChainIndex = 12;
  // Asked through the query and not through init, which would make the keys of a 32768-slot
  // bootstrappable context.
  EXPECT_EQ(he.getBootstrapChainIndexes(target).targetChainIndex, 12);
  // ... and it can still be initialised afterwards.
  he.init(req(1024, 1, 30, 10, 0, NO_ROTATIONS));
  EXPECT_EQ(he.slotCount(), 1024);
}

TEST(LattigoContextInit, ABootstrappableRequestAboveTheSetsPrecisionNamesTheirLimit)
{
  LattigoContext he;
  // As an optimiser asks when no depth fits the precision: depth -1.
  for (int depth : {-1, 10}) {
    HeConfigRequirement r = req(16384, depth, 36, 20, 128);
    r.bootstrappable = true;
    EXPECT_EQ(he.explainInfeasibility(r),
              "lattigo's bootstrappable sets of 16384 slots keep at most 31 fractional bits, "
              "below the 36 asked: ask for 31 or fewer");
  }
  HeConfigRequirement fits = req(16384, 10, 31, 20, 128);
  fits.bootstrappable = true;
  // An empty explanation is the answer for a requirement that can be served.
  EXPECT_EQ(he.explainInfeasibility(fits), "");
}

// The bootstrap's error as measured on the bootstrappable preset of 16384 slots: 2.8e-5
// for values in [-1, 1], 3.3e-4 in [-16, 16], 2.4e-3 in [-64, 64]; beyond 64 values wrap.
TEST(LattigoFeasibility, BootstrapErrorFollowsTheMeasuredRanges)
{
  LattigoContext he;
  HeConfigRequirement r = req(16384, 10, 31, 20, 128);
  r.bootstrappable = true;
  EXPECT_EQ(he.getBootstrapRange(r), 64.0);
  struct Case
  {
    double magnitude, error;
  };
  // The tolerance is relative, 3 percent of the measured error. Magnitudes 0.25 and 1 share one
  // error, since below the smallest measured range the error stays at that range's value.
  for (const Case& c : {Case{0.25, 2.8e-5}, Case{1, 2.8e-5}, Case{16, 3.3e-4}, Case{64, 2.4e-3}})
    EXPECT_NEAR(he.getBootstrapError(r, c.magnitude), c.error, 0.03 * c.error) << c.magnitude;
  // Linear between the measured ranges, growing with them.
  const double at8 = he.getBootstrapError(r, 8);
  EXPECT_GT(at8, he.getBootstrapError(r, 1));
  EXPECT_LT(at8, he.getBootstrapError(r, 16));
  // NaN says that no error can be given: here because 65 is past the range of 64, below because
  // the requirement doesn't bootstrap. It has to be tested with isnan, as NaN equals nothing.
  EXPECT_TRUE(std::isnan(he.getBootstrapError(r, 65)));
  HeConfigRequirement plain = req(16384, 10, 31, 20, 128);
  EXPECT_TRUE(std::isnan(he.getBootstrapError(plain, 1)));
}

// Parameters of a requirement's own depth hold one special prime where the preset the
// measures were taken on holds four: a key switch at chain index 20 splits into 21
// digits instead of 6, priced ceil(21 / 1) 22 + 3.5 * 22 = 539 units against
// ceil(21 / 4) 25 + 3.5 * 25 = 237.5; the other operations keep their measures.
TEST(LattigoFeasibility, KeySwitchingOfSizedParametersIsRepriced)
{
  LattigoContext he;
  const auto key = [](RunStats::OperationType op, int ci) {
    return RunStats::getTimeKey(op, ci, 32768, DEVICE_CPU);
  };
  // Equal round figures for all three operations, so that each result shows directly the factor it
  // was multiplied by.
  const std::map<std::string, int64_t> measured = {{key(RunStats::RELINEARIZE, 20), 1000000},
                                                   {key(RunStats::ROTATE, 20), 1000000},
                                                   {key(RunStats::MULTIPLY_RAW, 20), 1000000}};
  const HeConfigRequirement sized = req(32768, 20, 45, 10, 128);
  std::map<std::string, int64_t> priced = he.adjustEstimatedMeasures(sized, measured);
  // In the prices above, 22 is the 21 primes in use at chain index 20 plus one special prime, and
  // 25 is the same 21 plus four. The factor is 539 / 237.5, about 2.27, which turns 1000000 into
  // 2269474.
  EXPECT_EQ(priced.at(key(RunStats::RELINEARIZE, 20)), std::llround(1e6 * 539 / 237.5));
  EXPECT_EQ(priced.at(key(RunStats::ROTATE, 20)), std::llround(1e6 * 539 / 237.5));
  // A raw multiplication switches no keys, so the number of special primes doesn't change its
  // price.
  EXPECT_EQ(priced.at(key(RunStats::MULTIPLY_RAW, 20)), 1000000);
  // The preset itself, and a bootstrappable requirement, run on the measured parameters;
  // every requirement's measures carry the Go heap's growth, arena and guard band, which
  // compile's peak reads.
  const auto timesOf = [&](const HeConfigRequirement& r) {
    // erase returns how many entries it removed, so each line checks that the heap figure is there
    // and also takes it out. What remains can then be compared with the input map as a whole.
    std::map<std::string, int64_t> adjusted = he.adjustEstimatedMeasures(r, measured);
    EXPECT_EQ(adjusted.erase("collected_heap_growth_percent"), 1u);
    EXPECT_EQ(adjusted.erase("collected_heap_arena_bytes"), 1u);
    EXPECT_EQ(adjusted.erase("collected_heap_guard_bytes"), 1u);
    return adjusted;
  };
  // Depth 30 is near enough to the preset's depth to keep the preset, where depth 20 above was
  // sized.
  EXPECT_EQ(timesOf(req(32768, 30, 45, 10, 128)), measured);
  HeConfigRequirement bootstrapping = req(16384, 10, 31, 20, 128);
  bootstrapping.bootstrappable = true;
  EXPECT_EQ(timesOf(bootstrapping), measured);
}

TEST(LattigoContextInit, InsecureParametersFromBitSizes)
{
  auto he = makeContext(req(1024, 2, 30, 10, 0, NO_ROTATIONS));
  latticpp::Parameters p = he->getParameters();
  // A ring of degree N packs N / 2 slots, so 1024 slots need 2^11.
  EXPECT_EQ(latticpp::logN(p), 11);
  ASSERT_EQ(latticpp::qiCount(p), 3);
  // The first prime holds 30 fractional and 10 integer bits; each of the two levels above it adds
  // a prime of the scale's size.
  EXPECT_EQ(latticpp::getQi(p, 0), 40);
  EXPECT_EQ(latticpp::getQi(p, 1), 30);
  EXPECT_EQ(latticpp::getQi(p, 2), 30);
  ASSERT_EQ(latticpp::piCount(p), 1);
  // The special prime is above the first prime, whatever the security level.
  EXPECT_EQ(latticpp::getPi(p, 0), 41);
  EXPECT_EQ(latticpp::paramsScale(p), 30.0);
  EXPECT_EQ(he->getScaleLog2(), 30.0);
  EXPECT_EQ(he->getSecurityLevel(), 0);
  EXPECT_EQ(he->getHeConfigRequirement(), req(1024, 2, 30, 10, 0, NO_ROTATIONS));
  // Rotation keys: none asked, none made, the evaluation key still built.
  EXPECT_TRUE(he->getRotationSteps().empty());
  EXPECT_FALSE(he->isRotationExist(1));
  EXPECT_FALSE(he->getEvaluator().isNull());

  auto wide = makeContext(req(1024, 2, 40, 20, 0, NO_ROTATIONS));
  std::vector<double> expected = {std::ldexp(1.0, 60), std::ldexp(1.0, 80), std::ldexp(1.0, 120)};
  EXPECT_EQ(wide->getMaxAllowedValues(), expected);
}

// Key switching adds noise of about N * sigma * q / P: with a special prime
// below the first prime, one rotation erred by 0.027 on values of size 1.
TEST(LattigoContextInit, InsecureContextsRotateAsExactlyAsThePresets)
{
  struct Case
  {
    HeConfigRequirement r;
  } cases[] = {{HeConfigRequirement::insecure(4096, 2, 40, 20)},
               {HeConfigRequirement::insecure(1024, 3, 30, 30)}};
  for (const Case& k : cases) {
    auto he = makeContext(k.r);
    latticpp::Parameters p = he->getParameters();
    SCOPED_TRACE(k.r.numSlots);
    // Compares the primes themselves and not their sizes in bits, which could be equal while the
    // special prime is the smaller one.
    for (int64_t i = 0; i < latticpp::qiCount(p); ++i)
      EXPECT_GT(latticpp::piValue(p, 0), latticpp::qiValue(p, i));
    const int n = he->slotCount();
    std::vector<double> v = values(n);
    CTile c = encrypt(*he, v);
    for (int r : {1, 3, 100, n / 2 + 1}) {
      CTile x = c;
      x.rotate(r);
      std::vector<double> want(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i)
        want[static_cast<size_t>(i)] = v[static_cast<size_t>((i + r) % n)];
      EXPECT_LT(maxError(decrypt(x), want), 1e-5) << "rotation " << r;
    }
    // A sum over all slots: many key switches in a row.
    CTile s = c;
    // Leaves the total of all slots in slot 0, the only slot read below. The tolerance is ten
    // times wider than for one rotation, as the noise of the key switches and of all the slots
    // adds up.
    s.innerSum();
    double total = 0;
    for (double x : v)
      total += x;
    EXPECT_NEAR(decrypt(s)[0], total, 1e-4);
  }
}

TEST_F(LattigoContextTest, ClassicInitMembersAndSignature)
{
  const LattigoContext& he = *classic;
  EXPECT_EQ(he.getLibraryName(), "Lattigo");
  EXPECT_EQ(he.getSchemeName(), "CKKS");
  EXPECT_EQ(he.getSecurityLevel(), 128);
  EXPECT_EQ(he.getScaleLog2(), 30.0);
  EXPECT_EQ(he.getFractionalPartPrecision(), 30);
  EXPECT_EQ(he.getIntegerPartPrecision(), 3);
  EXPECT_EQ(he.slotCount(), 4096);
  EXPECT_EQ(he.getTopChainIndex(), 5);
  EXPECT_TRUE(he.hasSecretKey());
  // The stored requirement is the actual one, depth 5 from the preset, and not the depth 3 that
  // was asked for.
  EXPECT_EQ(he.getHeConfigRequirement().multiplicationDepth, 5);
  EXPECT_FALSE(he.getBootstrappable());
  EXPECT_TRUE(he.isRotationExist(1));
  EXPECT_TRUE(he.isRotationExist(-1024));
  // No key for 5 exists, yet rotating by 5 works, as the end-to-end test does: the step is put
  // together from rotations that have keys.
  EXPECT_FALSE(he.isRotationExist(5));
  EXPECT_TRUE(he.getTraits().supportsExplicitRescale());
  EXPECT_TRUE(he.getTraits().automaticallyMatchChainIndicesReduce());

  std::ostringstream out;
  he.printSignature(out);
  std::string text = out.str();
  for (const char* line : {"security level: 128\n", "Top chain index: 5\n",
                           "Number of slots: 4096\n", "scale: 30\n",
                           "fractionalPartPrecision: 30\n", "integerPartPrecision: 3\n",
                           "bootstrapable: 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  // The line on bootstrapping is printed only for a context that can bootstrap.
  EXPECT_EQ(text.find("ciAfterBootstrapping"), std::string::npos);

  // Called through the static pointer because he is const. The refusal must leave the shared
  // context as it is, since the other tests of the fixture go on using it.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { classic->init(req(4096, 3, 30, 3, 128)); }),
            "HE context has already been initialized");
  // A clone is a fresh context of the same kind, without parameters or keys; it has to be
  // initialised or loaded before use.
  std::shared_ptr<HeContext> copy = he.clone();
  EXPECT_FALSE(copy->isInitialized());
  EXPECT_TRUE(HeContext::isRegisteredHeContext("Lattigo_CKKS"));
}

TEST_F(LattigoContextTest, OneEvaluatorPerThread)
{
  const LattigoContext& he = *classic;
  const latticpp::Evaluator& a = he.getEvaluator();
  EXPECT_EQ(&he.getEvaluator(), &a);
  // Read after this thread has its own evaluator. Taken earlier, the count could rise by two
  // instead of one.
  size_t before = he.getNumEvaluators();
  uint64_t other = 0;
  std::thread t([&] { other = he.getEvaluator().getRawHandle(); });
  // The join makes the write to other visible here. The evaluator of the finished thread still
  // counts afterwards, so it belongs to the context and not to the thread.
  t.join();
  EXPECT_NE(other, a.getRawHandle());
  EXPECT_EQ(he.getNumEvaluators(), before + 1);
}

TEST_F(LattigoContextTest, EndToEndMatchesPlainArithmetic)
{
  const LattigoContext& he = *classic;
  std::vector<double> a = values(4096, 1.0, 1), b = values(4096, 1.0, 2);
  CTile x = encrypt(he, a), y = encrypt(he, b);
  PTile p(he);
  // Encoded at the top chain index although x has dropped to 4 by the time it is used, so the
  // plain product has to bring the two to one index itself.
  Encoder(he).encode(p, b, he.getTopChainIndex());

  x.multiply(y);     // a * b
  x.multiplyPlain(p); // a * b * b
  x.rotate(5);
  // By now x is at chain index 3, after one level for each product and none for the rotation,
  // while y is still at 5. The sum is taken at the lower index, which is the 3 checked at the end.
  x.add(y); // rot(a b b, 5) + b, at different chain indexes
  std::vector<double> expected(4096);
  for (size_t i = 0; i < 4096; ++i) {
    size_t j = (i + 5) % 4096;
    expected[i] = a[j] * b[j] * b[j] + b[i];
  }
  EXPECT_LT(maxError(decrypt(x), expected), 1e-4);
  EXPECT_EQ(x.getChainIndex(), 3);
}

TEST(LattigoMeasures, ShippedFileAndMissingFile)
{
  LattigoContext he;
  std::map<std::string, int64_t> m = he.getEstimatedMeasures();
  // Each key names the kind, the operation or tile, the slots and the chain index. 4096.5, 8192.9
  // and 16384.17 are the top indexes of those presets, so the file must cover their whole chains,
  // down to index 0.
  for (const char* key : {"time.multiplyRaw.4096.5", "time.rotate.8192.9", "time.rescaleRaw.32768.33",
                          "size.ctile.16384.17", "size.ptile.2048.0"})
    EXPECT_EQ(m.count(key), 1u) << key;

  const char* old = std::getenv("NORVANTA_RESOURCES_DIR");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  std::string saved = old ? old : "";
  setenv("NORVANTA_RESOURCES_DIR", "/nonexistent-dir", 1);
  // The first call succeeded, so this one can fail only if the file is looked up again on each
  // call and not kept from before.
  std::string message = errorOf<std::runtime_error>([&] { he.getEstimatedMeasures(); });
  // The variable is put back before the assertion so that later tests in the process find the real
  // resources. One that was unset is removed again, as an empty value is not the same as none.
  if (old)
    setenv("NORVANTA_RESOURCES_DIR", saved.c_str(), 1);
  else
    unsetenv("NORVANTA_RESOURCES_DIR");
  EXPECT_EQ(message, "Lattigo's measures file not found at: /nonexistent-dir/optimizer/lattigo.json");
}
