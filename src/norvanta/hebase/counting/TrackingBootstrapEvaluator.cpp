/*
 * Simulates bootstrapping by lifting a tracked ciphertext to a target chain index and counting the
 * operation. The constructor settles the stored target, which must agree with the context. Both
 * operations then follow one order: device move, new index, count, device restored. The order
 * matters because the counter reads the index and device from the ciphertext itself.
 */
#include "norvanta/hebase/counting/TrackingBootstrapEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/counting/TrackingCiphertext.h"
#include "norvanta/hebase/counting/TrackingContext.h"
#include "norvanta/base/AlwaysAssert.h"

#include <stdexcept>

namespace norvanta {

TrackingBootstrapEvaluator::TrackingBootstrapEvaluator(const TrackingContext& he,
                                                       const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he), config(config)
{
  always_assert(getHeContext().getTraits().supportsCKKSBootstrapping());
  int expected = he.getChainIndexAfterBootstrapping();
  // The parameter hides the member of the same name, so `this->` is needed to fill in the stored
  // copy.
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex = expected;
  else if (this->config.targetChainIndex != expected)
    throw std::invalid_argument("The given BootstrapConfig specifies a target chain index of " +
                                std::to_string(this->config.targetChainIndex) +
                                ", while the target chain index of the given HE context is " +
                                std::to_string(expected));
}

TrackingBootstrapEvaluator::~TrackingBootstrapEvaluator() = default;

int TrackingBootstrapEvaluator::targetChainIndex(
    const std::optional<BootstrapConfig>& callConfig) const
{
  // -1 in a per-call configuration leaves the choice to the evaluator, as it does
  // in the stored one.
  if (callConfig.has_value() && callConfig->targetChainIndex != -1)
    return callConfig->targetChainIndex;
  return config.targetChainIndex;
}

void TrackingBootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig> callConfig) const
{
  const auto& tc = dynamic_cast<const TrackingContext&>(he);
  // The reference cast throws on a foreign ciphertext, before the tile has been moved to another
  // device.
  auto& cipher = dynamic_cast<TrackingCiphertext&>(c.getCiphertext());
  Device previous = moveToGpuIfHybrid(c);
  int t = targetChainIndex(callConfig);
  // Recorded by hand, because the unchecked setter below does not tell the statistics.
  tc.addChainIndex(t);
  // Bootstrapping raises the index, which setChainIndex would refuse as a move up the chain.
  cipher.setChainIndexUnchecked(t);
  // Counted after the index is stored: a ciphertext lifted from 2 to 12 is charged at 12.
  cipher.increaseOpCounter(RunStats::BOOTSTRAP);
  switchBackFromGpuIfHybrid(c, previous);
}

void TrackingBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  if (!he.getTraits().supportsBootstrapRealOptimization())
    throw std::runtime_error(
        "HE scheme does not support bootstrap optimization for two ciphertexts at once");
  const auto& tc = dynamic_cast<const TrackingContext&>(he);
  // Both casts come before either move, so a wrong second tile leaves the first one where it was.
  auto& cipher1 = dynamic_cast<TrackingCiphertext&>(c1.getCiphertext());
  auto& cipher2 = dynamic_cast<TrackingCiphertext&>(c2.getCiphertext());
  Device previous1 = moveToGpuIfHybrid(c1);
  Device previous2 = moveToGpuIfHybrid(c2);
  // No per-call configuration exists here, so the target filled in by the constructor applies to
  // both tiles.
  int t = config.targetChainIndex;
  tc.addChainIndex(t);
  cipher1.setChainIndexUnchecked(t);
  cipher2.setChainIndexUnchecked(t);
  // The pair is one operation.
  cipher1.increaseOpCounter(RunStats::BOOTSTRAP_REAL);
  switchBackFromGpuIfHybrid(c1, previous1);
  switchBackFromGpuIfHybrid(c2, previous2);
}

} // namespace norvanta
