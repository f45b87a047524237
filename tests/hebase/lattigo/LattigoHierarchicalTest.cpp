#include "LattigoTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/lattigo/LattigoUtils.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace norvanta;
using namespace norvanta::lattigotest;
using testutil::errorOf;

namespace {

std::string jsonList(const std::vector<int>& v)
{
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i)
    s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

HeConfigRequirement hierarchical(int slots, int depth, int frac, int integer, int level,
                                 std::vector<int> small = {1}, std::vector<int> large = {},
                                 double ratio = 0.5)
{
  HeConfigRequirement r = req(slots, depth, frac, integer, level);
  r.publicFunctions.setBool("hierarchicalKeys", true);
  r.publicFunctions.setDouble("hierarchicalRatio", ratio);
  r.publicFunctions.parse("hierarchicalSmallRotSteps", jsonList(small));
  r.publicFunctions.parse("hierarchicalLargeRotSteps", jsonList(large));
  return r;
}

std::vector<int> primeBits(const latticpp::Parameters& p, bool special)
{
  std::vector<int> res;
  int64_t n = special ? latticpp::piCount(p) : latticpp::qiCount(p);
  for (int64_t i = 0; i < n; ++i)
    res.push_back(static_cast<int>(special ? latticpp::getPi(p, i) : latticpp::getQi(p, i)));
  return res;
}

std::vector<int> rep(int first, int rest, int n)
{
  std::vector<int> v(static_cast<size_t>(n) + 1, rest);
  v[0] = first;
  return v;
}

// The rotation steps of a key set, ascending.
std::vector<int> stepsOf(const latticpp::RotationKeys& keys, const latticpp::Parameters& p)
{
  std::vector<int> res;
  for (uint64_t g : latticpp::getGaloisElementsOfRotationKeys(keys))
    res.push_back(static_cast<int>(latticpp::rotationFromGaloisElement(p, g)));
  std::sort(res.begin(), res.end());
  return res;
}

} // namespace

TEST(LattigoUtils, ParameterGeneratorsFollowTheirTable)
{
  struct Case
  {
    int slots;
    int logN;
    std::vector<int> q;
    int p, largeP;
    double scale, largeScale;
  } cases[] = {
      {4096, 13, rep(33, 30, 3), 35, 40, 30, 34},
      {8192, 14, rep(45, 34, 7), 43, 50, 34, 34},
      {16384, 15, rep(50, 40, 14), 55, 60, 40, 40},
      {32768, 16, rep(50, 45, 25), 50, 60, 45, 45},
  };
  for (const Case& c : cases) {
    latticpp::Parameters p, large;
    LattigoUtils::genHierarchicalKeysParams(c.slots, p, large);
    EXPECT_EQ(latticpp::logN(p), c.logN) << c.slots;
    EXPECT_EQ(latticpp::logN(large), c.logN) << c.slots;
    EXPECT_EQ(latticpp::numSlots(p), c.slots);
    EXPECT_EQ(primeBits(p, false), c.q) << c.slots;
    EXPECT_EQ(primeBits(p, true), std::vector<int>{c.p}) << c.slots;
    // The large chain is the whole small modulus, with a special prime of its own.
    std::vector<int> largeQ = c.q;
    largeQ.push_back(c.p);
    EXPECT_EQ(primeBits(large, false), largeQ) << c.slots;
    EXPECT_EQ(primeBits(large, true), std::vector<int>{c.largeP}) << c.slots;
    EXPECT_EQ(latticpp::paramsScale(p), c.scale) << c.slots;
    EXPECT_EQ(latticpp::paramsScale(large), c.largeScale) << c.slots;
  }

  // The bootstrapping chain: 32768 slots, 25 primes, top chain index 24.
  latticpp::Parameters p, large;
  LattigoUtils::genHierarchicalKeysBtsParams(p, large);
  std::vector<int> q = {60, 40, 40, 40, 40, 40, 40, 40, 40, 40, 39, 39, 39,
                        60, 60, 60, 60, 60, 60, 60, 60, 56, 56, 56, 56};
  EXPECT_EQ(primeBits(p, false), q);
  EXPECT_EQ(primeBits(p, true), std::vector<int>{60});
  q.push_back(60);
  EXPECT_EQ(primeBits(large, false), q);
  EXPECT_EQ(primeBits(large, true), std::vector<int>{60});
  EXPECT_EQ(latticpp::numSlots(p), 32768);
  EXPECT_EQ(latticpp::maxLevel(p), 24);
  EXPECT_EQ(latticpp::paramsScale(p), 40.0);

  latticpp::Parameters untouched;
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { LattigoUtils::genHierarchicalKeysParams(2048, untouched, untouched); }),
            "LattigoUtils::genHierarchicalKeysParams - unsupported number of slots. Given number "
            "of slots: 2048. Supported options: 2^12, 2^13, 2^14, 2^15.");
  EXPECT_TRUE(untouched.isNull());
}

