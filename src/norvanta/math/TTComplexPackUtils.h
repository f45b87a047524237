#pragma once

#include "norvanta/math/TTDim.h"

namespace norvanta {

/// The rules of complex packing (two values per slot, real and imaginary part) that a
/// single dimension and a pair of dimensions must meet.
class TTComplexPackUtils
{
public:
  TTComplexPackUtils() = delete;

  /// @throws std::invalid_argument "complex-packing currently does not support the
  ///         interleaved mode", "... supports only even number of values" or "... only
  ///         even number of duplicated values".
  static void validateDimValues(const TTDim& dim);
  /// Neither complex packed: compatible. Otherwise additive: both complex packed;
  /// multiplicative: one complex packed and not duplicated, the other not complex
  /// packed and fully duplicated; other operators: never.
  static bool isCompatible(const TTDim& a, const TTDim& b, ActionType at);
};

} // namespace norvanta
