/*
 * Turns an indicator vector encrypted under one context into a reordered vector encrypted under
 * another. The contexts and the whole mapping are checked first, then the vector is decrypted, its
 * entries are picked by position in the clear, and the result is encrypted afresh in the
 * sample-vector layout.
 */
#include "norvanta/ai/psi_federated_learning/AggregatorPsiManager.h"
#include "norvanta/base/CallNames.h"

#include "norvanta/ai/psi_federated_learning/PsiLayouts.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace norvanta {

AggregatorPsiManager::AggregatorPsiManager(const HeContext& psiHe, const HeContext& flHe)
    : psiHe(psiHe), flHe(flHe)
{}

void AggregatorPsiManager::rearrangeIndicatorVector(CTileTensor& res,
                                                    const CTileTensor& indicatorVector,
                                                    const std::vector<uint64_t>& mapping) const
{
  // Contexts are compared by address, so a separate context with equal parameters is refused as
  // well.
  if (&indicatorVector.getHeContext() != &psiHe)
    throw std::invalid_argument("AggregatorPsiManager::rearrangeIndicatorVector - the indicator "
                                "vector belongs to another context than the PSI context");
  if (&res.getHeContext() != &flHe)
    throw std::invalid_argument(callName("AggregatorPsiManager::rearrangeIndicatorVector") +
                                " - the output belongs to another context than the "
                                "federated-learning context");
  indicatorVector.validatePacked();
  // The upper bound keeps the cast of the mapping's size to int below from overflowing.
  if (mapping.empty() || mapping.size() > static_cast<size_t>(INT_MAX))
    throw std::invalid_argument("AggregatorPsiManager::rearrangeIndicatorVector - a mapping of " +
                                std::to_string(mapping.size()) + " entries");
  const uint64_t size = static_cast<uint64_t>(indicatorVector.getShape().getNumOriginalSlots());
  for (size_t j = 0; j < mapping.size(); ++j)
    if (mapping[j] >= size)
      throw std::out_of_range("AggregatorPsiManager::rearrangeIndicatorVector - mapping entry " +
                              std::to_string(j) + " is " + std::to_string(mapping[j]) +
                              ", outside the vector of " + std::to_string(size) + " entries");

  const DoubleTensor v = TTEncoder(psiHe, NONE).decryptDecodeDouble(indicatorVector);
  const int n = static_cast<int>(mapping.size());
  const TTShape shape = PsiLayouts::sampleVectorShape(flHe.slotCount(), n);
  DoubleTensor out(shape.getOriginalSizes());
  // Mapping {4, 0, 4} yields entries 4, 0 and 4 of v: repeats are allowed, and positions that are
  // not named are dropped.
  for (int j = 0; j < n; ++j)
    out.at(j) = v.at(static_cast<int>(mapping[static_cast<size_t>(j)]));
  // Encrypting into a separate tensor leaves res as it was if encoding or encryption throws.
  CTileTensor encrypted(flHe);
  TTEncoder(flHe, NONE).encodeEncrypt(encrypted, shape, out, -1);
  res = std::move(encrypted);
}

} // namespace norvanta
