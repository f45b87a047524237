#pragma once

#include <vector>

namespace norvanta {

/// Receives every coordinate change of a TensorIterator it is attached to.
class TensorIteratorTarget
{
public:
  virtual ~TensorIteratorTarget() = default;

  /// Sets coordinate dim to value.
  virtual void set(int dim, int value) = 0;

  /// Calls set(i, indexes[i]) for every i in order.
  void setIndexes(const std::vector<int>& indexes)
  {
    for (int i = 0; i < static_cast<int>(indexes.size()); ++i)
      set(i, indexes[i]);
  }
};

} // namespace norvanta
