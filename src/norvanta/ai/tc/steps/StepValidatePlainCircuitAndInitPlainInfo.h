#pragma once

#include "norvanta/ai/tc/ComputationStep.h"

namespace norvanta {

class TcNode;

/// Turns a freshly built circuit into one whose architecture is known to be sound:
/// checks its legality, names unnamed nodes (kind + "_" + index +
/// "_norvanta_autonamed"), refuses duplicate names, derives every node's plain shapes,
/// checks the weight records, and sets "init_arch".
class StepValidatePlainCircuitAndInitPlainInfo : public ComputationStep
{
public:
  StepValidatePlainCircuitAndInitPlainInfo() = default;

  using ComputationStep::apply;
  /// @throws the legality errors; std::runtime_error "Node with name <n> already exists
  ///         in the circuit, nodes names must be unique"; the nodes' own validation
  ///         errors; the errors of validatePlainShapes. A failure leaves the names and
  ///         shapes set so far, without "init_arch".
  void apply(TensorCircuit& circuit) override;
  /// Checks a node's weight shapes against its weights, as the flag "plain_weights"
  /// read by apply says they should be.
  /// @throws assert_error for count mismatches; std::runtime_error for an empty declared
  ///         shape, a weight whose shape differs from its declaration (with weights), or
  ///         a weight holding elements (without).
  void validatePlainShapes(const TcNode& node);

private:
  bool hasPlainWeights = false;
  const TensorCircuit* circuit = nullptr;
};

} // namespace norvanta
