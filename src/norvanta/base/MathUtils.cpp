/*
 * Supplies numeric helpers for integer rounding, powers of two, tolerance comparisons, permutation
 * filling and random integers. No function keeps state between calls; randInt advances only the
 * generator it is given or creates. Integer steps that could overflow an int are carried out in 64
 * bits and narrowed at the end. Some helpers build on others: roundDownToPowerOf2 relies on
 * getMsbPosition, both ordering tests on isEqual, and the two-argument randInt on the one taking a
 * generator.
 */
#include "norvanta/base/MathUtils.h"

#include "norvanta/base/AlwaysAssert.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

int MathUtils::mod(int a, int modulus)
{
  always_assert(modulus != 0);
  // a % -1 is fine, but INT_MIN % -1 traps on x86: the remainder is 0 anyway.
  if (modulus == -1)
    return 0;
  int r = a % modulus;
  // The remainder takes the sign of a, so mod(-7, 3) gets -1 here and returns 2.
  return r < 0 ? r + modulus : r;
}

double MathUtils::mod(double a, double modulus)
{
  always_assert(modulus != 0.0);
  double r = std::fmod(a, modulus);
  return r < 0 ? r + modulus : r;
}

int MathUtils::integerDivisionCeil(int a, int denominator)
{
  always_assert(denominator != 0);
  // In 64 bits, a + d - 1 and -a cannot overflow.
  int64_t a64 = a, d64 = denominator, res;
  // Division truncates toward zero. With equal signs the divisor's magnitude less one is added
  // first: 7 / 2 becomes 8 / 2 = 4. With opposite signs truncation already is the ceiling: -7 / 2
  // gives -3.
  if (a64 >= 0 && d64 > 0)
    res = (a64 + d64 - 1) / d64;
  else if (a64 <= 0 && d64 < 0)
    res = (-a64 - d64 - 1) / (-d64);
  else
    res = a64 / d64;
  if (res > INT_MAX)
    throw std::invalid_argument("integerDivisionCeil: the ceiling of " + std::to_string(a) +
                                " / " + std::to_string(denominator) + " does not fit an int");
  return static_cast<int>(res);
}

int MathUtils::getConvolutionOutputSize(int input, int filter, int stride, int paddingStart,
                                        int paddingEnd)
{
  if (paddingStart < 0 || paddingEnd < 0)
    throw std::invalid_argument("Illegal padding");
  if (stride <= 0)
    throw std::invalid_argument("Illegal stride");
  // The cast on the first operand makes the whole sum 64-bit. Input 5, filter 3, stride 2 and
  // paddings of 1 give 4 / 2 + 1 = 3.
  const int64_t res = (static_cast<int64_t>(paddingStart) + input + paddingEnd - filter) / stride + 1;
  if (res > INT32_MAX || res < INT32_MIN)
    throw std::invalid_argument("The convolution output size " + std::to_string(res) +
                                " does not fit an int");
  return static_cast<int>(res);
}

uint64_t MathUtils::roundDownToPowerOf2(uint64_t x)
{
  if (x == 0)
    return 0;
  // Bit positions count from 1, hence the minus one: 10 has its top bit at position 4, giving 1 <<
  // 3 = 8.
  return uint64_t(1) << (getMsbPosition(x) - 1);
}

uint64_t MathUtils::roundUpToPowerOf2(uint64_t x)
{
  if (x == 0)
    return 0;
  uint64_t p = 1;
  // p runs through 2^0 to 2^63, so a larger x leaves the loop and reaches the throw.
  for (int i = 0; i < 64; ++i, p <<= 1)
    if (p >= x)
      return p;
  throw std::invalid_argument("Can't round up, value to large: " + std::to_string(x));
}

int64_t MathUtils::integerPow2(int x)
{
  always_assert(x >= 0 && x < 64);
  return static_cast<int64_t>(uint64_t(1) << x);
}

// x & (x - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass that test,
// so it is excluded first.
bool MathUtils::isPowerOf2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

int MathUtils::getMsbPosition(uint64_t x)
{
  // __builtin_clzll is undefined for 0, so this case must return before it.
  if (x == 0)
    return 1;
  return 64 - __builtin_clzll(x);
}

bool MathUtils::isInt(double x)
{
  return x > -2147483648.0 && x < 2147483647.0 && std::round(x) == x;
}

bool MathUtils::isInt64(double x)
{
  return x > -9223372036854775808.0 && x < 9223372036854775808.0 && std::round(x) == x;
}

