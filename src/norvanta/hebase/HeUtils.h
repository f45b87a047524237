#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace norvanta {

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
};

} // namespace norvanta
