/*
 * Turns encrypted bits back into numbers and checks the result against the plain value. Each test
 * builds its own Fixture, which encrypts a value as one tile per bit, hands the tiles to the
 * extractor with a number format, and decrypts the first slot of what comes back. Integers,
 * fixed-point and floating-point formats are covered, then several numbers in one bit array and
 * the chain indices at which the bits are bootstrapped first.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/aes/impl/NumbersExtractor.h"

#include "base/TestHelpers.h"
#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

struct Fixture
{
  std::shared_ptr<HeContext> he = aesSimContext(4, 10);
  // Built from he, so it has to stay declared after it: members are initialized in declaration
  // order.
  Encoder enc{*he};

  // The n bits of value, least significant first, each in every slot.
  NumbersExtractor::Bits bits(uint64_t value, int n, int chainIndex = -1)
  {
    NumbersExtractor::Bits res;
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<CTile>(*he);
      enc.encodeEncrypt(*t, static_cast<int>((value >> i) & 1), chainIndex);
      res.push_back(t);
    }
    return res;
  }

  // One slot is enough, because bits() puts the same bit in all slots of a tile.
  double value(const CTile& t) { return enc.decryptDecodeDouble(t)[0]; }
};

// Copies the representation instead of converting the value: 1.0f gives 0x3f800000, not 1.
uint32_t floatBits(float f)
{
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

} // namespace

TEST(NumbersExtractorTest, IntegersAndFixedPoint)
{
  Fixture f;
  struct Case
  {
    uint64_t bits;
    NumberConfig config;
    double expected;
  };
  // With 8 fraction bits, 0xff80 is -128 as a signed 16-bit integer, and -128 / 256 = -0.5. With 2
  // fraction bits, 0x03 is 3 / 4.
  for (const Case& c : std::vector<Case>{
           {0x05, NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 5},
           {0xff, NumberConfig::integer(SIZE_8_BIT, SIGNED), -1},
           {0x80, NumberConfig::integer(SIZE_8_BIT, SIGNED), -128},
           {0x7f, NumberConfig::integer(SIZE_8_BIT, SIGNED), 127},
           {0xfffe, NumberConfig::integer(SIZE_16_BIT, SIGNED), -2},
           {0xffffffff, NumberConfig::integer(SIZE_32_BIT, UNSIGNED), 4294967295.0},
           {0x80000000, NumberConfig::integer(SIZE_32_BIT, SIGNED), -2147483648.0},
           {0xff80, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8), -0.5},
           {0x80, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8), 0.5},
           {0x03, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 2), 0.75},
           {0x01, NumberConfig::bit(), 1}}) {
    auto b = f.bits(c.bits, static_cast<int>(c.config.getNumBits()));
    auto res = NumbersExtractor::extract(b, c.config);
    ASSERT_EQ(res.size(), 1u);
    // The tolerance is relative above 1 and absolute below it, so 4294967295 may be off by about
    // 4295.
    EXPECT_NEAR(f.value(*res[0]), c.expected, 1e-6 * std::max(1.0, std::fabs(c.expected)))
        << std::hex << c.bits;
  }
  // A single bit already is its number: the same tile pointer comes back, not a copy.
  auto bit = f.bits(1, 1);
  EXPECT_EQ(NumbersExtractor::extract(bit, NumberConfig::bit())[0], bit[0]);
}

TEST(NumbersExtractorTest, FloatingPointWithinItsExponentRange)
{
  Fixture f;
  // Subnormals read as zero, and the top exponent is not special: 0x7c00 is infinity in IEEE half
  // precision, but here it gives 2^(31 - 15) = 65536.
  for (auto [bits, expected] : std::vector<std::pair<uint64_t, double>>{
           {0x3c00, 1.0}, {0xc000, -2.0}, {0x0001, 0.0}, {0x7c00, 65536.0}}) {
    auto res = NumbersExtractor::extract(f.bits(bits, 16), NumberConfig::floatingPoint(SIZE_16_BIT));
    EXPECT_NEAR(f.value(*res[0]), expected, 1e-6 * std::max(1.0, std::fabs(expected)))
        << std::hex << bits;
  }
  // The tolerance is purely relative, since with an absolute 1e-6 a result of 0 would pass for
  // 2^-31.
  for (double v : {1.0, -0.5, std::ldexp(1.0, 32), std::ldexp(1.0, -31), 3.25, -1234.5}) {
    auto res = NumbersExtractor::extract(f.bits(floatBits(static_cast<float>(v)), 32),
                                         NumberConfig::floatingPoint(SIZE_32_BIT));
    EXPECT_NEAR(f.value(*res[0]), v, 1e-6 * std::fabs(v)) << v;
  }
  // Exponents outside the 32-bit range give zero instead of a wrong number, and so do infinity and
  // NaN.
  for (float v : {std::ldexp(1.0f, 33), std::ldexp(1.0f, -32), 0.0f, 1e-40f,
                  std::numeric_limits<float>::infinity(), std::nanf("")}) {
    auto res = NumbersExtractor::extract(f.bits(floatBits(v), 32),
                                         NumberConfig::floatingPoint(SIZE_32_BIT));
    EXPECT_NEAR(f.value(*res[0]), 0, 1e-9) << v;
  }
}

TEST(NumbersExtractorTest, SeveralNumbersAndBootstrapThresholds)
{
  Fixture f;
  NumberConfig u8 = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  // The lowest byte is the first number, so 0x030201 yields 1, 2, 3.
  auto b = f.bits(0x030201, 24);
  auto res = NumbersExtractor::extract(b, u8);
  ASSERT_EQ(res.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(f.value(*res[i]), i + 1, 1e-9);
  // 20 bits leave a remainder of 4 for 8-bit numbers, while an empty array divides evenly and
  // yields no numbers.
  EXPECT_EQ(assertionOf([&] { NumbersExtractor::extract(f.bits(0, 20), u8); }),
            "bits.size() % bitsPerVal == 0");
  EXPECT_TRUE(NumbersExtractor::extract({}, u8).empty());

  // minBs is 3: bits at 4 (one level above) are bootstrapped before an unsigned integer,
  // bits at 5 are not, bits below the minimum never are.
  for (auto [ci, after] : std::vector<std::pair<int, int>>{{4, 13}, {5, 5}, {2, 2}}) {
    auto low = f.bits(5, 8, ci);
    auto r = NumbersExtractor::extract(low, u8);
    // Bootstrapping acts on the caller's own tiles, so its effect shows in low after the call.
    EXPECT_EQ(low[0]->getChainIndex(), after) << "bits at " << ci;
    EXPECT_NEAR(f.value(*r[0]), 5, 1e-9);
  }
  EXPECT_EQ(assertionOf([&] { NumbersExtractor::extractFloat(f.bits(0, 8)); }),
            "numBits == 16 || numBits == 32");
}
