#pragma once

#include "norvanta/circuit/CircuitOptimizer.h"

#include <memory>

namespace norvanta {
namespace circuit {

/// Replaces every MUL node whose two operands are the same node by a SQ node of
/// that node, which takes the MUL node's place, metadata and consumers.
class CircuitOptimizerReplaceMulWithSqr : public CircuitOptimizer
{
public:
  explicit CircuitOptimizerReplaceMulWithSqr(Verbosity verbosity) : CircuitOptimizer(verbosity) {}

  /// @throws assert_error "circuit.isCircuitReady()" before anything changes.
  void optimize(Circuit& circuit) override;

  /// Whether the node's gate is "MUL" (not MUL_RAW, PMUL or SQ).
  bool isMulNode(const std::shared_ptr<Node>& node);
};

} // namespace circuit
} // namespace norvanta
