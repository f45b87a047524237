#pragma once

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/base/Device.h"

#include <optional>

namespace norvanta {

class HeContext;
class CTile;

/// The backend interface of bootstrapping. Each bootstrappable backend context
/// creates one through createAbstractBootstrapEvaluator; the context outlives it.
/// All operations are const: after construction an evaluator holds no mutable
/// state, so distinct tiles may be bootstrapped concurrently.
class AbstractBootstrapEvaluator
{
public:
  /// An evaluator of context `he`.
  explicit AbstractBootstrapEvaluator(const HeContext& he) : he(he) {}
  AbstractBootstrapEvaluator(const AbstractBootstrapEvaluator&) = delete;
  AbstractBootstrapEvaluator& operator=(const AbstractBootstrapEvaluator&) = delete;
  virtual ~AbstractBootstrapEvaluator();

  /// Refreshes `c` in place: the same slot values at a higher chain index. An
  /// empty `config` means the evaluator's own configuration.
  virtual void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const = 0;

  /// Refreshes two real-valued tiles by one joint bootstrap.
  /// @throws std::runtime_error "bootstrapReal not implemented" unless the backend
  ///         provides it.
  virtual void bootstrapReal(CTile& c1, CTile& c2) const;

  /// A diagnostic bootstrap without the modulus raise.
  /// @throws std::runtime_error "bootstrapMockup not implemented" unless the
  ///         backend provides it.
  virtual void bootstrapMockup(CTile& c) const;

  /// The context's minimal chain index for bootstrapping.
  /// @throws std::runtime_error as the context does.
  virtual int getMinChainIndexForBootstrapping() const;

  /// The context this evaluator belongs to.
  const HeContext& getHeContext() const { return he; }

protected:
  /// Moves a CPU tile to a randomly chosen GPU when the context uses devices in a
  /// hybrid way; returns the tile's device before the move.
  /// @throws std::runtime_error if hybrid use is on but the context has no GPU.
  Device moveToGpuIfHybrid(CTile& c) const;

  /// Moves `c` back to `previous` when its device type changed.
  /// @throws assert_error if the type changed while hybrid use is off.
  void switchBackFromGpuIfHybrid(CTile& c, const Device& previous) const;

  const HeContext& he;
};

} // namespace norvanta
