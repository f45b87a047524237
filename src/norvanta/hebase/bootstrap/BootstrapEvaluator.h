#pragma once

#include "norvanta/hebase/BootstrapConfig.h"

#include <memory>
#include <optional>

namespace norvanta {

class HeContext;
class CTile;
class AbstractBootstrapEvaluator;

/// The facade over a backend's bootstrap evaluator. Every bootstrappable context
/// owns one; callers that need another configuration build their own.
class BootstrapEvaluator
{
public:
  /// A facade over the evaluator that `he` creates for `config`.
  /// @throws std::runtime_error if the context does not bootstrap, lacks CKKS
  ///         bootstrapping, or `config` asks for the slot-to-coefficient transform
  ///         by FFT without the coefficient-to-slot transform by FFT.
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);

  /// A facade over `impl`, checked against `he` and `config` as above.
  /// @throws std::runtime_error as above.
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config,
                     std::shared_ptr<AbstractBootstrapEvaluator> impl);

  ~BootstrapEvaluator();

  /// Refreshes `c` in place; an empty `config` means the evaluator's own.
  /// @throws as the backend evaluator does.
  void bootstrap(CTile& c, std::optional<BootstrapConfig> config = std::nullopt) const;

  /// Refreshes two real-valued tiles by one joint bootstrap.
  /// @throws std::runtime_error unless the backend provides it.
  void bootstrapReal(CTile& c1, CTile& c2) const;

  /// A diagnostic bootstrap without the modulus raise.
  /// @throws std::runtime_error unless the backend provides it.
  void bootstrapMockup(CTile& c) const;

  /// The backend evaluator.
  const AbstractBootstrapEvaluator& getAbstractBootstrapEvaluator() const { return *impl; }

private:
  std::shared_ptr<AbstractBootstrapEvaluator> impl;
};

} // namespace norvanta
