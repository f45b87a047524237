#pragma once

#include "norvanta/math/WrappingTensorIteratorTarget.h"

namespace norvanta {

/// Adds an offset to several dimensions before forwarding.
class MultiDimOffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// @throws assert_error when the lists differ in length, are empty, or name a
  ///         dimension or offset outside the wrapped shape.
  MultiDimOffsettingTensorIteratorTarget(TensorIterator& it, const std::vector<int>& offsettedDims,
                                         const std::vector<int>& offsets, bool wrap);
  ~MultiDimOffsettingTensorIteratorTarget() override = default;

  /// @throws std::out_of_range if d is not a dimension of the wrapped iterator.
  void set(int d, int v) override;

private:
  struct Entry
  {
    int offset = 0;
    bool offsetted = false;
  };
  std::vector<Entry> entries;
  bool wrap;
};

} // namespace norvanta
