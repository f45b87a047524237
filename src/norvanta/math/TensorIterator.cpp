/*
 * Steps through the coordinate tuples of a shape and updates the flat position by adding or
 * subtracting precomputed steps instead of recomputing it. The steps come from the shape and the
 * chosen numbering once, at construction; the list of dimensions to scan is rebuilt when clamping
 * changes. Coordinate changes are passed on to the attached target, if there is one, after the
 * iterator's own state is updated.
 */
#include "norvanta/math/TensorIterator.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/Printable.h"

#include <stdexcept>
#include <string>

namespace norvanta {

TensorIterator::TensorIterator(const std::vector<int>& shape, bool firstDimFastest)
    : shape(shape), firstDimFastest(firstDimFastest), indices(shape.size(), 0)
{
  calcDimSteps();
  calcScanDims();
}

// For shape {2,3} with the first dimension fastest, the steps are {1,2} and the last offsets
// {1,4}; in row-major numbering they are {3,1} and {3,2}. The total is 6 either way.
void TensorIterator::calcDimSteps()
{
  const int n = getNumDims();
  dimSteps.assign(n, 1);
  lastOffsets.assign(n, 0);
  if (firstDimFastest) {
    int step = 1;
    for (int d = 0; d < n; ++d) {
      dimSteps[d] = step;
      step *= shape[d];
    }
  } else {
    int step = 1;
    for (int d = n - 1; d >= 0; --d) {
      dimSteps[d] = step;
      step *= shape[d];
    }
  }
  totalSize = 1;
  for (int d = 0; d < n; ++d) {
    lastOffsets[d] = (shape[d] - 1) * dimSteps[d];
    totalSize *= shape[d];
  }
}

// Lists the dimensions that can move, fastest first, so that next() carries in the right order. It
// has to run again after each change to clamped, or next() would move a fixed dimension or skip a
// released one.
void TensorIterator::calcScanDims()
{
  const int n = getNumDims();
  scanDims.clear();
  for (int k = 0; k < n; ++k) {
    const int d = firstDimFastest ? k : n - 1 - k;
    if (shape[d] >= 2 && !isClamped(d))
      scanDims.push_back(d);
  }
}

bool TensorIterator::nextDimImpl(int dim)
{
  if (indices[dim] + 1 < shape[dim]) {
    ++indices[dim];
    pos += dimSteps[dim];
    updateTarget(dim);
    return true;
  }
  // lastOffsets is the distance from the last coordinate back to 0, so pos remains the sum of
  // index times step when the coordinate was in range.
  indices[dim] = 0;
  pos -= lastOffsets[dim];
  updateTarget(dim);
  return false;
}

// Works like an odometer: a dimension that wraps hands the carry to the next slower one. For shape
// {2,3}, first dimension fastest, (1,0) at position 1 wraps to (0,0) and then moves to (0,1) at
// position 2.
bool TensorIterator::next()
{
  always_assert(isValid());
  for (int d : scanDims)
    if (nextDimImpl(d))
      return true;
  return false;
}

// Returning false for a fixed dimension lets nextFromDim carry past it as if it had wrapped.
bool TensorIterator::nextDim(int dim)
{
  if (isClamped(dim) || shape[dim] == 1)
    return false;
  return nextDimImpl(dim);
}

bool TensorIterator::nextFromDim(int dim)
{
  always_assert(isValid());
  const int n = getNumDims();
  if (firstDimFastest) {
    for (int k = dim; k < n; ++k)
      if (nextDim(k))
        return true;
  } else {
    for (int k = dim; k >= 0; --k)
      if (nextDim(k))
        return true;
  }
  return false;
}

void TensorIterator::set(int dim, int value)
{
  // This early exit also lets a clamped dimension be set to the value it already has; the target
  // hears nothing in that case.
  if (value == indices[dim])
    return;
  if (isClamped(dim))
    throw std::runtime_error("Cannot set value to clamped dim " + std::to_string(dim));
  pos += (value - indices[dim]) * dimSteps[dim];
  indices[dim] = value;
  updateTarget(dim);
}

void TensorIterator::setPos(int p)
{
  if (!clamped.empty())
    throw std::runtime_error("Setting flat index to a clamped iterator not supported");
  pos = p;
  const int n = getNumDims();
  // Peels off one digit per dimension, fastest first. With shape {2,3}, first dimension fastest,
  // position 5 gives 5 % 2 = 1, then 5 / 2 = 2 and 2 % 3 = 2, so the tuple is (1,2).
  for (int k = 0; k < n; ++k) {
    const int d = firstDimFastest ? k : n - 1 - k;
    indices[d] = p % shape[d];
    updateTarget(d);
    p /= shape[d];
  }
}

// Only the address is kept, so the target has to outlive its use by this iterator.
void TensorIterator::setTarget(TensorIteratorTarget& t)
{
  target = &t;
  for (int d = 0; d < getNumDims(); ++d)
    target->set(d, indices[d]);
}

void TensorIterator::clamp(int dim, int value)
{
  // An empty vector stands for no clamping at all; setPos and isClamped rely on that.
  if (clamped.empty())
    clamped.assign(getNumDims(), false);
  if (clamped.at(dim)) {
    if (indices[dim] == value)
      return;
    throw std::invalid_argument("Can't clamp dim " + std::to_string(dim) + " to " +
                                std::to_string(value) +
                                ", it is already clamped to a different value " +
                                std::to_string(indices[dim]));
  }
  set(dim, value);
  // Marked only after set() has moved the coordinate, since set() refuses to change a clamped
  // dimension.
  clamped.at(dim) = true;
  calcScanDims();
}

void TensorIterator::reset()
{
  const bool wasClamped = !clamped.empty();
  // Clamping has to be dropped before the coordinates return to 0, or set() would throw for a
  // dimension fixed at another value.
  clamped.clear();
  for (int d = 0; d < getNumDims(); ++d)
    set(d, 0);
  if (wasClamped)
    calcScanDims();
}

void TensorIterator::debugPrint(std::ostream& out) const
{
  out << "TensorIterator for " << shape << std::endl;
  out << "\tCurrent indices: " << indices << std::endl;
  out << "\tPos: " << pos;
  if (!clamped.empty()) {
    out << std::endl << "\tClamped:";
    for (bool c : clamped)
      out << " " << PrintUtils::boolToString(c);
  }
}

std::ostream& operator<<(std::ostream& out, const TensorIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace norvanta
