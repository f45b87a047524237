#pragma once

#include "norvanta/ai/tc/AccuracyMetrics.h"
#include "norvanta/ai/tc/NodeType.h"
#include "norvanta/ai/tc/ScaleInfo.h"
#include "norvanta/ai/tc/TcOutputCache.h"
#include "norvanta/ai/tc/TcValueBounds.h"
#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/HeTensorMetadata.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class CTileTensor;
class HeContext;
class KerasLayerWeights;
class NeuralNetConfig;
class NeuralNetInterface;
class TcPacking;
class TensorCircuit;
class TensorCircuitConfig;
class TcRun;
class TileTensor;

/// The abstract base of every node of a tensor circuit: its place in the graph, the
/// plain shapes of its inputs and output, the packing of its encrypted output, its
/// scales, its named weights and the cache of its encrypted output, with the virtual
/// interface through which the circuit's passes drive every kind. A node is created
/// detached and adopted by a circuit, which maintains its edges, index and neighbours
/// in the topological order. Nodes carry no locks: a pass that runs beside others keeps
/// what it changes in a run of its own (TcRun), and everything else uses a circuit
/// from one thread at a time.
class TcNode : public SaveableBasic
{
  friend class TensorCircuit;
  friend class TensorCircuitUtils;
  friend class TcRun;

public:
  /// Load limits of the saved form.
  static constexpr int64_t maxNameLength = 10240;
  static constexpr uint64_t maxInputShapes = 100;
  static constexpr int32_t maxScaleFactors = 100000;
  static constexpr uint64_t maxTags = 100;
  static constexpr int64_t maxWeightNames = 100000;
  static constexpr int64_t maxWeightNameLength = 1024;
  static constexpr uint64_t maxWeightShapes = 100;
  static constexpr int32_t maxWeightShapeDims = 100000;
  static constexpr uint64_t maxPlainWeights = 100;
  static constexpr uint64_t maxWeightTensors = 10;
  static constexpr uint64_t maxWeightMetadata = 10;

  TcNode();
  explicit TcNode(const std::vector<std::string>& weightNames);
  /// A detached copy of the description: no edges, no circuit, empty plain weights of
  /// the right count, no encoded weights, gradients or cached output.
  TcNode(const TcNode& src);
  TcNode& operator=(const TcNode&) = delete;
  ~TcNode() override;

  // ---------------------------------------------------------------- virtual interface

