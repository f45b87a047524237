#pragma once

#include <cstdint>
#include <vector>

namespace norvanta {

class HeContext;
class ModelMode;
class NeuralNetContext;
class TensorCircuit;

/// Records the chain index at which every node of a packed circuit produces its output
/// in the real run: runs the circuit once on a dry-run context and shifts the chain
/// indexes so that the input sits at the model's base chain index. The constructor does
/// the whole work; the object keeps how many bootstraps each node made in that run.
class StepAlignChainIndexes
{
public:
  /// Runs the step. A refused run leaves every node's output layout and chain index as
  /// they were, and the circuit on its own context.
  /// @throws std::runtime_error "StepPacking: tensor-circuit is missing required flags
  ///         [packing]"; std::runtime_error "Given NN expected to consume too much chain
  ///         index: <n> needed, <base> allowed"; assert_error "offset >= 0", and
  ///         "offset == 0" under automatic bootstrapping; the nodes' errors.
  StepAlignChainIndexes(const NeuralNetContext& context, TensorCircuit& circuit,
                        const ModelMode& mode, int baseChainIndex);
  StepAlignChainIndexes(const StepAlignChainIndexes&) = delete;
  StepAlignChainIndexes& operator=(const StepAlignChainIndexes&) = delete;

  /// Runs the circuit on the dry-run context and records every node's output layout
  /// and chain index.
  void setupClean();
  /// Shifts every chain index by the input's distance from the base chain index.
  void alignChainIndexesToBase();

  /// Per node index, the bootstraps the node's computation made in the run (each tile
  /// counts; 0 without automatic bootstrapping).
  const std::vector<int64_t>& getBootstrapsPerNode() const { return bootstrapsPerNode; }

private:
  const HeContext& he;
  const NeuralNetContext& context;
  TensorCircuit& circuit;
  const ModelMode& mode;
  int32_t baseChainIndex;
  std::vector<int64_t> bootstrapsPerNode;
};

} // namespace norvanta
