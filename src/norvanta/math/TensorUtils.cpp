/*
 * Converts int shapes to uBLAS extents, prints them and compares them with a pattern. The checks
 * report failures by exception, with the shape written out by shapeToString.
 */
#include "norvanta/math/TensorUtils.h"

#include <stdexcept>

namespace norvanta {

// Sizes are checked one by one before the Extents object is built, so the first bad entry decides
// the exception: {0,-1} gives the length error, {-1,0} the invalid argument.
TensorUtils::Extents TensorUtils::getExtents(const std::vector<int>& shape)
{
  std::vector<std::size_t> ext;
  ext.reserve(shape.size());
  for (int s : shape) {
    // A negative size would wrap around to a huge unsigned extent.
    if (s < 0)
      throw std::invalid_argument("Illegal negative dimension size " + std::to_string(s) +
                                  " in shape " + shapeToString(shape, -1));
    // The extents refuse a zero size in words of their own about permutations.
    if (s == 0)
      throw std::length_error("Illegal dimension size 0 in shape " +
                              shapeToString(shape, -1) +
                              ": a tensor of two or more dimensions holds at least one "
                              "element in each");
    ext.push_back(static_cast<std::size_t>(s));
  }
  return Extents(ext);
}

TensorUtils::Extents TensorUtils::toExtents(const std::vector<int>& shape)
{
  return getExtents(shape);
}

// Entries equal to anyValue are shown as a wildcard: {2,-1,4} with anyValue -1 gives [2,any,4]. An
// empty shape gives [].
std::string TensorUtils::shapeToString(const std::vector<int>& shape, int anyValue)
{
  std::string res = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      res += ",";
    res += shape[i] == anyValue ? std::string("any") : std::to_string(shape[i]);
  }
  return res + "]";
}

void TensorUtils::assertShapeEquals(const std::vector<int>& expected,
                                    const std::vector<int>& actual, int anyValue)
{
  // Orders must match exactly; the loop runs only if they do, which keeps actual[i] in range. The
  // wildcard counts only in expected, so with anyValue -1, {-1,3} accepts {7,3} but not {7,4}.
  bool ok = expected.size() == actual.size();
  for (std::size_t i = 0; ok && i < expected.size(); ++i)
    ok = expected[i] == anyValue || expected[i] == actual[i];
  if (!ok)
    throw std::runtime_error("Expecting shape " + shapeToString(expected, anyValue) +
                             " but found " + shapeToString(actual, -1));
}

} // namespace norvanta
