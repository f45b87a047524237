/*
 * Turns a plain network into an encrypted one ready for prediction or training. The plain circuit
 * is copied, adapted to the mode, packed by the builder, given scales and chain indexes, and only
 * then are its nodes initialized on the encryption context. Each stage reads metadata left by the
 * one before, so their order matters. A failure by exception resets the network and goes on to the
 * caller, while a layout that does not fit just leaves it marked as not initialized.
 */
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetArch.h"
#include "norvanta/ai/nn/NeuralNetBuilder.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/TransformerCircuitSemantics.h"
#include "norvanta/ai/tc/steps/StepAlignChainIndexes.h"
#include "norvanta/ai/tc/steps/StepClearConfidentialInfo.h"
#include "norvanta/ai/tc/steps/StepScaleHandling.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/Progress.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// The stages of building the encrypted network, reported as its steps and, when
// verbose, announced as they start.
class InitProgress
{
public:
  /// encrypted: whether the model is encrypted (encodeEncrypt) or encoded (encode).
  explicit InitProgress(bool encrypted)
      : tracker(encrypted ? "NeuralNet::encodeEncrypt" : "NeuralNet::encode", "steps", 4)
  {
  }

  // Starting a stage completes the one before it, and end() completes the last. Four starts
  // therefore give three steps and end() the fourth, matching the total given to the tracker; a
  // new stage needs that total raised.
  void start(const std::string& line)
  {
    if (started++ > 0)
      tracker.step();
    if (NeuralNet::isNeuralNetVerbose())
      writeProgressLine(line);
  }

  void end() { tracker.step(); }

private:
  ProgressTracker tracker;
  int started = 0;
};

// Puts the context's default device back however the scope is left.
class DefaultDeviceRestorer
{
public:
  // The context is kept by reference and must outlive this object.
  explicit DefaultDeviceRestorer(const HeContext& he) : he(he), saved(he.getDefaultDevice()) {}
  DefaultDeviceRestorer(const DefaultDeviceRestorer&) = delete;
  DefaultDeviceRestorer& operator=(const DefaultDeviceRestorer&) = delete;
  ~DefaultDeviceRestorer() { he.setDefaultDevice(saved.first, saved.second, false); }

private:
  const HeContext& he;
  Device saved;
};

} // namespace

