#pragma once

#include <vector>

namespace norvanta {

/// Maps column-major positions of a broadcasting result to the column-major positions
/// of its two operands.
class TensorProjector
{
public:
  /// @throws std::invalid_argument "Internal error: mismatching sizes" for shapes of
  ///         different orders, and "Internal error: projected tensors are incompatible
  ///         with src tensor" when an operand size is neither 1 nor the source size.
  TensorProjector(const std::vector<int>& srcShape, const std::vector<int>& shape1,
                  const std::vector<int>& shape2);

  /// Computes the operand positions of the source position srcPos.
  void project(int srcPos, int& pos1, int& pos2) const;

private:
  std::vector<int> srcShape;
  std::vector<int> shape1;
  std::vector<int> steps1;
  std::vector<int> shape2;
  std::vector<int> steps2;
};

} // namespace norvanta
