#include "norvanta/ai/nn/NeuralNet.h"

#include "norvanta/ai/TensorCircuitUtils.h"
#include "norvanta/ai/nn/NeuralNetConfig.h"
#include "norvanta/ai/nn/NeuralNetIoEncoderImpl.h"
#include "norvanta/ai/nn/NeuralNetModes.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/nn/WrapFailure.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/ai/tc/TcRun.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/InternalFlags.h"
#include "norvanta/hebase/utils/MemoryUtils.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/hebase/utils/StringUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace norvanta {

namespace {

// The contexts whose default device a pass is moving: the device is the context's
// own, shared by every pass on it, so only one pass at a time may move it.
std::mutex movingContextsMutex;
std::set<const HeContext*> movingContexts;

// Claims the context's default device for one pass and puts it back on every exit, a
// failing node's included, so that a failed pass leaves no later work on that node's
// GPU.
class DefaultDeviceGuard
{
public:
  DefaultDeviceGuard(const HeContext& he, bool active)
      : he(const_cast<HeContext&>(he)), saved(he.getDefaultDevice()), active(active)
  {
    if (!active)
      return;
    std::lock_guard<std::mutex> lock(movingContextsMutex);
    if (!movingContexts.insert(&he).second)
      throw std::runtime_error(
          "NeuralNet::predict - another prediction is placing its layers on the GPUs of this "
          "context: under the gpu_mem scheduling strategy a context runs one prediction at a "
          "time");
  }
  ~DefaultDeviceGuard()
  {
    if (!active)
      return;
    try {
      he.setDefaultDevice(saved.first, saved.second, false);
    } catch (...) {
      // A destructor never throws; the device was valid when it was read.
    }
    std::lock_guard<std::mutex> lock(movingContextsMutex);
    movingContexts.erase(&he);
  }
  DefaultDeviceGuard(const DefaultDeviceGuard&) = delete;
  DefaultDeviceGuard& operator=(const DefaultDeviceGuard&) = delete;

private:
  HeContext& he;
  Device saved;
  bool active;
};

// Closes the pushed timing section on every exit.
struct PopOnExit
{
  ~PopOnExit()
  {
    try {
      NorvantaTimer::pop();
    } catch (...) {
    }
  }
};

} // namespace

