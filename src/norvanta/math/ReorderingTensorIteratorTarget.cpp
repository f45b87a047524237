/*
 * Inverts an order, which names the source dimension behind each wrapped one, into the
 * source-to-wrapped map that set() looks up.
 */
#include "norvanta/math/ReorderingTensorIteratorTarget.h"
#include "norvanta/base/AlwaysAssert.h"

namespace norvanta {

void ReorderingTensorIteratorTarget::setDimOrder(const std::vector<int>& order)
{
  // The order {2, 0, 1} gives the map {1, 2, 0}.
  std::vector<int> map(it.getNumDims(), -1);
  for (std::size_t i = 0; i < order.size(); ++i)
    map.at(order[i]) = static_cast<int>(i);
  std::vector<int>& dimMap = map;
  // An order longer than the map must not read past it.
  for (std::size_t i = 0; i < order.size(); ++i)
    if (i >= dimMap.size() || dimMap[i] < 0)
      always_assert_fail("dimMap[i] >= 0", __FILE__, __LINE__, __func__);
  if (dimMap.size() != static_cast<std::size_t>(it.getNumDims()))
    always_assert_fail("dimMap.size() == it.getNumDims()", __FILE__, __LINE__, __func__);
  // Assigned after the checks, so a throwing call keeps the former map.
  this->dimMap = std::move(map);
}

} // namespace norvanta
