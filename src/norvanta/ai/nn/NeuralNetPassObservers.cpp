/*
 * Adds placement, timing, cost estimates and checks around the nodes of a prediction pass, without
 * taking part in the computation itself. What a hook learns before a node is kept in the observer
 * for the hooks that follow: GpuPlacement keeps the device chosen for the position, and
 * PassComparer keeps the plain layer and its decrypted inputs. Totals per layer type build up node
 * by node and are printed by afterPass. The one state shared between passes is the set of contexts
 * being moved, guarded by a mutex.
 */
#include "norvanta/ai/nn/NeuralNetPassObservers.h"
#include "norvanta/base/CallNames.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TcRun.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/MemoryUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace norvanta {

namespace {

// The contexts whose default device a pass is moving.
std::mutex movingContextsMutex;
// Keyed by the context's address. An entry lasts from the constructor of a GpuPlacement to its
// destructor, and is read or changed only under movingContextsMutex.
std::set<const HeContext*> movingContexts;

// Closes the pushed timing section on every exit.
struct PopOnExit
{
  // An exception leaving a destructor would end the program, so a failing pop is swallowed; an
  // error from the timed computation still reaches the caller.
  ~PopOnExit()
  {
    try {
      NorvantaTimer::pop();
    } catch (...) {
    }
  }
};

} // namespace

// ------------------------------------------------------------------------ GpuPlacement

GpuPlacement::GpuPlacement(const HeContext& context, int numPositions)
    : he(context), saved(context.getDefaultDevice()),
      gpuCount(norvantaInternalFlags().multiMemGpuCount()), numPositions(numPositions)
{
  std::lock_guard<std::mutex> lock(movingContextsMutex);
  // A failed insertion means that another placement holds the context. Throwing here leaves that
  // entry in place, because the destructor does not run for an object whose constructor threw.
  if (!movingContexts.insert(&he).second)
    throw std::runtime_error(
        callName("NeuralNet::predict") +
        " - another prediction is placing its layers on the GPUs of this context: under the "
        "gpu_mem scheduling strategy a context runs one prediction at a time");
}

GpuPlacement::~GpuPlacement()
{
  // A failed pass leaves no later work on its last node's GPU.
  try {
    he.setDefaultDevice(saved.first, saved.second, false);
  } catch (...) {
    // A destructor never throws; the device was valid when it was read.
  }
  // The context is released only after its device has been put back, so no other pass can claim it
  // while this one is still changing the device.
  std::lock_guard<std::mutex> lock(movingContextsMutex);
  movingContexts.erase(&he);
}

void GpuPlacement::enterPosition(int position)
{
  // Integer division gives consecutive blocks of positions to each GPU: with 2 GPUs and 5
  // positions, positions 0 to 2 run on GPU 0 and 3 to 4 on GPU 1. The result stays below gpuCount
  // as long as position is below numPositions.
  deviceId = (gpuCount * position) / numPositions;
  he.setDefaultDevice(DEVICE_GPU, deviceId, false);
}

// Uses the deviceId set by enterPosition, which must therefore come first for the same node. A
// producer with no output in the run is skipped. An output read by nodes on different GPUs is
// moved again for each of them.
void GpuPlacement::beforeNode(const TcNode& node, TcRun& run)
{
  // The inputs are the pass's own tensors, so moving them changes nothing shared.
  for (const TcNode* producer : node.getInputNodes())
    if (const std::shared_ptr<const CTileTensor>& produced = run.outputOf(*producer).get())
      const_cast<CTileTensor&>(*produced).toDevice(DEVICE_GPU, deviceId);
}

void GpuPlacement::afterPass()
{
  // The destructor restores the device too, but it swallows errors; a failure here reaches the
  // caller. The context stays claimed until the destructor runs.
  he.setDefaultDevice(saved.first, saved.second, false);
}

// ------------------------------------------------------------------------- LayerTiming

void LayerTiming::around(const TcNode& node, const std::function<void()>& compute)
{
  if (!perLayer) {
    compute();
    return;
  }
  const std::string name = "layer " + std::to_string(node.getIndexId());
  {
    // The inner block closes the section before it is printed and looked up below. The guard is
    // created after the push, so a push that throws is not followed by a pop.
    NorvantaTimer::push(name);
    PopOnExit closeSection;
    compute();
  }
  NorvantaTimer::printMeasureSummary(name, std::cout, true, 0);
  const NorvantaTimer::SectionInfo* sec = NorvantaTimer::getTop().findDescendent(name);
  always_assert(sec != NULL);
  // The first layer of a type stores a copy of its section, and later ones are added to that copy
  // together with their nested sections.
  auto found = perType.find(node.getType());
  if (found == perType.end())
    perType.emplace(node.getType(), *sec);
  else
    found->second.addRecursive(*sec);
  MemoryUtils::printMemoryStatus("memory", std::cout);
}

void LayerTiming::afterPass()
{
  // The map is ordered by NodeType, so the types print in that order and not in the order of the
  // pass.
  for (const auto& [type, section] : perType) {
    std::cout << "Layer type " << TcNode::convertTypeToString(type) << std::endl;
    section.printMeasuresSummary(0, std::cout);
  }
}

