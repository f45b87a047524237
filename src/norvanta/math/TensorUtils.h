#pragma once

#include <string>
#include <vector>

#include <boost/numeric/ublas/tensor/extents.hpp>

namespace norvanta {

/// Static shape utilities shared by the plain tensors and the arrays of tiles.
///
/// This header brings in only the extents part of Boost uBLAS tensors; code that
/// merely prints or checks shapes should still prefer it to the full tensor header.
class TensorUtils
{
public:
  /// The uBLAS extents type used for dense arrays of order 2 or more.
  using Extents = boost::numeric::ublas::shape;

  /// Converts a shape into uBLAS extents.
  /// @throws std::length_error (from uBLAS) if the shape has fewer than two entries
  ///         or a zero entry.
  /// @throws std::invalid_argument if an entry is negative.
  static Extents getExtents(const std::vector<int>& shape);

  /// Same as getExtents().
  static Extents toExtents(const std::vector<int>& shape);

  /// Writes a shape as "[a,b,c]"; entries equal to anyValue are written "any".
  static std::string shapeToString(const std::vector<int>& shape, int anyValue = -1);

  /// Checks that actual matches expected, where an expected entry equal to anyValue
  /// matches any size.
  /// @throws std::runtime_error "Expecting shape ... but found ..." on a mismatch.
  static void assertShapeEquals(const std::vector<int>& expected, const std::vector<int>& actual,
                                int anyValue = -1);
};

} // namespace norvanta
