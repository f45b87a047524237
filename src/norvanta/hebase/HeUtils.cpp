/*
 * Works out default rotation steps and rejects bad input before encoding, throwing
 * std::invalid_argument with the offending number in the message. The finiteness overloads share
 * one pair of predicates, and the vector forms stop at the first bad element. The range check
 * compares a magnitude with the smaller of two limits, one derived from the configured precision
 * and one passed by the caller. It leaves non-finite magnitudes to the finiteness checks, so
 * callers need both.
 */
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/HeConfigRequirement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace norvanta {

std::vector<int> HeUtils::getPowerOf2Rotations(int n)
{
  std::vector<int> res;
  // 64-bit step: doubling past 2^30 must not overflow for large n.
  for (int64_t i = 1; i < n; i *= 2) {
    res.push_back(static_cast<int>(i));
    // At exactly half of n, both directions are the same cyclic rotation; for n = 6 no step is
    // half, so 4 and -4 both stay.
    if (i != n - i)
      res.push_back(static_cast<int>(-i));
  }
  return res;
}

namespace {

bool isFinite(double v) { return std::isfinite(v); }

bool isFinite(const std::complex<double>& v)
{
  return std::isfinite(v.real()) && std::isfinite(v.imag());
}

template <typename T>
std::string text(const T& v)
{
  // Stream formatting keeps tiny values readable: 1e-10 prints as such, where std::to_string gives
  // 0.000000.
  std::ostringstream s;
  s << v;
  return s.str();
}

template <typename T>
void validateFiniteValues(const std::vector<T>& values)
{
  for (size_t i = 0; i < values.size(); ++i)
    if (!isFinite(values[i]))
      throw std::invalid_argument("The value at index " + std::to_string(i) + " is " +
                                  text(values[i]) + ": only finite values can be encoded");
}

} // namespace

void HeUtils::validateFinite(double value)
{
  if (!isFinite(value))
    throw std::invalid_argument("The value " + text(value) +
                                " is not finite: only finite values can be encoded");
}

void HeUtils::validateFinite(const std::complex<double>& value)
{
  if (!isFinite(value))
    throw std::invalid_argument("The value " + text(value) +
                                " is not finite: only finite values can be encoded");
}

void HeUtils::validateFinite(const std::vector<double>& values) { validateFiniteValues(values); }

void HeUtils::validateFinite(const std::vector<std::complex<double>>& values)
{
  validateFiniteValues(values);
}

void HeUtils::validateScale(double scale, const char* what)
{
  // The negated comparison also catches NaN, which scale <= 0 would let through.
  if (!(scale > 0) || !std::isfinite(scale))
    throw std::invalid_argument(std::string("The ") + what + " " + text(scale) +
                                " is not a positive finite number");
}

void HeUtils::validateFitsSlots(size_t count, int slots)
{
  // Clamping first matters: a negative slot count cast to size_t would become huge and accept
  // anything.
  if (count > static_cast<size_t>(std::max(slots, 0)))
    throw std::invalid_argument(std::to_string(count) + " values do not fit in " +
                                std::to_string(slots) + " slots");
}

long double HeUtils::encodableBound(const HeConfigRequirement& req, int chainIndex)
{
  const int i = req.integerPartPrecision;
  const int f = req.fractionalPartPrecision;
  if (chainIndex < 0 || i < 0 || (chainIndex > 0 && f < 0))
    return std::numeric_limits<long double>::infinity();
  // Wide: a chain of many fractional bits passes an int, and ldexp saturates.
  const int64_t bits = int64_t(i) + int64_t(chainIndex) * std::max(f, 0) - 1;
  // With i = 10, f = 40 and chain index 2, bits is 10 + 80 - 1 = 89, giving 2^89. The cap keeps
  // the narrowing to int in range.
  return std::ldexp(1.0L, static_cast<int>(std::min<int64_t>(bits, 1 << 20)));
}

void HeUtils::validateEncodable(const HeConfigRequirement& req, long double largest,
                                int chainIndex, long double held)
{
  // A magnitude equal to the bound is already refused.
  const long double bound = std::min(encodableBound(req, chainIndex), held);
  // Written so that a NaN bound refuses nothing here: finiteness is checked apart.
  if (!(largest >= bound) || !std::isfinite(largest))
    return;
  std::ostringstream text;
  text << "The value " << double(largest) << " is too large for chain index " << chainIndex
       << ": the modulus there holds values within " << double(bound) << " ("
       << req.integerPartPrecision << " integer bits)";
  throw std::invalid_argument(text.str());
}

} // namespace norvanta