  /// Prints the node's id, output scale, inputs and weights; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Writes the base record; kinds append their fields. Returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the base record into this node, which must be attached to its circuit when
  /// the record holds weight tile tensors. Returns the bytes read.
  /// @throws std::runtime_error on a short read, a count above its limit (the
  ///         BinIoUtils messages), a propagation value outside 0 to 2, a weight object
  ///         that is not a tile tensor, or as the loaders of shapes, metadata, tensors
  ///         and saved objects. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// A new detached node of the same kind, made by its copy constructor. The class of
  /// each kind inherits it, with getType and getTypeAsString, from TcNodeKind.
  virtual std::shared_ptr<TcNode> cloneWithoutWeights() const = 0;
  virtual NodeType getType() const = 0;
  /// The kind's text in the catalogue.
  virtual std::string getTypeAsString() const = 0;
  virtual int getNumParameters() const { return 0; }
  /// Sets inputShapes from the input nodes' output shapes; a node without input nodes
  /// keeps its input shapes.
  virtual void stepValidateAndInitPlainInfo();
  /// Checks the per-feature members and that every input has a chain index.
  /// @throws assert_error on per-feature members a node of this kind cannot have;
  ///         std::runtime_error "In node <id>, input from node <id>: Uninitialized chain index".
  virtual void stepInitHe();
  virtual void stepClearConfidentialInfo() {}
  /// Fixes the kind's packing choices from the layouts of its inputs, placing repacking
  /// nodes around the node through `packing` where an input must change its layout;
  /// nothing for a kind without choices, which keeps what its inputs bring.
  virtual void stepConfigurePacking(TcPacking& /*packing*/) {}
  /// @throws std::runtime_error "not implemented" unless the kind computes in plain.
  virtual DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const;
  /// @throws std::runtime_error "not implemented" unless the kind can be trained.
  virtual std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const;
  /// The samples, in increasing order, whose input to this node leaves the range in
  /// which its approximation holds, read from `outputs`, a plain forward pass's outputs
  /// indexed by node; none for a node that approximates nothing.
  virtual std::vector<int>
  samplesOutsideInputRange(const std::vector<DoubleTensor>& /*outputs*/) const
  {
    return {};
  }
  /// The bounds of the node's values for one sample whose inputs lie within `inputs`
  /// (one entry per input node, in order, each of a batch of 1): the ends of each output
  /// element and the largest magnitude of any value it holds while it computes (see
  /// TcValueBounds), for the integer bits that compile takes; none where the kind cannot
  /// bound them. By default a kind that only moves its inputs' values (its row's values
  /// column) moves their ends, and any other states none.
  /// @throws the kind's plain forward pass's errors on inputs of the wrong shapes.
  virtual std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const;
  /// The factor by which the encrypted run's output exceeds the plain one when its inputs
  /// exceed theirs by `inputScales`, as the scale handling first sets it: 1 for a kind
  /// that chooses its own output scale (its weights take the input's out), else its
  /// scale rule's (an average pooling's window sums carry the window size). The scale
  /// handling only lowers scales from there.
  double encryptedScale(const std::vector<double>& inputScales) const;
  /// The factor by which any value the node holds exceeds its plain counterpart, given
  /// its inputs' scales: 1 for a kind that chooses its own output scale, whose weights
  /// take the input's scale out, else the larger of 1, theirs and its output's.
  double heldScale(const std::vector<double>& inputScales) const;
  virtual bool isOutputScaleIndependentOfInputScale() const { return false; }
  /// Whether the kind only moves, reshapes or passes on its inputs' values (its row's
  /// values column), so that its output's range is its inputs'.
  bool onlyMovesValues() const { return nodeKindRules(getType()).values == KindValues::MOVES; }
  /// Whether a bootstrap's range plan can scale the node (its row's scale column).
  bool isScalableIntoBootstrapRange() const
  {
    return nodeKindRules(getType()).scale != ScaleRule::FIXED;
  }
  /// Whether a bootstrap's range plan chooses the node's output scale, which its weights
  /// absorb, rather than letting it follow its inputs'.
  bool choosesOwnScale() const
  {
    const ScaleRule rule = nodeKindRules(getType()).scale;
    return rule == ScaleRule::OWN ||
           (rule == ScaleRule::OWN_IF_FREE && isOutputScaleIndependentOfInputScale());
  }
  /// The defaults: identity, not adjustable.
  virtual ScaleInfo getScaleInfo() const;
  /// True when the scale is not adjustable; otherwise whether |output scale / input
  /// node's output scale| lies strictly between the two bounds.
  /// @throws std::runtime_error "Defalt scale change test applies only to nodes with
  ///         one input" for an adjustable node with another number of inputs.
  virtual bool isValidScaleChange(double minRatio, double maxRatio) const;
  /// Sizes inputScaleFactors to the inputs and sets each from its producer.
  virtual void initScaleHandlingMembers();
  /// @throws std::runtime_error "Setting per-feature scales is not supported for <type> layer".
  virtual void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool flag);
  /// Stores the scale of one input; by default the output follows a single input.
  /// @throws std::out_of_range for an index outside inputScaleFactors; assert_error
  ///         when the output follows the input and the node has not exactly one input.
  virtual void setInputScaleFactor(double scale, int index);
  /// Sets the output scale; by default the single input's scale follows it.
  /// @throws assert_error when the input follows the output and the node's arity does
  ///         not allow it (the value is then already stored).
  virtual void setOutputScaleFactor(double scale);
  virtual bool initiatesPerFeatureScales() const { return false; }
  virtual bool absorbsPerFeatureScales() const { return false; }
  virtual bool propagatesPerFeatureScales() const { return false; }
  virtual bool isMultiplicativeBinaryOp() const { return false; }
  /// Takes a constant of the model as the operand beside the node's single input, held
  /// as its first weight on the side `constantIsLeft` says: how an importer folds an
  /// operation of a layer's output and a constant tensor into one node. Without
  /// `withValues` only the constant's shape is kept (the weights come later).
  /// @throws std::invalid_argument "Node <type and name> takes no constant operand" for
  ///         a kind without one (the default).
  virtual void takeConstantOperand(const DoubleTensor& constant, bool constantIsLeft,
                                   bool withValues);
  /// Whether, where the node stands in its circuit, its output has its input's shape
  /// and each output element depends only on the input elements at the same position.
  /// False by default; a kind that can be so says when it is.
  /// @throws assert_error for a kind that reads its inputs when the node has not the
  ///         number of inputs the kind takes; std::out_of_range for one that reads a
  ///         weight shape the node lacks.
  virtual bool isElementwise() const { return false; }
  virtual int getExpectedNumInputs() const { return 1; }
  /// The owning circuit configuration's encryptedParameters.
  virtual bool isEncryptedParameters() const;
  /// The order of the output shape.
  virtual int getMinApplicableTileOrder() const { return outputShape.getOrder(); }
  /// Drops the encoded or encrypted weights and the encrypted gradients.
  virtual void clearHeContext();
  /// The encrypted result; the inputs are shared and never changed, so a kind that
  /// changes neither values nor layout may return its input itself.
  /// @throws std::runtime_error "Not implemented" unless the kind computes under HE.
  virtual std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  /// @throws std::runtime_error "Node <id>: backwardHe method not implemented".
  virtual void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                          const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                          std::vector<std::shared_ptr<CTileTensor>>& inputGradients);

  // ------------------------------------------------------------------------ factory

  /// A new default node of the kind, of the class its row in TcNodeKinds.h names.
  /// @throws std::runtime_error "Unknown or unsupported node type <n>" for a number
  ///         that names no kind of this build.
  static std::shared_ptr<TcNode> constructByType(NodeType type);
  /// The type name of a kind. @throws as constructByType.
  static std::string convertTypeToString(NodeType type);

  /// This node as T when its kind is one of T's (T::hasKind: the one kind of a class of
  /// the catalogue, or the kinds a shared base stands for), else null.
  /// @throws std::bad_cast when the kind is one of T's but the class is not T: a
  ///         stand-in of another class that reports the kind.
  template <class T>
  T* as()
  {
    return T::hasKind(getType()) ? &dynamic_cast<T&>(*this) : nullptr;
  }
  template <class T>
  const T* as() const
  {
    return T::hasKind(getType()) ? &dynamic_cast<const T&>(*this) : nullptr;
  }
  /// Checks that the node is of the class its kind's row names, for the passes that run
  /// the kind's own code through virtuals.
  /// @throws std::bad_cast for a node of another class that reports the kind.
  void checkClassOfKind() const;

  // ------------------------------------------------------------------ identification

  /// The type name, followed by " (" + name + ")" when the node has a name.
  std::string getTypeAndNameAsString() const;
  /// "[" + index + "] " + getTypeAndNameAsString().
  std::string getStringId() const;
  int getIndexId() const { return indexId; }
  const std::string& getName() const { return name; }
  void setName(const std::string& newName) { name = newName; }
  int getPlainCircuitIndex() const { return plainCircuitIndex; }
  void setPlainCircuitIndex(int index) { plainCircuitIndex = index; }

  // ------------------------------------------------------------------ owning circuit

  /// @throws std::runtime_error "In node <id>: no tensor circuit object set" when detached.
  TensorCircuit& getTensorCircuit();
  const TensorCircuit& getTensorCircuit() const;
  /// The owning circuit's configuration, for attached nodes (no detached check).
  const TensorCircuitConfig& getConfig() const;
  /// The owning circuit's configuration. @throws as getTensorCircuit.
  const TensorCircuitConfig& getTensorCircuitConfig() const;
  /// @throws as getTensorCircuit or the circuit's accessor.
  const HeContext& getHeContext() const;
  const NeuralNetConfig& getNeuralNetConfig() const;
  const NeuralNetInterface& getNeuralNet() const;
  int getVerbosity() const;
  std::string getMode() const;
  /// Verbosity above none on a context that is not a dry run.
  bool isVerbose() const;
  /// Verbosity above regular on a context that is not a dry run.
  bool isExtraVerbose() const;
  /// The node has no owning circuit.
  bool isDeleted() const { return tensorCircuit == nullptr; }
  /// The node is the circuit's input node or fed directly by it.
  bool isFirstNode() const;

  // --------------------------------------------------------------------------- checks

  /// The non-negative form of an axis of the first input.
  /// @throws std::runtime_error "Illegal axis <a> for <type> with input(s):" and the
  ///         input shapes, or the batch-dimension message for axis 0 without a fixed
  ///         batch size; std::out_of_range without input shapes.
  int validateAxis(int axis) const;
  /// Checks that outputMetadata describes the plain output.
  /// @throws assert_error, std::runtime_error or std::invalid_argument (see the messages).
  void validateOutputMetadata() const;
  /// @throws std::invalid_argument "Node <type and name> has no weight named '<name>'".
  int getWeightIndexByName(const std::string& weightName) const;

  // --------------------------------------------------------------------- output cache

  /// Drops the cached output and expects one read per consumer edge.
  void resetOutputCache();
  /// Stores the output of an encrypted forward pass for the consumers.
  void setCachedOutput(std::shared_ptr<const CTileTensor> output)
  {
    outputCache.set(std::move(output));
  }
  bool hasCachedOutput() const { return outputCache.has(); }
  const std::shared_ptr<const CTileTensor>& getCachedOutput() const { return outputCache.get(); }
  int getNumRemainingConsumers() const { return outputCache.getRemainingConsumers(); }
  /// Hands the cached output to one consumer; the last consumer's read releases the
  /// node's own reference when the circuit releases consumed outputs.
  /// @throws std::runtime_error when no consumer remains or there is no cached output.
  std::shared_ptr<const CTileTensor> consumeOutput();

  // ------------------------------------------------------------------------- scales

  double getOutputScaleFactor() const { return outputMetadata.scaleFactor; }
  /// The scale of input i: under the developer flag newScaleHandleAlgorithm the
  /// producer's output scale (an input node's own output scale), else the stored entry.
  /// @throws std::out_of_range for an index outside the list read.
  double getInputScaleFactor(int i) const;
  std::vector<double> getInputScaleFactors() const;
  const std::vector<double>& getStoredInputScaleFactors() const { return inputScaleFactors; }
  PerFeatureScalesPropagation getPerFeatureScalesPropagation() const
  {
    return perFeatureScalesPropagation;
  }
  void setPerFeatureScalesPropagation(PerFeatureScalesPropagation p)
  {
    perFeatureScalesPropagation = p;
  }
  const std::vector<double>& getInputPerFeatureScaleFactors() const
  {
    return inputPerFeatureScaleFactors;
  }
  const std::vector<double>& getOutputPerFeatureScaleFactors() const
  {
    return outputPerFeatureScaleFactors;
  }

  // ---------------------------------------------------------------------- accessors

  const std::vector<TcNode*>& getInputNodes() const { return inputNodes; }
  const std::vector<TcNode*>& getOutputNodes() const { return outputNodes; }
  TcNode* getTopologicalPrev() const { return topologicalPrev; }
  TcNode* getTopologicalNext() const { return topologicalNext; }
  /// The output metadata of input node i. @throws std::out_of_range.
  const HeTensorMetadata& getInputMetadata(int i) const;
  /// The dimension mapping of the first input node's output. @throws std::out_of_range.
  const TensorDimensionMapping& getInputMapping() const;

  const std::set<std::string>& getTags() const { return tags; }
  void addTag(const std::string& tag) { tags.insert(tag); }
  const std::vector<PlainShape>& getInputShapes() const { return inputShapes; }
  void setInputShapes(const std::vector<PlainShape>& shapes) { inputShapes = shapes; }
  const PlainShape& getOutputShape() const { return outputShape; }
  void setOutputShape(const PlainShape& shape) { outputShape = shape; }
  const HeTensorMetadata& getOutputMetadata() const { return outputMetadata; }
  HeTensorMetadata& getOutputMetadata() { return outputMetadata; }
  bool getOutputMatchesPlainShape() const { return outputMatchesPlainShape; }
  void setOutputMatchesPlainShape(bool value) { outputMatchesPlainShape = value; }

  const std::vector<std::string>& getWeightNames() const { return weightNames; }
  const std::vector<std::vector<int>>& getPlainWeightShapes() const { return plainWeightShapes; }
  const std::vector<DoubleTensor>& getPlainWeights() const { return plainWeights; }
  const std::vector<DoubleTensor>& getPreprocessedPlainWeights() const
  {
    return preprocessedPlainWeights;
  }
  const std::vector<std::shared_ptr<TileTensor>>& getWeights() const { return weights; }
  const std::vector<HeTensorMetadata>& getWeightMetadata() const { return weightMetadata; }
  const std::vector<std::shared_ptr<CTileTensor>>& getGradients() const { return gradients; }
  const std::vector<DoubleTensor>& getPlainGradients() const { return plainGradients; }
  /// @throws std::out_of_range for an index outside the weights.
  void setPlainWeight(int index, const DoubleTensor& tensor);
  void setPlainWeight(int index, DoubleTensor&& tensor);
  void setPlainWeightShape(int index, const std::vector<int>& shape);
  /// Replaces the preprocessed plain weights that packing prepared.
  void setPreprocessedPlainWeights(const std::vector<DoubleTensor>& tensors)
  {
    preprocessedPlainWeights = tensors;
  }
  /// Replaces the packing of the weights (one entry per weight).
  void setWeightMetadata(const std::vector<HeTensorMetadata>& mds) { weightMetadata = mds; }
  /// The plain weight gradients that the encrypted ones are compared with in debug runs:
  /// debugging state beside the network, set on a const network as its other
  /// expectations are.
  void setExpectedWeightsGradients(const std::vector<DoubleTensor>& g) const
  {
    expectedWeightsGradients = g;
  }
  const std::vector<DoubleTensor>& getExpectedWeightsGradients() const
  {
    return expectedWeightsGradients;
  }
  std::chrono::system_clock::time_point getForwardEndTime() const
  {
    return outputCache.getEndTime();
  }

  // -------------------------------------------------------------------------- weights

  /// Random plain weights of the declared shapes, uniform in [min, max], each element
  /// zero with probability sparseRate; one freshly seeded generator per weight.
  virtual void stepInitRandomWeights(double min, double max, double sparseRate);
  /// The names Keras gives the variables of the layer that the kind reads its weights
  /// from, in the order Keras creates them (the order of a file that keeps them by
  /// position); none, the default, for a kind that reads no weights from a Keras file.
  virtual std::vector<std::string> kerasWeightNames() const { return {}; }
  /// The class of the Keras layers the kind reads its weights from ("Dense"); empty,
  /// the default, for a kind that reads none. A file that keeps each layer under its
  /// class's name (Keras 3's weight files) is read by it.
  virtual std::string kerasLayerClass() const { return ""; }
  /// @throws std::runtime_error "Loading weights from H5 for node of type <type> is not
  ///         supported" for a kind that names no Keras variables (kerasWeightNames).
  void checkReadsKerasWeights() const;
  /// The node's weights read from its layer's variables through `layer`, laid out as the
  /// node keeps them, by weight index and not yet assigned: a loader checks every node's
  /// before it changes any. Each variable's shape is checked against the node's
  /// architecture before its values are read. A kind that names Keras variables reads
  /// them here; the default reads nothing.
  /// @throws as checkReadsKerasWeights; the reader's errors; the kind's shape checks.
  virtual std::vector<std::pair<int, DoubleTensor>>
  readKerasWeights(const KerasLayerWeights& layer) const;
  /// Packs one weight into weights[i]: encrypted when the model has encrypted
  /// parameters, else encoded; lazily as the network's profile says.
  /// @throws std::out_of_range for an index outside weights; std::runtime_error when
  ///         the profile asks for lazy loading into a directory read from saved data
  ///         that lies outside the temporary and cache directories; the encoder's errors.
  void encodeOrEncryptWeight(int i, const DoubleTensor& values, const TTShape& ttShape,
                             int chainIndex);
  /// Packs every weight from its (preprocessed) plain value and metadata, scaled by the
  /// metadata's scale factor except on a dry-run context. The plain weights stay.
  /// @throws assert_error "plainWeights.size() == weightMetadata.size()" or
  ///         "vals.order() <= md.tensorDimensionMapping.getOrigOrder()"; as
  ///         encodeOrEncryptWeight. On a throw the weights are as before the call.
  virtual void encryptWeights();
  /// The chain index a weight is encoded at so that it meets data that was bootstrapped
  /// on its way: raised by (after - minimum) while below the minimum (or at it when
  /// atMinimumToo), under automatic bootstrapping only.
  int getAdjustedWeightCi(int chainIndex, bool atMinimumToo) const;
  /// The profile's lazy-load directory + "/layer_id_<index>_weight_id_<i>" in
  /// LAZY_LOADING, else empty.
  std::string getWeightLazyLoadFile(int i) const;
  /// Materialise and release a lazy weight around its use; nothing outside the lazy
  /// modes or when the network encodes on the fly.
  void wakeupWeights(TileTensor& tileTensor) const;
  void sleepWeights(TileTensor& tileTensor) const;
  /// plainGradients[i] += g. @throws std::out_of_range; the tensor's shape errors.
  void updatePlainGradient(int i, const DoubleTensor& g) const;
  /// One zero gradient per plain weight, of its shape.
  void resetPlainGradients() const;
  /// plainWeights -= learningRate * plainGradients, then fresh zero gradients; nothing
  /// without gradients.
  virtual void updatePlainWeights(double learningRate);
  /// gradients[i] += update. @throws std::out_of_range; assert_error for a shape that
  ///         cannot be added.
  void updateGradient(int i, const CTileTensor& update);
  /// One encryption of zero per weight, in the weight's tile shape.
  void resetGradientsHe();
  /// weights -= learningRate * gradients at the weights' chain indexes, then fresh zero
  /// gradients; nothing without gradients.
  virtual void updateWeights(double learningRate);
  /// Decrypts (or decodes) every weight into dst's plain weights and shapes. Kinds that
  /// pack their weights in a layout of their own override it.
  /// @throws assert_error when dst's weight count or the metadata count differ.
  virtual void decryptDecode(TcNode& dst) const;
  /// cloneWithoutWeights with the plain, preprocessed and packed weights copied.
  virtual std::shared_ptr<TcNode> cloneWithWeights() const;
  /// Number of used tiles of the packed weights per chain index.
  virtual std::map<int, int> getUsedTilesCiHistogram() const;
  /// Memory of tile tensors on the dry-run context: first the bytes needed while the
  /// node computes (their sum, or their maximum), second the bytes held throughout
  /// (8 per original slot in LAZY_ENCODING).
  /// @throws std::bad_cast on a context other than the dry-run context.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesListForLazyMode(
      const std::vector<std::shared_ptr<TileTensor>>& tileTensors, bool sumAll) const;
  /// @throws assert_error without a lazy mode; as the list estimate.
  virtual std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyMode() const;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake() const;

  // ------------------------------------------------------------ execution wrappers

  /// Header line of a node trace.
  void printNodeStartSection(const std::string& label) const;
  /// Shapes, and at verbosity 4 values, of plain tensors.
  void printPlainTensorsInfo(const std::string& label,
                             const std::vector<DoubleTensor>& tensors) const;
  /// Runs forwardHe on the inputs' cached outputs, traced, and caches the result.
  /// @throws the errors of consumeOutput before anything is computed; the kind's
  ///         errors (the previous cached output then stays).
  void forwardHeWrapper() const;
  /// As forwardHeWrapper, reading the inputs from and caching the result in `run`.
  void forwardHeWrapper(TcRun& run) const;
  /// Runs backwardHe, traced, creating zero weight gradients first when there are
  /// none, and compares the weight gradients with the expected ones when set.
  /// @throws the kind's errors; std::runtime_error when a gradient is too far off.
  void backwardHeWrapper(const std::shared_ptr<const CTileTensor>& outputGradient,
                         const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                         std::vector<std::shared_ptr<CTileTensor>>& inputGradients);
  /// The checked, traced plain forward pass.
  /// @throws std::invalid_argument "Tensor circuit node <type and name> expects <n>
  ///         input(s), <m> given"; the shape check's error; the kind's errors.
  DoubleTensor tcComputeForwardPlainWrapper(const std::vector<DoubleTensor>& inputs) const;
  /// The traced plain backward pass; creates zero plain gradients first when needed.
  std::vector<DoubleTensor> tcComputeBackwardPlainWrapper(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const;

  // -------------------------------------------------------------- expected outputs

  void setCachedExpectedOnnxOutput(std::shared_ptr<DoubleTensor> tensor) const
  {
    cachedExpectedOnnxOutput = std::move(tensor);
  }
  void resetCachedExpectedOnnxOutput() const { cachedExpectedOnnxOutput.reset(); }
  std::shared_ptr<DoubleTensor> getCachedExpectedOnnxOutput() const
  {
    return cachedExpectedOnnxOutput;
  }
  AccuracyMetrics& getOnnxAccuracyMetrics() const { return onnxAccuracyMetrics; }
  AccuracyMetrics& getPlainAccuracyMetrics() const { return plainAccuracyMetrics; }

protected:
  /// The bounds of a kind whose output is sum_j a_j x_j with a_j >= 0 in every element
  /// (a sum or an average over a window or an axis): its plain forward pass at the low
  /// and at the high ends, every partial sum within its pass over the magnitudes.
  std::optional<TcValueBounds> boundNonNegativeSums(const std::vector<TcValueBounds>& inputs) const;
  /// The plain forward pass over one end of each input (the low ends, or the high ends).
  DoubleTensor forwardOverEnds(const std::vector<TcValueBounds>& inputs, bool high) const;

  /// Called by decryptDecode after the weights: a kind whose parameters live outside
  /// the weight lists restores them into dst here.
  virtual void decryptDecodeKindFields(TcNode& /*dst*/) const {}
  /// The decrypted (or decoded) values of a packed tensor in its packed dimensions,
  /// `dims` in that order and every other dimension, of size 1, dropped.
  /// @throws assert_error when a dropped dimension has another size.
  static DoubleTensor decodePackedDims(const TileTensor& tensor, const std::vector<int>& dims);

  std::string name;
  int32_t plainCircuitIndex = -1;
  std::vector<TcNode*> inputNodes;
  std::vector<TcNode*> outputNodes;
  std::set<std::string> tags;
  std::vector<PlainShape> inputShapes;
  PlainShape outputShape;
  HeTensorMetadata outputMetadata;
  bool outputMatchesPlainShape = true;
  std::vector<double> inputScaleFactors;
  PerFeatureScalesPropagation perFeatureScalesPropagation = NO_PROPAGATION;
  std::vector<double> inputPerFeatureScaleFactors;
  std::vector<double> outputPerFeatureScaleFactors;
  std::vector<std::string> weightNames;
  std::vector<std::vector<int>> plainWeightShapes;
  std::vector<DoubleTensor> plainWeights;
  std::vector<DoubleTensor> preprocessedPlainWeights;
  mutable std::vector<DoubleTensor> plainGradients;
  std::vector<std::shared_ptr<TileTensor>> weights;
  std::vector<HeTensorMetadata> weightMetadata;
  std::vector<std::shared_ptr<CTileTensor>> gradients;
  // The output of the passes that use the nodes' own caches (TcRun::overNodeCaches).
  mutable TcOutputCache outputCache;
  mutable std::vector<DoubleTensor> expectedWeightsGradients;
  mutable std::shared_ptr<DoubleTensor> cachedExpectedOnnxOutput;
  mutable AccuracyMetrics onnxAccuracyMetrics;
  mutable AccuracyMetrics plainAccuracyMetrics;
  TensorCircuit* tensorCircuit = nullptr;
  int32_t indexId = -1;
  TcNode* topologicalPrev = nullptr;
  TcNode* topologicalNext = nullptr;

  /// Reads the base record without changing the node and returns the action that
  /// commits it, so that a kind can read its own fields before anything changes.
  /// @throws as load.
  std::function<void()> readBaseRecord(std::istream& in);

private:
  bool onDryRunContext() const;
  /// The tile tensor of weight i, encrypted or encoded into a new object.
  std::shared_ptr<TileTensor> packWeight(int i, const DoubleTensor& values,
                                         const TTShape& ttShape, int chainIndex) const;
};

} // namespace norvanta
