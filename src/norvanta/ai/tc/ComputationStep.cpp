/*
 * Gives both forms of a pass a default that throws, so running a pass in a form it does not
 * override fails loudly.
 */
#include "norvanta/ai/tc/ComputationStep.h"

#include <stdexcept>

namespace norvanta {

ComputationStep::~ComputationStep() = default;

void ComputationStep::apply(TensorCircuit&)
{
  throw std::runtime_error("ComputationStep::apply (non-const) not implemented");
}

void ComputationStep::apply(const TensorCircuit&)
{
  throw std::runtime_error("ComputationStep::apply (const) not implemented");
}

} // namespace norvanta
