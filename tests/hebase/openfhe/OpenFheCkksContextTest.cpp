#ifdef NORVANTA_HAVE_OPENFHE

#include "OpenFheTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <sstream>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

std::shared_ptr<lbcrypto::CryptoParametersRNS> rnsParams(const OpenFheContext& he)
{
  return std::dynamic_pointer_cast<lbcrypto::CryptoParametersRNS>(
      he.getFields().cryptoContext->GetCryptoParameters());
}

std::set<uint32_t> indicesOf(const OpenFheContext& he, const std::vector<int>& steps)
{
  std::set<uint32_t> res;
  for (int s : steps)
    res.insert(rotationIndex(he, s));
  return res;
}

std::set<uint32_t> heldIndices(const OpenFheContext& he)
{
  auto v = automorphismIndices(he);
  return std::set<uint32_t>(v.begin(), v.end());
}

} // namespace

TEST(OpenFheCkksContext, IdentityTraitsAndRegistration)
{
  OpenFheCkksContext he;
  EXPECT_EQ(he.getLibraryName(), "OpenFHE");
  EXPECT_EQ(he.getSchemeName(), "CKKS");
  EXPECT_EQ(he.getMinSupportedNumSlots(), 512);
  EXPECT_EQ(he.getMaxSupportedNumSlots(), 65536);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), -1);
  EXPECT_EQ(he.getMinChainIndexForBootstrapping(), 2);
  const HeTraits& t = he.getTraits();
  EXPECT_FALSE(t.supportsComplexNumbers());
  EXPECT_TRUE(t.defersRescale());
  EXPECT_TRUE(t.supportsCKKSBootstrapping());
  EXPECT_TRUE(t.automaticallyMatchChainIndicesReduce());
  EXPECT_FALSE(t.supportsSecKeySeed());
  EXPECT_TRUE(HeContext::isRegisteredHeContext("OpenFHE_CKKS"));
  EXPECT_EQ(HeContext::getRegisteredHeContext("OpenFHE_CKKS")->getLibraryName(), "OpenFHE");
  // Before init there is nothing to report.
  for (auto f : std::vector<std::function<void()>>{[&] { he.slotCount(); }, [&] { he.getModulusChain(); },
                                                   [&] { he.getPublicKeyTag(); }})
    EXPECT_EQ(errorOf(f), HE_CONTEXT_NOT_INITIALIZED);
  EXPECT_THROW(he.getMaxAllowedValues(), std::runtime_error);
}

TEST(OpenFheCkksContext, SecurityLevelsAndBounds)
{
  const std::pair<int, lbcrypto::SecurityLevel> table[] = {{0, lbcrypto::HEStd_NotSet},
                                                           {100, lbcrypto::HEStd_128_classic},
                                                           {128, lbcrypto::HEStd_128_classic},
                                                           {129, lbcrypto::HEStd_192_classic},
                                                           {192, lbcrypto::HEStd_192_classic},
                                                           {256, lbcrypto::HEStd_256_classic}};
  for (auto [bits, level] : table)
    EXPECT_EQ(OpenFheTypesMain::intSecurityToOpenFheSecurity(bits), level) << bits;
  EXPECT_EQ(errorOf([] { OpenFheTypesMain::intSecurityToOpenFheSecurity(257); }),
            "Security level above 256 not supported");
  EXPECT_EQ(errorOf([] { getMaxPolyModulusLength(257, 8192); }), "Security level above 256 not supported");

  EXPECT_EQ(getMaxPolyModulusLength(0, 3), INT_MAX);
  EXPECT_EQ(getMaxPolyModulusLength(128, 16384), 880);
  EXPECT_EQ(getMaxPolyModulusLength(128, 16384),
            int(lbcrypto::StdLatticeParm::FindMaxQ(lbcrypto::HEStd_ternary, lbcrypto::HEStd_128_classic, 32768)) - 1);
  // No table entry: every secure requirement is infeasible.
  EXPECT_EQ(getMaxPolyModulusLength(128, 3000), -1);
  EXPECT_EQ(getBootstrapDepth(), 18u);
  EXPECT_EQ(getExpectedChainIndexAfterBootstrapping(22), 5);
}

