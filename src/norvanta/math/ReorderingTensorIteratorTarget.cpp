#include "norvanta/math/ReorderingTensorIteratorTarget.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"

namespace norvanta {

void ReorderingTensorIteratorTarget::setDimOrder(const std::vector<int>& order)
{
  std::vector<int> map(it.getNumDims(), -1);
  for (std::size_t i = 0; i < order.size(); ++i)
    map.at(order[i]) = static_cast<int>(i);
  std::vector<int>& dimMap = map;
  for (std::size_t i = 0; i < order.size(); ++i)
    always_assert(dimMap[i] >= 0);
  always_assert(dimMap.size() == static_cast<std::size_t>(it.getNumDims()));
  this->dimMap = std::move(map);
}

} // namespace norvanta
