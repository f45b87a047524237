#pragma once

#include "norvanta/ai/tc/ComputationStep.h"
#include "norvanta/math/DoubleTensor.h"

#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class H5Parser;
class TcNode;

/// Loads the weights of the fully connected, convolution and batch-normalisation nodes
/// of a circuit from an HDF5 file in the Keras layout: the data sets of a node named n
/// are read from the group path n + "/" + n, each checked against the shape the node
/// asks for (as far as the architecture knows it before validation) before any of its
/// values is read. The reader is not owned and outlives the step. Sets "plain_weights".
class StepLoadWeightsFromH5 : public ComputationStep
{
public:
  /// Weights read for one node, by weight index, not yet assigned.
  using NodeWeights = std::vector<std::pair<int, DoubleTensor>>;

  explicit StepLoadWeightsFromH5(const H5Parser& parser) : parser(parser) {}
  ~StepLoadWeightsFromH5() override;

  using ComputationStep::apply;
  /// Reads every weighted node's data sets first and assigns them only when all reads
  /// and checks have passed, so a refused load leaves every node as it was.
  /// @throws std::runtime_error "Loading weights from H5 for node of type <type> is not
  ///         supported" for any other weighted kind (before anything is read); the
  ///         reader's errors, naming the full data set path; the shape checks of the
  ///         loaders; std::invalid_argument as WeightValues::validate for a weight that
  ///         is not a finite single-precision number.
  void apply(TensorCircuit& circuit) override;

  /// "kernel:0" [inputs, units] as stored and, with a bias, "bias:0" [units].
  /// @throws std::runtime_error "Expecting shape ..." for a bias of another shape.
  NodeWeights loadWeightsForFc(const TcNode& node) const;
  /// "kernel:0" [rows, cols, channels per group, filters], with the last two swapped
  /// when there are several groups, and "bias:0" [filters] as [1, filters].
  /// @throws std::runtime_error "Expecting shape ..." for a bias of another shape.
  NodeWeights loadWeightsForConvolution(const TcNode& node) const;
  /// "moving_mean", "moving_variance", "gamma" and "beta" into "means", "vars",
  /// "scales" and "biases", each stored and kept as one dimension.
  /// @throws std::invalid_argument for a node without one of those weights.
  NodeWeights loadWeightsForBatchNorm(const TcNode& node) const;

private:
  static std::string groupPath(const TcNode& node);

  const H5Parser& parser;
};

} // namespace norvanta