TEST(LattigoUtils, DefaultLargeStepsFromTheRatio)
{
  struct Case
  {
    int slots;
    float ratio;
    std::vector<int> steps;
  } cases[] = {
      {4096, 0.5f, {1, 4, 16, 64, 256, 1024}},
      {4096, 0.3f, {1, 8, 64, 512}},
      {4096, 1.0f, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048}},
      // 1 / 0.4f is 2.5 in float arithmetic, and a half rounds away from zero.
      {4096, 0.4f, {1, 8, 64, 512}},
      {65536, 0.25f, {1, 16, 256, 4096}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LattigoUtils::defaultLargeRotSteps(c.slots, c.ratio), c.steps) << c.ratio;
}

TEST(LattigoHierarchicalFeasibility, FixedSetsAndTheirBounds)
{
  LattigoContext he;
  auto boot = [](int slots, int level, int frac, int integer) {
    HeConfigRequirement r = hierarchical(slots, 10, frac, integer, level);
    r.bootstrappable = true;
    return r;
  };
  struct Case
  {
    const char* what;
    HeConfigRequirement r;
    bool feasible;
  } cases[] = {
      // Each set keeps the bits of its first prime above its scale as integer bits.
      {"4096 at the bounds of its set", hierarchical(4096, 3, 30, 3, 128), true},
      {"4096, depth 4", hierarchical(4096, 4, 30, 3, 128), false},
      {"4096, 31 fractional bits", hierarchical(4096, 3, 31, 3, 128), false},
      {"4096, 4 integer bits", hierarchical(4096, 3, 30, 4, 128), false},
      {"4096, security 192", hierarchical(4096, 3, 30, 3, 192), false},
      {"4096, insecure", hierarchical(4096, 3, 30, 3, 0), true},
      {"8192", hierarchical(8192, 7, 34, 11, 128), true},
      {"8192, 12 integer bits", hierarchical(8192, 7, 34, 12, 128), false},
      {"32768", hierarchical(32768, 25, 45, 5, 128), true},
      {"2048 slots", hierarchical(2048, 1, 30, 10, 128), false},
      {"65536 slots, not bootstrappable", hierarchical(65536, 1, 30, 10, 128), false},
      {"bootstrappable, 65536 slots", boot(65536, 128, 40, 20), true},
      {"bootstrappable, 32768 slots", boot(32768, 128, 40, 20), false},
      {"bootstrappable, 41 fractional bits", boot(65536, 128, 41, 20), false},
      {"bootstrappable, 21 integer bits", boot(65536, 128, 40, 21), false},
      {"bootstrappable, 65536 slots, security 0", boot(65536, 0, 40, 20), false},
      {"bootstrappable, 4096 slots, security 0 (the set for tests)", boot(4096, 0, 40, 20), true},
      {"bootstrappable, 4096 slots, security 128", boot(4096, 128, 40, 20), false},
      {"bootstrappable, 4096 slots, security 1", boot(4096, 1, 40, 20), false},
      {"bootstrappable, 4096 slots, 41 fractional bits", boot(4096, 0, 41, 20), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(he.isConfigRequirementFeasible(c.r), c.feasible) << c.what;
  // The requirement is served as it is: 65536 slots stay in it.
  EXPECT_EQ(he.getActualConfigRequirement(boot(65536, 128, 40, 20)).numSlots, 65536);
  // Each set states its own bootstrap error: lattigo's figure for the secure one, the
  // one measured here for the set for tests; none for a requirement no set serves.
  EXPECT_NEAR(-std::log2(he.getBootstrapError(boot(65536, 128, 40, 20), 1)), 21.6, 1e-9);
  EXPECT_NEAR(-std::log2(he.getBootstrapError(boot(4096, 0, 40, 20), 1)), 22.2, 1e-9);
  EXPECT_TRUE(std::isnan(he.getBootstrapError(boot(65536, 0, 40, 20), 1)));
}

// A hierarchical context of 4096 slots with small keys {1}, large keys {4, 16}
// and the custom rotations 5, 9 and -4083 (13 modulo the slots).
class LattigoHierarchicalTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    HeConfigRequirement r = hierarchical(4096, 3, 30, 3, 128, {1}, {4, 16});
    r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    r.publicFunctions.setRotationSteps({5, 9, -4083});
    he = makeContext(r);
  }
  static void TearDownTestSuite() { he.reset(); }
  static inline std::shared_ptr<LattigoContext> he;
};