// The whole build runs inside one lambda so that a single handler can undo it wherever it throws.
// The return taken for a layout that does not fit leaves only the lambda, without passing through
// that handler.
void NeuralNet::init(const PlainModel& plainModel, const HeProfile& prof, const PlainInputs&)
{
  const auto build = [&] {
    if (isFitMode() && getMode().name != ModelMode::TRANSFORMER_MODE)
      throw std::runtime_error("Neural network training currently supported only in transformer "
                               "mode. Set hyper-param modelSubclass to 'bert'");
    // A plain model of another class makes this cast throw std::bad_cast.
    const auto& plain = dynamic_cast<const NeuralNetPlain&>(plainModel);
    neuralNetContext = plain.neuralNetContext;
    // Links between the context, the circuit and this network have to be set again after either
    // member is assigned, since the assigned value comes from the plain network.
    relink();
    if (prof.getLazyMode() != LAZY_ENCODING && neuralNetContext.getConfig().getExtraLowMemory())
      throw std::runtime_error("Extra low memory only supported for lazy encoding");
    if (prof.getLazyMode() == LAZY_LOADING && !getHeContext().getTraits().isDebugEmpty())
      prepareLazyLoadDir();
    const TTShape& tileLayout = prof.getTileLayout();
    // The external sizes are left open here because the builder works them out from the mode.
    if (!tileLayout.areAllDimsIncomplete())
      tileLayout.reportError("Tile layout should have incomplete dims", -1);

    tensorCircuit = plain.tensorCircuit;
    tensorCircuit.copyPlainWeights(plain.tensorCircuit);
    // These settings describe this network and replace what the plain circuit's configuration
    // held; later stages work on the circuit with them in place.
    TensorCircuitConfig& config = tensorCircuit.getConfig();
    config.encryptedParameters = getIsEncryptedMode();
    config.mode = getMode().name;
    config.verbosity = NeuralNetConfig::verbosity;
    config.fixedBatchSize = plain.getHyperParams().modelSpecifiedFixedBatchSize();
    relink();
    tensorCircuit.setHeContext(getHeContext());

    NeuralNetArch().alignToMode(getMode().name, tensorCircuit);
    tensorCircuit.validateLegalSimpleCircuit();
    if (getMode().name == ModelMode::TRANSFORMER_MODE &&
        norvantaInternalFlags().multiTcNodeActivationCompression())
      TransformerCircuitSemantics(tensorCircuit, VERBOSITY_LOW).run();
    // Marking comes before the builder, whose packing decisions depend on which nodes are
    // interleaved.
    NeuralNetBuilder::markInterleavedNodes(tensorCircuit, getMode().name);

    InitProgress progress(prof.getIsModelEncrypted());
    progress.start("Starting Neural-net-build");
    const std::string simulationFailed = "Neural network internal simulation failed";
    bool packed = false;
    // Errors are wrapped with the name of the phase and keep their cause nested. CallInterrupted
    // has its own handler so that an interruption is not reported as a failed simulation.
    try {
      NeuralNetBuilder builder(*this, tensorCircuit, tileLayout);
      packed = builder.deduceInfo();
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(simulationFailed + ": " + e.what()));
    } catch (const CallInterrupted&) {
      throw;
    } catch (...) {
      throw std::runtime_error(simulationFailed + ": unknown exception");
    }
    // No layout fits the network under its mode. That is an answer and not an error, so the caller
    // sees a network that is not initialized.
    if (!packed) {
      markNotInit();
      return;
    }
    // Both calls need the packed circuit: the first compares its links with the plain one, the
    // second reads the input layout that packing computed.
    unmatchMovedFlattenNodes(plain.tensorCircuit);
    initHeTensorMetadataPhase1();

    // Values that leave the range a bootstrap keeps come out of it wrong: where the
    // plain network recorded its ranges, the layers are scaled into that range, the
    // weights absorbing the factors.
    bootstrapPlan = BootstrapRangePlan();
    bootstrapPlan.readRanges(tensorCircuit, plain.getValueRanges(), plain.getValueSensitivities());
    // Range scaling changes the weights, so it comes before scale handling derives the scale
    // factors. It is left out in training.
    if (getHeContext().getAutomaticBootstrapping() && !isFitMode())
      bootstrapPlan.scale(tensorCircuit);

    progress.start("Starting scale handling");
    if (norvantaInternalFlags().newScaleHandleAlgorithm())
      throw std::runtime_error("not implemented");
    StepScaleHandling scaleHandling(tensorCircuit);

    progress.start("Starting ci alignment");
    const StepAlignChainIndexes alignment(neuralNetContext, tensorCircuit, getMode(),
                                          getBaseChainIndex());
    bootstrapPlan.recordBootstraps(alignment.getBootstrapsPerNode());
    const int inputLayerIndex = tensorCircuit.getInputNodeIndex();
    const int inputChainIndex =
        tensorCircuit.getNode(inputLayerIndex).getOutputMetadata().chainIndex;
    // Inputs enter at the base chain index, as fitForwardPass sets it, so an alignment that moved
    // the input node would not agree with the data.
    if (inputChainIndex != getBaseChainIndex())
      always_assert_fail("tensorCircuit.getNode(inputLayerIndex).outputMetadata.chainIndex == "
                         "getBaseChainIndex()",
                         __FILE__, __LINE__, "init");

    const int gpuCount = norvantaInternalFlags().multiMemGpuCount();
    // The nodes encode on the context's default device, which the model moves and puts
    // back around its own work.
    const HeContext& he = getHeContext();
    // Nodes are spread only on request, and not on a mockup context.
    const bool spread =
        prof.getCircuitSchedulingStrategy() == "gpu_mem" && !he.getTraits().isMockup();
    progress.start("Starting final init");
    initNodesHe(tensorCircuit, he, spread, gpuCount);

    initHeTensorMetadataPhase2();
    bootstrapPlan.recordScales(tensorCircuit);
    // The packing's simulated outputs are of no use to a prediction, which keeps its own.
    tensorCircuit.resetOutputCache(true);
    // Debug mode keeps this information in the circuit.
    if (!hyperParams.debugMode())
      StepClearConfidentialInfo().apply(tensorCircuit);
    progress.end();
  };
  try {
    build();
  } catch (...) {
    // A network whose build failed holds nothing of it.
    tensorCircuit = TensorCircuit();
    neuralNetContext = NeuralNetContext();
    bootstrapPlan = BootstrapRangePlan();
    relink();
    throw;
  }
}