NeuralNet::CInputs NeuralNet::predictImpl(const CInputs& inputs) const
{
  NorvantaTimer::ScopedPush passSection("NeuralNet::predictImpl");
  always_assert(inputs.size() == 1);
  const HeContext& he = getHeContext();
  const int verbosity = NeuralNetConfig::verbosity;
  std::map<std::string, int64_t> measures;
  bool trackEstimates = false;
  if (verbosity >= 2 && he.getTraits().isMockup()) {
    measures = he.getEstimatedMeasures();
    trackEstimates = !measures.empty();
  }
  // Lazy weights wake and sleep in the nodes, the debug comparisons add to the nodes'
  // metrics and the operation count is the context's: such passes take turns.
  std::unique_lock<std::mutex> exclusive(sharedStatePasses, std::defer_lock);
  if (trackEstimates || changesSharedStateWhenPredicting())
    exclusive.lock();

  // Everything the pass changes lives in its run, so that passes run side by side.
  TcRun run(tensorCircuit, true);
  auto input = std::make_shared<CTileTensor>(*inputs[0]);
  input->setChainIndex(getBaseChainIndex());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  always_assert(tensorCircuit.getNode(inputIndex).getType() == INPUT_NODE);
  run.outputOf(tensorCircuit.getNode(inputIndex)).set(input);

  const bool layerTimingPossible = verbosity >= 1 && !he.getTraits().isDebugEmpty();
  const bool verbose = isNeuralNetVerbose();
  // Decrypting for a comparison needs the secret key, which a recording or
  // server-side context lacks.
  const bool canCompare = he.hasSecretKey();

  const std::vector<int> order = tensorCircuit.getTopologicalOrder();
  const int gpuCount = norvantaInternalFlags().multiMemGpuCount();
  const bool gpuDistribution =
      getProfile().getCircuitSchedulingStrategy() == "gpu_mem" && !he.getTraits().isMockup();
  DefaultDeviceGuard deviceGuard(he, gpuDistribution);
  const Device initialDevice = he.getDefaultDevice();

  std::map<NodeType, NorvantaTimer::SectionInfo> timingPerType;
  std::map<NodeType, int64_t> estimatePerType;
  int64_t bootstrapEstimate = 0;
  const int n = static_cast<int>(order.size());
  for (int i = 0; i < n; ++i) {
    const TcNode& node = tensorCircuit.getNode(order[i]);
    if (gpuDistribution)
      const_cast<HeContext&>(he).setDefaultDevice(DEVICE_GPU, (gpuCount * i) / n, false);
    NorvantaTimer::ScopedPush nodeSection("predictImpl node processing");
    if (order[i] == inputIndex)
      continue;
    always_assert(node.getInputNodes().size() > 0);
    const int plainIndex = node.getPlainCircuitIndex();
    // A node whose output is repacked out of its plain layout (a compressed activation)
    // is compared by nothing.
    const bool comparable = canCompare && node.getOutputMatchesPlainShape();
    bool runPlainLayer = plainModelForDebug != nullptr && plainIndex != -1 && comparable;
    const TcNode* plainNode =
        runPlainLayer ? &plainModelForDebug->getTensorCircuit().getNode(plainIndex) : nullptr;
    std::vector<DoubleTensor> plainInputs;
    for (size_t k = 0; k < node.getInputNodes().size(); ++k) {
      const TcNode* producer = node.getInputNodes()[k];
      const std::shared_ptr<const CTileTensor>& produced = run.outputOf(*producer).get();
      if (gpuDistribution && produced)
        const_cast<CTileTensor&>(*produced).toDevice(DEVICE_GPU, (gpuCount * i) / n);
      if (!runPlainLayer)
        continue;
      // An input the plain layer cannot read (image-to-column patches) leaves the layer
      // to the other comparisons.
      std::optional<DoubleTensor> in =
          k < plainNode->getInputShapes().size()
              ? decodeInPlainLayout(*producer, *produced, plainNode->getInputShapes()[k].getShape())
              : std::nullopt;
      if (in)
        plainInputs.push_back(std::move(*in));
      else
        runPlainLayer = false;
    }
    if (trackEstimates)
      startOperationCountTrack();

    const std::string context = "Neural network forward pass of " + std::to_string(order[i]) +
                                " " + node.getTypeAndNameAsString() + " layer failed";
    const bool timed = layerTimingPossible && norvantaInternalFlags().timeEachTcNodeSeparately();
    if (timed) {
      const std::string name = "layer " + std::to_string(order[i]);
      {
        NorvantaTimer::push(name);
        PopOnExit closeSection;
        runWrapped(context, [&] { node.forwardHeWrapper(run); });
      }
      NorvantaTimer::printMeasureSummary(name, std::cout, true, 0);
      const NorvantaTimer::SectionInfo* sec = NorvantaTimer::getTop().findDescendent(name);
      always_assert(sec != NULL);
      auto found = timingPerType.find(node.getType());
      if (found == timingPerType.end())
        timingPerType.emplace(node.getType(), *sec);
      else
        found->second.addRecursive(*sec);
      MemoryUtils::printMemoryStatus("memory", std::cout);
    } else {
      runWrapped(context, [&] { node.forwardHeWrapper(run); });
    }

    const CTileTensor& output = *run.outputOf(node).get();
    if (canCompare)
      applyArgmaxTestIfNeeded(node, output);
    if (comparable) {
      // Compared in the plain layout, which the packing may have changed.
      const auto decoded = [&](const DoubleTensor& expected) {
        std::optional<DoubleTensor> res = decodeInPlainLayout(node, output, expected.getShape());
        return res ? std::move(*res)
                   : TensorCircuitUtils::extractLogicalTensor(
                         output, node.getOutputMetadata().tensorDimensionMapping,
                         node.getOutputScaleFactor());
      };
      if (auto expected = node.getCachedExpectedOnnxOutput())
        TensorCircuitUtils::compareWithExpected(
            node.getOnnxAccuracyMetrics(), decoded(*expected), *expected, verbose,
            "Error between FHE and ONNX expected output of node " + node.getStringId());
      if (!expectedForwardLayersOutputs.empty() && plainIndex != -1) {
        const DoubleTensor& expected = expectedForwardLayersOutputs.at(plainIndex);
        TensorCircuitUtils::compareWithExpected(
            node.getPlainAccuracyMetrics(), decoded(expected), expected, verbose,
            "accumulated error between FHE and plain forward pass up to " +
                node.getTypeAndNameAsString() + " layer output");
      }
      if (runPlainLayer) {
        if (isVerbose())
          std::cout << "running plain layer on (decrypted) FHE input." << std::endl;
        const DoubleTensor plainOutput = plainNode->tcComputeForwardPlainWrapper(plainInputs);
        AccuracyMetrics discarded(0, 0, 0);
        TensorCircuitUtils::compareWithExpected(
            discarded, decoded(plainOutput), plainOutput, verbose,
            "Error of the HE layer compared with the plain layer run on the same input");
      }
    }
    if (trackEstimates) {
      const std::pair<int64_t, int64_t> ms = stopOperationCountTrack(measures);
      estimatePerType[node.getType()] += ms.first;
      bootstrapEstimate += ms.second;
    }
  }

  if (trackEstimates)
    printTimeEstimationPerLayerType(estimatePerType, bootstrapEstimate);
  if (layerTimingPossible)
    for (const auto& [type, section] : timingPerType) {
      std::cout << "Layer type " << TcNode::convertTypeToString(type) << std::endl;
      section.printMeasuresSummary(0, std::cout);
    }
  // Only a debugging pass has expectations to drop: the others leave the nodes as read.
  for (int index : order)
    if (tensorCircuit.getNode(index).getCachedExpectedOnnxOutput())
      tensorCircuit.getNode(index).resetCachedExpectedOnnxOutput();
  if (gpuDistribution)
    const_cast<HeContext&>(he).setDefaultDevice(initialDevice.first, initialDevice.second, false);

  return {run.outputOf(tensorCircuit.getNode(tensorCircuit.getLastNodeIndex())).get()};
}

