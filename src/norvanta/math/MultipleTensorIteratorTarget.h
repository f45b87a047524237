#pragma once

#include "norvanta/math/TensorIteratorTarget.h"

#include <vector>

namespace norvanta {

/// Fans every coordinate change out to several targets, in order of addition.
class MultipleTensorIteratorTarget : public TensorIteratorTarget
{
public:
  ~MultipleTensorIteratorTarget() override = default;

  /// Appends a target (not owned).
  void addTarget(TensorIteratorTarget& target) { targets.push_back(&target); }

  void set(int d, int v) override
  {
    for (TensorIteratorTarget* t : targets)
      t->set(d, v);
  }

private:
  std::vector<TensorIteratorTarget*> targets;
};

} // namespace norvanta
