#pragma once

#include "norvanta/circuit/CircuitOptimizer.h"

#include <memory>

namespace norvanta {
namespace circuit {

/// Removes every addition of the scalar zero (ADD_SCALAR_INT with 0,
/// ADD_SCALAR_DOUBLE with a magnitude below 1e-10); its consumers read its input.
class CircuitOptimizerAddScalar0 : public CircuitOptimizer
{
public:
  explicit CircuitOptimizerAddScalar0(Verbosity verbosity) : CircuitOptimizer(verbosity) {}

  /// @throws assert_error "circuit.isCircuitReady()" before anything changes.
  void optimize(Circuit& circuit) override;

  /// Whether the node adds zero: ADD_SCALAR_INT with 0 or ADD_SCALAR_DOUBLE with
  /// |scalar| < 1e-10 (NaN is not zero). ADD_SCALAR_COMPLEX never counts.
  bool isAddScalar0(const std::shared_ptr<Node>& node);
};

} // namespace circuit
} // namespace norvanta