// Initializes the nodes in index order, optionally giving each device a contiguous run of them.
// With 10 nodes and 4 devices, nodes 0 to 2 go to device 0, 3 and 4 to device 1, 5 to 7 to device
// 2, and 8 and 9 to device 3.
void NeuralNet::initNodesHe(TensorCircuit& circuit, const HeContext& he, bool spreadOverGpus,
                            int gpuCount)
{
  // Created only when the device is going to be moved; its destructor then restores the device
  // even if a node throws.
  std::optional<DefaultDeviceRestorer> restorer;
  if (spreadOverGpus)
    restorer.emplace(he);
  const int n = circuit.getNumNodes();
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    TcNode& node = circuit.getNode(i);
    if (spreadOverGpus)
      he.setDefaultDevice(DEVICE_GPU, static_cast<int>(int64_t{i} * gpuCount / n), false);
    const std::string failed =
        "Neural network initialization of " + node.getTypeAndNameAsString() + " node failed";
    try {
      node.stepInitHe();
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(failed + ": " + e.what()));
    } catch (const CallInterrupted&) {
      throw;
    } catch (...) {
      throw std::runtime_error(failed + ": unknown exception");
    }
  }
}

// Fills in what packing already settles about the inputs. Scale factors are not known yet and
// follow in phase 2.
void NeuralNet::initHeTensorMetadataPhase1()
{
  always_assert(inputsHeTensorMetadata.size() == (isFitMode() ? 2 : 1));
  const HeTensorMetadata& in =
      tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).getOutputMetadata();
  HeTensorMetadata& samples = inputsHeTensorMetadata.at(0);
  samples.tensorDimensionMapping = in.tensorDimensionMapping;
  samples.ttShape = in.ttShape;
  samples.fillPlainFromOrigSizes();
  if (isFitMode()) {
    HeTensorMetadata& labels = inputsHeTensorMetadata.at(1);
    // Labels have no node in the circuit to copy from, so their mapping is fixed here and their
    // original sizes come from the plain shape, the opposite direction to the samples.
    labels.tensorDimensionMapping = TensorDimensionMapping({std::nullopt, 1, 0});
    labels.fillOrigSizesFromPlain();
  }
}

BootstrapRangeReport NeuralNet::describeBootstraps(const HeContext& backend,
                                                   const HeConfigRequirement& req) const
{
  return bootstrapPlan.describe(backend, req);
}

// Runs after scale handling and alignment, when the scale factors are final. Training stops after
// the input's factor, as it describes no outputs.
void NeuralNet::initHeTensorMetadataPhase2()
{
  const TcNode& input = tensorCircuit.getNode(tensorCircuit.getInputNodeIndex());
  inputsHeTensorMetadata.at(0).scaleFactor = input.getInputScaleFactor(0);
  if (isFitMode())
    return;
  always_assert(outputsHeTensorMetadata.size() == 1);
  const TcNode& last = tensorCircuit.getNode(tensorCircuit.getLastNodeIndex());
  outputsHeTensorMetadata.at(0).tensorDimensionMapping =
      last.getOutputMetadata().tensorDimensionMapping;
  // The layout decryption checks the data it is given against.
  outputsHeTensorMetadata.at(0).ttShape = last.getOutputMetadata().ttShape;
  outputsHeTensorMetadata.at(0).scaleFactor = last.getOutputScaleFactor();
}

// Drops the link to the plain circuit from flatten nodes that now read from another producer. A
// flatten node 4 fed by node 3 in the plain circuit and by node 2 here gets index -1. Only nodes
// that still point to their own index are considered.
void NeuralNet::unmatchMovedFlattenNodes(const TensorCircuit& plainCircuit)
{
  // The two circuits may differ in length, so only indexes present in both are compared.
  const int n = std::min(plainCircuit.getNumNodes(), tensorCircuit.getNumNodes());
  for (int i = 0; i < n; ++i) {
    TcNode& node = tensorCircuit.getNode(i);
    if (node.getType() != FLATTEN_NODE || node.getPlainCircuitIndex() != i)
      continue;
    const TcNode& plainNode = plainCircuit.getNode(i);
    if (node.getInputNodes().size() != 1 || plainNode.getInputNodes().size() != 1 ||
        node.getInputNodes()[0]->getIndexId() != plainNode.getInputNodes()[0]->getIndexId())
      node.setPlainCircuitIndex(-1);
  }
}

} // namespace norvanta
