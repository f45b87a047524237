#pragma once

#include "norvanta/ai/tc/steps/StepPacking.h"

namespace norvanta {

/// The packing of token-generation models: as StepPacking, with the argmax compressed
/// to its valid slots and viewed two-dimensionally, and its result viewed again in the
/// compressed layout for its first consumer (the approximation node asks
/// isCustomGeneration).
class StepCustomGenPacking : public StepPacking
{
public:
  explicit StepCustomGenPacking(TensorCircuit& circuit) : StepPacking(circuit, true) {}
};

} // namespace norvanta
