#pragma once

#include "norvanta/ai/tc/ComputationStep.h"

namespace norvanta {

/// Gives every node of a circuit with a validated architecture random plain weights:
/// independent uniform values in [min, max], each element zero with probability
/// sparseRate, from generators seeded by the system's random device. Sets
/// "plain_weights".
class StepInitRandomWeights : public ComputationStep
{
public:
  StepInitRandomWeights(double min, double max, double sparseRate)
      : min(min), max(max), sparseRate(sparseRate)
  {
  }
  ~StepInitRandomWeights() override;

  using ComputationStep::apply;
  /// Everything is checked before a node is touched, and a node kind that fails on the
  /// way leaves every node's plain weights as they were.
  /// @throws std::runtime_error "Initializing random weights: tensor-circuit is missing
  ///         required flags ..." without "init_arch", "... has flags not allowed in this
  ///         operation, ..." with "plain_weights"; assert_error "min <= max" or
  ///         "sparseRate >= 0 && sparseRate <= 1" (NaN fails both); the node kinds' errors.
  void apply(TensorCircuit& circuit) override;

private:
  double min;
  double max;
  double sparseRate;
};

} // namespace norvanta
