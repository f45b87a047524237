/*
 * Reduces rotation offsets with their sign kept: for m = 5, -7 gives -2 and 7 gives 2.
 */
#include "norvanta/hebase/Tile.h"
#include "norvanta/base/MathUtils.h"

namespace norvanta {

Tile::~Tile() = default;

int Tile::mod(int n, int m)
{
  if (n > -m && n < m)
    return n;
  int r = MathUtils::mod(n, m);
  if (n >= 0 || r == 0)
    return r;
  return r - m;
}

} // namespace norvanta
