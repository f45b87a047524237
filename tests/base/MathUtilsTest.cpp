/*
 * Checks the arithmetic helpers in MathUtils at the points where plain C++ operators would give
 * another answer or overflow: negative operands, the ends of the integer ranges, NaN and infinity.
 * Many cases also fix which exception reports a bad argument, since some functions throw
 * assert_error and others std::invalid_argument. The later tests cover helpers on whole vectors
 * and random integers, including exact draws from seeded generators.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>

using namespace norvanta;

TEST(MathUtilsTest, ModIsNeverNegative)
{
  // The % operator gives -1 here; the result is shifted by the modulus into the range from 0 to 4.
  EXPECT_EQ(MathUtils::mod(-1, 5), 4);
  EXPECT_EQ(MathUtils::mod(5, 5), 0);
  EXPECT_EQ(MathUtils::mod(-10, 5), 0);
  // The plain expression INT_MIN % -1 is undefined in C++ because its quotient overflows, so this
  // case must not reach the bare operator.
  EXPECT_EQ(MathUtils::mod(INT_MIN, -1), 0);
  EXPECT_DOUBLE_EQ(MathUtils::mod(-7.5, 5.0), 2.5);
  EXPECT_THROW(MathUtils::mod(3, 0), assert_error);
  EXPECT_THROW(MathUtils::mod(3.0, 0.0), assert_error);
}

TEST(MathUtilsTest, IntegerDivisionCeilForAllSigns)
{
  struct Case
  {
    int a, d, expected;
  };
  // Rounding goes towards positive infinity, so -3.5 becomes -3 and 3.5 becomes 4. For INT_MAX / 2
  // the familiar (a + d - 1) / d would overflow in the addition, yet the answer, 2^30, fits.
  const Case cases[] = {{7, 2, 4},   {-7, 2, -3}, {7, -2, -3},       {-7, -2, 4},
                        {0, -3, 0},  {6, 3, 2},   {INT_MAX, 2, 1 << 30}, {INT_MIN, 2, INT_MIN / 2},
                        {INT_MIN, -2, 1 << 30}};
  for (const Case& c : cases)
    EXPECT_EQ(MathUtils::integerDivisionCeil(c.a, c.d), c.expected) << c.a << "/" << c.d;
  EXPECT_THROW(MathUtils::integerDivisionCeil(1, 0), assert_error);
  // The true quotient is 2^31, one more than an int can hold. It is reported with a different
  // exception from a zero divisor.
  EXPECT_THROW(MathUtils::integerDivisionCeil(INT_MIN, -1), std::invalid_argument);
}

TEST(MathUtilsTest, ConvolutionOutputSize)
{
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 1, 0, 0), 3);
  // The padding on both sides is added before the stride divides: (5 - 3 + 1 + 1) / 2 + 1 = 3.
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 2, 1, 1), 3);
  try {
    MathUtils::getConvolutionOutputSize(5, 3, 1, -1, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Illegal padding");
  }
  EXPECT_THROW(MathUtils::getConvolutionOutputSize(5, 3, 0, 0, 0), std::invalid_argument);
}

TEST(MathUtilsTest, PowersOfTwo)
{
  // This is the largest power of two in 64 bits. It rounds up to itself, but the next value has no
  // power above it to go to and must throw.
  const uint64_t top = uint64_t(1) << 63;
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(0), 0u);
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(1), 1u);
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(5), 8u);
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(top), top);
  try {
    MathUtils::roundUpToPowerOf2(top + 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Can't round up, value to large: 9223372036854775809");
  }
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(0), 0u);
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(7), 4u);
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(~uint64_t(0)), top);
  EXPECT_EQ(MathUtils::integerPow2(0), 1);
  // An exponent of 62 gives the largest power of two that a signed 64-bit result can hold.
  EXPECT_EQ(MathUtils::integerPow2(62), int64_t(1) << 62);
  EXPECT_THROW(MathUtils::integerPow2(64), assert_error);
  EXPECT_THROW(MathUtils::integerPow2(-1), assert_error);
  EXPECT_FALSE(MathUtils::isPowerOf2(0));
  EXPECT_TRUE(MathUtils::isPowerOf2(top));
  EXPECT_FALSE(MathUtils::isPowerOf2(6));
  // Positions count from 1, and zero, which has no set bit, shares the answer 1 with the value 1.
  EXPECT_EQ(MathUtils::getMsbPosition(0), 1);
  EXPECT_EQ(MathUtils::getMsbPosition(1), 1);
  EXPECT_EQ(MathUtils::getMsbPosition(3), 2);
  EXPECT_EQ(MathUtils::getMsbPosition(4), 3);
  EXPECT_EQ(MathUtils::getMsbPosition(top), 64);
}

TEST(MathUtilsTest, IntegralityTests)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(MathUtils::isInt(-2147483647.0));
  // Both ends of the int range are excluded although an int can hold them, so the accepted values
  // run from -2147483647 to 2147483646.
  EXPECT_FALSE(MathUtils::isInt(2147483647.0));
  EXPECT_FALSE(MathUtils::isInt(-2147483648.0));
  EXPECT_FALSE(MathUtils::isInt(1.5));
  EXPECT_FALSE(MathUtils::isInt(nan));
  EXPECT_TRUE(MathUtils::isInt64(4e18));
  // This is 2^63, one above the largest int64_t and exactly representable as a double.
  EXPECT_FALSE(MathUtils::isInt64(9223372036854775808.0));
  EXPECT_FALSE(MathUtils::isInt64(std::numeric_limits<double>::infinity()));
}

TEST(MathUtilsTest, ToleranceComparisons)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(MathUtils::isEqual(0, 1e-11));
  // The gap is as small as in the line above, but between two nonzero values it is judged relative
  // to their size, and here one is twice the other. Against an exact zero the size of the other
  // value decides.
  EXPECT_FALSE(MathUtils::isEqual(1e-11, 2e-11));
  EXPECT_TRUE(MathUtils::isEqual(1000, 1000 + 1e-8));
  EXPECT_FALSE(MathUtils::isEqual(nan, nan));
  // Unlike with ==, infinity does not equal itself here.
  EXPECT_FALSE(MathUtils::isEqual(inf, inf));
  EXPECT_FALSE(MathUtils::isLess(1000, 1000 + 1e-8));
  EXPECT_TRUE(MathUtils::isLess(1, 2));
  // The left side is slightly larger, but a difference within the tolerance counts as equal. For
  // the same reason isLess() above answers false.
  EXPECT_TRUE(MathUtils::isLessOrEqual(1000 + 1e-8, 1000));
  EXPECT_FALSE(MathUtils::isLessOrEqual(nan, 1));
  EXPECT_EQ(MathUtils::getRelativeError(0, 0), 0);
  EXPECT_EQ(MathUtils::getRelativeError(0, 3), 1);
  // The difference of 4 is divided by the magnitude 2, so the result can exceed 1.
  EXPECT_DOUBLE_EQ(MathUtils::getRelativeError(-2, 2), 2);
}

TEST(MathUtilsTest, VectorHelpers)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<double>{}));
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<double>{1e-11, -1e-11}));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<double>{0, 1e-9}));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<double>{0, nan}));
  // The real part is zero, so only the imaginary part can make this fail.
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<std::complex<double>>{{0, 1e-9}}));
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<std::complex<double>>{{1e-11, 0}}));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<int>{0, 0, 1}));
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<int>{0, 0}));
  EXPECT_EQ(MathUtils::toString(3.14159, 3), "3.14");

  // Powers of two have exact reciprocals, which makes exact comparison of doubles valid here.
  EXPECT_EQ(MathUtils::getInverse({2, -4}), (std::vector<double>{0.5, -0.25}));
  try {
    // Negative zero compares equal to zero, so it must be refused as well.
    MathUtils::getInverse({1, -0.0});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot inverse vector that contains zero value(s)");
  }
}

TEST(MathUtilsTest, FillPermKeepsFixedPointsThenFillsSmallestUnused)
{
  struct Case
  {
    std::vector<int> in, out;
  };
  // A -1 marks a free slot. In the first row 0 is already placed, so the unused 1, 2 and 3 fill
  // the free slots from left to right.
  const Case cases[] = {{{-1, 0, -1, -1}, {1, 0, 2, 3}},
                        {{-1, -1, 0}, {2, 1, 0}},
                        {{}, {}},
                        {{2, 1, 0}, {2, 1, 0}}};
  // The case is copied because fillPerm() changes its argument in place.
  for (Case c : cases) {
    MathUtils::fillPerm(c.in);
    EXPECT_EQ(c.in, c.out);
  }
  // The first input repeats 0 and the second holds 3, outside the range 0 to 2. Both must be
  // rejected with the vector unchanged.
  for (std::vector<int> bad : {std::vector<int>{0, 0, -1}, std::vector<int>{3, -1, -1}}) {
    std::vector<int> before = bad;
    EXPECT_THROW(MathUtils::fillPerm(bad), std::invalid_argument);
    EXPECT_EQ(bad, before);
  }
}

TEST(MathUtilsTest, RandIntStaysInRange)
{
  for (int i = 0; i < 50; ++i) {
    int r = MathUtils::randInt(-2, 2);
    EXPECT_GE(r, -2);
    EXPECT_LE(r, 2);
  }
  // Golden draws: a seed must give these under any standard library.
  std::mt19937 gen(5489);
  // The three draws share one generator, so their order and the number of raw values each consumes
  // are part of the expected results.
  EXPECT_EQ(MathUtils::randInt(0, 1, gen), 1);
  EXPECT_EQ(MathUtils::randInt(1, 5, gen), 1);
  EXPECT_EQ(MathUtils::randInt(0, 999999, gen), 905995);
  std::mt19937 full(1), raw(1);
  // The full range has 2^32 values, a count that does not fit in 32 bits. Each raw draw then maps
  // straight to INT_MIN plus that draw, which the twin generator with the same seed confirms.
  EXPECT_EQ(MathUtils::randInt(INT_MIN, INT_MAX, full),
            static_cast<int>(static_cast<int64_t>(INT_MIN) + raw()));
  EXPECT_THROW(MathUtils::randInt(3, 2), std::invalid_argument);
}
