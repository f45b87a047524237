#pragma once

#include "norvanta/math/TensorIterator.h"

namespace norvanta {

/// A target that transforms coordinates and forwards them to a wrapped iterator,
/// which it does not own.
class WrappingTensorIteratorTarget : public TensorIteratorTarget
{
public:
  explicit WrappingTensorIteratorTarget(TensorIterator& it) : it(it) {}
  ~WrappingTensorIteratorTarget() override = default;

protected:
  TensorIterator& it;
};

} // namespace norvanta
