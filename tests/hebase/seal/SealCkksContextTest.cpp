#ifdef NORVANTA_HAVE_SEAL

#include "SealTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>
#include <seal/seal.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

using namespace norvanta;
using namespace norvanta::sealtest;
using testutil::errorOf;

TEST(SealCkksContext, NewContextDefaults)
{
  SealCkksContext he;
  EXPECT_EQ(he.getSecurityLevel(), 128);
  EXPECT_TRUE(he.getUseAccurateScaling());
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_EQ(he.getMinSupportedNumSlots(), 512);
  EXPECT_EQ(he.getMaxSupportedNumSlots(), 16384);
  EXPECT_EQ(he.getLibraryName(), "SEAL");
  EXPECT_EQ(he.getSchemeName(), "CKKS");
  EXPECT_TRUE(he.getTraits().supportsCKKSBootstrapping());
  EXPECT_TRUE(he.getTraits().supportsSecKeySeed());
  EXPECT_TRUE(he.getTraits().supportsHandleTransparentCiphertexts());
  EXPECT_FALSE(he.getTraits().supportsDecryptAddedNoise());

  he.setUseAccurateScaling(false);
  auto cl = std::dynamic_pointer_cast<SealCkksContext>(he.clone());
  ASSERT_TRUE(cl);
  EXPECT_TRUE(cl->getUseAccurateScaling());
  EXPECT_FALSE(cl->isInitialized());
  EXPECT_EQ(errorOf([&] { he.getAccurateScale(0); }), HE_CONTEXT_NOT_INITIALIZED);
}

TEST(SealCkksContext, BitBudgetMatchesSealTables)
{
  const std::pair<int, seal::sec_level_type> levels[] = {{128, seal::sec_level_type::tc128},
                                                         {192, seal::sec_level_type::tc192},
                                                         {256, seal::sec_level_type::tc256}};
  for (auto [level, sealLevel] : levels)
    for (size_t n = 1024; n <= 32768; n *= 2)
      EXPECT_EQ(SealCkksContext::getMaxPolyModulusLength(level, int(n)),
                seal::CoeffModulus::MaxBitCount(n, sealLevel))
          << "level " << level << " degree " << n;
  EXPECT_EQ(SealCkksContext::getMaxPolyModulusLength(100, 8192), 218);
  EXPECT_EQ(SealCkksContext::getMaxPolyModulusLength(-5, 8192), 218);
  EXPECT_EQ(SealCkksContext::getMaxPolyModulusLength(0, 65536), 2147483647);
  EXPECT_EQ(SealCkksContext::getMaxPolyModulusLength(128, 65536), 0);
  EXPECT_EQ(errorOf([] { SealCkksContext::getMaxPolyModulusLength(300, 8192); }),
            "Security level above 256 not supported");
}

