/*
 * Forwards each bootstrap call to a shared backend evaluator, once the constructor has checked
 * that the context and the configuration fit together. The two-argument constructor has the
 * context create that evaluator and delegates to the three-argument one, so both run the same
 * checks.
 */
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <stdexcept>

namespace norvanta {

// The backend evaluator is created before the checks run, so an error from its creation reaches
// the caller first.
BootstrapEvaluator::BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config)
    : BootstrapEvaluator(he, config, he.createAbstractBootstrapEvaluator(config))
{
}

BootstrapEvaluator::BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config,
                                       std::shared_ptr<AbstractBootstrapEvaluator> impl)
    : impl(std::move(impl))
{
  if (!he.getTraits().supportsCKKSBootstrapping())
    throw std::runtime_error("Expecting HeContext that supports CKKS Bootstrapping, and given " +
                             he.getLibraryName() + "-" + he.getSchemeName());
  // Of the four combinations of the two flags only this one is refused.
  if (!config.useCoef2SlotFft && config.useSlot2CoefFft)
    throw std::runtime_error("!coef2slotViaFFT & slot2coefViaFFT not supported together");
}

BootstrapEvaluator::~BootstrapEvaluator() = default;

void BootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig> config) const
{
  impl->bootstrap(c, config);
}

void BootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const { impl->bootstrapReal(c1, c2); }

void BootstrapEvaluator::bootstrapMockup(CTile& c) const { impl->bootstrapMockup(c); }

} // namespace norvanta
