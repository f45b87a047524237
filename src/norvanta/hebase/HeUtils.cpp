#include "norvanta/hebase/HeUtils.h"

#include <cstdint>

namespace norvanta {

std::vector<int> HeUtils::getPowerOf2Rotations(int n)
{
  std::vector<int> res;
  // 64-bit step: doubling past 2^30 must not overflow for large n.
  for (int64_t i = 1; i < n; i *= 2) {
    res.push_back(static_cast<int>(i));
    if (i != n - i)
      res.push_back(static_cast<int>(-i));
  }
  return res;
}

} // namespace norvanta