TEST_F(LattigoHierarchicalTest, InitBuildsOnlyTheShortSets)
{
  EXPECT_TRUE(he->getTraits().supportsHierarchicalRotationKeys());
  EXPECT_EQ(he->slotCount(), 4096);
  EXPECT_EQ(he->getScaleLog2(), 30.0);
  EXPECT_EQ(he->getFractionalPartPrecision(), 30);
  EXPECT_EQ(he->getIntegerPartPrecision(), 3);
  EXPECT_EQ(he->getSecurityLevel(), 128);
  EXPECT_EQ(he->getRotationSteps(), (std::vector<int>{5, 9, -4083}));
  EXPECT_EQ(stepsOf(he->getRotationKeys(), he->getParameters()), std::vector<int>{1});
  EXPECT_EQ(stepsOf(he->getHierarchicalRotationKeys(), he->getHierarchicalParameters()),
            (std::vector<int>{4, 16}));
  EXPECT_TRUE(he->getBootstrapRotationKeys().isNull());
}

TEST_F(LattigoHierarchicalTest, DerivationTakesTheCheapestStartAndRotates)
{
  latticpp::RotationKeys keys = he->getRotationKeys();
  latticpp::Parameters p = he->getParameters(), large = he->getHierarchicalParameters();
  latticpp::RotationKeys largeKeys = he->getHierarchicalRotationKeys();

  // 5 from 1 by one step 4; 9 from 5 by one step 4 (two switchings in its
  // history, as from 1 by 4 + 4, but one step now).
  auto plan = LattigoUtils::planHierarchicalRotKeys(keys, p, large, largeKeys, {9, 5, 5 + 4096});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].rotation, 5);
  EXPECT_EQ(plan[0].from, 1);
  EXPECT_EQ(plan[0].steps, std::vector<int>{4});
  EXPECT_EQ(plan[1].rotation, 9);
  EXPECT_EQ(plan[1].from, 5);
  EXPECT_EQ(plan[1].steps, std::vector<int>{4});
  EXPECT_EQ(LattigoUtils::genHierarchicalRotKeys(keys, p, large, largeKeys, {5, 9}), 2u);
  EXPECT_TRUE(he->isRotationExist(5));
  EXPECT_TRUE(he->isRotationExist(9));

  // A negative rotation is reduced first: -3 is 4093, reached from 9.
  auto negative = LattigoUtils::planHierarchicalRotKeys(keys, p, large, largeKeys, {-3});
  ASSERT_EQ(negative.size(), 1u);
  EXPECT_EQ(negative[0].rotation, 4093);
  EXPECT_EQ(negative[0].from, 9);

  // The context derives the rest (13, from 9) and then nothing more.
  EXPECT_FALSE(he->isRotationExist(-4083));
  he->genRotKeysFromHierarchicalKeys();
  EXPECT_EQ(stepsOf(keys, p), (std::vector<int>{1, 5, 9, 13}));
  EXPECT_EQ(LattigoUtils::genHierarchicalRotKeys(keys, p, large, largeKeys, {5, 9, -4083, 1}), 0u);
  he->genRotKeysFromHierarchicalKeys();
  EXPECT_EQ(stepsOf(keys, p), (std::vector<int>{1, 5, 9, 13}));

  // A derived key carries the noise of the large set's switchings on top of
  // its own (about 1e-4 here, against 1e-5 for a generated key); a wrong key
  // gives errors of the order of the values.
  std::vector<double> v = values(4096);
  for (int r : {5, 9, -4083, 14}) { // 14 = 5 + 9 through the rotation map
    CTile c = encrypt(*he, v);
    c.rotate(r);
    std::vector<double> expected(4096);
    for (int i = 0; i < 4096; ++i)
      expected[static_cast<size_t>(i)] = v[static_cast<size_t>(((i + r) % 4096 + 4096) % 4096)];
    EXPECT_LT(maxError(decrypt(c), expected), 3e-4) << r;
  }
}