TEST(SealCkksContext, FeasibilityAndBestFeasibleAnswers)
{
  SealCkksContext he;
  // 40 * 11 + 40 = 480 > 438.
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(8192, 9, 40, 20, 128)));
  EXPECT_TRUE(he.isConfigRequirementFeasible(req(8192, 8, 40, 19, 128)));
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(8192, -1, 40, 20, 128)), 7);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(8192, 9, -1, 20, 128)), 36);
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(1024, 1, 31, 30, 0)));
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(32768, 1, 30, 10, 128)));
  EXPECT_TRUE(he.isConfigRequirementFeasible(req(32768, 1, 30, 10, 0)));
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(8192, -1, 40, 20, 0)), 30);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(8192, 9, -1, 20, 0)), 40);
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(512, -1, 40, 20, 128)), -1);
  EXPECT_EQ(errorOf([&] { he.isConfigRequirementFeasible(req(4096, 1, 30, 10, 300)); }),
            "Security level above 256 not supported");
  EXPECT_THROW(he.getBestFeasibleMulDepth(req(-1, -1, 40, 20, 128)), assert_error);
  // Refused, not divided by zero.
  EXPECT_THROW(he.getBestFeasibleMulDepth(req(8192, -1, 0, 20, 128)), std::invalid_argument);
  EXPECT_THROW(he.getBestFeasibleFractionalPartPrecision(req(8192, -2, -1, 20, 128)),
               std::invalid_argument);

  // A bootstrappable key is sparse: 128 bits are claimed only at degree 2^15.
  HeConfigRequirement bs = req(8192, 5, 40, 20, 128);
  bs.bootstrappable = true;
  EXPECT_FALSE(he.isConfigRequirementFeasible(bs));
  // The bits kept back for that key are named as such, beside SEAL's own bound.
  HeConfigRequirement deep = req(16384, 21, 36, 10, 128);
  deep.bootstrappable = true;
  const std::string why = he.explainInfeasibility(deep);
  EXPECT_NE(why.find(" bits, more than the 768 this library allows a bootstrappable context at "
                     "degree 32768: SEAL allows 881 bits for security level 128, and the library "
                     "keeps 113 of them back for bootstrapping"),
            std::string::npos)
      << why;

  // The default generic-packing requirement: no bootstrap fits 40-bit precision at
  // 128 bits, so the deepest chain without one.
  const HeConfigRequirement packing = he.getConfigRequirementForGenericPacking(false);
  EXPECT_TRUE(he.isConfigRequirementFeasible(packing));
  EXPECT_FALSE(packing.bootstrappable);
  EXPECT_EQ(packing.numSlots, 16384);
  EXPECT_EQ(packing.multiplicationDepth, 19);

  auto params = SealCkksContext::genParams(8192, 40, 3, 20);
  std::vector<int> bits;
  for (const auto& m : params.coeff_modulus())
    bits.push_back(m.bit_count());
  EXPECT_EQ(bits, (std::vector<int>{60, 40, 40, 40, 60}));
}

// SEAL's primes are 1 modulo 2N: 20 bits hold 8 candidates at N = 2^15 and too few primes
// for a chain of depth 6 at 2^13. A requirement of fewer fractional bits than its chain
// finds primes of is met with the fewest that do, which init keeps, and the deepest
// chain offered is one SEAL builds: a model of depth 6 at 20 bits was refused as "more
// than the 41 it allows at 16384 slots".
TEST(SealCkksContext, FewerFractionalBitsThanItsPrimesHoldAreMetWithTheFewestThatDo)
{
  SealCkksContext he;
  const HeConfigRequirement few = req(4096, 6, 20, 10, 128);
  EXPECT_THROW(SealCkksContext::genParams(8192, 20, 6, 10), std::logic_error);
  EXPECT_TRUE(he.isConfigRequirementFeasible(few));
  const int kept = he.getActualConfigRequirement(few).fractionalPartPrecision;
  EXPECT_GT(kept, 20);
  EXPECT_NO_THROW(SealCkksContext::genParams(8192, kept, 6, 10));
  EXPECT_THROW(SealCkksContext::genParams(8192, kept - 1, 6, 10), std::logic_error);
  // Bits the primes hold are kept as asked.
  EXPECT_EQ(he.getActualConfigRequirement(req(4096, 6, 24, 10, 128)).fractionalPartPrecision, 24);
  for (int slots = 1024; slots <= 16384; slots *= 2)
    for (int bits : {20, 21, 24, 30}) {
      const int deepest = he.getBestFeasibleMulDepth(req(slots, -1, bits, 10, 128));
      if (deepest < 0)
        continue;
      EXPECT_TRUE(he.isConfigRequirementFeasible(req(slots, deepest, bits, 10, 128)))
          << slots << " slots, " << bits << " bits, depth " << deepest;
      EXPECT_FALSE(he.isConfigRequirementFeasible(req(slots, deepest + 1, bits, 10, 128)))
          << slots << " slots, " << bits << " bits, depth " << deepest + 1;
    }
  he.init(few);
  EXPECT_EQ(he.getHeConfigRequirement().fractionalPartPrecision, kept);
  EXPECT_EQ(he.getTopChainIndex(), 6);
}

