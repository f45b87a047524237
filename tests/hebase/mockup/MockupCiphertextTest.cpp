/*
 * Exercises the mock ciphertext backend on a small context of 8 slots and depth 5, where results
 * can be checked by hand. A fixture encrypts short vectors into tiles, the tests act on the tile
 * or directly on the ciphertext inside it, and decryption or the raw values show the outcome.
 * Operation counts come from the run statistics of the same context and are read after tracking
 * has been started. Other tests check that refused operands and damaged streams leave the target
 * as it was, that overflow warnings have an exact text, and that sign changes hold for zeros,
 * infinities and NaNs.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/InternalFlags.h"
#include "base/CapturedWarnings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <sstream>

using namespace norvanta;

namespace {

class MockupCiphertextTest : public ::testing::Test
{
protected:
  // Depth 5 puts fresh tiles at chain index 5, and the last argument, 5, gives the 2^5 bound
  // quoted by the overflow warnings. The cast is to a reference, so a context of another type
  // throws std::bad_cast here.
  MockupCiphertextTest()
      : he(HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 5, 40, 5))),
        mc(dynamic_cast<MockupContext&>(*he)), enc(*he)
  {
  }

  // Slots past the end of v hold zero, so {1, 2, 3, 4} fills slots 0 to 3 of 8. A chainIndex of -1
  // gives the top of the chain.
  CTile encrypt(const std::vector<double>& v, int chainIndex = -1)
  {
    CTile c(*he);
    enc.encodeEncrypt(c, v, chainIndex);
    return c;
  }

  std::vector<double> values(const CTile& c) { return enc.decryptDecodeDouble(c); }

  int count(RunStats::OperationType op) { return mc.getRunStats()->getOperationCount(op); }

  // Declared first because members are initialised in declaration order: mc refers to the object
  // he owns, and enc is built from it.
  std::shared_ptr<HeContext> he;
  MockupContext& mc;
  Encoder enc;
};

// Sets the warning flag for one scope. The destructor writes false rather than the earlier value,
// so these objects must not be nested: an inner one that ends would switch off the warnings of the
// outer one.
struct OverflowFlag
{
  explicit OverflowFlag(bool on) { norvantaInternalFlags().setBool("mockupOverflowWarning", on); }
  ~OverflowFlag() { norvantaInternalFlags().setBool("mockupOverflowWarning", false); }
};

} // namespace

TEST_F(MockupCiphertextTest, MultiplyRotateSaveLoad)
{
  CTile a = encrypt({1, 2, 3, 4});
  CTile b = encrypt({2, 2, 2, 2});
  EXPECT_EQ(a.getChainIndex(), 5);
  // The product is {2, 4, 6, 8, 0, 0, 0, 0}. The rotation by 1 moves each slot one place left and
  // carries the 2 from slot 0 round to slot 7. The multiplication includes a rescale, which takes
  // the chain index from 5 to 4.
  a.multiply(b);
  a.rotate(1);
  EXPECT_EQ(values(a), std::vector<double>({4, 6, 8, 0, 0, 0, 0, 2}));
  EXPECT_EQ(a.getChainIndex(), 4);

  std::stringstream ss;
  a.save(ss);
  std::shared_ptr<CTile> loaded = loadCTile(*he, ss);
  EXPECT_EQ(values(*loaded), values(a));
  EXPECT_EQ(loaded->getChainIndex(), 4);
}

TEST_F(MockupCiphertextTest, ArithmeticAndCounts)
{
  // Tracking has to run before the operations, and the counts then build up through the whole
  // test, so each expected number includes what earlier steps added.
  mc.startOperationCountTrack();
  CTile a = encrypt({2, 0, 0, 0, 0, 0, 0, 0}, 3);
  CTile b = encrypt({3}, 3);
  a.multiply(b);
  EXPECT_EQ(values(a)[0], 6);
  EXPECT_EQ(a.getChainIndex(), 2);
  EXPECT_EQ(count(RunStats::MULTIPLY_RAW), 1);
  EXPECT_EQ(count(RunStats::RELINEARIZE), 1);
  EXPECT_EQ(count(RunStats::RESCALE_RAW), 1);

  // Halves the value through the scale alone, so no plain multiplication is counted;
  // multiplyScalar below does count one.
  a.getCiphertext().multiplyByChangingScale(0.5);
  EXPECT_EQ(values(a)[0], 3);
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 0);
  a.multiplyScalar(3L);
  EXPECT_EQ(values(a)[0], 9);
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 1);

  CTile z(*he);
  enc.encodeEncrypt(z, std::vector<std::complex<double>>{{1, 0}, {0, 2}});
  // Multiplying a + bi by i gives -b + ai, so 1 becomes i and 2i becomes -2.
  z.multiplyImaginaryUnit();
  auto zc = enc.decryptDecodeComplex(z);
  EXPECT_EQ(zc[0], std::complex<double>(0, 1));
  EXPECT_EQ(zc[1], std::complex<double>(-2, 0));
  // The two conjugations cancel out, which leaves slot 0 at i for the negation below, and neither
  // is counted under CONJUGATE.
  z.conjugate();
  z.getCiphertext().conjugateRaw();
  EXPECT_EQ(count(RunStats::CONJUGATE), 0);
  z.negate();
  EXPECT_EQ(enc.decryptDecodeComplex(z)[0], std::complex<double>(0, -1));
  EXPECT_EQ(count(RunStats::NEGATE), 1);

  // Infinite values, which only arise from overflow (encoding refuses them), give
  // infinite products, not NaN: 1e15 squared ten times passes the extended range.
  CTile inf = encrypt({1e15});
  // Eight squarings give 1e3840, which still fits an 80-bit number; the ninth overflows to
  // infinity and the tenth multiplies infinity by itself. The operand is also the target, so this
  // needs a product that tolerates aliasing.
  for (int i = 0; i < 10; ++i)
    inf.multiplyRaw(inf);
  CTile two = encrypt({2});
  inf.multiplyRaw(two);
  EXPECT_EQ(values(inf)[0], std::numeric_limits<double>::infinity());
}

TEST_F(MockupCiphertextTest, Rotations)
{
  struct Case
  {
    int offset;
    std::vector<double> expected;
  };
  // Positive offsets rotate left, and offsets count modulo the 8 slots: 9 acts as 1, -17 as -1 and
  // 8 as 0.
  std::vector<Case> cases = {{1, {2, 3, 4, 5, 6, 7, 8, 1}},   {-1, {8, 1, 2, 3, 4, 5, 6, 7}},
                             {0, {1, 2, 3, 4, 5, 6, 7, 8}},   {9, {2, 3, 4, 5, 6, 7, 8, 1}},
                             {-17, {8, 1, 2, 3, 4, 5, 6, 7}}, {8, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const Case& c : cases) {
    CTile a = encrypt({1, 2, 3, 4, 5, 6, 7, 8});
    a.getCiphertext().rotate(c.offset); // the backend alone, without the tile's reduction
    EXPECT_EQ(values(a), c.expected) << "offset " << c.offset;
  }

  CTile a = encrypt({1, 2, 3, 4, 5, 6, 7, 8});
  a.innerSum(1, 8, false);
  EXPECT_EQ(values(a), std::vector<double>(8, 36));
  CTile r = encrypt({1, 2, 3, 4, 5, 6, 7, 8});
  // With the last argument true, each slot adds the slots before it instead of those after it,
  // wrapping at the start: slot 0 gets 1 + 8 + 7 + 6 = 22.
  r.getCiphertext().innerSum(1, 4, true);
  EXPECT_EQ(values(r), std::vector<double>({1 + 8 + 7 + 6, 2 + 1 + 8 + 7, 3 + 2 + 1 + 8,
                                            4 + 3 + 2 + 1, 5 + 4 + 3 + 2, 6 + 5 + 4 + 3,
                                            7 + 6 + 5 + 4, 8 + 7 + 6 + 5}));
  try {
    r.getCiphertext().innerSum(0, 4, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Rotation offsets should be positive.");
  }
}

TEST_F(MockupCiphertextTest, RotationCountsComposeKeys)
{
  mc.startOperationCountTrack(); // default keys: +-1, +-2, +-4
  CTile a = encrypt({1});
  // There is no key for 3, so the rotation takes two steps with keys that exist, such as 2 + 1 or
  // 4 - 1.
  a.rotate(3);
  EXPECT_EQ(count(RunStats::ROTATE), 2);
  CTile b = encrypt({1});
  // Summing 8 slots takes three doubling steps, with offsets 1, 2 and 4. Each one copies, rotates
  // and adds once, so ROTATE goes from 2 to 5.
  b.innerSum(1, 8, false);
  EXPECT_EQ(count(RunStats::ROTATE), 5);
  EXPECT_EQ(count(RunStats::C_COPY), 3);
  EXPECT_EQ(count(RunStats::ADD_RAW), 3);
}

TEST_F(MockupCiphertextTest, OperandChecks)
{
  CTile a = encrypt({1}, 5);
  CTile b = encrypt({1}, 3);
  // The chain indices 5 and 3 differ. The raw addition does not align them but throws, and a keeps
  // its index.
  EXPECT_THROW(a.getCiphertext().addRaw(b.getCiphertext()), std::invalid_argument);
  EXPECT_EQ(a.getChainIndex(), 5);

  // Operands of different lengths are refused before anything changes.
  MockupCiphertext shortOne(mc);
  EXPECT_THROW(a.getCiphertext().addRaw(shortOne), std::invalid_argument);
  EXPECT_EQ(values(a)[0], 1);

  // A rescale below chain index 0 is refused before the values change.
  CTile low = encrypt({3}, 0);
  CTile low2 = encrypt({3}, 0);
  // The multiplication would end in a rescale to chain index -1. A slot value of 9 afterwards
  // would mean that the product was written before the check.
  EXPECT_THROW(low.multiply(low2), std::invalid_argument);
  EXPECT_EQ(values(low)[0], 3);
}

TEST_F(MockupCiphertextTest, SaveLoadBodies)
{
  CTile a = encrypt({1.5, -2});
  auto& mcph = dynamic_cast<MockupCiphertext&>(a.getCiphertext());
  std::stringstream ss;
  // The body is a 4-byte chain index, an 8-byte scale and an 8-byte count, 20 bytes in all,
  // followed by two 8-byte doubles for each of the 8 slots.
  EXPECT_EQ(mcph.save(ss), 20 + 16 * 8);
  MockupCiphertext b(mc);
  EXPECT_EQ(b.load(ss), 20 + 16 * 8);
  EXPECT_EQ(b.getRawValues(), mcph.getRawValues());
  EXPECT_EQ(b.getChainIndex(), 5);

  // A count above the slot count fails in the reader; a count other than the slot
  // count, a chain index out of range, or a short stream fails too; the target stays.
  auto body = [](int32_t chainIndex, uint64_t n, int pairs) {
    std::stringstream s;
    s.write(reinterpret_cast<const char*>(&chainIndex), 4);
    double scale = 1;
    s.write(reinterpret_cast<const char*>(&scale), 8);
    s.write(reinterpret_cast<const char*>(&n), 8);
    for (int i = 0; i < 2 * pairs; ++i)
      s.write(reinterpret_cast<const char*>(&scale), 8);
    return s;
  };
  {
    // No values follow the count, so the exact message shows that 9 is refused for its size and
    // not because the stream ran out.
    auto s = body(1, 9, 0);
    try {
      b.load(s);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "A saved count or size (9) is larger than the largest allowed "
                             "there (8): the data is damaged");
    }
  }
  // The stream is complete, with 3 values for a count of 3, so only the mismatch with the 8 slots
  // can make it fail.
  auto s3 = body(1, 3, 3);
  EXPECT_THROW(b.load(s3), std::runtime_error);
  auto s99 = body(99, 8, 8);
  EXPECT_THROW(b.load(s99), std::runtime_error);
  // Claims 8 values but holds 7, so the read runs out in the last slot. The checks below show that
  // nothing read before that reached b.
  auto sShort = body(1, 8, 7);
  EXPECT_THROW(b.load(sShort), std::runtime_error);
  EXPECT_EQ(b.getRawValues(), mcph.getRawValues());
  EXPECT_EQ(b.getChainIndex(), 5);
}

TEST(MockupCiphertextLargeTest, WhatALargeContextSavesItLoadsBack)
{
  // Contexts allow far more slots than any fixed bound on saved ciphertexts would.
  auto big = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(131072, 2, 40, 5));
  Encoder enc(*big);
  std::vector<double> vals(131072);
  // Multiples of 0.25 up to 249.75 are exact in a double, so the round trip can be compared with
  // plain equality.
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = 0.25 * static_cast<double>(i % 1000);
  CTile c(*big);
  enc.encodeEncrypt(c, vals);
  std::stringstream ss;
  c.save(ss);
  CTile back(*big);
  back.load(ss);
  EXPECT_EQ(enc.decryptDecodeDouble(back), enc.decryptDecodeDouble(c));
}

TEST_F(MockupCiphertextTest, OverflowWarnings)
{
  CTile a = encrypt({30, -33});
  CTile b = encrypt({10, 0, 0, 2});
  {
    // This scope must close before the flag is turned on below, since the destructor clears it.
    OverflowFlag off(false);
    CapturedWarnings warnings;
    a.getCiphertext().add(b.getCiphertext());
    EXPECT_EQ(warnings.text, "");
  }
  OverflowFlag on(true);
  // The sums are 40 and 32. The 32 lies exactly on the bound and is not counted, hence 1 of 8.
  CTile c = encrypt({30, 32});
  CTile d = encrypt({10});
  {
    // One line per check of the sum (the addition checks it twice), not one per slot.
    CapturedWarnings warnings;
    c.getCiphertext().add(d.getCiphertext());
    const std::string line = "Warning: MockupCiphertext overflow detected: 1 of 8 values outside "
                             "the supported range (-2^5, 2^5), the first (40,0).\n";
    EXPECT_EQ(warnings.text, line + line);
  }
  CTile e = encrypt({-33, 0.5});
  // Created after the encryption, so that the text holds just what the two explicit checks below
  // report.
  CapturedWarnings warnings;
  auto& me = dynamic_cast<MockupCiphertext&>(e.getCiphertext());
  me.checkOverflow(5);
  // An argument of 0 narrows the bound to 2^0 = 1. The 0.5 still fits, so again one value is
  // reported.
  me.checkOverflow(0);
  EXPECT_EQ(warnings.text,
            "Warning: MockupCiphertext overflow detected: 1 of 8 values outside the supported "
            "range (-2^5, 2^5), the first (-33,0).\n"
            "Warning: MockupCiphertext overflow detected: 1 of 8 values outside the supported "
            "range (-2^0, 2^0), the first (-33,0).\n");
  EXPECT_EQ(warnings.kinds, std::vector<WarningKind>(2, WarningKind::PRECISION));
}

TEST_F(MockupCiphertextTest, CorruptSavedTilesNeverCrash)
{
  CTile a = encrypt({1, 2, 3});
  std::stringstream ss;
  a.save(ss);
  const std::string saved = ss.str();
  // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 gen(7);
  for (int round = 0; round < 500; ++round) {
    std::string bytes = saved;
    for (int k = 0; k < 3; ++k)
      bytes[gen() % bytes.size()] = char(gen());
    // Every fifth round also cuts the stream to a random shorter length, possibly zero, to cover
    // reads that run out.
    if (round % 5 == 0)
      bytes.resize(gen() % bytes.size());
    std::stringstream in(bytes);
    try {
      std::shared_ptr<CTile> loaded = loadCTile(*he, in);
      // Whatever loads is a whole ciphertext of this context.
      EXPECT_TRUE(loaded->isEmpty() || values(*loaded).size() == 8);
    } catch (const std::exception&) {
    }
  }
}

// Sign changes work on the 80-bit encodings; they must act on zeros, infinities,
// NaNs and numbers below the double range exactly as the arithmetic negation does.
TEST_F(MockupCiphertextTest, SignChangesOfSpecialValues)
{
  using V = std::complex<long double>;
  const long double inf = std::numeric_limits<long double>::infinity();
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const long double tiny = std::numeric_limits<long double>::denorm_min();
  // There is one value per slot. The set includes numbers that a detour through double would turn
  // into zero or infinity.
  const std::vector<V> start = {{1, -0.0L}, {-inf, nan}, {-nan, 0.0L}, {tiny, -1e4000L},
                                {2, 3},     {-5, 7},     {0.5L, -0.25L}, {-0.0L, inf}};
  // The same bits, NaNs and signed zeros included.
  auto same = [](long double got, long double want) {
    // Since 0.0 == -0.0 holds, only the sign bit tells the zeros apart. NaN never equals itself,
    // so for NaNs the sign and the NaN state are compared.
    return std::signbit(got) == std::signbit(want) &&
           (std::isnan(got) ? std::isnan(want) : got == want);
  };
  struct Case
  {
    const char* name;
    void (*op)(CTile&);
    V (*expected)(const V&);
  };
  const Case cases[] = {
      {"negate", [](CTile& c) { c.negate(); }, [](const V& v) { return V(-v.real(), -v.imag()); }},
      {"conjugate", [](CTile& c) { c.conjugate(); },
       [](const V& v) { return V(v.real(), -v.imag()); }},
      {"multiplyImaginaryUnit", [](CTile& c) { c.multiplyImaginaryUnit(); },
       [](const V& v) { return V(-v.imag(), v.real()); }},
  };
  for (const Case& k : cases) {
    CTile c = encrypt({0});
    auto& m = dynamic_cast<MockupCiphertext&>(c.getCiphertext());
    // Puts the values in directly, since encoding refuses infinite ones. The operation then works
    // in place, so m still shows its result.
    m.setRawValues(start);
    k.op(c);
    for (size_t i = 0; i < start.size(); ++i) {
      const V want = k.expected(start[i]);
      const V got = m.getRawValues()[i];
      EXPECT_TRUE(same(got.real(), want.real()) && same(got.imag(), want.imag()))
          << k.name << " of value " << i;
    }
  }
}
