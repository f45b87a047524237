#pragma once

// Bootstrapping under real keys, as a table over parameter sets: every case runs on the
// insecure sets for tests in the test command (LattigoBootstrapTest.cpp: keys in seconds,
// under 2 GB), and on the secure sets they stand for with the long tests
// (heavy/LattigoBootstrapTest.cpp, NORVANTA_TEST_LONG=1: a minute of keys and 8 to 40
// GB, run alone under the ctest resource lock heavy_memory).

#include "hebase/lattigo/LattigoTestSets.h"
#include "hebase/lattigo/LattigoTestUtils.h"

#include "base/TestHelpers.h"

#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace norvanta::lattigotest {

/// One parameter set the cases run on.
struct BootstrapSet
{
  /// The preset's name, also the case's.
  std::string name;
  /// Its index in the interface library's bootstrapping sets.
  uint8_t index;
  int slots, depth, frac, integer, securityLevel;
  /// The chain index its bootstraps land on, and its top chain index.
  int after, top;
  /// The peak memory of the fixture's context, its evaluator and two concurrent
  /// bootstraps, in GB (a case skips, saying so, where it is not available).
  double neededGb;
  /// The size of its bootstrapping key in GB, as measured (0 where it was not): the
  /// optimiser's measures price the keys by it.
  double keyGb;
  /// How long its keys take, for the skip of a secure set without the long tests;
  /// empty for an insecure set, which always runs.
  std::string takes;

  HeConfigRequirement requirement(RotationSetType rot = DEFAULT_ROTATIONS) const
  {
    HeConfigRequirement r = req(slots, depth, frac, integer, securityLevel, rot);
    r.bootstrappable = true;
    return r;
  }
};

inline std::ostream& operator<<(std::ostream& out, const BootstrapSet& s) { return out << s.name; }

/// N15QP880H16384H32 on the ring 2^12: 2048 slots, its chain and landing. Measured
/// here: keys 3 s, a peak of 0.5 GB.
inline BootstrapSet toySet() { return {"N12QP880H2048H32", 5, 2048, 10, 31, 20, 0, 4, 15, 1, 0.15, ""}; }

/// The smallest secure bootstrapping set: its keys, the evaluator and two concurrent
/// bootstraps measured 11.4 GB on eight cores, 12.7 GB on two.
inline BootstrapSet secureSet()
{
  return {"N15QP880H16384H32", 3, 16384, 10, 31, 20, 128, 4, 15, 13, 2.36,
          "a minute of keys and 13 GB"};
}

/// N16QP1793H32768H32 on the ring 2^13: 4096 slots, landing on chain index 12 of 25.
/// Measured here: keys 5 s, a peak of 1.5 GB.
inline BootstrapSet largeToySet()
{
  return {"N13QP1793H4096H32", 6, 4096, 20, 30, 10, 0, 12, 25, 2, 0, ""};
}

/// A set of the ring 2^16. With 20 GB free on a 24 GB machine the process was killed
/// for want of memory: its keys and evaluator together need more than that.
inline BootstrapSet largeSecureSet()
{
  return {"N16QP1793H32768H32", 2, 32768, 20, 30, 10, 128, 12, 25, 40, 0,
          "several minutes of keys and 40 GB"};
}

// One context of the set for the cases of a program: its keys take most of the time.
class LattigoBootstrapTest : public testing::TestWithParam<BootstrapSet>
{
protected:
  void SetUp() override
  {
    const BootstrapSet& set = GetParam();
    NORVANTA_LONG_SET(set);
    if (he && heSet == set.name)
      return;
    he.reset();
    watch = std::make_unique<testutil::MemoryWatch>(set.neededGb);
    if (!watch->lack().empty())
      GTEST_SKIP() << watch->lack();
    he = makeContext(set.requirement());
    heSet = set.name;
  }
  static void TearDownTestSuite()
  {
    he.reset();
    watch.reset();
    // The secure sets run alone for their memory: say how much it took.
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0)
      std::printf("peak memory: %.1f GB\n", static_cast<double>(usage.ru_maxrss) / (1 << 20));
  }

  static inline std::unique_ptr<testutil::MemoryWatch> watch;
  static inline std::shared_ptr<LattigoContext> he;
  static inline std::string heSet;
};

TEST_P(LattigoBootstrapTest, ContextOfTheSet)
{
  const BootstrapSet& set = GetParam();
  EXPECT_EQ(he->slotCount(), set.slots);
  EXPECT_EQ(he->getSecurityLevel(), set.securityLevel);
  EXPECT_EQ(he->getTopChainIndex(), set.top);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), set.after);
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, set.after);
  EXPECT_EQ(he->getBootstrapConfig().minChainIndexForBootstrapping, 1);
  EXPECT_EQ(he->getScaleLog2(), 31.0);
  EXPECT_FALSE(he->getBootstrappingKey().isNull());
  std::ostringstream out;
  he->printSignature(out);
  EXPECT_NE(out.str().find("bootstrapable: 1\nciAfterBootstrapping: 4\n"), std::string::npos)
      << out.str();
}