bool NeuralNet::changesSharedStateWhenPredicting() const
{
  if (getProfile().getLazyMode() != NONE || plainModelForDebug != nullptr ||
      !expectedForwardLayersOutputs.empty())
    return true;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    if (tensorCircuit.getNode(i).getCachedExpectedOnnxOutput())
      return true;
  return false;
}

void NeuralNet::applyArgmaxTestIfNeeded(const TcNode& node) const
{
  applyArgmaxTestIfNeeded(node, *node.getCachedOutput());
}

void NeuralNet::applyArgmaxTestIfNeeded(const TcNode& node, const CTileTensor& output) const
{
  if (getHeContext().getSchemeName() == "Empty")
    return;
  if (node.getType() != POLY_APPROX_NODE)
    return;
  const auto& polyApproxNode = dynamic_cast<const PolyApproxNode&>(node);
  if (polyApproxNode.function != PolyApproxNode::FUNCTION_ARGMAX)
    return;
  always_assert(polyApproxNode.getInputNodes().size() == 1);
  // The logits are the output of the nearest matrix product above the argmax, found
  // along single-input nodes within a short distance.
  constexpr int maxExamined = 11;
  const TcNode* logits = nullptr;
  const TcNode* examined = polyApproxNode.getInputNodes()[0];
  for (int count = 1;; ++count) {
    if (StringUtils::endsWith(examined->getName(), "MatMul")) {
      logits = examined;
      break;
    }
    if (examined->getInputNodes().size() != 1 || count >= maxExamined)
      return;
    examined = examined->getInputNodes()[0];
  }
  const std::shared_ptr<DoubleTensor> expected = logits->getCachedExpectedOnnxOutput();
  if (expected == nullptr)
    return;
  const DoubleTensor actual = TensorCircuitUtils::extractLogicalTensor(
      output, node.getOutputMetadata().tensorDimensionMapping,
      node.getOutputScaleFactor());
  TensorCircuitUtils::compareArgmaxWithExpected(node.getOnnxAccuracyMetrics(), actual, *expected,
                                                isNeuralNetVerbose(),
                                                "argmax accuracy of node " + node.getStringId());
}

std::shared_ptr<ModelIoEncoderImpl> NeuralNet::createIoEncoderImpl() const
{
  auto encoder =
      std::make_shared<NeuralNetIoEncoderImpl>(*this, tensorCircuit.getConfig().channelsLast);
  if (getMode().name == NeuralNetModes::convImageToCol) {
    const TcNode& first = tensorCircuit.getNode(tensorCircuit.getLeadingFirstNodeIndex());
    always_assert(first.getType() == CONVOLUTION_NODE);
    encoder->setImageToColDetails(dynamic_cast<const ConvolutionNode&>(first));
  }
  return encoder;
}

} // namespace norvanta
