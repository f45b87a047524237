#pragma once

#include <cstddef>
#include <vector>

namespace norvanta::ttindex {

// Flat tile index of external coordinates, first dimension fastest: the order in
// which a tile tensor keeps its tiles.
inline int flatTile(const std::vector<int>& externalSizes, const std::vector<int>& cords)
{
  int res = 0;
  int mult = 1;
  for (size_t d = 0; d < externalSizes.size(); ++d) {
    res += cords[d] * mult;
    mult *= externalSizes[d];
  }
  return res;
}

} // namespace norvanta::ttindex
