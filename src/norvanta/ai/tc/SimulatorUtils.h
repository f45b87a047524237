#pragma once

#include "norvanta/hebase/counting/EmptyContext.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace norvanta {

class HeConfigRequirement;
class ModelMode;
class TcNode;
class TensorCircuit;

/// Lends a tensor circuit a dry-run context for as long as the object lives, so that
/// single nodes can be run to learn the layout and chain index of their outputs
/// without computing on ciphertexts. The circuit gets its own context back when the
/// object goes, also when a pass leaves by an exception; tile tensors made during the
/// simulation must not be used after that. The object lives on the caller's stack: it
/// can be neither copied nor moved, since the circuit points at its context.
class SimulatorUtils
{
public:
  /// Builds the dry-run context from the circuit's context and lends it to the circuit.
  /// @throws std::runtime_error when the circuit has no context; the assertions of
  ///         createConfigRequirement. The circuit then keeps its context.
  SimulatorUtils(TensorCircuit& circuit, int32_t baseChainIndex);
  SimulatorUtils(const SimulatorUtils&) = delete;
  SimulatorUtils& operator=(const SimulatorUtils&) = delete;
  SimulatorUtils(SimulatorUtils&&) = delete;
  SimulatorUtils& operator=(SimulatorUtils&&) = delete;
  /// Gives the circuit its saved context back.
  ~SimulatorUtils();

  /// The requirement of the dry-run context: depth from the context's top chain index,
  /// else 100 more than the gap between top and base; bootstrapping as the context
  /// bootstraps when bootstrappable.
  /// @throws assert_error "baseChainIndex == he.getTopChainIndex() || baseChainIndex ==
  ///         he.getChainIndexAfterBootstrapping()", "depthFromContext", "gap >= 0".
  static HeConfigRequirement createConfigRequirement(const HeContext& he, int32_t baseChainIndex,
                                                     bool bootstrappable, bool depthFromContext,
                                                     int32_t numSlots);
  /// Runs `work` on the dry-run context and returns the bootstraps it made there.
  int64_t countBootstraps(const std::function<void()>& work);

  /// Resets the circuit's output caches and gives its input node a fake encrypted
  /// output of its layout: a full tile of samples in the batch dimension, or the fixed
  /// batch size.
  /// @throws std::bad_cast when the first node is not an input node; assert_error
  ///         without a batch dimension unless the fixed batch size is 1.
  void initRandInput(const ModelMode& mode, std::optional<int32_t> fixedBatchSizeRequirement);
  /// Runs one node on its circuit's current context and records its output's tile
  /// shape and chain index in its output metadata.
  /// @throws the node's errors unchanged.
  static void simulateNode(TcNode& node);

  const HeContext& getSavedContext() const { return *savedContext; }
  EmptyContext& getSimulationContext() { return simulationContext; }

private:
  const HeContext* savedContext;
  TensorCircuit* circuit;
  EmptyContext simulationContext;
};

} // namespace norvanta