// A bootstrappable requirement must keep 8 bits after a bootstrap. On SEAL the error
// grows with q0 / scale = 2^integer bits and with the slot count; the 16-term sine
// series keeps about 14.7 bits at 2048 slots with 8 integer bits, and a bootstrap at a
// 55-bit scale keeps the noise below it. At 128 bits the modulus leaves no room for
// the larger primes: the 14-term series on a chain of 40-bit primes keeps about 9 bits
// with 4 integer bits, and the 16-term series needs a chain index more than fits, so a
// requirement without a configuration of its own falls back to the shorter series.
TEST(SealCkksContext, BootstrappingBelowItsPrecisionIsRefused)
{
  auto boot = [](int slots, int depth, int frac, int integer, int nT = 0) {
    HeConfigRequirement r = HeConfigRequirement::insecure(slots, depth, frac, integer);
    r.bootstrappable = true;
    if (nT > 0) {
      BootstrapConfig c;
      c.nT = nT;
      r.bootstrapConfig = c;
    }
    return r;
  };
  auto secure = [](int depth, int nT) {
    HeConfigRequirement r(16384, depth, 40, 4, 128);
    r.bootstrappable = true;
    if (nT > 0) {
      BootstrapConfig c;
      c.nT = nT;
      r.bootstrapConfig = c;
    }
    return r;
  };
  struct Case
  {
    HeConfigRequirement r;
    bool feasible;
  } cases[] = {{boot(2048, 20, 40, 4), true},      {boot(2048, 20, 40, 8), true},
               {boot(8192, 20, 40, 8), true},      {boot(2048, 20, 40, 12), true},
               {boot(2048, 20, 40, 16), false},    {boot(2048, 20, 40, 6, 14), true},
               {boot(2048, 20, 40, 10, 14), false}, {boot(8192, 20, 40, 8, 14), false},
               {boot(2048, 21, 50, 10, 20), true}, {boot(1024, 20, 40, 4), true},
               {secure(17, 14), true},             {secure(18, 16), false},
               {secure(17, 0), true}};
  SealCkksContext he;
  for (const Case& c : cases) {
    EXPECT_EQ(he.isConfigRequirementFeasible(c.r), c.feasible)
        << c.r.numSlots << " " << c.r.fractionalPartPrecision << " " << c.r.integerPartPrecision;
    HeConfigRequirement plain = c.r;
    plain.bootstrappable = false;
    EXPECT_TRUE(he.isConfigRequirementFeasible(plain)) << c.r.numSlots;
  }
  // Without a configuration of its own a requirement gets the precise series where it
  // fits and the shorter one where only that does.
  EXPECT_EQ(he.getBootstrapChainIndexes(boot(2048, 20, 40, 8)).nT, BootstrapConfig().nT);
  EXPECT_EQ(he.getBootstrapChainIndexes(secure(17, 0)).nT, 14);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.init(boot(2048, 20, 40, 16)); }),
            "Given configuration requirement is not feasible: bootstrapping on SEAL with 2048 "
            "slots, 40 fractional and 16 integer bits keeps about 6.5 bits (a largest error of "
            "about 0.011) of precision, less than the 8 bits a bootstrappable requirement must keep");
  EXPECT_FALSE(he.isInitialized());
}

// The chain indexes a bootstrap computes on get primes that lift the accurate scale
// (sqrt(scale below * prime)) to 55 bits: two 60-bit steps from 40 bits, one from 50;
// a chain with nothing to lift, or lifted nowhere, keeps its primes.
TEST(SealCkksContext, BootstrapPrimesLiftTheScaleAboveTheTarget)
{
  struct Case
  {
    int frac, depth, integer, from, scale;
    std::vector<int> bits;
  } cases[] = {{40, 5, 8, 0, 55, {48, 40, 40, 40, 40, 40, 48}},
               {40, 6, 8, 3, 55, {48, 40, 40, 60, 60, 55, 55, 60}},
               {50, 4, 8, 2, 55, {58, 50, 60, 55, 55, 60}},
               {40, 4, 8, 2, 48, {48, 40, 56, 48, 48, 60}},
               {55, 3, 4, 2, 55, {59, 55, 55, 55, 59}},
               {40, 3, 8, 4, 55, {48, 40, 40, 40, 48}}};
  for (const Case& c : cases)
    EXPECT_EQ(SealCkksContext::chainBits(c.frac, c.depth, c.integer, c.from, c.scale), c.bits)
        << c.frac << " " << c.from << " " << c.scale;

  // The scale follows the modulus bits the security level leaves.
  SealCkksContext he;
  HeConfigRequirement r = HeConfigRequirement::insecure(2048, 20, 40, 8);
  r.bootstrappable = true;
  EXPECT_EQ(he.getBootstrapPrimesFrom(r), 4);
  EXPECT_EQ(he.getBootstrapScaleBits(r), 55);
  HeConfigRequirement secure(16384, 17, 40, 4, 128);
  secure.bootstrappable = true;
  BootstrapConfig c14;
  c14.nT = 14;
  secure.bootstrapConfig = c14;
  EXPECT_EQ(he.getBootstrapScaleBits(secure), 40);
  r.bootstrappable = false;
  EXPECT_EQ(he.getBootstrapPrimesFrom(r), 0);
  EXPECT_EQ(he.getBootstrapScaleBits(r), 40);
}

