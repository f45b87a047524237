#pragma once

#include "norvanta/math/MathUtils.h"

#include <cmath>
#include <cstdint>

namespace norvanta {

/// The number of bits that a value of magnitude `x` occupies, as the summary prints
/// of tiles report it: the most significant bit of ceil(x). Values beyond 64 bits
/// report 65 and NaN reports 0, where a plain conversion would be undefined.
inline int bitUsage(double x)
{
  if (std::isnan(x))
    return 0;
  double c = std::ceil(x);
  if (!(c >= 0))
    return MathUtils::getMsbPosition(0);
  if (c >= 18446744073709551616.0)
    return 65;
  return MathUtils::getMsbPosition(static_cast<uint64_t>(c));
}

} // namespace norvanta
