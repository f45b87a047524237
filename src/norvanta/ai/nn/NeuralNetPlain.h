#pragma once

#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/SamplesOutsideRange.h"
#include "norvanta/ai/tc/NeuralNetContext.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/math/DoubleTensor.h"

#include <cmath>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class H5Parser;

/// The plain neural network: a tensor circuit holding the architecture and plain
/// weights, with the network configuration that the encrypted network copies. It is
/// created through the model framework from Keras model JSON with HDF5 weights (a
/// ".h5" and a ".json"), from Keras model JSON with random weights (one ".json" and
/// "initRandomWeights"), from an ONNX model (one ".onnx"; this build has no ONNX importer
/// yet and refuses it under the ONNX prefix), or from an architecture object with random
/// weights; it predicts and trains on plain tensors and is the reference of the encrypted
/// network.
///
/// Training minimises the mean squared error of the network output by gradient
/// descent, updating the weights after every batch of "fitBatchSize" samples (1 when
/// unset). The network has one input and one output; in fit mode the labels hold one
/// value per sample.
///
/// A refused or failed initialisation leaves the network empty and not initialised,
/// so it can be initialised again. One thread uses a network at a time: prediction is
/// const but keeps the layer outputs when asked to.
class NeuralNetPlain : public PlainModel
{
  // The encrypted network fills a plain one when it decrypts its weights.
  friend class NeuralNet;

public:
  NeuralNetPlain();
  ~NeuralNetPlain() override;

  /// Initialises from a copy of the architecture (its nodes without their weights)
  /// with random weights. The hyper-parameters' circuit flags replace arch's.
  /// @throws std::runtime_error "Neural network initialization from architecture object
  ///         must include initializing random weights, using Hyperparameters
  ///         initRandomWeights flag"; as initCommon; the architecture's validation errors.
  void initFromArch(const PlainModelHyperParams& hyperParams, const TensorCircuit& arch);

  /// Checks the file names (never the streams) against the accepted combinations: one
  /// ".onnx"; one ".json" with "initRandomWeights"; ".h5" then ".json" without it.
  /// Extensions are case-sensitive.
  /// @throws std::runtime_error naming the rule broken.
  void validateInitParams(const PlainModelHyperParams& hyperParams,
                          const std::vector<std::string>& files) const;

  /// The input's shape and, in fit mode, the labels' [-1, 1] (the input's batch size
  /// with "modelSpecifiedFixedBatchSize").
  /// @throws as validateInit; assert_error when the input's batch size contradicts
  ///         "modelSpecifiedFixedBatchSize".
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  /// 0. @throws as validateInit.
  std::optional<int> getInputsBatchDim() const override;
  /// A new, empty NeuralNet over he.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "NeuralNetPlain"; }

  /// Compares the plain weights of the two networks tensor by tensor, in node order.
  /// Verbose, prints "Layer <node> weight tensor #<j> diff: <mse>" per tensor and
  /// "Average mse for <n> weight tensors: <average>".
  /// @throws std::bad_cast when other is not a NeuralNetPlain (before printing);
  ///         assert_error when node counts, node kinds or weight counts differ;
  ///         std::runtime_error "Assert Equals Failed" when an element differs by more
  ///         than eps (eps < 0 only reports); std::invalid_argument for weights of
  ///         different shapes.
  void compareWeights(const PlainModel& other, bool verbose, double eps) const override;

  /// The number of attention heads of a transformer: the second size of the first
  /// reshape to an order-3 shape whose first two sizes are not 1.
  /// @throws std::runtime_error "Expecting reshape to shapes of order 3. ..." at the
  ///         first reshape to another order; "Failed to find the reshape node that
  ///         defines the number of attention heads. ..." when none qualifies.
  int getNumTransformerAttentionHeads() const override;

  /// The samples (indices along the batch dimension, in increasing order) that take
  /// the input of an approximated activation (a ReLU) out of the range in which its
  /// approximation holds, found by a plain run of the network, which reports them on
  /// standard error as predict does. Under encryption such a sample's outputs are wrong,
  /// and so are those of every sample packed into the same ciphertexts: check a batch
  /// with this before it is encrypted, and encrypt these samples apart (or scale them).
  /// @throws as predict.
  std::vector<int> samplesOutsideActivationRanges(const Inputs& inputs) const;

