/*
 * Wraps the tracking bootstrap with checks before and bookkeeping after. Empty tiles and foreign
 * ciphertext types are rejected first, then the base class does the bootstrap, and finally the
 * values are recorded in the context and tested against the supported range.
 */
#include "norvanta/hebase/mockup/MockupBootstrapEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>

namespace norvanta {

MockupBootstrapEvaluator::MockupBootstrapEvaluator(const MockupContext& he,
                                                   const BootstrapConfig& config)
    : TrackingBootstrapEvaluator(he, config)
{
}

MockupBootstrapEvaluator::~MockupBootstrapEvaluator() = default;

void MockupBootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig> callConfig) const
{
  NorvantaTimer::ScopedPush section("MockupBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  const auto& mc = dynamic_cast<const MockupContext&>(he);
  // The result is not used: the cast is here to throw std::bad_cast before the bootstrap has
  // changed the tile.
  dynamic_cast<const MockupCiphertext&>(c.getCiphertext());
  TrackingBootstrapEvaluator::bootstrap(c, callConfig);
  mc.updateBsSeenValues(c.getCiphertext());
  // A configuration passed with the call takes precedence over the evaluator's own range.
  checkOverflow(c, callConfig.has_value() ? callConfig->range : config.range);
}

void MockupBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  NorvantaTimer::ScopedPush section("MockupBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  const auto& mc = dynamic_cast<const MockupContext&>(he);
  dynamic_cast<const MockupCiphertext&>(c1.getCiphertext());
  dynamic_cast<const MockupCiphertext&>(c2.getCiphertext());
  TrackingBootstrapEvaluator::bootstrapReal(c1, c2);
  mc.updateBsSeenValues(c1.getCiphertext());
  mc.updateBsSeenValues(c2.getCiphertext());
  // This form takes no configuration per call, so both tiles are tested against the evaluator's
  // range.
  checkOverflow(c1, config.range);
  checkOverflow(c2, config.range);
}

void MockupBootstrapEvaluator::checkOverflow(CTile& c, BootstrapRange range) const
{
  const auto& mc = dynamic_cast<const MockupCiphertext&>(c.getCiphertext());
  // The argument is an exponent, so 0 means a bound of 2^0 = 1, not the absence of a bound; 20
  // means 1048576.
  mc.checkOverflow(range == UNIT_RANGE ? 0 : 20);
}

} // namespace norvanta
