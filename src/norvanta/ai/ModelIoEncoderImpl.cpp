#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/math/TensorUtils.h"

#include <stdexcept>

namespace norvanta {

void ModelIoEncoderImpl::validateGivenInputShape(const std::vector<int>& given,
                                                 const std::vector<int>& expected,
                                                 std::optional<int> batchDim)
{
  std::vector<int> g = given;
  while (g.size() > expected.size() && g.back() == 1)
    g.pop_back();
  while (g.size() < expected.size() && expected.at(g.size()) == 1)
    g.push_back(1);
  if (batchDim && *batchDim >= 0 && *batchDim < static_cast<int>(g.size())) {
    if (*batchDim >= static_cast<int>(expected.size()))
      throw std::invalid_argument("Batch dimension " + std::to_string(*batchDim) +
                                  " is not a valid dimension in the expected shape " +
                                  PrintUtils::toString(expected, false, false));
    g.at(*batchDim) = expected.at(*batchDim);
  }
  TensorUtils::assertShapeEquals(expected, g, 0);
}

} // namespace norvanta
