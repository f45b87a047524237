#pragma once

#include "norvanta/math/WrappingTensorIteratorTarget.h"

namespace norvanta {

/// Forwards only the dimensions whose wrapped size is above 1, so broadcast
/// dimensions of the wrapped iterator stay at 0.
class ProjectingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ProjectingTensorIteratorTarget(TensorIterator& it) : WrappingTensorIteratorTarget(it) {}
  ~ProjectingTensorIteratorTarget() override = default;

  void set(int d, int v) override
  {
    if (it.getShape()[d] > 1)
      it.set(d, v);
  }
};

} // namespace norvanta
