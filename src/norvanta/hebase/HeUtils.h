#pragma once

#include <vector>

namespace norvanta {

/// Small HE-related helpers.
class HeUtils
{
public:
  /// The default rotation steps for n slots: for p = 1, 2, 4, ... below n,
  /// p and then -p, leaving out -p when p is exactly half of n (for 8 slots:
  /// 1, -1, 2, -2, 4). Empty for n <= 1.
  static std::vector<int> getPowerOf2Rotations(int n);
};

} // namespace norvanta