TEST(LattigoHierarchical, WithoutSmallKeysTheSmallestMissingRotationIsNamed)
{
  // Default rotations: +-1, +-2, ..., 2048; the smallest missing one is 1.
  auto he = makeContext(hierarchical(4096, 3, 30, 3, 128, {}, {}, 0.5));
  EXPECT_EQ(stepsOf(he->getHierarchicalRotationKeys(), he->getHierarchicalParameters()),
            (std::vector<int>{1, 4, 16, 64, 256, 1024}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->genRotKeysFromHierarchicalKeys(); }),
            "LattigoUtils::genHierarchicalRotKeys - Unable to generate needed rotation key. "
            "Needed rotation: 1");
  EXPECT_TRUE(stepsOf(he->getRotationKeys(), he->getParameters()).empty());

  // Ratio 0.3 spaces the large steps by 2^3; a context without such keys
  // refuses to derive.
  auto sparse = makeContext(hierarchical(4096, 3, 30, 3, 128, {1}, {}, 0.3));
  EXPECT_EQ(stepsOf(sparse->getHierarchicalRotationKeys(), sparse->getHierarchicalParameters()),
            (std::vector<int>{1, 8, 64, 512}));
  auto classic = makeContext(req(4096, 3, 30, 3, 128, NO_ROTATIONS));
  EXPECT_THROW(classic->genRotKeysFromHierarchicalKeys(), std::runtime_error);
}

TEST(LattigoHierarchical, ExpandSecretKeyLeavesTheKeyUnchanged)
{
  latticpp::Parameters p, large;
  LattigoUtils::genParamsN13(p, large);
  latticpp::KeyGenerator kg = latticpp::newKeyGenerator(p);
  auto keys = latticpp::genKeyPair(kg);
  latticpp::Encoder enc = latticpp::newEncoder(p);
  std::vector<double> v = values(4096);
  latticpp::Plaintext pt = latticpp::newPlaintext(p, latticpp::maxLevel(p));
  latticpp::encode(enc, v, pt);
  latticpp::Ciphertext ct = latticpp::encryptNew(latticpp::newEncryptorFromPk(p, keys.second), pt);
  auto decryptBits = [&] {
    return latticpp::decode(enc, latticpp::decryptNew(latticpp::newDecryptor(p, keys.first), ct),
                            static_cast<uint64_t>(latticpp::logSlots(p)));
  };
  std::vector<double> before = decryptBits();
  latticpp::SecretKey copy = latticpp::copyNewSecretKey(keys.first);
  latticpp::SecretKey expanded = LattigoUtils::expandSecretKey(keys.first, p, large);
  EXPECT_TRUE(latticpp::equals(copy, keys.first));
  EXPECT_EQ(decryptBits(), before);
  // The largest of 4096 fresh-encryption errors passes 1e-5 in about one run in eight
  // (1.5e-5 at most in 600 runs); a broken decryption is off by far more.
  EXPECT_LT(maxError(before, v), 5e-5);
  EXPECT_FALSE(expanded.isNull());
}

TEST(LattigoHierarchical, LargeCtxToSmallRotKeyChecksTheRowCount)
{
  latticpp::Parameters p, large;
  LattigoUtils::genParamsN13(p, large);
  latticpp::SwitchingKey key =
      latticpp::newSwitchingKey(p, latticpp::qiCount(p) - 1, latticpp::piCount(p) - 1);
  EXPECT_EQ(testutil::assertionOf([&] { LattigoUtils::largeCtxToSmallRotKey(key, p, {}); }),
            "ctx.size() == numDec");
}