TEST(SealCkksContext, TheDeepestChainComputesAtItsBottom)
{
  // 64 primes, SEAL's most: the scales of the chain's bottom are as sound as its top's,
  // where squaring the scale down from the top ran them out of range.
  SealCkksContext he;
  he.init(req(512, 62, 36, 10, 0));
  for (int c = 0; c <= 62; ++c)
    EXPECT_NEAR(std::log2(he.getAccurateScale(c)), 36, 0.5) << c;
  Encoder enc(he);
  const std::vector<double> v = {0.5, -0.25, 0.75, 1.0};
  for (int c : {62, 41, 2}) {
    CTile a(he);
    enc.encodeEncrypt(a, v, c);
    a.multiply(a);
    const std::vector<double> got = enc.decryptDecodeDouble(a);
    for (size_t k = 0; k < v.size(); ++k)
      EXPECT_NEAR(got[k], v[k] * v[k], 1e-4) << c << " " << k;
  }
}

TEST(SealCkksContext, InfeasibleOrFailedInitLeavesContextUninitialised)
{
  SealCkksContext he;
  EXPECT_EQ(errorOf([&] { he.init(req(8192, 9, 40, 20, 128)); }),
            "Given configuration requirement is not feasible: the modulus chain needs 480 bits, "
            "more than the 438 SEAL allows at degree 16384 for security level 128");
  EXPECT_FALSE(he.isInitialized());

  // The prediction of a depth-0 requirement names the precisions apart, and that
  // of a negative security level "_INSEC"; the generated parameters do not: init
  // fails and leaves nothing behind.
  for (const HeConfigRequirement& r : {req(1024, 0, 20, 10, 0), req(4096, 1, 30, 10, -5)}) {
    std::string error = errorOf([&] { he.initAndSaveOrLoad(r); });
    EXPECT_EQ(error.rfind("inconsistent signatures: old signature = context_SEAL_KEY_DEG", 0), 0u)
        << error;
    EXPECT_NE(error.find(", new signature = context_SEAL_KEY_DEG"), std::string::npos);
    EXPECT_FALSE(he.isInitialized());
  }
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_EQ(he.getSignature(), "");
  EXPECT_EQ(errorOf([&] { he.getModulusChain(); }), "Context not set");

  he.initAndSaveOrLoad(req(1024, 2, 30, 10, 0));
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG2048_MID30_EXT10_D2_INSEC");
  EXPECT_EQ(errorOf([&] { he.init(req(1024, 2, 30, 10, 0)); }),
            "HE context has already been initialized");
  EXPECT_EQ(he.getSecurityLevel(), 0);
}

TEST(SealCkksContext, ARefusedInitKeepsTheBaseStateAsItWas)
{
  HeConfigRequirement hybridOnGpu = req(1024, 2, 30, 10, 0);
  hybridOnGpu.defaultDevice = DEVICE_GPU;
  hybridOnGpu.hybridDeviceUtilization = true;
  HeConfigRequirement badSteps = req(1024, 2, 30, 10, 0);
  badSteps.publicFunctions.setRotationSteps({1});
  for (const HeConfigRequirement& r : {hybridOnGpu, badSteps}) {
    SealCkksContext he;
    EXPECT_ANY_THROW(he.init(r));
    EXPECT_FALSE(he.isInitialized());
    EXPECT_EQ(he.getContextId(), -1);
    EXPECT_EQ(he.getHeConfigRequirement(), HeConfigRequirement());
    EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));
    EXPECT_FALSE(he.hasSecretKey());
  }
}