  /// Each layer whose outputs leave [-bound, bound] on a plain run of the network, in
  /// the network's order, with its name (as the warnings give it) and what left. A
  /// bootstrap keeps only values within the backend's range (lattigo's: [-1, 1]), so
  /// under automatic bootstrapping such a layer's values wrap wherever the plan
  /// bootstraps them: check a batch with this, at the backend's range, before
  /// encrypting it for a bootstrapped run, and scale the layers it names down.
  /// @throws std::invalid_argument for a bound that is not positive and finite; as
  ///         predict.
  std::vector<std::pair<std::string, SamplesOutsideRange>> layersOutsideRange(
      const Inputs& inputs, double bound) const;

  /// Runs a sample batch in plain and records the range of each element of its input,
  /// the range of the network's outputs and, for every node, the largest magnitude of
  /// its outputs and how much an error of its outputs can move an output of the network
  /// (its sensitivity), merged with what earlier calls recorded. Compile carries the
  /// inputs' range through the layers with their weights and takes the integer bits
  /// that hold every value the encrypted network holds for inputs in it. Compiling for a
  /// bootstrapped run reads the rest: the encrypted network then scales each layer's
  /// values into the range the backend's bootstrap keeps (and back at the outputs),
  /// names the layers it cannot, and states the precision of its outputs for inputs like
  /// these. Kept until clearValueRanges, a new initialisation or a weight update (not
  /// saved with the network).
  /// @throws as predict; the recorded ranges are then as before.
  void recordValueRanges(const Inputs& inputs);
  /// In predict mode: for inputs within the range recorded (widened by growth), the
  /// bounds each layer states of its values (TcNode::boundValues), carried through the
  /// network; where a layer states none, the values of the inputs recorded; without a
  /// record, the weights.
  std::optional<ModelValueBounds> getValueBounds(double growth) const override;
  void clearValueRanges()
  {
    valueRanges.clear();
    valueSensitivities.clear();
    recordedInputs = RecordedInputs();
  }
  /// Per node index, the largest magnitude recorded (infinite where an output was not
  /// finite); empty when nothing is recorded.
  const std::vector<double>& getValueRanges() const { return valueRanges; }
  /// Per node index, the largest sum, over one sample's outputs of the node, of the
  /// magnitudes of the derivatives of one output of the network by them: an error of
  /// at most e in each of the node's outputs moves an output of the network by at most
  /// about this times e. Negative where the backward pass could not say (a layer
  /// without one, or more than 256 outputs a sample); empty when nothing is recorded.
  const std::vector<double>& getValueSensitivities() const { return valueSensitivities; }

  /// Whether prediction and training keep every node's output and gradients.
  void setSaveLayersOutputs(bool save) const { saveLayersOutputs = save; }
  const TensorCircuit& getTensorCircuit() const { return tensorCircuit; }
  const NeuralNetContext& getNeuralNetContext() const { return neuralNetContext; }
  /// The network's own context: changing its configuration changes the network.
  NeuralNetContext& getNeuralNetContext() { return neuralNetContext; }
  /// Per node index, the output of the last forward pass run while kept.
  const std::vector<DoubleTensor>& getLayersOutputs() const { return layersOutputs; }
  /// Per node index, the gradients with respect to the node's inputs of the last
  /// backward pass run while kept.
  const std::vector<std::vector<DoubleTensor>>& getLayersInGradients() const
  {
    return layersInGradients;
  }
  /// Per node index, the node's weight gradients after the last backward pass run
  /// while kept.
  const std::vector<std::vector<DoubleTensor>>& getLayersWeightsGradients() const
  {
    return layersWeightsGradients;
  }

  // ------------------------------------------------------------- one training batch