TEST_P(LattigoBootstrapTest, BootstrapRestoresTheChainIndexAndTheValues)
{
  std::vector<double> a = values(he->slotCount(), 0.5, 1);
  CTile x = encrypt(*he, a);
  // Spend the chain down to 1 by products with 0.5 and 2 (a fraction costs a
  // level, an integer none).
  while (x.getChainIndex() > 1) {
    int before = x.getChainIndex();
    x.getCiphertext().multiplyScalar(0.5);
    x.getCiphertext().multiplyScalar(2.0);
    ASSERT_LT(x.getChainIndex(), before);
  }
  ASSERT_EQ(x.getChainIndex(), 1);
  x.bootstrap();
  EXPECT_EQ(x.getChainIndex(), 4);
  EXPECT_LT(maxError(decrypt(x), a), 1e-3);

  // A tile of another backend is refused.
  auto mock =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(he->slotCount(), 3, 30, 10));
  CTile other(*mock);
  Encoder(*mock).encodeEncrypt(other, a);
  EXPECT_THROW(he->getBootstrapEvaluator().bootstrap(other), std::bad_cast);
}

// From the top of the chain the circuit drops most primes before it starts; it
// drops them from what it copied, and the ciphertext handed to it stays whole.
TEST_P(LattigoBootstrapTest, TheInputIsLeftAsItWasFromAnyChainIndex)
{
  std::vector<double> a = values(he->slotCount(), 0.5, 5);
  for (int ci : {he->getTopChainIndex(), 1}) {
    SCOPED_TRACE(ci);
    CTile x = encrypt(*he, a, ci);
    const latticpp::Ciphertext input =
        dynamic_cast<const LattigoCiphertext&>(x.getCiphertext()).getCiphertext();
    std::ostringstream before;
    latticpp::marshalBinaryCiphertext(input, before);
    x.bootstrap();
    EXPECT_EQ(x.getChainIndex(), 4);
    EXPECT_LT(maxError(decrypt(x), a), 1e-3);
    EXPECT_EQ(latticpp::level(input), ci);
    std::ostringstream after;
    latticpp::marshalBinaryCiphertext(input, after);
    EXPECT_TRUE(after.str() == before.str());
  }
}

TEST_P(LattigoBootstrapTest, ConcurrentBootstrapsEqualSequentialOnes)
{
  CTile a = encrypt(*he, values(he->slotCount(), 0.5, 2), 1);
  CTile b = encrypt(*he, values(he->slotCount(), 0.5, 3), 1);
  CTile seqA = a, seqB = b;
  seqA.bootstrap();
  seqB.bootstrap();
  std::thread t1([&] { a.bootstrap(); });
  std::thread t2([&] { b.bootstrap(); });
  t1.join();
  t2.join();
  EXPECT_EQ(testutil::bytesOf(a.getCiphertext()), testutil::bytesOf(seqA.getCiphertext()));
  EXPECT_EQ(testutil::bytesOf(b.getCiphertext()), testutil::bytesOf(seqB.getCiphertext()));
}

// The sets of the larger ring: the circuit of N16QP1793H32768H32, which lands on chain
// index 12 of 25, with no rotation keys of the context's own (at 2^16 the bootstrapping
// key alone takes gigabytes).
class LattigoBootstrapLarge : public testing::TestWithParam<BootstrapSet>
{
};

TEST_P(LattigoBootstrapLarge, BootstrapsOnTheSetOfTheLargerRing)
{
  const BootstrapSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  NORVANTA_NEED_GB(set.neededGb);
  auto he = makeContext(set.requirement(NO_ROTATIONS));
  EXPECT_EQ(he->slotCount(), set.slots);
  EXPECT_EQ(he->getTopChainIndex(), set.top);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), set.after);
  std::vector<double> a = values(set.slots, 0.5, 1);
  CTile x = encrypt(*he, a, 1);
  x.bootstrap();
  EXPECT_EQ(x.getChainIndex(), set.after);
  EXPECT_LT(maxError(decrypt(x), a), 1e-3);
}

// A saved bootstrappable context writes the keys that its bootstrapping key shares
// with it once, and the loaded context holds them once: it bootstraps what the
// first context encrypted, for the first context's secret key. Its own suite, after
// the fixture's context is gone, so that one context of keys lives at a time.
class LattigoBootstrapSave : public testing::TestWithParam<BootstrapSet>
{
};