TEST(OpenFheCkksContext, FeasibilityRules)
{
  OpenFheCkksContext he;
  // The integer-precision bound with bootstrapping, by slot count (at 45 fractional
  // bits, the least that keeps the bootstrapped precision).
  const std::pair<int, int> bounds[] = {{128, 13}, {256, 12}, {512, 11}, {1024, 11}, {2048, 10},
                                        {4096, 9}, {8192, 8},  {16384, 7}, {65536, 7}};
  for (auto [slots, t] : bounds) {
    EXPECT_TRUE(he.isConfigRequirementFeasible(req(slots, 30, 45, t, 0, NO_ROTATIONS, {}, true))) << slots;
    EXPECT_FALSE(he.isConfigRequirementFeasible(req(slots, 30, 45, t + 1, 0, NO_ROTATIONS, {}, true))) << slots;
  }
  struct Case
  {
    HeConfigRequirement r;
    bool feasible;
  };
  const Case cases[] = {
      {req(8192, 10, 27, 10, 0), false},  // fractional precision below 28
      {req(8192, 10, 40, 21, 0), false},  // first prime of 61 bits
      {req(8192, 10, 28, 0, 0), true},    // both primes of 28 bits
      {req(8192, 50, 40, 10, 0), false},  // depth above 49
      {req(8192, 49, 40, 10, 0), true},   // no modulus limit at level 0
      {req(8192, -1, 40, 10, 0), false},  // unset depth
      {req(16384, 19, 40, 10, 128), true},   // 870 bits within 880
      {req(16384, 20, 40, 10, 128), false},  // 910 bits
      {req(3000, 1, 40, 10, 128), false},    // no ring dimension in the table
      {req(8192, 19, 40, 10, 0, NO_ROTATIONS, {}, true), false},  // 19 - 18 + 1 = 2 is too low
      {req(8192, 20, 45, 8, 0, NO_ROTATIONS, {}, true), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(he.isConfigRequirementFeasible(c.r), c.feasible)
        << c.r.numSlots << " " << c.r.multiplicationDepth << " " << c.r.fractionalPartPrecision << " "
        << c.r.integerPartPrecision << " " << c.r.securityLevel;

  EXPECT_EQ(he.getBestFeasibleMulDepth(req(16384, -1, 40, 10, 128)), 19);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(16384, 19, -1, 10, 128)), 40);
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(1024, -1, 40, 10, 128)), -1);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(1024, 3, -1, 10, 128)), -1);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(8192, 30, -1, 60, 0, NO_ROTATIONS, {}, true)), 0);
  // At 16384 slots and 128 bits bootstrapping does not fit at all.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(16384, -1, 40, 7, 128, NO_ROTATIONS, {}, true)), -1);
  int best = he.getBestFeasibleMulDepth(req(8192, -1, 45, 8, 0, NO_ROTATIONS, {}, true));
  EXPECT_EQ(best, 49);
  EXPECT_THROW(he.getBestFeasibleMulDepth(req(-1, -1, 40, 10, 128)), assert_error);
  EXPECT_THROW(he.getBestFeasibleFractionalPartPrecision(req(8192, -1, -1, 10, 128)), assert_error);

  BootstrapConfig bc = he.getBootstrapChainIndexes(req(2048, 22, 50, 10, 0, NO_ROTATIONS, {}, true));
  EXPECT_EQ(bc.targetChainIndex, 5);
  EXPECT_EQ(bc.minChainIndexForBootstrapping, 2);
  EXPECT_THROW(he.getBootstrapChainIndexes(req(2048, 22, 50, 10, 0)), std::invalid_argument);
}

