/*
 * Shifts one dimension's coordinate, then optionally wraps: size 4, offset 3, v 2 forwards 1.
 */
#include "norvanta/math/OffsettingTensorIteratorTarget.h"
#include "norvanta/base/MathUtils.h"

namespace norvanta {

void OffsettingTensorIteratorTarget::set(int d, int v)
{
  if (d == dim)
    v += offset;
  if (wrap)
    v = MathUtils::mod(v, it.getShape()[d]);
  it.set(d, v);
}

} // namespace norvanta
