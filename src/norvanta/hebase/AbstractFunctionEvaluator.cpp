/*
 * Supplies the fallback bodies of the evaluator interface: the constructor ignores its context,
 * and both operations throw without touching their ciphertexts unless a derived class overrides
 * them.
 */
#include "norvanta/hebase/AbstractFunctionEvaluator.h"

#include <stdexcept>

namespace norvanta {

AbstractFunctionEvaluator::AbstractFunctionEvaluator(const HeContext&) {}

AbstractFunctionEvaluator::~AbstractFunctionEvaluator() = default;

void AbstractFunctionEvaluator::powerInPlace(AbstractCiphertext&, int) const
{
  throw std::runtime_error("not implemented");
}

void AbstractFunctionEvaluator::totalProduct(
    AbstractCiphertext&, const std::vector<std::shared_ptr<AbstractCiphertext>>&) const
{
  throw std::runtime_error("not implemented");
}

} // namespace norvanta
