#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace norvanta {
namespace extended_bits {

// The simulator holds its values as x86 80-bit extended numbers: a 64-bit
// significand with an explicit integer bit, then a 16-bit word of sign and
// exponent, then six bytes of padding. The floating-point unit's 80-bit loads and
// stores are slow, so operations that only move bits work on this encoding with
// integer instructions and give bit for bit what the unit gives. Where long double
// has another format, the same functions use plain arithmetic.
constexpr bool X87_FORMAT = std::numeric_limits<long double>::digits == 64 &&
                            std::numeric_limits<long double>::max_exponent == 16384 &&
                            sizeof(long double) == 16;

constexpr size_t EXPONENT_OFFSET = 8;
/// The bytes that hold a value, without padding.
constexpr size_t ENCODING_BYTES = X87_FORMAT ? 10 : sizeof(long double);
constexpr uint16_t SIGN_BIT = 0x8000;

/// Writes the encoding of `d` widened to extended precision into the long double
/// at `dst`, as the floating-point unit's load of a double does: exact for every
/// number, subnormal doubles included, and a NaN made quiet with its payload kept.
inline void fromDouble(double d, unsigned char* dst)
{
  if constexpr (!X87_FORMAT) {
    const long double v = d;
    std::memcpy(dst, &v, sizeof(v));
    return;
  }
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  constexpr uint64_t TOP = uint64_t(1) << 63;
  const uint64_t biased = (bits >> 52) & 0x7ff;
  const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
  uint64_t significand;
  uint16_t exponent;
  if (biased == 0x7ff) {
    significand = TOP | (fraction == 0 ? 0 : (TOP >> 1) | (fraction << 11));
    exponent = 0x7fff;
  } else if (biased != 0) {
    significand = TOP | (fraction << 11);
    exponent = uint16_t(biased + (16383 - 1023));
  } else if (fraction != 0) {
    // Subnormal doubles are normal numbers in the wider exponent range.
    const int shift = __builtin_clzll(fraction);
    significand = fraction << shift;
    exponent = uint16_t(16383 - 1074 + 63 - shift);
  } else {
    significand = 0;
    exponent = 0;
  }
  exponent = uint16_t(exponent | ((bits >> 48) & SIGN_BIT));
  std::memcpy(dst, &significand, sizeof(significand));
  std::memcpy(dst + EXPONENT_OFFSET, &exponent, sizeof(exponent));
}

/// Flips the sign of the extended number at `part`, NaNs included, as the
/// floating-point unit's sign change does.
inline void flipSign(unsigned char* part)
{
  if constexpr (!X87_FORMAT) {
    long double v;
    std::memcpy(&v, part, sizeof(v));
    v = -v;
    std::memcpy(part, &v, sizeof(v));
    return;
  }
  uint16_t w;
  std::memcpy(&w, part + EXPONENT_OFFSET, sizeof(w));
  w = uint16_t(w ^ SIGN_BIT);
  std::memcpy(part + EXPONENT_OFFSET, &w, sizeof(w));
}

} // namespace extended_bits
} // namespace norvanta
