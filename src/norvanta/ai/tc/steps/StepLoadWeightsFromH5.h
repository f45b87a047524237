#pragma once

#include "norvanta/ai/tc/ComputationStep.h"

namespace norvanta {

class H5Parser;

/// Loads the weights of a circuit's nodes from an HDF5 file written by Keras. Each
/// weighted node reads its layer's variables by the names Keras gives them
/// (TcNode::readKerasWeights) through a reader that alone knows where the file keeps
/// them, in each layout Keras writes, told from the file's top level: for a node named
/// n, "n/n/<variable>:0" (Keras 2's save_weights); "model_weights/n/n/<variable>:0",
/// "model_weights/n/n/<variable>" or "model_weights/n/<scope>/n/<variable>" (a whole
/// model saved to .h5 by Keras 2 or Keras 3); "layers/<class>[_<k>]/vars/<position>"
/// (Keras 3's save_weights, the class in snake case, k counting the earlier layers of
/// the class, TcNode::kerasLayerClass). Each variable is checked against the shape the
/// node asks for (as far as the architecture knows it before validation) before any of
/// its values is read. The reader is not owned and outlives the step. Sets
/// "plain_weights".
class StepLoadWeightsFromH5 : public ComputationStep
{
public:
  explicit StepLoadWeightsFromH5(const H5Parser& parser) : parser(parser) {}
  ~StepLoadWeightsFromH5() override;

  using ComputationStep::apply;
  /// Reads every weighted node's variables first and assigns them only when all reads
  /// and checks have passed, so a refused load leaves every node as it was.
  /// @throws std::bad_cast for a weighted node of another class than its kind's;
  ///         std::runtime_error "Loading weights from H5 for node of type <type> is not
  ///         supported" for a weighted kind that names no Keras variables (both before
  ///         anything is read); std::runtime_error naming the layout found and what the
  ///         file holds where a layer's group is missing, or for a Keras 3 layer group
  ///         that holds another number of variables than the kind's; the reader's
  ///         errors, naming the full data set path; the kinds' shape checks
  ///         (TcNode::readKerasWeights); std::invalid_argument as WeightValues::validate
  ///         for a weight that is not a finite single-precision number.
  void apply(TensorCircuit& circuit) override;

private:
  const H5Parser& parser;
};

} // namespace norvanta
