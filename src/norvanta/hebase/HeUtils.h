#pragma once

#include <complex>
#include <cstddef>
#include <limits>
#include <vector>

namespace norvanta {

class HeConfigRequirement;

/// Small HE-related helpers.
class HeUtils
{
public:
  /// The default rotation steps for n slots: for p = 1, 2, 4, ... below n,
  /// p and then -p, leaving out -p when p is exactly half of n (for 8 slots:
  /// 1, -1, 2, -2, 4). Empty for n <= 1.
  static std::vector<int> getPowerOf2Rotations(int n);

  /// Checks that a value to encode is finite: one NaN or infinity would spoil
  /// every slot of a real backend's encoding.
  /// @throws std::invalid_argument naming the value.
  static void validateFinite(double value);
  static void validateFinite(const std::complex<double>& value);

  /// As above for each value.
  /// @throws std::invalid_argument naming the first bad index and its value.
  static void validateFinite(const std::vector<double>& values);
  static void validateFinite(const std::vector<std::complex<double>>& values);

  /// Checks that a scale is a positive finite number: a zero, negative, infinite or
  /// NaN scale would make every later decryption meaningless.
  /// @throws std::invalid_argument "The <what> <scale> is not a positive finite number".
  static void validateScale(double scale, const char* what = "scale");

  /// Checks that `count` values fit in `slots` slots.
  /// @throws std::invalid_argument "<count> values do not fit in <slots> slots".
  static void validateFitsSlots(size_t count, int slots);

  /// The magnitude below which a value encoded at `chainIndex`, at the scale of that
  /// chain index, fits the modulus there with its sign: 2^(i + c f - 1) for i integer
  /// and f fractional bits of `req`, half the span within which a decrypted value
  /// wraps. Infinite where `req` sets no integer bits, where it sets no fractional
  /// bits above chain index 0, and for a negative chain index.
  static long double encodableBound(const HeConfigRequirement& req, int chainIndex);

  /// Checks, before a backend encodes values of magnitude up to `largest` at
  /// `chainIndex` (at the scale of that chain index), that the modulus there holds
  /// them: they lie below encodableBound and below `held`, what the backend's own
  /// modulus holds there where it holds less. Every backend refuses the same values
  /// in the same words, so that the simulator refuses what a real backend refuses.
  /// @throws std::invalid_argument "The value <largest> is too large for chain index
  ///         <c>: the modulus there holds values within <bound> (<i> integer bits)".
  static void validateEncodable(const HeConfigRequirement& req, long double largest,
                                int chainIndex,
                                long double held = std::numeric_limits<long double>::infinity());
};

} // namespace norvanta
