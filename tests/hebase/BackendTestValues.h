#pragma once

// Values and error measures shared by the tests of the real backends.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace norvanta::testutil {

/// Deterministic test values in [-range, range).
inline std::vector<double> values(int n, double range = 1.0, int seed = 1)
{
  std::vector<double> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = range * std::sin(0.37 * (i + 1) * seed + seed);
  return v;
}

/// The largest absolute difference over the common length.
inline double maxError(const std::vector<double>& a, const std::vector<double>& b)
{
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

} // namespace norvanta::testutil
