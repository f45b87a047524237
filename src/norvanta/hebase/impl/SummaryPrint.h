#pragma once

#include "norvanta/hebase/HeTraits.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/MathUtils.h"

#include <cmath>
#include <cstdint>
#include <ostream>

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

/// Writes the items that open the summary line of a ciphertext or plaintext, as
/// the context's traits allow: " CI=" and the chain index, " scale=" and the scale,
/// " current device=" and the device, joined by ",". Returns whether any item was
/// written. The scale leaves `out` in fixed notation for the rest of the line.
template <typename T>
bool printChainIndexScaleDevice(std::ostream& out, const HeTraits& traits, const T& obj)
{
  bool any = false;
  auto sep = [&]() {
    if (any)
      out << ",";
    any = true;
  };
  if (traits.supportsExplicitChainIndices()) {
    sep();
    out << " CI=" << obj.getChainIndex();
  }
  if (traits.supportsScaleReporting()) {
    sep();
    out << " scale=" << std::fixed << obj.getScale();
  }
  if (traits.supportsGpu()) {
    sep();
    out << " current device=" << PrintUtils::deviceToString(obj.getCurrentDevice());
  }
  return any;
}

/// Writes the bit-usage item of a summary line when the traits report scales,
/// followed by the "," that joins it to the " max value=" item; without it only
/// the "," that joins the items before. `magnitude` (the largest value, times the
/// scale where there is one) is asked for only when it is printed.
template <typename F>
void printBitUsage(std::ostream& out, const HeTraits& traits, bool anyItemBefore, F magnitude)
{
  if (traits.supportsScaleReporting())
    out << (anyItemBefore ? "," : "") << " bit usage=" << bitUsage(magnitude()) << ",";
  else if (anyItemBefore)
    out << ",";
}

} // namespace norvanta
