#pragma once

// Three centroids of four features and samples near each in turn.

#include "norvanta/math/DoubleTensor.h"

#include <memory>
#include <vector>

namespace norvanta::testutil {

inline DoubleTensor threeCentroids()
{
  DoubleTensor c({3, 4});
  c.init({{0, 0, 0, 0}, {1, 1, 1, 1}, {-1, 0.5, 0.5, 1}});
  return c;
}

// Row r lies within 0.1 of centroid r % 3 along every feature.
inline std::shared_ptr<DoubleTensor> samplesNear(const DoubleTensor& c, int rows)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, 4});
  for (int r = 0; r < rows; ++r)
    for (int f = 0; f < 4; ++f)
      x->at(r, f) = c.at(r % 3, f) + 0.1 * ((r + f) % 3 - 1);
  return x;
}

} // namespace norvanta::testutil