// ------------------------------------------------------------------ OperationEstimates

void OperationEstimates::beforeNode(const TcNode&, TcRun&)
{
  // Opens the count that afterNode closes, so each count covers one node.
  net.startOperationCountTrack();
}

void OperationEstimates::afterNode(const TcNode& node, const CTileTensor&)
{
  // The first number goes to the total of the node's type, which starts at 0, and the second to a
  // single bootstrap total for the whole pass.
  const std::pair<int64_t, int64_t> ms = net.stopOperationCountTrack(measures);
  perType[node.getType()] += ms.first;
  bootstrap += ms.second;
}

void OperationEstimates::afterPass()
{
  net.printTimeEstimationPerLayerType(perType, bootstrap);
}

// ------------------------------------------------------------------------ PassComparer

NeuralNet::PassComparer::PassComparer(const NeuralNet& net)
    : net(net), verbose(isNeuralNetVerbose()), canCompare(net.getHeContext().hasSecretKey())
{
}

// Prepares the third comparison of afterNode by finding the plain counterpart of the node and
// decrypting the node's inputs for it.
void NeuralNet::PassComparer::beforeNode(const TcNode& node, TcRun& run)
{
  // Cleared before any return, so that a skipped node does not leave the previous node's plain
  // layer for afterNode to run.
  plainNode = nullptr;
  plainInputs.clear();
  const int plainIndex = node.getPlainCircuitIndex();
  // A node whose output is repacked out of its plain layout (a compressed activation)
  // is compared by nothing.
  if (net.plainModelForDebug == nullptr || plainIndex == -1 || !canCompare ||
      !node.getOutputMatchesPlainShape())
    return;
  const TcNode& plain = net.plainModelForDebug->getTensorCircuit().getNode(plainIndex);
  const std::vector<TcNode*>& producers = node.getInputNodes();
  for (size_t k = 0; k < producers.size(); ++k) {
    // An input the plain layer cannot read (image-to-column patches) leaves the layer
    // to the other comparisons.
    std::optional<DoubleTensor> in =
        k < plain.getInputShapes().size()
            ? decodeInPlainLayout(*producers[k], *run.outputOf(*producers[k]).get(),
                                  plain.getInputShapes()[k].getShape())
            : std::nullopt;
    // It is all or nothing: one unreadable input also drops those already decoded, since the plain
    // layer needs its full list.
    if (!in) {
      plainInputs.clear();
      return;
    }
    plainInputs.push_back(std::move(*in));
  }
  // Set last, so a non-null plainNode tells afterNode that plainInputs is complete.
  plainNode = &plain;
}

void NeuralNet::PassComparer::afterNode(const TcNode& node, const CTileTensor& output)
{
  // The argmax test comes before the layout check, so it also covers nodes whose output does not
  // match the plain shape.
  if (canCompare)
    net.applyArgmaxTestIfNeeded(node, output);
  if (!canCompare || !node.getOutputMatchesPlainShape())
    return;
  // Compared in the plain layout, which the packing may have changed.
  const auto decoded = [&](const DoubleTensor& expected) {
    // When the output cannot be brought into the expected shape, it is decoded by the node's own
    // dimension mapping and scale factor instead.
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
  const int plainIndex = node.getPlainCircuitIndex();
  // These expectations are indexed by the plain circuit's node index, not the encrypted one. The
  // error measured includes what earlier layers contributed.
  if (!net.expectedForwardLayersOutputs.empty() && plainIndex != -1) {
    const DoubleTensor& expected = net.expectedForwardLayersOutputs.at(plainIndex);
    TensorCircuitUtils::compareWithExpected(
        node.getPlainAccuracyMetrics(), decoded(expected), expected, verbose,
        "accumulated error between FHE and plain forward pass up to " +
            node.getTypeAndNameAsString() + " layer output");
  }
  if (plainNode != nullptr) {
    if (net.isVerbose())
      std::cout << "running plain layer on (decrypted) FHE input." << std::endl;
    // Feeding the plain layer the decrypted inputs of this node isolates the error of this layer
    // from the errors it inherited.
    const DoubleTensor plainOutput = plainNode->tcComputeForwardPlainWrapper(plainInputs);
    // This comparison needs somewhere to write its metrics, but they are not kept, so the node's
    // plain metrics hold only the accumulated error.
    AccuracyMetrics discarded(0, 0, 0);
    TensorCircuitUtils::compareWithExpected(
        discarded, decoded(plainOutput), plainOutput, verbose,
        "Error of the HE layer compared with the plain layer run on the same input");
  }
}

void NeuralNet::PassComparer::afterPass()
{
  // Only a debugging pass has expectations to drop: the others leave the nodes as read.
  const TensorCircuit& tc = net.getTensorCircuit();
  // Expectations are dropped even where nothing could be compared, so that they are not held
  // against the outputs of the next pass.
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).getCachedExpectedOnnxOutput())
      tc.getNode(i).resetCachedExpectedOnnxOutput();
}

} // namespace norvanta
