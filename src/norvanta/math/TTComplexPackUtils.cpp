/*
 * Checks whether one dimension can hold values in complex-packed pairs, and whether two dimensions
 * may meet in an elementwise operator.
 */
#include "norvanta/math/TTComplexPackUtils.h"

#include <stdexcept>

namespace norvanta {

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (dim.isInterleaved())
    throw std::invalid_argument("complex-packing currently does not support the interleaved mode");
  // An original size below 1 passes here, so the parity of the values is tested only once a size
  // is set.
  if (dim.getNumDuplicated() == 1 && dim.getOriginalSize() >= 1 && dim.getOriginalSize() % 2 != 0)
    throw std::invalid_argument("complex-packing currently supports only even number of values");
  if (dim.getNumDuplicated() != 1 && dim.getNumDuplicated() % 2 != 0)
    throw std::invalid_argument(
        "complex-packing currently supports only even number of duplicated values");
}

bool TTComplexPackUtils::isCompatible(const TTDim& a, const TTDim& b, ActionType at)
{
  // Settled before the operator is looked at, so an unpacked pair passes even for operators the
  // switch refuses.
  if (!a.getIsComplexPacked() && !b.getIsComplexPacked())
    return true;
  switch (at) {
  case ADDITIVE_ACTION_TYPE:
    return a.getIsComplexPacked() && b.getIsComplexPacked();
  case MULTIPLICATIVE_ACTION_TYPE: {
    auto fits = [](const TTDim& c, const TTDim& r) {
      return c.getIsComplexPacked() && c.getNumDuplicated() <= 1 && !r.getIsComplexPacked() &&
             r.isFullyDuplicated();
    };
    // The roles are tried both ways, as either operand may be the complex-packed one.
    return fits(a, b) || fits(b, a);
  }
  default:
    return false;
  }
}

} // namespace norvanta
