#pragma once

// Square matrices for the determinant and equation-solver tests.

#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <vector>

namespace norvanta::fe3test {

using Matrix = std::vector<std::vector<double>>;

// Element (r, c) of the square matrix m in slot 0 of the tile at (r, c).
inline CTileTensor encryptPerTile(const HeContext& he, const TTEncoder& enc, const Matrix& m)
{
  const int n = static_cast<int>(m.size());
  DoubleTensor vals({n, n, 1});
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      vals.at(r, c, 0) = m[r][c];
  CTileTensor t(he);
  enc.encodeEncrypt(t, TTShape({1, 1, 4}), vals);
  return t;
}

} // namespace norvanta::fe3test