// Bootstrapping on OpenFHE keeps about 1 bit at a 40-bit scale (errors of 0.3 to 0.5)
// and 8.5 to 12 bits from 45 bits on: a bootstrappable requirement below 45 bits is
// refused, and init says what bootstrapping would keep.
TEST(OpenFheCkksContext, BootstrappingBelowItsPrecisionIsRefused)
{
  struct Case
  {
    int slots, depth, frac, integer;
    bool feasible;
  } cases[] = {{8192, 30, 40, 8, false}, {8192, 30, 44, 8, false}, {8192, 30, 45, 8, true},
               {8192, 30, 50, 8, true},  {2048, 22, 50, 10, true},  {2048, 22, 42, 4, false},
               {512, 21, 50, 10, true},  {512, 21, 59, 1, true}};
  OpenFheCkksContext he;
  for (const Case& c : cases) {
    HeConfigRequirement r = req(c.slots, c.depth, c.frac, c.integer, 0, NO_ROTATIONS, {}, true);
    EXPECT_EQ(he.isConfigRequirementFeasible(r), c.feasible) << c.slots << " " << c.frac << " " << c.integer;
    // The same requirement without bootstrapping is not refused for it.
    r.bootstrappable = false;
    EXPECT_TRUE(he.isConfigRequirementFeasible(r)) << c.slots << " " << c.frac << " " << c.integer;
  }
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { he.init(req(8192, 30, 40, 8, 0, NO_ROTATIONS, {}, true)); }),
            "Given configuration requirement is not feasible: bootstrapping on OpenFHE with 8192 "
            "slots, 40 fractional and 8 integer bits keeps about 1.2 bits (a largest error of "
            "about 0.44) of precision, less than the 8 bits a bootstrappable requirement must keep");
  EXPECT_FALSE(he.isInitialized());
  // Other refusals name their own reason.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.init(req(8192, 50, 45, 8, 0)); }),
            "Given configuration requirement is not feasible: the multiplication depth 50 lies "
            "outside the 0 to 49 that OpenFHE contexts take here");
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(8192, 30, -1, 8, 0, NO_ROTATIONS, {}, true)),
            52);
}

TEST(OpenFheCkksContext, LargeDigitsFollowTheSpareModulus)
{
  // 880-bit bound, i 10, f 40: depth 11 leaves 390 bits (a = 6, 12 / 6 = 2 digits);
  // depth 10 leaves 430 bits, and 7 ... 2 do not divide 11 (11 digits).
  for (auto [depth, digits] : {std::pair{11, 2u}, std::pair{10, 11u}}) {
    auto he = makeContext(req(16384, depth, 40, 10, 128));
    EXPECT_EQ(rnsParams(*he)->GetNumPartQ(), digits) << depth;
    he->clearKeys();
  }
}

TEST(OpenFheCkksContext, KeySwitchShapeIsTheOneInitMakes)
{
  // Level 0 spares every bit (one digit); 128 bits leave digits of 6 primes, of 1 prime,
  // and at a shallow chain OpenFHE's own count of digits.
  for (const HeConfigRequirement& r : {req(1024, 5, 40, 10, 0), req(16384, 11, 40, 10, 128),
                                       req(16384, 10, 40, 10, 128), req(16384, 2, 36, 10, 128)}) {
    auto he = makeContext(r);
    const OpenFheCkksContext::KeySwitchShape made = he->getKeySwitchShape();
    const OpenFheCkksContext::KeySwitchShape computed = OpenFheCkksContext::keySwitchShape(r);
    EXPECT_EQ(computed.digitPrimes, made.digitPrimes) << r.securityLevel << " " << r.multiplicationDepth;
    EXPECT_EQ(computed.specialPrimes, made.specialPrimes) << r.securityLevel << " " << r.multiplicationDepth;
    he->clearKeys();
  }
  EXPECT_THROW(OpenFheCkksContext::keySwitchShape(req(16384, 30, 40, 10, 128)), std::runtime_error);
}

