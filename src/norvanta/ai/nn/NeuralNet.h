#pragma once

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/nn/BootstrapRangePlan.h"
#include "norvanta/ai/tc/NeuralNetContext.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/NodeType.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class NeuralNetPlain;
class TcNode;

/// The encrypted neural network: a tensor circuit whose nodes hold encoded or
/// encrypted weights, built from a plain network (NeuralNetPlain) under a profile and
/// one of the network's model modes. init copies the plain network's configuration
/// and circuit, aligns the circuit to the mode, deduces the packing, equalises the
/// scales, aligns the chain indexes and initialises every node under HE.
///
/// The network owns its context and its circuit; both point back at it, and the
/// links are set again after construction, loading and initialisation, so a network
/// is neither copied nor moved. The debug members (a plain network and expected
/// values to compare against) are never saved. A prepared network predicts from
/// several threads at once, each pass in a run of its own; the passes that change the
/// shared network (lazy weights, debug comparisons, operation counts) take turns.
/// Everything else uses a network from one thread at a time.
class NeuralNet : public HeModel, public NeuralNetInterface
{
public:
  /// A network bound to no HE context, for bindings that construct the object before
  /// they have one: initialising, loading and everything that needs the context refuse it.
  NeuralNet();
  explicit NeuralNet(const HeContext& he);
  ~NeuralNet() override;
  NeuralNet(const NeuralNet&) = delete;
  NeuralNet& operator=(const NeuralNet&) = delete;

  // -------------------------------------------------------------------- the build

  /// Builds the network from a NeuralNetPlain under the profile; `inputs` are unused.
  /// When no tile layout fits the network the model ends not initialised, without error.
  /// @throws std::runtime_error "Neural network training currently supported only in
  ///         transformer mode. Set hyper-param modelSubclass to 'bert'"; std::bad_cast
  ///         for another plain model; "Extra low memory only supported for lazy
  ///         encoding"; the lazy-load directory's refusal; std::invalid_argument "Tile
  ///         layout should have incomplete dims"; "Neural network internal simulation
  ///         failed: <cause>" and "Neural network initialization of <node> node failed:
  ///         <cause>" (nested); "not implemented" for "newScaleHandleAlgorithm".
  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;
  /// Input metadata from the input node after packing.
  /// @throws assert_error "inputsHeTensorMetadata.size() == (isFitMode() ? 2 : 1)".
  void initHeTensorMetadataPhase1();
  /// Input scale and, in predict mode, the output mapping and scale.
  /// @throws assert_error "outputsHeTensorMetadata.size() == 1" in predict mode.
  void initHeTensorMetadataPhase2();

  // ------------------------------------------------------------ modes and layouts

