#include "norvanta/hebase/mockup/impl/ExtendedAdd.h"
#include "norvanta/hebase/mockup/impl/ExtendedBits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <vector>

using namespace norvanta;

namespace {

long double fromBits(uint64_t significand, uint16_t signAndExponent)
{
  unsigned char b[sizeof(long double)] = {};
  std::memcpy(b, &significand, 8);
  std::memcpy(b + 8, &signAndExponent, 2);
  long double v;
  std::memcpy(&v, b, sizeof(v));
  return v;
}

bool sameEncoding(long double x, long double y) { return std::memcmp(&x, &y, 10) == 0; }

// Adds and subtracts the pairs in place and compares every result, bit for bit,
// with the floating-point unit's own addition.
void expectUnitResults(const std::vector<long double>& a, const std::vector<long double>& b,
                       const char* what)
{
  for (bool subtract : {false, true}) {
    std::vector<long double> got = a;
    extended_add::addInPlace(got.data(), b.data(), got.size(), subtract);
    int wrong = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const long double want = subtract ? a[i] - b[i] : a[i] + b[i];
      if (!sameEncoding(got[i], want) && ++wrong <= 5)
        ADD_FAILURE() << std::setprecision(21) << what << (subtract ? " minus" : " plus")
                      << ", pair " << i << ": "
                      << a[i] << " and " << b[i] << " give " << got[i] << ", not " << want;
    }
  }
}

} // namespace

// The rounding cases of an extended addition: ties to even, carries, cancellation,
// operands far apart, signed zeros, results at the ends of the exponent range and
// operands the integer path leaves to the floating-point unit.
TEST(ExtendedAddTest, MatchesTheFloatingPointUnit)
{
  if (!extended_bits::X87_FORMAT)
    GTEST_SKIP() << "the cases are written as x86 80-bit encodings";
  constexpr uint64_t TOP = uint64_t(1) << 63;
  constexpr uint16_t BIAS = 16383;
  const long double inf = std::numeric_limits<long double>::infinity();
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  // Each listed pair fills whole arrays of its own, so every path of the kernel
  // adds it, whatever the kernel's blocks and whatever the other pairs hold.
  std::vector<long double> a, b;
  auto pair = [&](long double x, long double y) {
    a.insert(a.end(), 32, x);
    b.insert(b.end(), 32, y);
  };
  for (int d : {0, 1, 2, 63, 64, 65, 66, 100, 200}) {
    const uint16_t e = uint16_t(BIAS - d);
    pair(fromBits(TOP | 1, BIAS), fromBits(TOP, e));          // tie or near tie
    pair(fromBits(TOP, BIAS), fromBits(TOP | 3, e));          // carry or borrow
    pair(fromBits(TOP, BIAS), fromBits(TOP | 1, e));          // a bit shifted out breaks the tie
    pair(fromBits(~uint64_t(0), BIAS), fromBits(TOP | 5, e)); // carry out of the significand
    pair(fromBits(TOP, BIAS), fromBits(~uint64_t(0), uint16_t(e | 0x8000))); // cancellation
    pair(fromBits(TOP | 2, BIAS), fromBits(TOP | 1, uint16_t(e | 0x8000)));
  }
  pair(1.5L, -1.5L);
  pair(-0.0L, -0.0L);
  pair(0.0L, -0.0L);
  pair(-0.0L, 2.0L);
  pair(3.0L, 0.0L);
  pair(1.0L + std::ldexp(1.0L, -63), -1.0L);
  pair(std::numeric_limits<long double>::max(), std::numeric_limits<long double>::max());
  pair(std::numeric_limits<long double>::min(), -std::numeric_limits<long double>::min() * 1.5L);
  pair(std::numeric_limits<long double>::min() * 3, -std::numeric_limits<long double>::min() * 2);
  for (long double x : {inf, -inf, nan, std::numeric_limits<long double>::denorm_min(),
                        fromBits(1, BIAS) /* unnormal */, fromBits(TOP, 0x7fff)}) {
    pair(x, 1.0L);
    pair(x, x);
  }
  for (size_t i = 0; i < a.size(); i += 32)
    expectUnitResults(std::vector<long double>(a.begin() + i, a.begin() + i + 32),
                      std::vector<long double>(b.begin() + i, b.begin() + i + 32),
                      "listed case");

  // Random operands with close exponents and shared leading bits.
  std::mt19937_64 rng(20);
  a.clear();
  b.clear();
  for (int i = 0; i < 20000; ++i) {
    const uint64_t m = rng() | TOP;
    const uint16_t e = uint16_t(BIAS - 2000 + rng() % 4000);
    const int shift = int(rng() % 64);
    const uint64_t m2 = (rng() % 3 == 0) ? (m ^ (uint64_t(1) << shift)) | TOP : rng() | TOP;
    const uint16_t e2 = uint16_t(e + int(rng() % 140) - 70);
    pair(fromBits(m, uint16_t(e | (rng() & 0x8000))), fromBits(m2, uint16_t(e2 | (rng() & 0x8000))));
  }
  a.push_back(nan); // a tail shorter than a block
  b.push_back(1.0L);
  expectUnitResults(a, b, "random pair");

  // The same array as both operands.
  std::vector<long double> self = a;
  extended_add::addInPlace(self.data(), self.data(), self.size(), false);
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_TRUE(sameEncoding(self[i], a[i] + a[i])) << i;
}
