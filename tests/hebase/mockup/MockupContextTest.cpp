/*
 * Checks the simulated context: which requirements it accepts, what it reports about itself, and
 * what it saves and loads. Encrypting through an Encoder feeds the largest magnitude at a chain
 * index into the context, which compares it with limits set beforehand; bootstrapping has a
 * separate limit of its own. The limits form a vector with one entry per chain index from 0 to the
 * top, and -1 stands for nothing seen yet. A saved context carries its id and estimated measures
 * but not the secret key, which travels in its own stream.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::errorOf;

namespace {

// Builds the context through the public factory. Bootstrapping uses a default BootstrapConfig,
// which the tests rely on for the chain index after bootstrapping. The pointer cast would give
// null if the factory returned another context type.
std::shared_ptr<MockupContext> makeContext(int slots, int depth, bool bootstrappable = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
  }
  return std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
}

} // namespace

TEST(MockupContextTest, InitAndIdentity)
{
  // One object goes through both refused requirements and then the good one, which shows that a
  // failed init leaves it usable.
  MockupContext he;
  EXPECT_EQ(errorOf([&] { he.init(HeConfigRequirement(4096, 5, 40, 10, 128)); }),
            "Given configuration requirement is not feasible: simulation has no security, so "
            "it needs a requirement made by HeConfigRequirement.insecure(...) (security level "
            "0, given 128)");
  EXPECT_FALSE(he.isInitialized());
  EXPECT_THROW(he.init(HeConfigRequirement::insecure(0, 5, 40, 10)), std::invalid_argument);
  he.init(HeConfigRequirement::insecure(4096, 5, 40, 10));
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.slotCount(), 4096);
  EXPECT_EQ(he.getTopChainIndex(), 5);
  // The degree in the signature is twice the slot count, 2 * 4096 = 8192, and D5 is the depth.
  EXPECT_EQ(he.getSignature(), "Mockup_DEG8192_D5");
  // Depth 5 means chain indices 0 to 5, so there are six limits.
  EXPECT_EQ(he.getMaxAllowedValues(), std::vector<double>(6, 100.0));
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 1);
  std::ostringstream sig;
  he.printSignature(sig);
  EXPECT_NE(sig.str().find("Mockup context. Context id="), std::string::npos);
  EXPECT_NE(sig.str().find(" (WITH SECRET KEY)\nSlots = 4096\n"), std::string::npos);

  EXPECT_TRUE(he.getModulusChain()->empty());
  auto chain = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{3, 5});
  he.setModulusChain(chain);
  // The getter hands out a copy: changing its first element to 7 must not reach the chain kept in
  // the context.
  auto got = he.getModulusChain();
  (*got)[0] = 7;
  EXPECT_EQ(*he.getModulusChain(), std::vector<uint64_t>({3, 5}));

  // A clone takes over the kind of context but not its state, so it needs its own init before use.
  auto clone = he.clone();
  EXPECT_FALSE(clone->isInitialized());
  EXPECT_TRUE(clone->getTraits().isMockup());
  EXPECT_FALSE(clone->getTraits().isCircuit());
  EXPECT_EQ(clone->getContextFileHeaderCode(), "Mockup_Mockup");
}

TEST(MockupContextTest, SeenValues)
{
  auto he = makeContext(8, 5);
  // Index 9 is outside the chain of 0 to 5, yet nothing is thrown as long as no limits are set.
  // After they are set, the same call with a bad index throws, as checked further down.
  he->updateSeenValues({{1, 0}}, 9); // nothing is tracked yet, nothing is checked
  EXPECT_THROW(he->setMaxAllowedValues(std::vector<double>(5, 10)), assert_error);
  EXPECT_NE(errorOf([&] { he->setMaxAllowedValues(std::vector<double>(7, 10)); })
                .find(": setMaxAllowedValues: Assertion failed: maxValues.size() == "
                      "(getTopChainIndex() + 1)"),
            std::string::npos);
  he->setMaxAllowedValues(std::vector<double>(6, 10));
  EXPECT_EQ(he->getMaxValuesSeen(), std::vector<double>(6, -1));
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1);

  Encoder enc(*he);
  CTile c(*he);
  // Encrypting at chain index 2 records the largest modulus there, |3 + 4i| = 5, and leaves the
  // other indices at -1. Against the limit of 10 the ratio is 0.5.
  enc.encodeEncrypt(c, std::vector<std::complex<double>>{{3, 4}, {-1, 0}}, 2);
  EXPECT_EQ(he->getMaxValuesSeen()[2], 5);
  EXPECT_EQ(he->getMaxValuesSeen()[3], -1);
  EXPECT_DOUBLE_EQ(he->getHighestSeenToMaxRatio(), 0.5);
  he->clearMaxValuesSeen();
  EXPECT_EQ(he->getMaxValuesSeen(), std::vector<double>(6, -1));

  // Seen values are kept per chain index of the context, and only grow.
  he->updateSeenValues({{2, 0}}, 5);
  he->updateSeenValues({{1, 0}}, 5);
  EXPECT_EQ(he->getMaxValuesSeen()[5], 2);
  for (int chainIndex : {-1, 6})
    EXPECT_THROW(he->updateSeenValues({{1, 0}}, chainIndex), std::out_of_range) << chainIndex;

  // A context imitating a backend without value limits has none to give.
  HeTraits t = he->getTraits();
  t.setSupportsValuesLimitation(false);
  he->imitateTraits(t);
  EXPECT_NE(errorOf([&] { he->getMaxAllowedValues(); })
                .find("Assertion failed: traits.supportsValuesLimitation()"),
            std::string::npos);
}

// The largest magnitude skips the modulus of values that cannot hold it; the
// result must still be exactly the largest modulus, whatever the values.
TEST(MockupContextTest, LargestMagnitudeIsTheLargestModulus)
{
  using V = std::complex<long double>;
  const long double inf = std::numeric_limits<long double>::infinity();
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  std::vector<V> circle, nearTies;
  // The circle runs past one full turn, up to 9.99 radians, with moduli that differ from 1 only by
  // rounding. For the near ties, 2^-63 is the spacing of 80-bit numbers just above 1, so
  // neighbouring entries are one step apart.
  for (int i = 0; i < 1000; ++i) {
    circle.push_back(std::polar(1.0L, 0.01L * i));
    // Moduli that differ in the last bits only.
    nearTies.push_back(V(1 + i * std::ldexp(1.0L, -63), std::ldexp(1.0L, -40) * (i % 7)));
  }
  const std::vector<std::pair<const char*, std::vector<V>>> cases = {
      {"empty", {}},
      {"zeros", {{0, 0}, {-0.0L, 0}, {0, -0.0L}}},
      {"one value", {{3, 4}}},
      {"equal values", std::vector<V>(100, V(0.3L, -0.4L))},
      {"unit circle", circle},
      {"near ties", nearTies},
      {"beyond the double range", {{1e3000L, 1}, {-2e3000L, 1e2999L}, {1, 1}}},
      {"below the double range", {{1e-3000L, 0}, {0, -3e-3000L}, {0, 0}}},
      {"subnormal", {{std::numeric_limits<long double>::denorm_min(), 0}, {0, 0}}},
      {"NaN", {{1, 2}, {nan, 1}, {0.5L, 0}}},
      {"infinity", {{1, 2}, {-inf, 1}}},
      {"NaN and infinity", {{1, 2}, {nan, inf}}},
      {"overflowing squares", {{1e4000L, 1e4000L}, {1, 1}}},
  };
  for (const auto& c : cases) {
    // Starting from -1 makes -1 the expected result for an empty vector. std::max keeps its first
    // argument when the second is NaN, so a NaN modulus is passed over: the "NaN" case expects |1
    // + 2i|, about 2.236. With NaN and infinity in one value the modulus is infinity.
    long double want = -1;
    for (const V& v : c.second)
      want = std::max(want, std::abs(v));
    const long double got = MockupContext::maxMagnitude(c.second);
    EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << c.first;
  }
}

TEST(MockupContextTest, Bootstrapping)
{
  // Without bootstrapping in the requirement, both queries fail an assertion instead of returning
  // a default.
  auto plain = makeContext(8, 5);
  EXPECT_THROW(plain->getMaxAllowedBsValue(), assert_error);
  EXPECT_THROW(plain->getChainIndexAfterBootstrapping(), assert_error);

  auto he = makeContext(8, 6, true);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he->getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(he->getMaxAllowedBsValue(), 1.0);
  // Raises the bootstrap limit from its default of 1 to 4, so that the values encrypted below stay
  // within it.
  he->setMaxAllowedBsValue(4);
  EXPECT_EQ(he->getHighestBsSeenToMaxRatio(), -1);

  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{2, -3}, 1);
  he->startOperationCountTrack();
  // Lifts the ciphertext from chain index 1 to 4 and records the largest magnitude, |-3| = 3,
  // which gives 3 / 4 = 0.75. The operation is counted under the index it ends at, 4.
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(enc.decryptDecodeDouble(c)[1], -3);
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), 0.75);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 4), 1);
  // Clearing the seen values clears the bootstrap value seen as well.
  he->setMaxAllowedValues(std::vector<double>(7, 10));
  he->clearMaxValuesSeen();
  EXPECT_EQ(he->getHighestBsSeenToMaxRatio(), -1);

  CTile empty(*he);
  EXPECT_EQ(errorOf([&] { empty.bootstrap(); }),
            "MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
}

TEST(MockupContextTest, SaveLoadAndKeys)
{
  auto he = makeContext(16, 3);
  he->setEstimatedMeasures({{"time.addRaw.16.1", 5}, {"time.rotate.16.2", 9}});
  std::stringstream ss;
  he->save(ss);
  std::shared_ptr<HeContext> loaded = loadHeContext(ss);
  // A reference into the object that loaded owns, so loaded has to stay alive while lm is used.
  auto& lm = dynamic_cast<MockupContext&>(*loaded);
  EXPECT_EQ(lm.getEstimatedMeasures(), he->getEstimatedMeasures());
  EXPECT_EQ(lm.slotCount(), 16);
  EXPECT_EQ(lm.getContextId(), he->getContextId());
  EXPECT_FALSE(lm.hasSecretKey());
  std::ostringstream sink;
  EXPECT_EQ(errorOf([&] { lm.saveSecretKey(sink); }), "this HeContext does not have a secret key");

  std::stringstream key;
  he->saveSecretKey(key);
  lm.loadSecretKey(key);
  EXPECT_TRUE(lm.hasSecretKey());
  // The first load consumed the stream. Rewinding it makes the second attempt fail because a key
  // is present and not because there is nothing to read.
  key.seekg(0);
  EXPECT_EQ(errorOf([&] { lm.loadSecretKey(key); }), "this HeContext already has a secret key");

  // A saved ciphertext loads back into the loaded context, not into another one.
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  std::stringstream cs;
  c.save(cs);
  std::shared_ptr<CTile> back = loadCTile(lm, cs);
  EXPECT_EQ(Encoder(lm).decryptDecodeDouble(*back)[2], 3);
  // Same slots and depth as the first context, so a difference in size cannot be what makes the
  // load fail.
  auto other = makeContext(16, 3);
  cs.seekg(0);
  EXPECT_THROW(loadCTile(*other, cs), std::runtime_error);
}

TEST(MockupContextTest, SavedMeasuresAreReadExactly)
{
  // Without measures the saved form ends in a zero count and loads none.
  auto bare = makeContext(8, 2);
  std::stringstream bareSaved;
  bare->save(bareSaved);
  // Reading the text with str() does not move the read position, so the same stream can still be
  // loaded below.
  EXPECT_EQ(bareSaved.str().substr(bareSaved.str().size() - 8), std::string(8, '\0'));
  EXPECT_TRUE(loadHeContext(bareSaved)->getEstimatedMeasures().empty());

  auto he = makeContext(8, 2);
  // A stream that claims more measures than it holds (or repeats a key) ends in a
  // short read, and the target context stays uninitialised.
  he->setEstimatedMeasures({{"a", 1}});
  std::stringstream ss;
  he->save(ss);
  std::string bytes = ss.str();
  // The measures count is the 8 bytes before the single record (5-byte key + 8-byte value
  // + 4-byte length field).
  size_t countPos = bytes.size() - (4 + 2 + 8) - 8;
  bytes[countPos] = 2;
  std::stringstream bad(bytes);
  // Loading into an object made here, rather than through loadHeContext, leaves something to
  // inspect after the exception.
  MockupContext fresh;
  EXPECT_THROW(fresh.load(bad), std::runtime_error);
  EXPECT_FALSE(fresh.isInitialized());
}
