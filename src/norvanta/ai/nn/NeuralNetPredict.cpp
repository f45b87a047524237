/*
 * Runs one encrypted input through the tensor circuit, node by node in topological order. Nodes
 * read their inputs from a run object local to the pass and store their results there, while a
 * list of observers wraps the computation with placement, comparison, timing or estimate work. A
 * pass that would change state kept in the network or its nodes takes a mutex first; other passes
 * may overlap. The remaining methods decide whether that mutex is needed, compare an argmax result
 * with expected logits, and build the encoder for the model's inputs and outputs.
 */
#include "norvanta/ai/nn/NeuralNet.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/nn/NeuralNetIoEncoderImpl.h"
#include "norvanta/ai/nn/NeuralNetPassObservers.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/nn/WrapFailure.h"
#include "norvanta/ai/tc/TcRun.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/StringUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/Progress.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace norvanta {

NeuralNet::CInputs NeuralNet::predictImpl(const CInputs& inputs) const
{
  NorvantaTimer::ScopedPush passSection("NeuralNet::predictImpl");
  always_assert(inputs.size() == 1);
  const HeContext& he = getHeContext();
  std::map<std::string, int64_t> measures;
  // An empty map afterwards means that no estimates were asked for: it then neither forces the
  // lock nor adds the estimates observer.
  if (NeuralNetConfig::verbosity >= 2 && he.getTraits().isMockup())
    measures = he.getEstimatedMeasures();
  // Lazy weights wake and sleep in the nodes, the debug comparisons add to the nodes'
  // metrics and the operation count is the context's: such passes take turns.
  std::unique_lock<std::mutex> exclusive(sharedStatePasses, std::defer_lock);
  if (!measures.empty() || changesSharedStateWhenPredicting())
    exclusive.lock();

  // Everything the pass changes lives in its run and its observers, so that passes run
  // side by side.
  TcRun run(tensorCircuit, true);
  // The chain index is changed next, so the pass works on its own copy and the caller's tensor
  // keeps its index.
  auto input = std::make_shared<CTileTensor>(*inputs[0]);
  input->setChainIndex(getBaseChainIndex());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  run.outputOf(tensorCircuit.getInputNode()).set(input);

  const std::vector<int> order = tensorCircuit.getTopologicalOrder();
  const int n = static_cast<int>(order.size());
  // Order in this list matters: the enter, before and after hooks run from the front, while the
  // first observer becomes the outermost wrapper around the computation and the last one to get
  // afterPass.
  std::vector<std::unique_ptr<PassObserver>> observers;
  if (getProfile().getCircuitSchedulingStrategy() == "gpu_mem" && !he.getTraits().isMockup())
    observers.push_back(std::make_unique<GpuPlacement>(he, n));
  observers.push_back(std::make_unique<PassComparer>(*this));
  if (NeuralNetConfig::verbosity >= 1 && !he.getTraits().isDebugEmpty())
    observers.push_back(
        std::make_unique<LayerTiming>(norvantaInternalFlags().timeEachTcNodeSeparately()));
  if (!measures.empty())
    observers.push_back(std::make_unique<OperationEstimates>(*this, std::move(measures)));

  // The input node is skipped below without a step, hence n - 1.
  ProgressTracker progress("NeuralNet::predict", "layers", n - 1);
  for (int i = 0; i < n; ++i) {
    // This comes before the input node is skipped, so observers see all n positions, the input's
    // included.
    for (const auto& o : observers)
      o->enterPosition(i);
    NorvantaTimer::ScopedPush nodeSection("predictImpl node processing");
    if (order[i] == inputIndex)
      continue;
    const TcNode& node = tensorCircuit.getNode(order[i]);
    always_assert(node.getInputNodes().size() > 0);
    for (const auto& o : observers)
      o->beforeNode(node, run);
    const std::string context = "Neural network forward pass of " + std::to_string(order[i]) +
                                " " + node.getTypeAndNameAsString() + " layer failed";
    // The captures by reference stay valid because compute is called within this same iteration.
    std::function<void()> compute = [&] {
      runWrapped(context, [&] { node.forwardHeWrapper(run); });
    };
    // Wrapping starts from the last observer: with observers A and B, B wraps the node and A wraps
    // B, so the call runs A, B, node. The old function is moved into the new lambda before compute
    // is assigned again, so it does not call itself.
    for (auto o = observers.rbegin(); o != observers.rend(); ++o)
      compute = [&observer = **o, &node, inner = std::move(compute)] {
        observer.around(node, inner);
      };
    compute();
    // The output exists only once compute has run, so this dereference must stay behind it.
    for (const auto& o : observers)
      o->afterNode(node, *run.outputOf(node).get());
    progress.step();
  }
  for (auto o = observers.rbegin(); o != observers.rend(); ++o)
    (*o)->afterPass();
  return {run.outputOf(tensorCircuit.getNode(tensorCircuit.getLastNodeIndex())).get()};
}

// A true result makes predictImpl serialize the pass. Any new feature that writes to the nodes or
// the network during a pass has to be reported here too.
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
  // Dereferences the node's cached output, so the node must hold one when this overload is called.
  applyArgmaxTestIfNeeded(node, *node.getCachedOutput());
}

// Returns without comparing for an "Empty" scheme, for a node that is not an argmax, when no
// matrix product is found, or when that product has no expected output.
void NeuralNet::applyArgmaxTestIfNeeded(const TcNode& node, const CTileTensor& output) const
{
  if (getHeContext().getSchemeName() == "Empty")
    return;
  const auto* approx = node.as<PolyApproxNode>();
  if (approx == nullptr || approx->function != PolyApproxNode::FUNCTION_ARGMAX)
    return;
  always_assert(approx->getInputNodes().size() == 1);
  // The logits are the output of the nearest matrix product above the argmax, found
  // along single-input nodes within a short distance.
  constexpr int maxExamined = 11;
  const TcNode* logits = nullptr;
  const TcNode* examined = approx->getInputNodes()[0];
  // The argmax's direct input is examined at count 1 and the last candidate at count 11. A node
  // without exactly one input ends the search, since the path upwards would be ambiguous or
  // finished.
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
  // In this mode the encoder takes its details from the leading first node, which therefore has to
  // be a convolution.
  if (getMode().name == NeuralNetModes::convImageToCol) {
    const TcNode& first = tensorCircuit.getNode(tensorCircuit.getLeadingFirstNodeIndex());
    always_assert(first.getType() == CONVOLUTION_NODE);
    encoder->setImageToColDetails(*first.as<ConvolutionNode>());
  }
  return encoder;
}

} // namespace norvanta
