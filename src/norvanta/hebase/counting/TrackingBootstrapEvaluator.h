#pragma once

#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace norvanta {

class TrackingContext;

/// The bootstrap evaluator of the counting contexts: a bootstrap only moves the
/// tracked chain index to the target and counts the operation.
class TrackingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// An evaluator of `he` for `config`; a target chain index of -1 becomes the
  /// context's chain index after bootstrapping.
  /// @throws assert_error if the context's traits lack CKKS bootstrapping.
  /// @throws std::invalid_argument if config names another target chain index
  ///         than the context's.
  TrackingBootstrapEvaluator(const TrackingContext& he, const BootstrapConfig& config);
  ~TrackingBootstrapEvaluator() override;

  /// Sets the chain index of `c` to the target of `config` (or of the stored
  /// configuration) and counts one "bootstrap" there.
  /// @throws std::bad_cast if `c` is not a tracked ciphertext.
  void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const override;

  /// Sets both chain indexes to the stored target and counts one "bootstrapReal".
  /// @throws std::runtime_error if the traits lack the real-pair optimisation.
  /// @throws std::bad_cast if a tile is not a tracked ciphertext.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  /// The configuration with its target chain index filled in.
  const BootstrapConfig& getConfig() const { return config; }

protected:
  /// The target chain index of a call: the per-call one when given and set.
  int targetChainIndex(const std::optional<BootstrapConfig>& callConfig) const;

  BootstrapConfig config;
};

} // namespace norvanta
