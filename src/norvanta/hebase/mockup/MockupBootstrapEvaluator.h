#pragma once

#include "norvanta/hebase/counting/TrackingBootstrapEvaluator.h"

namespace norvanta {

class MockupContext;

/// The bootstrap evaluator of the clear-value simulator: a tracking bootstrap
/// that also records the magnitudes seen at bootstrapping and, under the
/// developer flag "mockupOverflowWarning", warns about values beyond the range
/// the bootstrap supports. The values themselves are unchanged.
class MockupBootstrapEvaluator : public TrackingBootstrapEvaluator
{
public:
  /// As TrackingBootstrapEvaluator.
  MockupBootstrapEvaluator(const MockupContext& he, const BootstrapConfig& config);
  ~MockupBootstrapEvaluator() override;

  /// @throws std::runtime_error "MockupBootstrapEvaluator::bootstrap - ciphertext is
  ///         empty." for an empty tile.
  /// @throws std::bad_cast if `c` is not a MockupCiphertext.
  void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const override;

  /// @throws std::runtime_error "MockupBootstrapEvaluator::bootstrapReal -
  ///         ciphertext is empty." if a tile is empty, or as the tracking
  ///         bootstrapReal does.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  /// Warns about values of `c` outside [-1, 1] for UNIT_RANGE, [-2^20, 2^20]
  /// otherwise.
  /// @throws std::bad_cast if `c` is not a MockupCiphertext.
  void checkOverflow(CTile& c, BootstrapRange range) const;
};

} // namespace norvanta
