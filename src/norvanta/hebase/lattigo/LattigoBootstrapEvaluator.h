#pragma once

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace norvanta {

class LattigoCiphertext;
class LattigoContext;

/// Bootstrapping of the lattigo backend: holds the library's bootstrapper,
/// made once from the context's parameters, bootstrapping parameters and
/// bootstrapping key, and replaces a tile's ciphertext by its bootstrapped
/// copy. Concurrent calls on different tiles run in parallel.
class LattigoBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// @throws std::runtime_error as the library refuses the context's keys.
  LattigoBootstrapEvaluator(const LattigoContext& he, const BootstrapConfig& config);
  ~LattigoBootstrapEvaluator() override;

  /// Bootstraps `c` in place to the context's chain index after bootstrapping;
  /// `config` is not used (the library's bootstrapping parameters decide).
  /// @throws std::bad_cast for a tile of another backend.
  void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const override;

  /// The configuration given at construction.
  const BootstrapConfig& getConfig() const { return config; }

private:
  // The input as the library can bootstrap it: at a power-of-two scale.
  latticpp::Ciphertext atPowerOfTwoScale(const LattigoCiphertext& ct) const;

  const LattigoContext& lattigoContext;
  BootstrapConfig config;
  latticpp::Bootstrapper bootstrapper;
};

} // namespace norvanta