  /// The modes offered for the plain network.
  /// @throws std::bad_cast for another plain model; std::invalid_argument
  ///         "Unrecognized NN subclass: <name>"; the circuit's validation errors.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  static ModelMode buildMode(int tileDims, const std::string& name,
                             const TensorDimensionMapping& layout);
  /// The least tile order the circuit needs in the mode, computed on a copy.
  static int getMinApplicableTileOrder(const TensorCircuit& circuit, const std::string& modeName);
  /// @throws std::runtime_error "Cannot pack input shape <shape> into a tile with <n>
  ///         dimensions".
  static TensorDimensionMapping getRegularLayout(int tileDims, const PlainShape& shape,
                                                 bool channelsLast);
  /// @throws assert_error "shape.getOrder() == 4", "tileDims == 4 || tileDims == 5".
  static TensorDimensionMapping getConvInternalStrideFlatteningLayout(int tileDims,
                                                                      const PlainShape& shape,
                                                                      bool channelsLast);
  static TensorDimensionMapping getTransformerMapping();
  /// The input layout of the current mode.
  /// @throws as validateInit; std::runtime_error "Unknown or unsupported NN mode <name>".
  TensorDimensionMapping getInputLayout() const;

  // ------------------------------------------------------------ framework hooks

  std::map<int32_t, int32_t> getUsedTiles() const override;
  CInputs predictImpl(const CInputs& inputs) const override;
  void fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata) override;
  void fitBatchEnd() override;
  /// A new, empty NeuralNetPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// Lazy modes: the asleep bytes of every node plus the largest awake share.
  int64_t getEstimatedModelMemoryUsageBytes() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  /// A new, initialised NeuralNetPlain with the decrypted weights; it does not depend
  /// on this network.
  std::shared_ptr<PlainModel> decryptDecode() const override;
  /// From the plain network's recorded value ranges, as the initialisation scaled the
  /// layers and planned the bootstraps (unchecked after a load, which keeps no plan).
  BootstrapRangeReport describeBootstraps(const HeContext& backend,
                                          const HeConfigRequirement& req) const override;
  std::string getClassNameImpl() const override { return "NeuralNet"; }

  // ------------------------------------------------------- NeuralNetInterface

  const HeProfile& getProfile() const override { return HeModel::getProfile(); }
  int getBaseChainIndex() const override { return HeModel::getBaseChainIndex(); }
  const ModelMode& getMode() const override { return HeModel::getMode(); }
  std::optional<int> getRequirementForFixedBatchSize() const override
  {
    return requirementForFixedBatchSize;
  }

  // ------------------------------------------------------------ prediction and training

  void fitForwardPass(const CTileTensor& samples);
  std::shared_ptr<CTileTensor> fitComputeLossGradient(const CTileTensor& labels);
  void fitBackwardPass(std::shared_ptr<CTileTensor> lossGradient);
  void fitUpdateWeights();
  void fitPrintTitle(const std::string& title) const;
  void applyArgmaxTestIfNeeded(const TcNode& node) const;
  /// As above, on the node's output of a pass.
  void applyArgmaxTestIfNeeded(const TcNode& node, const CTileTensor& output) const;

  void setPlainModelForDebug(std::shared_ptr<NeuralNetPlain> plainModel);
  void setExpectedForwardLayersOutputs(const std::vector<DoubleTensor>& outputs) const;
  void setExpectedBackwardLayersInGradients(
      const std::vector<std::vector<DoubleTensor>>& gradients) const;
  void setExpectedBackwardLayersWeightsGradients(
      const std::vector<std::vector<DoubleTensor>>& gradients) const;

  // ------------------------------------------------------------------ diagnostics

  /// Nothing at VERBOSITY_NONE; else a title and the circuit.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// One line per node: its input and output scale factors.
  void internalPrintScales() const;
  /// @throws std::bad_cast unless the context counts operations.
  void startOperationCountTrack() const;
  /// Stops counting; prints and returns the estimated milliseconds without and of
  /// bootstrapping. @throws std::bad_cast as startOperationCountTrack.
  std::pair<int64_t, int64_t>
  stopOperationCountTrack(const std::map<std::string, int64_t>& measures) const;
  void printTimeEstimationPerLayerType(const std::map<NodeType, int64_t>& msPerType,
                                       int64_t bootstrapMs) const;
  /// NeuralNetConfig::verbosity above 1.
  static bool isNeuralNetVerbose();

  const TensorCircuit& getTensorCircuit() const { return tensorCircuit; }
  const NeuralNetContext& getNeuralNetContext() const { return neuralNetContext; }
  std::shared_ptr<NeuralNetPlain> getPlainModelForDebug() const { return plainModelForDebug; }
  const std::vector<DoubleTensor>& getExpectedForwardLayersOutputs() const
  {
    return expectedForwardLayersOutputs;
  }
  const std::vector<std::vector<DoubleTensor>>& getExpectedBackwardLayersInGradients() const
  {
    return expectedBackwardLayersInGradients;
  }

  /// The name of the marker file that makes a lazy-load directory the network's own.
  static const std::string LAZY_LOAD_DIR_MARKER;

  /// Every node's HE initialisation in node-index order. With spreadOverGpus, node i
  /// of n runs with the default device GPU (i * gpuCount) / n, and the device the
  /// context had is restored on every exit.
  /// @throws std::runtime_error "Neural network initialization of <node> node failed:
  ///         <cause>" (nested).
  static void initNodesHe(TensorCircuit& circuit, const HeContext& he, bool spreadOverGpus,
                          int gpuCount);
  /// A lazy mode's memory from the nodes' (awake, asleep) bytes: one node awake at a
  /// time, every node asleep throughout; 0 for no nodes.
  static int64_t combineLazyMemoryUsage(const std::vector<std::pair<int64_t, int64_t>>& perNode);

protected:
  /// No: the network reads its batches its own way.
  bool checksFitBatchCount() const override { return false; }

  /// The HeModel part, the network context and the circuit with its weights.
  /// @throws as HeModel::saveImpl (debug mode is refused before anything is written).
  void saveImpl(std::ostream& out) const override;
  /// Reads the whole form before the network changes; a refused form leaves the
  /// network not initialised and as it was.
  void loadImpl(std::istream& in) override;

private:
  class PassComparer;

  /// node's cached output decrypted, unscaled and laid out as its plain counterpart's
  /// plainShape (a batch of -1 takes the decrypted batch): features back in the plain
  /// order, then reshaped row-major. nullopt for an output repacked out of its plain
  /// layout or when the element counts differ.
  static std::optional<DoubleTensor> decodeInPlainLayout(const TcNode& node,
                                                         std::vector<int> plainShape);
  /// As above, on the node's output of a pass.
  static std::optional<DoubleTensor> decodeInPlainLayout(const TcNode& node,
                                                         const CTileTensor& output,
                                                         std::vector<int> plainShape);
  /// Whether a prediction changes the shared network: lazy weights wake and sleep,
  /// debug comparisons add to the nodes' metrics.
  bool changesSharedStateWhenPredicting() const;
  /// A flatten the alignment moved (its input is another node than its plain
  /// counterpart's) flattens other values than that counterpart: it is compared with
  /// nothing, as the nodes the packing adds.
  void unmatchMovedFlattenNodes(const TensorCircuit& plainCircuit);
  /// Points the context and the circuit at each other and at this network.
  void relink();
  /// Prepares the profile's lazy-load directory: created (0700, marked) when absent,
  /// else used only when empty or marked, with its lazy files removed.
  /// @throws std::runtime_error naming the path for any other directory.
  void prepareLazyLoadDir() const;

  NeuralNetContext neuralNetContext;
  TensorCircuit tensorCircuit;
  /// Made by init; not saved.
  BootstrapRangePlan bootstrapPlan;
  std::shared_ptr<NeuralNetPlain> plainModelForDebug;
  mutable std::vector<DoubleTensor> expectedForwardLayersOutputs;
  mutable std::vector<std::vector<DoubleTensor>> expectedBackwardLayersInGradients;
  // Serialises the predictions that change the shared network.
  mutable std::mutex sharedStatePasses;
};

} // namespace norvanta