TEST(SealCkksContext, ChainIndicesAndModulusChain)
{
  auto he = makeContext(req(4096, 2, 40, 20, 128));
  EXPECT_EQ(he->slotCount(), 4096);
  EXPECT_EQ(he->getTopChainIndex(), 2);
  EXPECT_EQ(he->getModulusChain()->size(), 3u);
  EXPECT_EQ(he->getTotalBitCountAtChainIndex(2), 140);
  EXPECT_EQ(he->getTotalBitCountAtChainIndex(-1), 0);
  EXPECT_EQ(he->getParmsId(-1), he->getParmsId(0));
  EXPECT_EQ(he->getParmsId(3), he->getSealContext().key_parms_id());
  EXPECT_EQ(he->getParmsId(2), he->getSealContext().first_parms_id());
  EXPECT_EQ(errorOf([&] { he->getParmsId(4); }), "illegal chain index count");
  EXPECT_EQ(he->getSignature(), "context_SEAL_KEY_DEG8192_MID40_EXT20_D2_SEC");

  // Computed in floating point, so every depth has an answer.
  std::vector<double> maxVals = he->getMaxAllowedValues();
  ASSERT_EQ(maxVals.size(), 3u);
  EXPECT_EQ(maxVals[0], std::ldexp(1.0, 18) - 1);
  EXPECT_EQ(maxVals[1], std::ldexp(1.0, 58) - 1);
  EXPECT_EQ(maxVals[2], std::ldexp(1.0, 98));

  // Accurate scales: entry c is entry c + 1 squared over q(c+1); the top one is
  // the default scale.
  auto chain = he->getModulusChain();
  const auto& q = *chain;
  double top = std::cbrt(double(q[1])) * std::pow(double(q[2]), 2.0 / 3);
  EXPECT_NEAR(he->getDefaultScale() / top, 1.0, 1e-12);
  EXPECT_EQ(he->getAccurateScale(2), he->getDefaultScale());
  EXPECT_EQ(he->getAccurateScale(1), he->getAccurateScale(2) * he->getAccurateScale(2) / double(q[2]));
  EXPECT_EQ(he->getAccurateScale(0), he->getAccurateScale(1) * he->getAccurateScale(1) / double(q[1]));
  EXPECT_NEAR(he->getAccurateScale(0) / he->getAccurateScale(2), 1.0, 1e-12);
  EXPECT_THROW(he->getAccurateScale(3), assert_error);
  EXPECT_THROW(he->getAccurateScale(-1), assert_error);
  EXPECT_EQ(errorOf([&] { he->setUseAccurateScaling(true); }), "This context is already initialized");

  std::ostringstream line;
  he->debugPrint("", VERBOSITY_REGULAR, line);
  EXPECT_EQ(line.str(), "context SealCkksContext: slots=4096, security=128\n");
  std::ostringstream block;
  he->debugPrint("T", VERBOSITY_EXTRA_DETAILED, block);
  EXPECT_NE(block.str().find("modulusChainBits={ 60 40 40 60 }"), std::string::npos);
  EXPECT_NE(block.str().find("total_coeff_modulus={"), std::string::npos);
  std::ostringstream sig;
  he->printSignature(sig);
  EXPECT_NE(sig.str().find("PolyDegree=8192\nSecurityLevel=128\n"), std::string::npos);
}

TEST(SealCkksContext, ScalesWithoutAccurateScalingAndAtDepthZero)
{
  auto off = makeContext(req(1024, 1, 30, 10, 0), false);
  EXPECT_EQ(off->getDefaultScale(), std::ldexp(1.0, 30));
  EXPECT_EQ(errorOf([&] { off->getAccurateScale(0); }), "Accurate scaling is not enabled");

  // A scale of 1.0 would round every value to an integer: depth 0 keeps 2^frac.
  auto zero = makeContext(req(1024, 0, 30, 10, 0));
  EXPECT_EQ(zero->getDefaultScale(), std::ldexp(1.0, 30));
  EXPECT_EQ(zero->getAccurateScale(0), std::ldexp(1.0, 30));
  Encoder enc(*zero);
  CTile c(*zero);
  enc.encodeEncrypt(c, std::vector<double>{0.25, -1.5});
  auto out = enc.decryptDecodeDouble(c);
  EXPECT_NEAR(out[0], 0.25, 1e-5);
  EXPECT_NEAR(out[1], -1.5, 1e-5);
}

