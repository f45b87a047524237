/*
 * Exercises a context that carries two inner contexts side by side, applies operations to both and
 * compares their decrypted results against a threshold, eps. The fixture pairs two clear-value
 * simulators, and nudgeSecondSide changes the second one's values behind the pair's back, so that
 * the next operation or assertSimilar has a difference to find. A failed comparison prints the
 * operation log and the offending slot to stdout and throws, so the tests capture stdout around
 * it. After a mismatch the pair has to be realigned with copyFirstToSecond before further compared
 * operations can pass.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/DebugCiphertext.h"
#include "norvanta/hebase/mockup/DebugContext.h"
#include "norvanta/hebase/mockup/DebugEncoder.h"
#include "norvanta/hebase/mockup/DebugPlaintext.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/AlwaysAssert.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::errorOf;

namespace {

HeConfigRequirement req8()
{
  return HeConfigRequirement::insecure(8, 5, 40, 10);
}

// Changes the second side of a pair over two simulators only.
void nudgeSecondSide(CTile& c, double delta, size_t slot)
{
  // Both casts are to references, so a tile that isn't a pair, or a second side that isn't a
  // simulator, ends in std::bad_cast instead of going on with a wrong object.
  auto& m =
      dynamic_cast<MockupCiphertext&>(*dynamic_cast<DebugCiphertext&>(c.getCiphertext()).getC2());
  // The values are edited as a copy and written back. This is no logged operation and triggers no
  // comparison, so the difference stays hidden until something compares the sides.
  auto vals = m.getRawValues();
  vals[slot] += delta;
  m.setRawValues(vals);
}

class DebugContextTest : public ::testing::Test
{
protected:
  // The threshold is 1e-5 and the verbose profile of comparisons is off. gtest builds a new
  // fixture for each test, so a changed eps or changed traits of h1 don't reach the next test.
  DebugContextTest()
      : h1(HeContext::create("Mockup_Mockup", req8())),
        h2(HeContext::create("Mockup_Mockup", req8())), he(*h1, *h2, 1e-5, false), enc(he)
  {
  }

  CTile encrypt(const std::vector<double>& v)
  {
    // Slots beyond the given values hold 0: {1, 2, 3, 4} fills the 8 slots as {1, 2, 3, 4, 0, 0,
    // 0, 0}. Encrypting leaves the pair's log empty.
    CTile c(he);
    enc.encodeEncrypt(c, v);
    return c;
  }

  static DebugCiphertext& pair(CTile& c) { return dynamic_cast<DebugCiphertext&>(c.getCiphertext()); }

  static void nudgeSecond(CTile& c, double delta, size_t slot = 2)
  {
    nudgeSecondSide(c, delta, slot);
  }

  // Declared before he and enc because members are built in this order and destroyed in reverse:
  // he works through *h1 and *h2, and enc through he.
  std::shared_ptr<HeContext> h1, h2;
  DebugContext he;
  Encoder enc;
};

} // namespace

TEST_F(DebugContextTest, MismatchIsReportedWithTheLogAndRepaired)
{
  CTile a = encrypt({1, 2, 3, 4});
  CTile b = encrypt({2, 2, 2, 2});
  // The product is {2, 4, 6, 8, 0, 0, 0, 0}, and rotating by -3 moves it three slots up to {0, 0,
  // 0, 2, 4, 6, 8, 0}.
  a.multiply(b);
  a.rotate(-3);
  EXPECT_EQ(pair(a).getLog(), "multiply\nrotate -3\n");

  nudgeSecond(a, 0.5);
  testing::internal::CaptureStdout();
  try {
    // The add has been applied and logged by the time the comparison throws: slot 2 is 0 + 2 = 2
    // on the first side and 0.5 + 2 = 2.5 on the second.
    a.add(b);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DebugCiphertext verification error");
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DebugCiphertext verification error:\n"), std::string::npos);
  EXPECT_NE(out.find("Operation log (beta):\nmultiply\nrotate -3\nadd\n\nSlot: 2\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Difference: 0.5\nDifference threshold: 1e-05\n"), std::string::npos);

  // Without this the negate would meet the same 0.5 difference and throw again.
  pair(a).copyFirstToSecond();
  a.negate();
  EXPECT_EQ(enc.decryptDecodeDouble(a)[0], -2); // slot 0 after the rotation and add
  EXPECT_EQ(pair(a).getMeanAbsoluteError(), 0);
}

TEST_F(DebugContextTest, ThresholdRules)
{
  CTile a = encrypt({1, 2, 3, 4});
  he.setEps(0.25);
  // 3 and 3.25 are exact in binary, so the difference equals the threshold to the bit and no
  // rounding blurs the boundary.
  nudgeSecond(a, 0.25); // equal to the threshold: passes
  pair(a).assertSimilar("t");
  // Ordered comparisons with NaN are false, so a check that only asked whether the difference
  // exceeds eps would let this slot pass.
  nudgeSecond(a, std::nan(""));
  testing::internal::CaptureStdout();
  EXPECT_THROW(pair(a).assertSimilar("t"), std::runtime_error); // NaN differences fail
  testing::internal::GetCapturedStdout();

  he.setEps(-1); // comparison off: operations are logged, never compared
  // Slot 2 still holds the NaN, so this would throw if the sides were compared. Neither the nudges
  // nor the assertSimilar calls above have added to the log.
  a.negate();
  EXPECT_EQ(pair(a).getLog(), "negate\n");
}

TEST_F(DebugContextTest, PairsAndEncoder)
{
  DebugEncoder denc(he);
  PTile p(he);
  enc.encode(p, std::vector<double>{1, 2, 3});
  auto& dp = dynamic_cast<DebugPlaintext&>(p.getPlaintext());
  EXPECT_EQ(enc.decodeDouble(p), std::vector<double>({1, 2, 3, 0, 0, 0, 0, 0}));
  // The second half is a plaintext of h2 in its own right, so an encoder over h2 alone can decode
  // it and must agree with the pair's decoding.
  EXPECT_EQ(Encoder(*h2).getAbstractEncoder().decodeDouble(*dp.getP2()), enc.decodeDouble(p));
  dp.setChainIndex(3);
  EXPECT_EQ(dp.getP2()->getChainIndex(), 3);

  CTile a = encrypt({1, 2, 3});
  nudgeSecond(a, 0.5);
  EXPECT_EQ(enc.decryptDecodeDouble(a)[2], 3); // the first side's values
  // diffDouble is signed, first side minus second: 3 - 3.5 = -0.5. diffComplex gives 0.5 for the
  // same slot.
  EXPECT_EQ(denc.diffDouble(pair(a))[2], -0.5);
  EXPECT_EQ(denc.diffComplex(pair(a))[2], 0.5);
  pair(a).copyFirstToSecond();

  // Copies are independent and start with an empty log; multiplyScalar of an int
  // is logged as such; an operation is logged by its name; setScale prints %f.
  a.multiplyScalar(2L);
  // Going straight to the ciphertext below the tile leaves the same log entry as the tile's own
  // call above.
  a.getCiphertext().multiplyScalar(3);
  a.conjugateRaw();
  a.getCiphertext().setScale(1024);
  EXPECT_EQ(pair(a).getLog(),
            "multiplyScalar-int\nmultiplyScalar-int\nconjugateRaw\nset scale 1024.000000\n");
  CTile copy(a);
  EXPECT_EQ(pair(copy).getLog(), "");
  EXPECT_NE(pair(copy).getC1(), pair(a).getC1());

  // Saved pairs load back, compared once.
  std::stringstream ss;
  a.save(ss);
  std::shared_ptr<CTile> loaded = loadCTile(he, ss);
  EXPECT_EQ(pair(*loaded).getLog(), "load\n");
  EXPECT_EQ(enc.decryptDecodeDouble(*loaded), enc.decryptDecodeDouble(a));

  std::stringstream ps;
  p.save(ps);
  std::shared_ptr<PTile> lp = loadPTile(he, ps);
  EXPECT_EQ(enc.decodeDouble(*lp), enc.decodeDouble(p));
}

TEST(DebugContextConstructionTest, InitialisationRules)
{
  auto a = std::make_shared<MockupContext>();
  auto b = std::make_shared<MockupContext>();
  // Two uninitialised contexts are a valid pair; the init below then initialises both of them
  // through it.
  DebugContext fresh(*a, *b);
  EXPECT_FALSE(fresh.isInitialized());
  EXPECT_TRUE(fresh.getTraits().isDebug());
  EXPECT_TRUE(fresh.getTraits().isMockup());
  fresh.init(req8());
  EXPECT_TRUE(a->isInitialized());
  EXPECT_TRUE(b->isInitialized());
  EXPECT_THROW(fresh.init(req8()), std::runtime_error);

  auto c = std::make_shared<MockupContext>();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { DebugContext d(*a, *c); }),
            "A debug context needs two contexts that are both initialized or both not; the "
            "first is initialized, the second is not");

  // Built over initialised contexts it is initialised at once.
  auto d = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 3, 40, 10));
  // The two contexts differ in size, 8 slots with depth 5 against 16 with depth 3, and the pair is
  // still accepted. The signature follows the first: DEG16 is twice its 8 slots, D5 its depth.
  DebugContext ready(*a, *d);
  EXPECT_TRUE(ready.isInitialized());
  EXPECT_EQ(ready.slotCount(), 8); // the first context answers
  EXPECT_EQ(ready.getLibraryName(), "DEBUG:Mockup:Mockup");
  EXPECT_EQ(ready.getSignature(), "DEBUG_Mockup_DEG16_D5");
  ready.setDefaultScale(4);
  EXPECT_EQ(d->getDefaultScale(), 4);
  EXPECT_EQ(ready.getDefaultScale(), 4);

  // A pair can itself be one side of a pair. The library name joins both sides' names after DEBUG,
  // while the signature puts DEBUG in front of the first side's signature alone.
  DebugContext nested(ready, *d);
  EXPECT_EQ(nested.getLibraryName(), "DEBUG:DEBUG:Mockup:Mockup:Mockup");
  EXPECT_EQ(nested.getSignature(), "DEBUG_DEBUG_Mockup_DEG16_D5");
  EXPECT_THROW(ready.clone(), std::runtime_error);

  std::ostringstream sig;
  ready.setEps(0.5);
  ready.printSignature(sig);
  EXPECT_NE(sig.str().find("Comparing two contexts with eps=0.5\nHE context 1:\n"),
            std::string::npos);
}

TEST(DebugContextConstructionTest, SaveLoad)
{
  auto a = HeContext::create("Mockup_Mockup", req8());
  auto b = HeContext::create("Mockup_Mockup", req8());
  DebugContext he(*a, *b);
  std::stringstream ss;
  he.save(ss);
  // Kept apart because the load below consumes the stream, and the same bytes are needed again for
  // the refusal at the end.
  const std::string saved = ss.str();
  MockupContext a2, b2;
  DebugContext loaded(a2, b2);
  loaded.load(ss);
  EXPECT_TRUE(a2.isInitialized());
  EXPECT_TRUE(b2.isInitialized());
  EXPECT_EQ(a2.getContextId(), a->getContextId());

  std::stringstream keys;
  he.saveSecretKey(keys);
  const std::string keyBytes = keys.str();
  // A bad second part leaves neither context with a key, and the whole pair then loads.
  for (size_t cut : {keyBytes.size() - 1, keyBytes.size() / 2 + 1}) {
    // The cuts lose the last byte and nearly half of the stream. Neither context may keep a key
    // that was read before the failure, so the load has to take both keys or none.
    std::stringstream shortKeys(keyBytes.substr(0, cut));
    EXPECT_THROW(loaded.loadSecretKey(shortKeys), std::runtime_error) << cut;
    EXPECT_FALSE(a2.hasSecretKey() || b2.hasSecretKey()) << cut;
  }
  loaded.loadSecretKey(keys);
  EXPECT_TRUE(a2.hasSecretKey() && b2.hasSecretKey());

  // Inner contexts of other kinds refuse it by the context key.
  MockupContext x, y, z;
  DebugContext inner(y, z);
  // Same simulators, but the second side is now a pair. The names of both sides are part of the
  // context key, so the saved bytes don't match and x stays uninitialised too.
  DebugContext other(x, inner);
  std::stringstream again(saved);
  EXPECT_EQ(errorOf([&] { other.load(again); }),
            "Context for DEBUG:Mockup:DEBUG:Mockup:Mockup_DEBUG:Mockup:DEBUG:Mockup:Mockup trying "
            "to read a context for DEBUG:Mockup:Mockup_DEBUG:Mockup:Mockup");
  EXPECT_FALSE(other.isInitialized());
  EXPECT_FALSE(x.isInitialized());
}

TEST_F(DebugContextTest, DebugPrintStatistics)
{
  // With scaled encoding the print adds bit statistics; zero values count 0 bits.
  auto& m1 = dynamic_cast<MockupContext&>(*h1);
  HeTraits t = m1.getTraits();
  t.setSupportsScaledEncoding(true);
  m1.imitateTraits(t);
  CTile a = encrypt({4, 0, 0, 0, 0, 0, 0, 0});
  // At scale 1 the value 4 takes log2(4) = 2 used bits, which the means below spread over 8 slots:
  // 2 / 8 = 0.25.
  a.getCiphertext().setScale(1);
  nudgeSecond(a, 0.5);
  std::ostringstream out;
  pair(a).debugPrint("x", VERBOSITY_LOW, out);
  std::string s = out.str();
  // One slot of 8 differs by 0.5, so the mean is 0.5 / 8 = 0.0625; the imaginary parts agree.
  EXPECT_NE(s.find("Mean abs error complex/real/imag        (x): 0.0625/0.0625/0\n"),
            std::string::npos)
      << s;
  // Slot 0: 2 used bits, all good; slot 2: value 0 (0 used bits), difference 0.5
  // (log2 below 0 counts 0): uC and uR sum to 2 over 8 slots.
  EXPECT_NE(s.find("Mean (used/good) bits complex/real/imag (x): (0.25/0.25)/(0.25/0.25)/(0/0)\n"),
            std::string::npos)
      << s;
}

TEST_F(DebugContextTest, TheFirstSlotBeyondTheThresholdIsReported)
{
  struct Case
  {
    double eps;
    std::vector<std::pair<size_t, double>> nudges; // slot, change of the second side
    std::string reported; // "" when the comparison passes
  };
  // With eps 0 identical sides pass and 1e-12 already fails. In the fourth case slots 2 and 5 both
  // exceed 0.25 and the lower slot is reported, not the larger difference; in the last, 0.1 is
  // within the threshold and slot 1 is passed over.
  std::vector<Case> cases = {
      {0, {}, ""},
      {0, {{6, 1e-12}}, "Slot: 6\n"},
      {0.25, {{2, 0.25}}, ""},
      {0.25, {{2, 0.3}, {5, 0.9}}, "Slot: 2\n"},
      {0.25, {{1, -0.1}, {5, 0.9}}, "Slot: 5\n"},
  };
  for (const Case& c : cases) {
    // A new pair for each case, since nudges would otherwise add up.
    CTile a = encrypt({1, 2, 3, 4});
    he.setEps(c.eps);
    for (auto [slot, delta] : c.nudges)
      nudgeSecond(a, delta, slot);
    testing::internal::CaptureStdout();
    std::string error = errorOf([&] { pair(a).assertSimilar("t"); });
    std::string out = testing::internal::GetCapturedStdout();
    if (c.reported.empty()) {
      EXPECT_EQ(error, "<no throw>") << c.eps;
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(error, "DebugCiphertext verification error");
      EXPECT_NE(out.find(c.reported), std::string::npos) << out;
    }
  }
}

TEST(DebugContextConstructionTest, WithoutSecretKeysEveryOperationWarnsAndPasses)
{
  // Loaded contexts hold no secret key until one is loaded.
  auto saved = HeContext::create("Mockup_Mockup", req8());
  std::stringstream s1, s2;
  // Saved twice because each load consumes its own stream.
  saved->save(s1);
  saved->save(s2);
  MockupContext a, b;
  a.load(s1);
  b.load(s2);
  DebugContext he(a, b, 0, false);
  Encoder enc(he);
  CTile c(he), d(he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2});
  enc.encodeEncrypt(d, std::vector<double>{1, 2});
  // With eps 0 a difference of 1 would fail the comparison, so passing below shows that none was
  // made.
  nudgeSecondSide(c, 1, 0);
  testing::internal::CaptureStdout();
  c.add(d);
  c.negate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warn: contexts don't have a secret key\nWarn: contexts don't have a secret key\n");
  EXPECT_EQ(dynamic_cast<DebugCiphertext&>(c.getCiphertext()).getLog(), "add\nnegate\n");
}

TEST(DebugContextConstructionTest, VerboseComparisonsProfileEveryOperation)
{
  auto a = HeContext::create("Mockup_Mockup", req8());
  auto b = HeContext::create("Mockup_Mockup", req8());
  DebugContext he(*a, *b, 1e-5, true);
  Encoder enc(he);
  CTile c(he), d(he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2});
  enc.encodeEncrypt(d, std::vector<double>{1, 2});
  testing::internal::CaptureStdout();
  c.add(d);
  std::string passed = testing::internal::GetCapturedStdout();
  // The sum is {2, 4, 0, ...}, with mean 6 / 8 = 0.75. Position 0 means that nothing is printed
  // before the profile.
  EXPECT_EQ(passed.find("After operation add\nc1: N=8, mean=0.75,"), 0u) << passed;
  EXPECT_NE(passed.find("\nc2: N=8, mean=0.75,"), std::string::npos);
  EXPECT_NE(passed.find("\ndiff: N=8, mean=0,"), std::string::npos);

  nudgeSecondSide(c, 8, 0);
  testing::internal::CaptureStdout();
  EXPECT_THROW(c.negate(), std::runtime_error);
  std::string failed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed.find("After operation negate\nc1: N=8,"), 0u) << failed;
  // The difference of 8 in one slot survives the negation in size, and 8 / 8 slots gives the mean
  // 1. The profile comes out before the error text.
  EXPECT_NE(failed.find("\ndiff: N=8, mean=1,"), std::string::npos) << failed;
  EXPECT_NE(failed.find("DebugCiphertext verification error:\n"), std::string::npos);
}

// Code that knows nothing of the simulators (the SEAL bootstrap's diagnostics) reads and
// resets the second side through the context's capability; other contexts offer none.
TEST_F(DebugContextTest, ThePartnerIsReachedThroughTheContextsCapability)
{
  ASSERT_NE(he.getDebugPartner(), nullptr);
  EXPECT_EQ(h1->getDebugPartner(), nullptr);
  CTile a = encrypt({1, 2, 3});
  nudgeSecond(a, 0.5);
  // The partner's values come back for all 8 slots as complex numbers: slot 2 is 3 + 0.5 = 3.5,
  // while ordinary decryption still answers 3 from the first side.
  const std::vector<std::complex<double>> partner =
      he.getDebugPartner()->decryptDecodePartner(a.getCiphertext());
  ASSERT_EQ(partner.size(), 8u);
  EXPECT_EQ(partner[2], std::complex<double>(3.5, 0));
  EXPECT_EQ(enc.decryptDecodeDouble(a)[2], 3);

  he.getDebugPartner()->resetPartner(a.getCiphertext());
  EXPECT_EQ(pair(a).getMeanAbsoluteError(), 0);

  // A ciphertext of another context is no pair: nothing to read, nothing to reset.
  CTile plain(*h1);
  Encoder(*h1).encodeEncrypt(plain, std::vector<double>{1});
  EXPECT_TRUE(he.getDebugPartner()->decryptDecodePartner(plain.getCiphertext()).empty());
  he.getDebugPartner()->resetPartner(plain.getCiphertext());
  EXPECT_EQ(Encoder(*h1).decryptDecodeDouble(plain)[0], 1);
}
