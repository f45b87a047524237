#pragma once

#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace norvanta {

class OpenFheContext;

/// The bootstrap evaluator of the OpenFHE CKKS backend: refreshes one tile in place
/// by OpenFHE's EvalBootstrap. Everything bootstrapping needs is prepared by the
/// context's initialisation or load; the evaluator ties its configuration's target
/// chain index to the context's chain index after bootstrapping. Tiles may be
/// bootstrapped from several threads at once, each call writing only its own tile.
class OpenFheBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// @throws assert_error "he.getTraits().supportsCKKSBootstrapping()" for a
  ///         context without CKKS bootstrapping.
  /// @throws std::invalid_argument "The given BootstrapConfig specifies a target
  ///         chain index of <t>, while the target chain index of the given
  ///         OpenFheContext is <e>" when the configured target is set and differs.
  OpenFheBootstrapEvaluator(const OpenFheContext& he, const BootstrapConfig& config);
  ~OpenFheBootstrapEvaluator() override;

  /// Bootstraps `c` in place (the per-call configuration is ignored); rescales
  /// afterwards only when the context does not defer rescales. On failure the
  /// tile keeps its ciphertext.
  /// @throws std::runtime_error "OpenFheBootstrapEvaluator::bootstrap - ciphertext
  ///         is empty."; std::bad_cast for a tile of another backend;
  ///         std::invalid_argument for a tile of another context; OpenFHE's errors.
  void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const override;

  /// The configuration, its target chain index set.
  const BootstrapConfig& getConfig() const { return config; }

private:
  BootstrapConfig config;
};

} // namespace norvanta