TEST(SealCkksContext, SecurityLevelsAndKeys)
{
  const std::pair<int, int> cases[] = {{0, 0}, {100, 128}, {-5, 128}, {150, 192}, {256, 256}};
  for (auto [asked, expected] : cases) {
    auto he = makeContext(req(4096, 1, 30, 10, asked));
    EXPECT_EQ(he->getSecurityLevel(), expected) << asked;
    EXPECT_EQ(he->getSignature().substr(he->getSignature().size() - (asked == 0 ? 6 : 4)),
              asked == 0 ? "_INSEC" : "_SEC");
  }

  HeConfigRequirement noEnc = req(1024, 1, 30, 10, 0);
  noEnc.publicFunctions.setEncrypt(false);
  auto he = makeContext(noEnc);
  EXPECT_EQ(errorOf([&] { he->getEncryptor(); }), "This SealCkksContext doesn't have an encryptor");
  EXPECT_EQ(errorOf([&] { he->getGalKeys(); }), "This SealCkksContext doesn't have galois keys");
  EXPECT_TRUE(he->hasSecretKey());

  auto rot = makeContext(req(4096, 1, 30, 10, 0, DEFAULT_ROTATIONS, CONJUGATION_SUPPORT_FALSE));
  // Rotations by 2048 and -2048 are one Galois element at 4096 slots.
  EXPECT_EQ(rot->getGalKeys().size(), 23u);
  auto custom = makeContext(req(1024, 1, 30, 10, 0, CUSTOM_ROTATIONS, CONJUGATION_SUPPORT_TRUE, {1, 5}));
  EXPECT_EQ(custom->getGalKeys().size(), 3u);
}

TEST(SealCkksContext, SeedsDeriveSecretKeys)
{
  HeConfigRequirement r = req(1024, 1, 30, 10, 0);
  auto a = makeContext(r);
  auto b = makeContext(r);
  EXPECT_EQ(a->getSignature(), b->getSignature());
  std::ostringstream sa, sb;
  a->saveSecretKey(sa, true);
  b->saveSecretKey(sb, true);
  EXPECT_NE(sa.str(), sb.str());

  auto seed = SealCkksContext::getRandomSeed();
  auto k1 = SealCkksContext::createSecretKey(a->getEncryptionParameters(), 0, seed);
  auto k2 = SealCkksContext::createSecretKey(a->getEncryptionParameters(), 0, seed);
  ASSERT_EQ(k1->data().coeff_count(), k2->data().coeff_count());
  EXPECT_TRUE(std::equal(k1->data().data(), k1->data().data() + k1->data().coeff_count(),
                         k2->data().data()));
}

TEST(SealCkksContext, RegisteredAndMeasuresFile)
{
  auto he = HeContext::create("SEAL_CKKS", req(1024, 1, 30, 10, 0));
  ASSERT_TRUE(std::dynamic_pointer_cast<SealCkksContext>(he));
  EXPECT_TRUE(he->isInitialized());

  std::string dir = testing::TempDir() + "/seal_no_measures";
  std::string old = getenv("NORVANTA_RESOURCES_DIR") ? getenv("NORVANTA_RESOURCES_DIR") : "";
  setenv("NORVANTA_RESOURCES_DIR", dir.c_str(), 1);
  std::string err = errorOf([&] { he->getEstimatedMeasures(); });
  setenv("NORVANTA_RESOURCES_DIR", old.c_str(), 1);
  EXPECT_EQ(err, "SEAL measures file not found at: " + dir + "/optimizer/seal.json");

  // The shipped measures hold operation times and the bootstrap.
  setenv("NORVANTA_RESOURCES_DIR", NORVANTA_SOURCE_DIR "/resources", 1);
  std::map<std::string, int64_t> m = he->getEstimatedMeasures();
  setenv("NORVANTA_RESOURCES_DIR", old.c_str(), 1);
  // A bootstrap is priced at the chain index it yields, where the optimiser counts it.
  EXPECT_GT(m.at("time.bootstrap.512.13"), 0);
  EXPECT_GT(m.at("time.rotate.4096.1"), 0);
  EXPECT_GT(m.at("size.ctile.16384.0"), 0);
}

#endif
