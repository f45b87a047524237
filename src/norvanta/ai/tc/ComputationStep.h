#pragma once

namespace norvanta {

class TensorCircuit;

/// A pass over a whole tensor circuit. A pass overrides the form it needs: the first
/// for a pass that changes the circuit, the second for one that only reads it.
class ComputationStep
{
public:
  virtual ~ComputationStep();
  /// @throws std::runtime_error "ComputationStep::apply (non-const) not implemented".
  virtual void apply(TensorCircuit& circuit);
  /// @throws std::runtime_error "ComputationStep::apply (const) not implemented".
  virtual void apply(const TensorCircuit& circuit);
};

} // namespace norvanta