TEST(OpenFheCkksContext, KeySizesFollowTheShapeOfTheRequirement)
{
  // The same depth at level 0 (one digit) and at 128 bits (two digits): the sizes
  // counted for each stand to each other as the saved keys of the two do (within 2%),
  // hold at least what those save, and owe nothing to the measured saved sizes.
  const HeConfigRequirement one = req(16384, 11, 40, 10, 0, CUSTOM_ROTATIONS, {1});
  const HeConfigRequirement two = req(16384, 11, 40, 10, 128, CUSTOM_ROTATIONS, {1});
  // OpenFHE saves its rotation keys all or none: a context without them gives the rest.
  const auto sizes = [](const HeConfigRequirement& r) {
    HeConfigRequirement bare = r;
    bare.publicFunctions.setRotationSteps({});
    bare.publicFunctions.setRotate(NO_ROTATIONS);
    std::ostringstream all, without;
    makeContext(r)->save(all);
    makeContext(bare)->save(without);
    return std::pair<double, double>(double(without.str().size()),
                                     double(all.str().size() - without.str().size()));
  };
  auto a = makeContext(one);
  auto b = makeContext(two);
  const auto [contextA, keyA] = sizes(one);
  const auto [contextB, keyB] = sizes(two);
  ASSERT_NE(a->getKeySwitchShape().digitPrimes, b->getKeySwitchShape().digitPrimes);
  std::map<std::string, int64_t> measured = {
      {RunStats::getSizeKey(RunStats::OBJ_CONTEXT, 11, 16384), int64_t(contextA)},
      {RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY, 11, 16384), int64_t(keyA)},
      {OpenFheCkksContext::shapeKey("digitPrimes", 16384, 11), a->getKeySwitchShape().digitPrimes},
      {OpenFheCkksContext::shapeKey("specialPrimes", 16384, 11), a->getKeySwitchShape().specialPrimes}};
  const std::string keyKey = RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY, 11, 16384);
  const std::string contextKey = RunStats::getSizeKey(RunStats::OBJ_CONTEXT, 11, 16384);
  const auto carriedA = a->adjustEstimatedMeasures(one, measured);
  const auto carriedB = a->adjustEstimatedMeasures(two, measured);
  EXPECT_NEAR(double(carriedB.at(keyKey)) / double(carriedA.at(keyKey)), keyB / keyA,
              0.02 * keyB / keyA);
  EXPECT_GE(double(carriedB.at(keyKey)), keyB);
  EXPECT_GE(double(carriedB.at(contextKey)), contextB);
  EXPECT_GE(double(carriedA.at(contextKey)), contextA);
  // Nor do they change with the shape of what was measured, or without any measure.
  measured.erase(OpenFheCkksContext::shapeKey("specialPrimes", 16384, 11));
  const auto unshaped = a->adjustEstimatedMeasures(two, measured);
  const auto bare = a->adjustEstimatedMeasures(two, {});
  for (const std::string& key : {keyKey, contextKey}) {
    EXPECT_EQ(unshaped.at(key), carriedB.at(key)) << key;
    EXPECT_EQ(bare.at(key), carriedB.at(key)) << key;
  }
  a->clearKeys();
  b->clearKeys();
}

TEST(OpenFheCkksContext, PrecisionIsRaisedOnlyWhereTheContextCostsTheSame)
{
  // More fractional bits leave fewer for the special primes: init splits the chain into
  // other digits or takes other special primes, and the measures price it otherwise.
  struct Case
  {
    HeConfigRequirement r;
    int same, best;
  } cases[] = {
      // 880 bits at 128: 28 to 34 bits leave 11 digits of 2 primes, 35 and 36 bits 22 of 1.
      {req(16384, 21, 28, 10, 128), 34, 36},
      {req(16384, 21, 36, 10, 128), 36, 36},
      // Level 0, one digit: 28 to 32 bits take 4 special primes, 33 to 41 bits 5, 42 to 50 bits 6.
      {req(512, 6, 28, 10, 0), 32, 50},
      {req(512, 6, 36, 10, 0), 41, 50},
      // Up to the best, 7 digits of a prime and one special prime.
      {req(8192, 6, 28, 10, 128), 50, 50},
  };
  OpenFheCkksContext he;
  for (const Case& c : cases) {
    const int slots = c.r.numSlots;
    std::map<std::string, int64_t> measured;
    for (int ci = 0; ci <= c.r.multiplicationDepth; ++ci) {
      for (RunStats::OperationType op : {RunStats::RELINEARIZE, RunStats::ROTATE})
        measured[RunStats::getTimeKey(op, ci, slots, DEVICE_CPU)] = 100000;
      measured[OpenFheCkksContext::shapeKey("timeDigitPrimes", slots, ci)] = 1;
      measured[OpenFheCkksContext::shapeKey("timeSpecialPrimes", slots, ci)] = 1;
    }
    const std::string at = std::to_string(slots) + " slots, " +
                           std::to_string(c.r.fractionalPartPrecision) + " bits";
    EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(c.r), c.best) << at;
    const int same = he.getBestFractionalPartPrecisionAtSameCost(c.r);
    EXPECT_EQ(same, c.same) << at;
    const auto priced = he.adjustEstimatedMeasures(c.r, measured);
    HeConfigRequirement raised = c.r;
    raised.fractionalPartPrecision = same;
    EXPECT_TRUE(he.isConfigRequirementFeasible(raised)) << at;
    EXPECT_EQ(he.adjustEstimatedMeasures(raised, measured), priced) << at;
    if (same < c.best) {
      raised.fractionalPartPrecision = same + 1;
      EXPECT_NE(he.adjustEstimatedMeasures(raised, measured), priced) << at;
    }
  }
  // A bootstrappable context keeps OpenFHE's own digits: the best feasible.
  const HeConfigRequirement bs = req(8192, 30, 45, 8, 0, NO_ROTATIONS, {}, true);
  EXPECT_EQ(he.getBestFractionalPartPrecisionAtSameCost(bs),
            he.getBestFeasibleFractionalPartPrecision(bs));
}

