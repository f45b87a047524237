/*
 * Carries power and product requests on tiles to the context's function evaluator, handing it the
 * backend ciphertext inside each tile rather than the tile itself.
 */
#include "norvanta/hebase/NativeFunctionEvaluator.h"
#include "norvanta/hebase/AbstractFunctionEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"

namespace norvanta {

NativeFunctionEvaluator::NativeFunctionEvaluator(HeContext& he)
    : he(he), impl(he.getFunctionEvaluator())
{}

NativeFunctionEvaluator::~NativeFunctionEvaluator() = default;

void NativeFunctionEvaluator::powerInPlace(CTile& c, int n) const
{
  impl->powerInPlace(c.getCiphertext(), n);
}

void NativeFunctionEvaluator::totalProduct(CTile& res, const std::vector<CTile>& cs) const
{
  std::vector<std::shared_ptr<AbstractCiphertext>> ciphers;
  ciphers.reserve(cs.size());
  // The operands keep the order of `cs`; an empty `cs` reaches the backend as an empty list.
  for (const CTile& c : cs)
    ciphers.push_back(c.getCiphertextPtr());
  impl->totalProduct(res.getCiphertext(), ciphers);
}

} // namespace norvanta
