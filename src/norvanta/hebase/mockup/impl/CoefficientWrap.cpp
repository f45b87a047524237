#include "norvanta/hebase/mockup/impl/CoefficientWrap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace norvanta {
namespace coefficient_wrap {

namespace {

using Value = std::complex<long double>;
using Values = std::vector<Value>;

constexpr long double PI = 3.141592653589793238462643383279502884L;

bool isPowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

Value unitRoot(long double angle) { return Value(std::cos(angle), std::sin(angle)); }

// In place, a.size() a power of two: a_t becomes the sum over j of a_j e^(sign 2 pi i t j / n).
// Only a value that may wrap gets here, so clarity counts more than speed.
void transform(Values& a, int sign)
{
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap(a[i], a[j]);
  }
  // Each twiddle from its own angle: products of rounded roots would drift over a
  // long transform.
  Values roots(n / 2);
  for (size_t k = 0; k < n / 2; ++k)
    roots[k] = unitRoot(sign * 2 * PI * static_cast<long double>(k) / static_cast<long double>(n));
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t stride = n / len;
    for (size_t start = 0; start < n; start += len)
      for (size_t k = 0; k < len / 2; ++k) {
        const Value u = a[start + k];
        const Value v = a[start + k + len / 2] * roots[k * stride];
        a[start + k] = u + v;
        a[start + k + len / 2] = u - v;
      }
  }
}

// The multiple of span to take from a coefficient c, so that it ends in (-span/2, span/2].
long double excess(long double c, long double span)
{
  const long double r = std::round(c / span);
  return c - r * span <= -span / 2 ? r - 1 : r;
}

// Without a ring: the constant coefficient, the real part of the mean, alone.
size_t wrapMean(Values& z, long double span)
{
  long double sum = 0;
  for (const Value& v : z)
    sum += v.real();
  const long double r = excess(sum / static_cast<long double>(z.size()), span);
  if (r == 0)
    return 0;
  for (Value& v : z)
    v -= r * span;
  return 1;
}

} // namespace

size_t wrap(std::vector<std::complex<long double>>& z, long double span)
{
  const size_t n = z.size();
  if (n == 0 || !(span > 0) || !std::isfinite(span))
    return 0;
  // Past what a double holds, a value overflowed long before it wrapped: it decodes
  // to infinity, which says so better than any residue.
  constexpr long double DOUBLE_RANGE = std::numeric_limits<double>::max();
  long double largest = 0;
  for (const Value& v : z) {
    if (!(std::abs(v.real()) <= DOUBLE_RANGE && std::abs(v.imag()) <= DOUBLE_RANGE))
      return 0;
    largest = std::max(largest, v.real() * v.real() + v.imag() * v.imag());
  }
  // No coefficient exceeds the largest slot.
  if (largest <= (span / 2) * (span / 2))
    return 0;
  if (!isPowerOfTwo(n))
    return wrapMean(z, span);
  // The ring has degree N = 2n; its roots are zeta^e for odd e modulo 2N, zeta =
  // e^(i pi / N). Root zeta^(2t+1) holds w_t: slot k at e = 5^k, its conjugate at -5^k.
  const size_t degree = 2 * n;
  const uint64_t order = 2 * static_cast<uint64_t>(degree);
  Values w(degree);
  std::vector<size_t> position(n);
  uint64_t e = 1;
  for (size_t k = 0; k < n; ++k) {
    position[k] = static_cast<size_t>((e - 1) / 2);
    w[position[k]] = z[k];
    w[static_cast<size_t>((order - e - 1) / 2)] = std::conj(z[k]);
    e = (e * 5) % order;
  }
  // Coefficient j = zeta^-j / N times the sum over t of w_t e^(-2 pi i t j / N).
  transform(w, -1);
  Values change(degree);
  size_t moved = 0;
  const long double N = static_cast<long double>(degree);
  for (size_t j = 0; j < degree; ++j) {
    const Value zeta = unitRoot(PI * static_cast<long double>(j) / N);
    const long double c = (std::conj(zeta) * w[j]).real() / N;
    const long double r = excess(c, span);
    if (r != 0) {
      ++moved;
      change[j] = -r * span * zeta;
    }
  }
  if (moved == 0)
    return 0;
  // Back at the roots: w_t changes by the sum over j of change_j zeta^j e^(2 pi i t j / N).
  transform(change, 1);
  for (size_t k = 0; k < n; ++k)
    z[k] += change[position[k]];
  return moved;
}

} // namespace coefficient_wrap
} // namespace norvanta
