/*
 * Runs values through the clear-value simulator's encoder, into plaintexts and ciphertexts and
 * back, and compares the outcome with plain arithmetic or with a second encoding of the same data.
 * The fixture gives each test a fresh eight-slot context with one encoder bound to it, and
 * counting is on before the test body starts, so counts begin at zero. Calls that must be refused
 * are followed by checks that the objects involved kept their earlier contents. Where storage may
 * be reused or shared, a test leaves nonzero values behind first, so that leftovers would show.
 */
#include "norvanta/hebase/counting/EmptyCiphertext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/counting/EmptyPlaintext.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/mockup/MockupEncoder.h"
#include "norvanta/hebase/mockup/MockupPlaintext.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/StridedSlots.h"
#include "norvanta/base/AlwaysAssert.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <sstream>

using namespace norvanta;

namespace {

class MockupEncoderTest : public ::testing::Test
{
protected:
  // Members are built in declaration order, so `he` must stay declared ahead of `enc`, whose
  // initializer dereferences it.
  MockupEncoderTest()
      : he(std::dynamic_pointer_cast<MockupContext>(
            HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 5, 40, 10)))),
        enc(*he)
  {
    he->startOperationCountTrack();
  }

  // Counts accumulate over the whole test, so each expectation includes the operations of the
  // earlier steps.
  int count(RunStats::OperationType op) { return he->getRunStats()->getOperationCount(op); }

  std::shared_ptr<MockupContext> he;
  MockupEncoder enc;
};

} // namespace

