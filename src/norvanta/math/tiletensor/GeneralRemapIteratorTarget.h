#pragma once

#include "norvanta/math/WrappingTensorIteratorTarget.h"

namespace norvanta {

/// Spreads each source dimension over a list of wrapped dimensions; the last listed
/// wrapped dimension is the fastest digit of the source coordinate.
class GeneralRemapIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// @throws std::invalid_argument "Map  contains a duplicate target dimension N" or
  ///         "dimMap contains invalid dim N for target size M".
  GeneralRemapIteratorTarget(TensorIterator& it, const std::vector<std::vector<int>>& map);
  ~GeneralRemapIteratorTarget() override = default;

  /// Checks that a source shape can be mapped onto the wrapped shape.
  /// @throws std::runtime_error naming the mismatch.
  void validate(const std::vector<int>& srcShape) const;

  /// @throws std::out_of_range if d is not a source dimension of the map.
  void set(int d, int v) override;

private:
  std::vector<std::vector<int>> map;
};

} // namespace norvanta