TEST_P(LattigoBootstrapSave, TheKeysItSharesAreWrittenAndHeldOnce)
{
  const BootstrapSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  // The keys, the evaluator and one bootstrap, as the fixture's.
  NORVANTA_NEED_GB(set.neededGb * 9 / 13);
  const std::string dir = "lattigo_bootstrap_save_" + std::to_string(getpid());
  std::filesystem::create_directory(dir);
  int64_t shared = 0;
  uint64_t sharedBytes = 0;
  std::vector<double> a = values(set.slots, 0.5, 4);
  {
    std::shared_ptr<LattigoContext> he = makeContext(set.requirement());
    shared = latticpp::bootstrappingKeySharing(he->getBootstrappingKey(),
                                               he->getRelinearizationKey(), he->getRotationKeys());
    // The relinearization key and the rotation keys of the circuit's Galois elements.
    ASSERT_GT(shared, 1);
    he->saveToFile(dir + "/context.bin");
    he->saveSecretKeyToFile(dir + "/secret.bin");
    CTile x = encrypt(*he, a, 1);
    std::ofstream out(dir + "/x.bin", std::ios::binary);
    x.save(out);
    std::ostringstream rot;
    latticpp::marshalBinaryRotationKeys(he->getRotationKeys(), rot);
    const uint64_t whole = rot.str().size() +
                           static_cast<uint64_t>(latticpp::bootstrappingKeyBinarySize(
                               he->getBootstrappingKey()));
    const uint64_t written = std::filesystem::file_size(dir + "/context.bin");
    sharedBytes = whole - written;
    std::printf("saved context: %.2f GB, its keys in full %.2f GB; %lld keys shared\n",
                static_cast<double>(written) / (1 << 30), static_cast<double>(whole) / (1 << 30),
                static_cast<long long>(shared));
    // Each shared key is written once: the file holds about shared - 1 keys fewer than
    // the context's rotation keys and its bootstrapping key in full (less the parameters
    // and public key it also holds, a few percent of one key).
    const uint64_t key = latticpp::keySetBytes(he->getParameters(), nullptr, {1}, false) / 2;
    EXPECT_GE(sharedBytes, static_cast<uint64_t>(shared - 1) * key * 95 / 100);
  }
  auto loaded = std::make_shared<LattigoContext>();
  loaded->loadFromFile(dir + "/context.bin");
  // Joined back by Galois element, the loaded context shares every key the saved one
  // shared, and also those the bootstrapper had made again with the same content.
  EXPECT_GE(latticpp::bootstrappingKeySharing(loaded->getBootstrappingKey(),
                                              loaded->getRelinearizationKey(),
                                              loaded->getRotationKeys()),
            shared);
  EXPECT_EQ(loaded->getSecurityLevel(), set.securityLevel);
  loaded->loadSecretKeyFromFile(dir + "/secret.bin");
  CTile x(*loaded);
  {
    std::ifstream in(dir + "/x.bin", std::ios::binary);
    x.load(in);
  }
  x.bootstrap();
  EXPECT_EQ(x.getChainIndex(), loaded->getChainIndexAfterBootstrapping());
  EXPECT_LT(maxError(decrypt(x), a), 1e-3);
  std::filesystem::remove_all(dir);
}

// The calls of the interface library alone, for work on it: the bootstrapping key and
// one bootstrap of a spent ciphertext. The cases above bootstrap through them.
class LatticppBootstrap : public testing::TestWithParam<BootstrapSet>
{
};

TEST_P(LatticppBootstrap, BootstrapReturnsToTheLevelAfterBootstrapping)
{
  using namespace latticpp;
  const BootstrapSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  NORVANTA_NEED_GB(set.neededGb * 11 / 13); // the bootstrapping key and one bootstrap
  BootstrappingParameters btp = getBootstrappingParams(set.index);
  Parameters p = params(set.index);
  KeyGenerator kg = newKeyGenerator(p);
  auto keys = genKeyPairSparse(kg, static_cast<uint64_t>(ephemeralSecretWeight(btp)));
  BootstrappingKey bk = genBootstrappingKey(kg, p, btp, keys.first);
  const double keyGb = static_cast<double>(bootstrappingKeyBinarySize(bk)) / (1 << 30);
  std::printf("bootstrapping key: %.3f GB\n", keyGb);
  EXPECT_NEAR(keyGb, set.keyGb, 0.1 * set.keyGb);
  Bootstrapper bs = newBootstrapper(p, btp, bk);

  size_t n = static_cast<size_t>(numSlots(p));
  EXPECT_EQ(n, static_cast<size_t>(set.slots));
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = std::sin(0.001 * static_cast<double>(i)) * 0.5;
  latticpp::Encoder enc = newEncoder(p);
  Plaintext pt = newPlaintext(p, maxLevel(p));
  encode(enc, x, pt);
  Ciphertext c = encryptNew(newEncryptorFromPk(p, keys.second), pt);
  Evaluator eval = newEvaluator(p, makeEmptyEvaluationKey());
  dropLevel(eval, c, level(c)); // spent: chain index 0
  ASSERT_EQ(level(c), 0);

  Ciphertext fresh = bootstrap(bs, c);
  EXPECT_EQ(level(fresh), set.after);
  EXPECT_EQ(level(c), 0); // the input is left as it was
  std::vector<double> got = decode(enc, decryptNew(newDecryptor(p, keys.first), fresh),
                                   static_cast<uint64_t>(logSlots(p)));
  double worst = 0;
  for (size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::abs(got[i] - x[i]));
  EXPECT_LT(worst, 1e-3);

  // A bootstrapper refuses parameters that are not its chain.
  EXPECT_THROW(newBootstrapper(getDefaultClassicalParams(3), btp, bk), std::runtime_error);
}

} // namespace norvanta::lattigotest