  /// Runs the circuit on the samples, filling one output per node.
  /// @throws as TcComputeForwardPlain::apply.
  void fitForwardPass(std::vector<DoubleTensor>& outputs, const DoubleTensor& samples) const;
  /// 2 (output - labels) / n, n the number of label elements: the gradient of the mean
  /// squared error. Verbose, prints "Current loss: <mse>".
  /// @throws std::invalid_argument when the labels' shape differs from the output's.
  void fitComputeLossGradient(DoubleTensor& lossGradient, const std::vector<DoubleTensor>& outputs,
                              const DoubleTensor& labels) const;
  /// Back-propagates the loss gradient in reverse topological order, adding to every
  /// node's weight gradients; a node feeding several nodes receives their sum.
  /// @throws std::runtime_error "Plain neural network backward pass of <node> layer
  ///         failed: <cause>" (nested).
  void fitBackwardPass(const std::vector<DoubleTensor>& outputs, const DoubleTensor& lossGradient);
  /// Applies and resets every node's weight gradients with "learningRate".
  /// @throws std::runtime_error "Plain neural network update weights of <node> layer
  ///         failed: <cause>" (nested).
  void fitUpdateWeights();

protected:
  /// @throws as validateInitParams, the importers and the weight steps, wrapped as
  ///         "Neural network architecture initialization from JSON failed: ...",
  ///         "... from ONNX failed: ..." or "Neural network loading weights from HDF5
  ///         failed: ..."; with a developer flag "numUnfoldIterations" other than -1,
  ///         the errors of unfolding that many token-generation folds.
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& files) override;
  /// As doInit, opening the files by name.
  void doInitFromFiles(const PlainModelHyperParams& hyperParams,
                       const std::vector<std::string>& files) override;
  /// The output of the last node in topological order.
  Outputs predictImpl(const Inputs& inputs) const override;
  /// One epoch over the samples and labels, batch by batch.
  /// @throws std::invalid_argument "NeuralNetPlain::fitImpl - expecting two DoubleTensors
  ///         as inputs."; the errors of the batch steps (the batches before keep their
  ///         updates).
  void fitImpl(const Inputs& inputs) override;

private:
  void initHelper(const PlainModelHyperParams& hyperParams, const Streams& streams,
                  const std::vector<std::string>& files);
  void initArchFromJsonFile(const std::string& path);
  void initArchFromJsonStream(std::istream& in);
  void initArchFromOnnxFile(const std::string& path);
  void initArchFromOnnxStream(std::istream& in);
  void initWeightsFromHdf5File(const std::string& path);
  void initWeightsFromHdf5Stream(std::istream& in);
  void initWeightsFromHdf5(const H5Parser& parser);
  void initRandomWeights(const PlainModelHyperParams& hyperParams);
  /// Links circuit and context, validates the architecture and fills the network
  /// configuration.
  void completeArchInit();
  void setCircuitFlags(const PlainModelHyperParams& hyperParams);
  /// Back to the state of a new network, after a failed initialisation.
  void clearArchitecture();
  /// Unfolds a token-generation circuit into "numUnfoldIterations" folds unless it is -1.
  void applyUnfolding();
  /// Per node, the sensitivity of the network's outputs to the node's outputs around
  /// the plain run `outputs` (see getValueSensitivities); all -1 when not known.
  std::vector<double> computeSensitivities(const std::vector<DoubleTensor>& outputs) const;

  NeuralNetContext neuralNetContext;
  TensorCircuit tensorCircuit;
  mutable bool saveLayersOutputs = false;
  std::vector<double> valueRanges;
  std::vector<double> valueSensitivities;
  /// The range of each element of the input recorded (in the order of
  /// HeldInputRange::forEachElement), the input's shape with a batch of 1, and the range
  /// of the outputs recorded.
  struct RecordedInputs
  {
    std::vector<double> low;
    std::vector<double> high;
    std::vector<int> sampleShape;
    double outputLow = HUGE_VAL;
    double outputHigh = -HUGE_VAL;
  };
  RecordedInputs recordedInputs;
  mutable std::vector<DoubleTensor> layersOutputs;
  std::vector<std::vector<DoubleTensor>> layersInGradients;
  std::vector<std::vector<DoubleTensor>> layersWeightsGradients;
};

} // namespace norvanta
