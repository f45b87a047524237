#pragma once

#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace norvanta {

class CircuitContext;

/// The bootstrap evaluator of the recording context. It refreshes nothing:
/// bootstrapping a recording ciphertext appends a BOOTSTRAP node, and
/// bootstrapping two real-valued ones appends a BOOTSTRAPREAL node with one
/// SELECTOR node per output. The ciphertexts then stand for the new nodes at the
/// target chain index. A node carries a copy of the configuration only when the
/// evaluator was made for a configuration other than the context's own; an empty
/// one means the context's bootstrapping.
class CircuitBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// An evaluator of `he` for `config`; a target chain index of -1 becomes the
  /// context's chain index after bootstrapping.
  /// @throws assert_error "he.getTraits().supportsCKKSBootstrapping()" without the
  ///         trait; as CircuitContext::getChainIndexAfterBootstrapping on a context
  ///         that is not initialised or not bootstrappable.
  /// @throws std::invalid_argument "The given BootstrapConfig specifies a target
  ///         chain index of <t>, while the target chain index of the given
  ///         CircuitContext is <c>" for another target.
  CircuitBootstrapEvaluator(const CircuitContext& he, const BootstrapConfig& config);
  ~CircuitBootstrapEvaluator() override;

  /// Records BOOTSTRAP over `c`; `c` takes the node's id and the target chain
  /// index of `config` when given, else of the evaluator's configuration.
  /// Everything is checked before anything changes.
  /// @throws std::runtime_error "CircuitBootstrapEvaluator::bootstrap - ciphertext
  ///         is empty." for a ciphertext never encrypted.
  /// @throws std::invalid_argument for a per-call target other than the context's,
  ///         or a tile of another recording context.
  /// @throws std::bad_cast for a tile of another backend.
  void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const override;

  /// Records BOOTSTRAPREAL over c1 and c2 and its two SELECTOR nodes; c1 stands
  /// for output 0, c2 for output 1, both at the target chain index.
  /// @throws std::runtime_error "CircuitBootstrapEvaluator::bootstrapReal -
  ///         ciphertext is empty." when either is empty.
  /// @throws std::invalid_argument or std::bad_cast as bootstrap does.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  /// The configuration, its target chain index filled in.
  const BootstrapConfig& getConfig() const { return config; }

  /// Whether the configuration given at construction differs from the context's.
  bool getConfigDiffersFromContext() const { return configDiffersFromContext; }

private:
  const CircuitContext& circuitContext;
  BootstrapConfig config;
  bool configDiffersFromContext = false;
};

} // namespace norvanta
