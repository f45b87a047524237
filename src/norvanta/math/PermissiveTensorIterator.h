#pragma once

#include "norvanta/math/TensorIterator.h"

namespace norvanta {

/// A TensorIterator that accepts out-of-range coordinates through set() and reports
/// them through isValid(); meant to be driven as a target, not advanced itself.
class PermissiveTensorIterator : public TensorIterator
{
public:
  PermissiveTensorIterator(const std::vector<int>& shape, bool firstDimFastest = true);
  ~PermissiveTensorIterator() override = default;

  /// Sets a coordinate; an out-of-range value marks the dimension invalid and leaves
  /// the coordinate, position and target unchanged.
  /// @throws std::runtime_error "Trying to change clamped dim N".
  /// @throws std::out_of_range if dim is not a dimension.
  void set(int dim, int value) override;

  /// True when every dimension last received an in-range value.
  bool isValid() const override { return invalidCount == 0; }

  void debugPrint(std::ostream& out) const override;

private:
  std::vector<bool> validFlags;
  int invalidCount = 0;
};

} // namespace norvanta