bool MathUtils::isEqual(double a, double b, double eps)
{
  double diff = std::abs(a - b);
  // Against an exact zero a relative test would reject even tiny values, since the difference
  // equals the larger magnitude.
  if (a == 0 || b == 0)
    return diff <= eps;
  return diff <= eps * std::max(std::abs(a), std::abs(b));
}

bool MathUtils::isLess(double a, double b, double eps) { return a < b && !isEqual(a, b, eps); }

bool MathUtils::isLessOrEqual(double a, double b, double eps)
{
  return a < b || isEqual(a, b, eps);
}

double MathUtils::getRelativeError(double a, double b)
{
  // Avoids 0 / 0, which would give NaN. Opposite signs can push the result up to 2.
  if (a == 0 && b == 0)
    return 0;
  return std::abs(a - b) / std::max(std::abs(a), std::abs(b));
}

bool MathUtils::vecIsAllZeros(const std::vector<double>& v, double eps)
{
  // The negated comparison makes NaN fail; an empty vector passes.
  for (double x : v)
    if (!(std::abs(x) <= eps))
      return false;
  return true;
}

bool MathUtils::vecIsAllZeros(const std::vector<std::complex<double>>& v, double eps)
{
  for (const auto& x : v)
    if (!(std::abs(x) <= eps))
      return false;
  return true;
}

bool MathUtils::vecIsAllZeros(const std::vector<int>& v)
{
  return std::all_of(v.begin(), v.end(), [](int x) { return x == 0; });
}

std::string MathUtils::toString(double x, int precision)
{
  std::ostringstream out;
  // Precision counts significant digits, so 1234.5678 with 3 gives "1.23e+03".
  out.precision(precision);
  out << x;
  return out.str();
}

void MathUtils::fillPerm(std::vector<int>& p)
{
  const int n = static_cast<int>(p.size());
  std::vector<bool> used(p.size(), false);
  for (int v : p) {
    if (v == -1)
      continue;
    // The range checks must precede used[v], which they keep in bounds. Nothing is written to p
    // until every entry has passed.
    if (v < 0 || v >= n || used[v])
      throw std::invalid_argument("fillPerm: entry " + std::to_string(v) +
                                  " is out of range 0 to " + std::to_string(n - 1) +
                                  " or repeated");
    used[v] = true;
  }
  // Fixed points go first: {1, -1, -1, -1} becomes {1, -1, 2, 3}, and the last pass puts 0 at
  // index 1.
  for (int k = 0; k < n; ++k)
    if (p[k] == -1 && !used[k]) {
      p[k] = k;
      used[k] = true;
    }
  int next = 0;
  for (int k = 0; k < n; ++k) {
    if (p[k] != -1)
      continue;
    // Open entries and unused values are equal in number, so next stays below n; it never moves
    // back, keeping the pass linear.
    while (used[next])
      ++next;
    p[k] = next;
    used[next] = true;
  }
}

std::vector<double> MathUtils::getInverse(const std::vector<double>& v)
{
  for (double x : v)
    if (x == 0.0)
      throw std::invalid_argument("Cannot inverse vector that contains zero value(s)");
  std::vector<double> res(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    res[i] = 1.0 / v[i];
  return res;
}

int MathUtils::randInt(int min, int max)
{
  std::random_device device("default");
  std::mt19937 gen(device());
  return randInt(min, max, gen);
}

int MathUtils::randInt(int min, int max, std::mt19937& gen)
{
  if (min > max)
    throw std::invalid_argument("randInt: min " + std::to_string(min) + " exceeds max " +
                                std::to_string(max));
  // Drawn by hand so that a seed fixes the same integers under every standard
  // library: the distributions' own algorithms differ between implementations.
  const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - min);
  // The full int range needs its own path: 2^32 buckets would make scale and limit 0, and the loop
  // below would never end.
  if (range == 0xFFFFFFFFULL)
    return static_cast<int>(static_cast<int64_t>(min) + gen());
  const uint64_t buckets = range + 1;
  const uint64_t scale = 0xFFFFFFFFULL / buckets;
  // Draws from limit upward are redrawn so that each bucket covers equally many values. For 1 to
  // 6, scale is 715827882 and limit 4294967292, so only the top four draws are rejected.
  const uint64_t limit = buckets * scale;
  uint64_t out;
  do
    out = gen();
  while (out >= limit);
  return static_cast<int>(static_cast<int64_t>(min) + static_cast<int64_t>(out / scale));
}

} // namespace norvanta
