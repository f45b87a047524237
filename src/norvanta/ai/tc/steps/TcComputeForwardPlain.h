#pragma once

#include "norvanta/math/DoubleTensor.h"

#include <memory>
#include <vector>

namespace norvanta {

class TensorCircuit;

/// Runs a tensor circuit on plain tensors: every node once, in topological order,
/// through its checked plain wrapper. The output of every node is left in a buffer that
/// the caller owns, entry i for the node of index i. The circuit is not changed.
class TcComputeForwardPlain
{
public:
  /// Binds the pass to the caller's buffer, which must hold one entry per node. With
  /// keepEveryOutput false only the last node's entry is kept: every other output moves
  /// into the inputs of the last node that reads it instead of being copied there, and
  /// its entry is left empty.
  explicit TcComputeForwardPlain(std::vector<DoubleTensor>& outputs, bool keepEveryOutput = true)
      : outputs(outputs), keepEveryOutput(keepEveryOutput)
  {}

  /// Runs the circuit on the first input (with its order adjusted to the input node's
  /// declared shape); further inputs are ignored.
  /// @throws std::runtime_error "Running compute-forward-plain: tensor-circuit is missing
  ///         required flags ..." without "plain_weights" and "init_arch";
  ///         std::invalid_argument when the buffer does not hold one entry per node;
  ///         std::out_of_range without inputs; assert_error when the input's order
  ///         cannot be changed; std::runtime_error "Tensor circuit plain forward pass of
  ///         <type and name> layer failed: <reason>", nested over the node's error. The
  ///         entries of the nodes already run keep their new outputs.
  void apply(const TensorCircuit& circuit,
             const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);

private:
  std::vector<DoubleTensor>& outputs;
  bool keepEveryOutput;
};

} // namespace norvanta
