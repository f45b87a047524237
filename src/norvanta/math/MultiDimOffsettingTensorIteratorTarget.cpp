/*
 * Shifts the coordinates of chosen dimensions on their way to the wrapped iterator. The
 * constructor turns the two parallel lists into one entry per dimension, which set then looks up
 * directly.
 */
#include "norvanta/math/MultiDimOffsettingTensorIteratorTarget.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"

namespace norvanta {

MultiDimOffsettingTensorIteratorTarget::MultiDimOffsettingTensorIteratorTarget(
    TensorIterator& it, const std::vector<int>& offsettedDims, const std::vector<int>& _offsets,
    bool wrap)
    : WrappingTensorIteratorTarget(it), entries(it.getNumDims()), wrap(wrap)
{
  always_assert(offsettedDims.size() == _offsets.size());
  always_assert(!offsettedDims.empty());
  const std::vector<int>& extents = it.getShape();
  for (std::size_t i = 0; i < offsettedDims.size(); ++i) {
    const int dim = offsettedDims[i];
    const int offset = _offsets[i];
    always_assert(dim >= 0);
    if (dim >= static_cast<int>(extents.size()))
      always_assert_fail("dim < extents.size()", __FILE__, __LINE__, __func__);
    always_assert(offset >= 0);
    always_assert(offset < extents.at(dim));
    // A dimension listed twice keeps its last offset; the offsets are not summed.
    entries[dim].offset = offset;
    entries[dim].offsetted = true;
  }
}

void MultiDimOffsettingTensorIteratorTarget::set(int d, int v)
{
  // The checked lookup rejects a bad d before the unchecked shape access below.
  const Entry& e = entries.at(d);
  if (e.offsetted)
    v += e.offset;
  // With size 5 and offset 3, v = 4 becomes 7 and wraps to 2; without wrap, 7 is forwarded.
  if (wrap)
    v = MathUtils::mod(v, it.getShape()[d]);
  it.set(d, v);
}

} // namespace norvanta
