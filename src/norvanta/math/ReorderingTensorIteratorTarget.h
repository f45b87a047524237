#pragma once

#include "norvanta/math/WrappingTensorIteratorTarget.h"

namespace norvanta {

/// Forwards coordinate d as coordinate dimMap[d] of the wrapped iterator.
class ReorderingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ReorderingTensorIteratorTarget(TensorIterator& it) : WrappingTensorIteratorTarget(it) {}
  ~ReorderingTensorIteratorTarget() override = default;

  /// Sets the map source dimension -> wrapped dimension directly.
  void setDimMap(const std::vector<int>& map) { dimMap = map; }

  /// order[i] is the source dimension that drives wrapped dimension i; order must be a
  /// permutation of the wrapped dimensions.
  /// @throws assert_error "dimMap[i] >= 0" / "dimMap.size() == it.getNumDims()" otherwise.
  /// @throws std::out_of_range for an entry outside the wrapped dimensions.
  void setDimOrder(const std::vector<int>& order);

  void set(int d, int v) override { it.set(dimMap[d], v); }

private:
  std::vector<int> dimMap;
};

} // namespace norvanta
