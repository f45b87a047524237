/*
 * Lets a driver push coordinates beyond the shape, remembering per dimension whether the latest
 * was in range while the base iterator keeps the last good one.
 */
#include "norvanta/math/PermissiveTensorIterator.h"

#include <stdexcept>
#include <string>

namespace norvanta {

PermissiveTensorIterator::PermissiveTensorIterator(const std::vector<int>& shape,
                                                   bool firstDimFastest)
    : TensorIterator(shape, firstDimFastest), validFlags(shape.size(), true)
{
}

void PermissiveTensorIterator::set(int dim, int value)
{
  // Setting a clamped dimension to its current value is allowed.
  if (isClamped(dim) && value != indices[dim])
    throw std::runtime_error("Trying to change clamped dim " + std::to_string(dim));
  // Looked up first: the range check must hold for negative values too.
  const int size = shape.at(dim);
  if (value >= 0 && value < size) {
    // The count moves only when a flag flips, so with size 3, values 5 then -1 count once, and 2
    // clears it.
    if (!validFlags[dim]) {
      validFlags[dim] = true;
      --invalidCount;
    }
    TensorIterator::set(dim, value);
  } else if (validFlags[dim]) {
    validFlags[dim] = false;
    ++invalidCount;
  }
}

void PermissiveTensorIterator::debugPrint(std::ostream& out) const
{
  out << "[Permissive]";
  TensorIterator::debugPrint(out);
  if (!isValid())
    out << "\tINVALID" << std::endl;
}

} // namespace norvanta
