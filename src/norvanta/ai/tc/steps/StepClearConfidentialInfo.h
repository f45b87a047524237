#pragma once

#include "norvanta/ai/tc/ComputationStep.h"

namespace norvanta {

/// Drops what an encrypted network no longer needs and must not keep: every node's
/// plain weights (their names and declared shapes stay) and each kind's own
/// confidential data. Clears "plain_weights" and sets "confidential_info_cleared".
class StepClearConfidentialInfo : public ComputationStep
{
public:
  StepClearConfidentialInfo() = default;
  ~StepClearConfidentialInfo() override;

  using ComputationStep::apply;
  /// @throws the node kinds' errors; the nodes cleared before keep their state and the
  ///         flags are unchanged.
  void apply(TensorCircuit& circuit) override;
};

} // namespace norvanta