TEST(OpenFheCkksContext, InitBuildsParametersAndKeys)
{
  auto he = makeContext(req(8192, 10, 40, 10, 0, DEFAULT_ROTATIONS));
  const auto& cc = he->getFields().cryptoContext;
  auto p = rnsParams(*he);
  EXPECT_EQ(cc->GetRingDimension(), 16384u);
  EXPECT_EQ(he->slotCount(), 8192);
  EXPECT_EQ(he->getTopChainIndex(), 10);
  EXPECT_EQ(p->GetScalingTechnique(), lbcrypto::FLEXIBLEAUTO);
  EXPECT_EQ(p->GetKeySwitchTechnique(), lbcrypto::HYBRID);
  EXPECT_EQ(p->GetNumPartQ(), 1u);
  auto chain = he->getModulusChain();
  ASSERT_EQ(chain->size(), 11u + p->GetParamsP()->GetParams().size());
  EXPECT_EQ(std::round(std::log2(double((*chain)[0]))), 50);
  EXPECT_EQ(std::round(std::log2(double((*chain)[1]))), 40);
  EXPECT_TRUE(he->hasSecretKey());
  EXPECT_TRUE(he->hasRotationKeys());
  EXPECT_EQ(lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>::GetAllEvalMultKeys().count(he->getPublicKeyTag()), 1u);
  EXPECT_EQ(heldIndices(*he), indicesOf(*he, HeUtils::getPowerOf2Rotations(8192)));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(8192).size(), 25u);
  // Every step composes from the default keys.
  EXPECT_TRUE(he->canComposeRotate(3));

  auto custom = makeContext(req(1024, 2, 40, 10, 0, CUSTOM_ROTATIONS, {3, -7}));
  EXPECT_EQ(heldIndices(*custom), indicesOf(*custom, {3, -7}));
  auto clone = he->clone();
  EXPECT_FALSE(clone->isInitialized());
  EXPECT_EQ(clone->getSchemeName(), "CKKS");
  EXPECT_EQ(errorOf([&] { he->init(req(1024, 2, 40, 10, 0)); }), "HE context has already been initialized");
}

// Each refusal of a requirement says which value passes which bound, where it said no
// more than "not feasible".
TEST(OpenFheCkksContext, AnInfeasibleRequirementSaysWhy)
{
  struct Case
  {
    HeConfigRequirement r;
    std::string why;
  };
  const std::vector<Case> cases = {
      {req(16384, 15, 25, 10, 0), "the 25 fractional bits are the size of OpenFHE's scaling "
                                  "primes, which lies between 28 and 60 bits"},
      {req(1024, 2, 55, 10, 0), "the integer and fractional bits together (10 + 55) are the size "
                                "of OpenFHE's first prime, which lies between 28 and 60 bits"},
      {req(1000, 2, 40, 10, 0), "OpenFHE takes a number of slots that is a power of two up to "
                                "65536, not 1000"},
      {req(1024, 2, 40, 10, 128), "the modulus chain needs 190 bits (10 integer bits, 40 "
                                  "fractional bits for each of 3 levels at depth 2, and the "
                                  "key-switching primes), more than the "},
      {req(8192, 30, 45, 14, 0, NO_ROTATIONS, {}, true),
       "bootstrapping on OpenFHE with 8192 slots keeps at most "},
  };
  for (const Case& c : cases) {
    OpenFheCkksContext he;
    EXPECT_FALSE(he.isConfigRequirementFeasible(c.r)) << c.why;
    const std::string said = errorOf<std::runtime_error>([&] { he.init(c.r); });
    EXPECT_EQ(said.rfind("Given configuration requirement is not feasible: " + c.why, 0), 0u) << said;
    EXPECT_FALSE(he.isInitialized());
  }
}

