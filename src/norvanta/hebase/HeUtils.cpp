#include "norvanta/hebase/HeUtils.h"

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
  if (!(scale > 0) || !std::isfinite(scale))
    throw std::invalid_argument(std::string("The ") + what + " " + text(scale) +
                                " is not a positive finite number");
}

void HeUtils::validateFitsSlots(size_t count, int slots)
{
  if (count > static_cast<size_t>(std::max(slots, 0)))
    throw std::invalid_argument(std::to_string(count) + " values do not fit in " +
                                std::to_string(slots) + " slots");
}

} // namespace norvanta
