/*
 * Translates a flat position in a result into flat positions in two operands whose size-1
 * dimensions are stretched. The constructor checks the shapes and prepares each operand's
 * column-major steps, which project() then combines with the digits of the position.
 */
#include "norvanta/math/TensorProjector.h"

#include <stdexcept>

namespace norvanta {

TensorProjector::TensorProjector(const std::vector<int>& srcShape,
                                 const std::vector<int>& shape1,
                                 const std::vector<int>& shape2)
    : srcShape(srcShape), shape1(shape1), shape2(shape2)
{
  if (srcShape.size() != shape1.size() || srcShape.size() != shape2.size())
    throw std::invalid_argument("Internal error: mismatching sizes");
  int s1 = 1;
  int s2 = 1;
  for (std::size_t d = 0; d < srcShape.size(); ++d) {
    if ((shape1[d] != 1 && shape1[d] != srcShape[d]) ||
        (shape2[d] != 1 && shape2[d] != srcShape[d]))
      throw std::invalid_argument(
          "Internal error: projected tensors are incompatible with src tensor");
    steps1.push_back(s1);
    steps2.push_back(s2);
    s1 *= shape1[d];
    s2 *= shape2[d];
  }
}

void TensorProjector::project(int srcPos, int& pos1, int& pos2) const
{
  pos1 = 0;
  pos2 = 0;
  int q = srcPos;
  // Each pass extracts one coordinate; a size-1 operand dimension adds nothing. For source {2,3}
  // with operands {2,1} and {1,3}, position 5 has coordinates 1 and 2 and maps to 1 and 2. The
  // loop may stop at q == 0 because the remaining coordinates are all zero.
  for (std::size_t d = 0; q > 0 && d < srcShape.size(); ++d) {
    const int digit = q % srcShape[d];
    q /= srcShape[d];
    if (digit != 0) {
      if (shape1[d] != 1)
        pos1 += digit * steps1[d];
      if (shape2[d] != 1)
        pos2 += digit * steps2[d];
    }
  }
}

} // namespace norvanta