TEST(OpenFheCkksContext, RefusedInitLeavesTheContextAsItWas)
{
  OpenFheCkksContext he;
  EXPECT_EQ(errorOf([&] { he.init(req(8192, 50, 40, 10, 0)); }),
            "Given configuration requirement is not feasible: the multiplication depth 50 lies "
            "outside the 0 to 49 that OpenFHE contexts take here");
  HeConfigRequirement conj = req(1024, 2, 40, 10, 0);
  conj.publicFunctions.setConjugate(CONJUGATION_SUPPORT_TRUE);
  EXPECT_THROW(he.init(conj), std::invalid_argument);
  HeConfigRequirement noEncrypt = req(1024, 2, 40, 10, 0);
  noEncrypt.publicFunctions.setEncrypt(false);
  EXPECT_EQ(errorOf([&] { he.init(noEncrypt); }),
            "the given PublicFunctions object is not supported by this HeContext");
  // OpenFHE refuses a ring dimension that is not a power of two after the base
  // part was initialised: the base is put back.
  EXPECT_ANY_THROW(he.init(req(1000, 2, 40, 10, 0)));
  EXPECT_FALSE(he.isInitialized());
  EXPECT_EQ(he.getContextId(), -1);
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_EQ(errorOf([&] { he.slotCount(); }), HE_CONTEXT_NOT_INITIALIZED);
  // "default" conjugation is accepted and generates no conjugation key.
  HeConfigRequirement ok = req(1024, 2, 40, 10, 0);
  ok.publicFunctions.setConjugate(CONJUGATION_SUPPORT_DEFAULT);
  ok.publicFunctions.setRelinearize(false);
  he.init(ok);
  EXPECT_TRUE(he.isInitialized());
  EXPECT_TRUE(heldIndices(he).empty());
  EXPECT_EQ(lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>::GetAllEvalMultKeys().count(he.getPublicKeyTag()), 0u);
  // Without the key OpenFHE refuses the product with its own message, without the
  // path of its source, and the tile keeps its value.
  CTile x(he);
  Encoder(he).encodeEncrypt(x, std::vector<double>{1.5});
  std::string err = errorOf<std::runtime_error>([&] { x.multiply(x); });
  EXPECT_EQ(err.rfind("Call EvalMultKeyGen() to have EvalMultKey available for ID", 0), 0u) << err;
  EXPECT_NEAR(Encoder(he).decryptDecodeDouble(x)[0], 1.5, 1e-6);
}

TEST(OpenFheCkksContext, LevelsMaxValuesAndMeasures)
{
  auto he = makeContext(req(1024, 5, 40, 10, 0));
  for (auto [ci, level] : {std::pair{5, 0u}, std::pair{0, 5u}, std::pair{3, 2u}}) {
    EXPECT_EQ(he->chainIndexToOpenFheLevel(ci), level);
    EXPECT_EQ(he->openFheLevelToChainIndex(level), ci);
  }
  // Default scale 1: every chain index allows 2^(10 - 2) - 1.
  for (double v : he->getMaxAllowedValues())
    EXPECT_EQ(v, 255.0);
  he->setDefaultScale(std::ldexp(1.0, 40));
  auto v = he->getMaxAllowedValues();
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 255.0);
  EXPECT_EQ(v[1], std::ldexp(1.0, 48) - 1);
  EXPECT_EQ(v[2], std::ldexp(1.0, 88));  // 2^88 - 1 in floating point
  EXPECT_THROW(he->getBestFeasibleMulDepth(req(1024, -1, 40, 10, 0)), std::runtime_error);
  EXPECT_THROW(he->getBootstrapChainIndexes(req(1024, 22, 40, 10, 0, NO_ROTATIONS, {}, true)),
               std::runtime_error);
}

TEST(OpenFheCkksContext, EstimatedMeasuresComeFromTheResourcesFile)
{
  const char* old = std::getenv("NORVANTA_RESOURCES_DIR");
  std::string saved = old ? old : "";
  OpenFheCkksContext he;
  setenv("NORVANTA_RESOURCES_DIR", NORVANTA_SOURCE_DIR "/resources", 1);
  auto m = he.getEstimatedMeasures();
  for (const char* key : {"time.multiplyRaw.8192.1", "time.rotate.16384.19", "size.ctile.4096.0"})
    EXPECT_GT(m.count(key), 0u) << key;
  setenv("NORVANTA_RESOURCES_DIR", "/nonexistent-norvanta-dir", 1);
  EXPECT_EQ(errorOf([&] { he.getEstimatedMeasures(); }),
            "OpenFHE CKKS measures file not found at: /nonexistent-norvanta-dir/optimizer/openfhe-ckks.json");
  if (old)
    setenv("NORVANTA_RESOURCES_DIR", saved.c_str(), 1);
  else
    unsetenv("NORVANTA_RESOURCES_DIR");
}

#endif