TEST_F(MockupEncoderTest, EncodeDecode)
{
  MockupPlaintext p(*he);
  enc.encode(p, std::vector<double>{1.5, -2}, 3);
  EXPECT_EQ(enc.decodeDouble(p), std::vector<double>({1.5, -2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(count(RunStats::ENCODE), 1);
  EXPECT_EQ(count(RunStats::DECODE_DOUBLE), 1);
  EXPECT_EQ(p.getChainIndex(), 3);

  enc.encode(p, std::vector<std::complex<double>>{{1, 2}}, 3);
  EXPECT_EQ(enc.decodeComplex(p)[0], std::complex<double>(1, 2));
  // A complex decode is counted under the same operation as a real one, so the total goes from 1
  // to 2.
  EXPECT_EQ(count(RunStats::DECODE_DOUBLE), 2);

  // Too many values: refused before the plaintext changes, naming the invariant.
  EXPECT_THROW(enc.encode(p, std::vector<double>(9, 1.0), 3), assert_error);
  // The call is repeated because the first check sees only the exception type; this one captures
  // the text.
  EXPECT_NE(testutil::errorOf([&] { enc.encode(p, std::vector<double>(9, 1.0), 3); })
                .find(": encode: Assertion failed: p.rawVals.size() == p.slotCount()"),
            std::string::npos);
  // Slot 0 still holds 1+2i after two refused encodings of nine values into eight slots.
  EXPECT_EQ(enc.decodeComplex(p)[0], std::complex<double>(1, 2));
}

TEST_F(MockupEncoderTest, AllZeroesFollowsTheValues)
{
  MockupPlaintext p(*he);
  // A plaintext that nothing was encoded into does not count as all zeroes.
  EXPECT_FALSE(p.isAllZeroes());
  struct Case
  {
    double value;
    bool zero;
  };
  // The values 1e-11 and 1e-9 lie on either side of the tolerance. Zero comes back after a nonzero
  // case to show that the flag can return to true, and 5 comes last because the addition below
  // starts from it.
  for (Case c : {Case{0, true}, Case{1e-11, true}, Case{1e-9, false}, Case{0, true}, Case{5, false}}) {
    enc.encode(p, std::vector<double>(8, c.value), 2);
    EXPECT_EQ(p.isAllZeroes(), c.zero) << c.value;
  }
  // Adding and decrypting update it too.
  MockupPlaintext minus(*he);
  // `p` still holds 5 in its eight slots, so adding -5 gives 0 in each.
  enc.encode(minus, std::vector<double>(8, -5.0), 2);
  p.add(minus);
  EXPECT_TRUE(p.isAllZeroes());
  MockupCiphertext c(*he);
  // One nonzero slot among eight is enough to clear the flag. `p` reports all zeroes just before
  // this, so decryption has to replace the flag along with the values.
  enc.encode(minus, std::vector<double>{1}, 2);
  enc.encrypt(c, minus);
  enc.decrypt(p, c);
  EXPECT_FALSE(p.isAllZeroes());
}

TEST_F(MockupEncoderTest, EncryptDecryptCarryEverything)
{
  // Device and scale are set before encoding and differ from an unplaced object and from the scale
  // 1.0, so the checks below cannot pass on values left at their defaults.
  enc.setDefaultDevice(DEVICE_GPU, 1);
  enc.setDefaultScale(1024);
  MockupPlaintext p(*he);
  enc.encode(p, std::vector<double>{7, 8}, 4);
  MockupCiphertext c(*he);
  enc.encrypt(c, p);
  MockupPlaintext q(*he);
  enc.decrypt(q, c);
  EXPECT_EQ(q.getRawValues(), p.getRawValues());
  EXPECT_EQ(q.getChainIndex(), 4);
  EXPECT_EQ(q.getScale(), 1024);
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(q.getCurrentDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(count(RunStats::ENCRYPT), 1);
  EXPECT_EQ(count(RunStats::DECRYPT), 1);

  enc.restoreDefaultScale();
  EXPECT_EQ(enc.getDefaultScale(3), 1.0);

  // A new encoder starts from the context's default scale, but restores 1.0.
  he->setDefaultScale(2);
  MockupEncoder fromContext(*he);
  EXPECT_EQ(fromContext.getDefaultScale(0), 2);
  fromContext.setDefaultScale(1024);
  fromContext.restoreDefaultScale();
  EXPECT_EQ(fromContext.getDefaultScale(0), 1.0);
}

TEST_F(MockupEncoderTest, PlaintextRotateAddSaveLoad)
{
  MockupPlaintext p(*he);
  // Positive offsets move values toward slot 0, modulo the eight slots: 1 brings the 2 to the
  // front, -1 brings the 8 round from the end, and 9 acts as 1. Encoding again in each pass keeps
  // the rotations from adding up.
  for (auto [offset, first] : std::vector<std::pair<int, double>>{{1, 2}, {-1, 8}, {9, 2}}) {
    enc.encode(p, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}, 2);
    p.rotate(offset);
    EXPECT_EQ(enc.decodeDouble(p)[0], first) << offset;
  }
  // The scale is changed after encoding, so the loaded 3.5 can only have come from the stream.
  p.setScale(3.5);
  std::stringstream ss;
  p.save(ss);
  MockupPlaintext q(*he);
  q.load(ss);
  EXPECT_EQ(q.getRawValues(), p.getRawValues());
  EXPECT_EQ(q.getScale(), 3.5);
  EXPECT_EQ(q.getChainIndex(), 2);

  // `other` has had nothing encoded into it, so it has no values to add to the eight slots of `q`.
  MockupPlaintext other(*he);
  EXPECT_THROW(q.add(other), std::invalid_argument);
}

// Encoding widens doubles to extended precision through their encodings; every
// kind of double must come out as the arithmetic conversion gives it.
TEST_F(MockupEncoderTest, EncodingWidensEveryDoubleExactly)
{
  const double inf = std::numeric_limits<double>::infinity();
  // Zeros and subnormals have an exponent field of zero, infinities and NaNs one of all ones, so
  // adjusting the exponent bias alone would widen them wrongly. A third of the smallest normal
  // double is itself subnormal.
  const std::vector<std::complex<double>> values = {
      {1.5, -0.0},
      {std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::min() / 3},
      {std::numeric_limits<double>::max(), -inf},
      {std::numeric_limits<double>::quiet_NaN(), -1e-300}};
  MockupPlaintext p(*he);
  enc.encode(p, values, 3);
  for (size_t i = 0; i < 8; ++i) {
    // Slots 4 to 7 lie past the four given values and must hold positive zero in both parts.
    const std::complex<double> v = i < values.size() ? values[i] : 0;
    for (int part = 0; part < 2; ++part) {
      const double d = part == 0 ? v.real() : v.imag();
      const long double got =
          part == 0 ? p.getRawValues()[i].real() : p.getRawValues()[i].imag();
      // The sign is compared separately because -0.0 equals 0.0, and NaN gets its own test below
      // because it compares unequal even to itself.
      EXPECT_EQ(std::signbit(got), std::signbit(d)) << i << " " << part;
      if (std::isnan(d))
        EXPECT_TRUE(std::isnan(got)) << i;
      else
        EXPECT_EQ(got, (long double)d) << i << " " << part;
    }
  }
}

// Value vectors of destroyed plaintexts are reused: an encoding into one must
// still fill the slots past the given values with zeros, and a copy must not
// share anything with its source.
TEST_F(MockupEncoderTest, ReusedValueVectorsStartClean)
{
  for (int round = 0; round < 3; ++round) {
    {
      // The inner scope destroys `full` before `p` is built, so a vector holding eight sevens is
      // available for reuse.
      MockupPlaintext full(*he);
      enc.encode(full, std::vector<double>(8, 7.0), 3);
    }
    MockupPlaintext p(*he);
    enc.encode(p, std::vector<double>{1, 2}, 3);
    EXPECT_EQ(enc.decodeDouble(p), std::vector<double>({1, 2, 0, 0, 0, 0, 0, 0}));
    // The copy is taken before `p` is doubled in place to 2 and 4; shared storage would show those
    // values in the copy.
    MockupPlaintext copy(p);
    p.add(p);
    EXPECT_EQ(enc.decodeDouble(copy), std::vector<double>({1, 2, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(MockupEncoderTest, ObjectsOfAnotherBackendAreRefusedUnchanged)
{
  // The other backend gets the same requirement, so the objects differ in backend and not in the
  // requested configuration.
  EmptyContext dry;
  dry.init(HeConfigRequirement::insecure(8, 5, 40, 10));
  EmptyPlaintext foreignPlain(dry);
  EmptyCiphertext foreignCipher(dry);
  MockupPlaintext p(*he);
  enc.encode(p, std::vector<double>{1, 2}, 3);
  MockupCiphertext c(*he);
  enc.encrypt(c, p);
  // The foreign object takes a different role in each call: target, source, or operand of an
  // in-place operation.
  const std::vector<std::function<void()>> refused = {
      [&] { enc.encode(foreignPlain, std::vector<double>{1}, 3); },
      [&] { enc.encrypt(foreignCipher, p); },
      [&] { enc.encrypt(c, foreignPlain); },
      [&] { enc.decrypt(p, foreignCipher); },
      [&] { enc.decodeDouble(foreignPlain); },
      [&] { c.addRaw(foreignCipher); },
      [&] { c.multiplyPlainRaw(foreignPlain); },
      [&] { p.add(foreignPlain); },
  };
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_THROW(refused[i](), std::bad_cast) << i;
  // Comparing `c` with `p` would miss an equal change to both, so the next line also pins one slot
  // of `p` to its known value.
  EXPECT_EQ(c.getRawValues(), p.getRawValues());
  EXPECT_EQ(enc.decodeDouble(p)[1], 2);
  EXPECT_TRUE(foreignCipher.isEmpty());
}

// Slots read straight from a strided source hold exactly what the gathered values
// give, in every order of the source against the slots, with the slots outside the
// blocks zero; a value that is not finite is refused in the gathered form's words.
TEST_F(MockupEncoderTest, StridedSourcesEncodeAsTheirGatheredValues)
{
  // A 4 x 2 array, first index fastest, with values whose widening shows every bit.
  std::vector<double> values(8);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = (i % 2 ? -1.0 : 1.0) / double(3 + i);
  using Block = StridedSlots::Block;
  // A block lists its first slot, first element, slot strides, element strides and counts. In the
  // reversed case slot 2i+j takes element 7-i-4j, so slot 0 takes element 7 and slot 1 takes
  // element 3. In the last case slots 1 and 3 take elements 0 and 4, slots 4 to 6 take elements 5
  // to 7, and slots 0, 2 and 7 stay zero.
  const std::vector<std::pair<const char*, std::vector<Block>>> cases = {
      {"in order", {{0, 0, {1, 4}, {1, 4}, {4, 2}}}},
      {"transposed", {{0, 0, {2, 1}, {1, 4}, {4, 2}}}},
      {"transposed, reversed source", {{0, 7, {2, 1}, {-1, -4}, {4, 2}}}},
      {"two blocks, slots left out", {{1, 0, {2, 0}, {4, 0}, {2, 1}}, {4, 5, {1, 0}, {1, 0}, {3, 1}}}},
  };
  for (const auto& [name, blocks] : cases) {
    SCOPED_TRACE(name);
    StridedSlots source;
    source.values = values.data();
    source.blocks = blocks;
    source.slots = 8;
    // The total is 4*2 = 8 for the single-block cases and 2*1 + 3*1 = 5 for the last one.
    for (const Block& b : blocks)
      source.usedSlots += long(b.count[0]) * b.count[1];
    std::vector<double> gathered;
    source.gather(gathered);
    MockupPlaintext direct(*he), reference(*he);
    enc.encode(reference, gathered, 2);
    enc.encodeStrided(direct, source, 2);
    EXPECT_EQ(direct.getRawValues(), reference.getRawValues());
    EXPECT_EQ(direct.getChainIndex(), 2);
    // The encoders' default gathers.
    MockupPlaintext byDefault(*he);
    // The qualified name bypasses virtual dispatch, so the base implementation runs instead of the
    // simulator's own.
    enc.AbstractEncoder::encodeStrided(byDefault, source, 2);
    EXPECT_EQ(byDefault.getRawValues(), reference.getRawValues());

    // This is the element that the last block starts from, so a slot is sure to read it: index 7
    // in the reversed case, index 5 in the last one. `source` points into the same array and sees
    // the NaN at once.
    double& last = values[blocks.back().element];
    const double kept = last;
    last = std::numeric_limits<double>::quiet_NaN();
    source.gather(gathered);
    const std::string expected =
        testutil::errorOf<std::invalid_argument>([&] { HeUtils::validateFinite(gathered); });
    EXPECT_NE(expected.find("only finite values can be encoded"), std::string::npos);
    EXPECT_EQ(testutil::errorOf<std::invalid_argument>(
                  [&] { enc.encodeStrided(direct, source, 2); }),
              expected);
    // The refused call must leave the slots of the earlier successful encoding in place.
    EXPECT_EQ(direct.getRawValues(), reference.getRawValues());
    // The cases share `values`, so the NaN must be taken out before the next one gathers.
    last = kept;
  }
}
