#pragma once

#include "norvanta/math/WrappingTensorIteratorTarget.h"

namespace norvanta {

/// Adds an offset to one dimension (optionally wrapping every dimension modulo the
/// wrapped iterator's size) before forwarding.
class OffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  OffsettingTensorIteratorTarget(TensorIterator& it, int dim, int offset, bool wrap)
      : WrappingTensorIteratorTarget(it), dim(dim), offset(offset), wrap(wrap)
  {
  }
  ~OffsettingTensorIteratorTarget() override = default;

  /// Forwards (d, v + offset when d is the offset dimension), reduced modulo the wrapped
  /// size when wrapping.
  void set(int d, int v) override;

private:
  int dim;
  int offset;
  bool wrap;
};

} // namespace norvanta
