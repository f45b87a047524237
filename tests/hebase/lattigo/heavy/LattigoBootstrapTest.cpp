// Bootstrapping under real keys: gigabytes of memory. This program runs alone
// (the ctest resource lock heavy_memory).
#include "../LattigoTestUtils.h"

#include "base/TestHelpers.h"

#include "norvanta/hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace norvanta;
using namespace norvanta::lattigotest;

namespace {

HeConfigRequirement boot(int slots, int depth, int frac, int integer)
{
  HeConfigRequirement r = req(slots, depth, frac, integer, 128);
  r.bootstrappable = true;
  return r;
}

std::string bytesOf(const CTile& c)
{
  std::ostringstream out;
  c.getCiphertext().save(out);
  return out.str();
}


// One context of "N15QP880H16384H32" for the whole program: its keys take
// most of the time.
class LattigoBootstrapTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    watch = std::make_unique<testutil::MemoryWatch>(NEEDED_GB);
    lack = watch->lack();
    if (lack.empty())
      he = makeContext(boot(16384, 10, 31, 20));
  }
  static void TearDownTestSuite()
  {
    he.reset();
    watch.reset();
    // The program runs alone for its memory: say how much it took.
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0)
      std::printf("peak memory: %.1f GB\n", static_cast<double>(usage.ru_maxrss) / (1 << 20));
  }
  void SetUp() override
  {
    if (!he)
      GTEST_SKIP() << lack;
  }
  // Its keys, the evaluator and two concurrent bootstraps: measured 11.4 GB on
  // eight cores, 12.7 GB on two.
  static constexpr double NEEDED_GB = 13;
  static inline std::string lack;
  static inline std::unique_ptr<testutil::MemoryWatch> watch;
  static inline std::shared_ptr<LattigoContext> he;
};

} // namespace

TEST_F(LattigoBootstrapTest, ContextOfPresetNine)
{
  EXPECT_EQ(he->getTopChainIndex(), 15);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, 4);
  EXPECT_EQ(he->getBootstrapConfig().minChainIndexForBootstrapping, 1);
  EXPECT_EQ(he->getScaleLog2(), 31.0);
  EXPECT_FALSE(he->getBootstrappingKey().isNull());
  std::ostringstream out;
  he->printSignature(out);
  EXPECT_NE(out.str().find("bootstrapable: 1\nciAfterBootstrapping: 4\n"), std::string::npos)
      << out.str();
}

TEST_F(LattigoBootstrapTest, BootstrapRestoresTheChainIndexAndTheValues)
{
  std::vector<double> a = values(16384, 0.5, 1);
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
  MockupContext mock;
  mock.init(HeConfigRequirement::insecure(16384, 3, 30, 10));
  CTile other(mock);
  Encoder(mock).encodeEncrypt(other, a);
  EXPECT_THROW(he->getBootstrapEvaluator().bootstrap(other), std::bad_cast);
}

// From the top of the chain the circuit drops most primes before it starts; it
// drops them from what it copied, and the ciphertext handed to it stays whole.
TEST_F(LattigoBootstrapTest, TheInputIsLeftAsItWasFromAnyChainIndex)
{
  std::vector<double> a = values(16384, 0.5, 5);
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

TEST_F(LattigoBootstrapTest, ConcurrentBootstrapsEqualSequentialOnes)
{
  CTile a = encrypt(*he, values(16384, 0.5, 2), 1);
  CTile b = encrypt(*he, values(16384, 0.5, 3), 1);
  CTile seqA = a, seqB = b;
  seqA.bootstrap();
  seqB.bootstrap();
  std::thread t1([&] { a.bootstrap(); });
  std::thread t2([&] { b.bootstrap(); });
  t1.join();
  t2.join();
  EXPECT_EQ(bytesOf(a), bytesOf(seqA));
  EXPECT_EQ(bytesOf(b), bytesOf(seqB));
}

// The 2^16 presets need several GB of keys: this runs only where they fit.
TEST(LattigoBootstrapLarge, BootstrapUnderN16QP1793)
{
  // With 20 GB free on a 24 GB machine the process was killed for want of memory: its
  // keys and evaluator together need more than that.
  NORVANTA_NEED_GB(40);
  // No rotation keys of its own: the bootstrapping key alone takes gigabytes.
  HeConfigRequirement r = boot(32768, 20, 30, 10);
  r.publicFunctions.setRotate(NO_ROTATIONS);
  auto he = makeContext(r);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 12);
  std::vector<double> a = values(32768, 0.5, 1);
  CTile x = encrypt(*he, a, 1);
  x.bootstrap();
  EXPECT_EQ(x.getChainIndex(), 12);
  EXPECT_LT(maxError(decrypt(x), a), 1e-3);
}

// A saved bootstrappable context writes the keys that its bootstrapping key shares
// with it once, and the loaded context holds them once: it bootstraps what the
// first context encrypted, for the first context's secret key. Its own suite, after
// the fixture's context is gone, so that one context of keys lives at a time.
TEST(LattigoBootstrapSave, TheKeysItSharesAreWrittenAndHeldOnce)
{
  NORVANTA_NEED_GB(9); // the keys, the evaluator and one bootstrap, as the fixture's
  const std::string dir = "lattigo_bootstrap_save_" + std::to_string(getpid());
  std::filesystem::create_directory(dir);
  int64_t shared = 0;
  uint64_t sharedBytes = 0;
  std::vector<double> a = values(16384, 0.5, 4);
  {
    std::shared_ptr<LattigoContext> he = makeContext(boot(16384, 10, 31, 20));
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
