// A network prepared for encryption as the encrypted network prepares it (random
// weights, packing, scale handling, chain-index alignment, HE initialisation), then run
// node by node:
// - a 28 x 28 image network (convolution 7 x 7, stride 3, 4 filters; square; dense
//   256 -> 64; square; dense 64 -> 10) on lattigo at 8192 slots, and on SEAL where it is
//   built: the latency per image against the raw backend operations that the network
//   performs, counted on the dry-run context and each priced by the same raw call timed
//   at its chain index in this run (target ratio <= 1.15); the largest difference from
//   the plain forward pass is printed beside;
// - the scale-dependency analysis of a chain of 500 residual blocks against one of 50,
//   the two timed alternately (target ratio <= 12, linear growth: a quadratic one gives
//   100).
//
// Usage: bench_lattigo_tc_prepared [slots] [runs] [tile size of the image rows and columns]
//        [only this backend]

#include "BenchUtils.h"
#include "MeasuresUtils.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/NeuralNetContext.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/steps/NeuralNetNonSequentialArchAnalyzer.h"
#include "norvanta/ai/tc/steps/StepAlignChainIndexes.h"
#include "norvanta/ai/tc/steps/StepInitRandomWeights.h"
#include "norvanta/ai/tc/steps/StepPacking.h"
#include "norvanta/ai/tc/steps/StepScaleHandling.h"
#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::bench;

namespace {

// What the encrypted network gives its circuit: mode, base chain index, configuration.
class Owner : public NeuralNetInterface
{
public:
  HeProfile profile;
  ModelMode mode;
  NeuralNetConfig config;
  int baseChainIndex = 0;

  const HeProfile& getProfile() const override { return profile; }
  int getBaseChainIndex() const override { return baseChainIndex; }
  const ModelMode& getMode() const override { return mode; }
  std::optional<int> getRequirementForFixedBatchSize() const override { return std::nullopt; }
};

// The image network on one context, prepared and ready to run.
struct ImageNet
{
  Owner owner;
  NeuralNetContext context;
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  int batch;

  ImageNet(const HeContext& he, int tile)
  {
    tc.setNeuralNet(&owner);
    tc.setNeuralNetConfig(&owner.config);
    context.setNeuralNet(&owner);
    context.setTensorCircuit(&tc);
    tc.setHeContext(he);
    tc.getConfig().mode = NeuralNetModes::getRegularName(5);
    owner.baseChainIndex = he.getTopChainIndex();
    owner.mode.inputsBatchDim = 4;

    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, 1, 28, 28}, 0)});
    auto conv = add(CONVOLUTION_NODE, input);
    auto& c = static_cast<ConvolutionNode&>(*conv);
    c.setWindow(7, 7);
    c.setStrides(3, 3);
    c.setNumFilters(4);
    c.setInterleaved(true);
    auto sq1 = add(POLY_NODE, conv);
    static_cast<PolyNode&>(*sq1).setActivationType(PolyNode::squareActivation);
    auto fc1 = add(FULLY_CONNECTED_NODE, add(FLATTEN_NODE, sq1));
    static_cast<FcNode&>(*fc1).setNumOutputs(64);
    static_cast<FcNode&>(*fc1).setInterleaved(true);
    auto sq2 = add(POLY_NODE, fc1);
    static_cast<PolyNode&>(*sq2).setActivationType(PolyNode::squareActivation);
    static_cast<FcNode&>(*add(FULLY_CONNECTED_NODE, sq2)).setNumOutputs(10);

    // Rows and columns interleaved in tiles of `tile`, the filters' free dimension, and
    // the batch filling the rest of the slots.
    batch = he.slotCount() / (tile * tile * 4);
    TTShape shape;
    for (const auto& [n, t] : std::vector<std::pair<int, int>>{{28, tile}, {28, tile}, {1, 1}})
      shape.addDim(TTDim(n, t).setInterleaved(true, 1));
    shape.addDim(TTDim(1, 4));
    shape.addDim(TTDim(batch, batch).setInterleaved(true, 1));
    HeTensorMetadata& md = input->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({2, 3, 1, -1, 0});
    md.ttShape = shape;
    md.chainIndex = owner.baseChainIndex;

    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    StepInitRandomWeights(-0.3, 0.3, 0).apply(tc);
    initScales();
    StepPacking(tc).apply();
    initScales();
    StepScaleHandling scales(tc);
    StepAlignChainIndexes(context, tc, owner.mode, owner.baseChainIndex);
    for (int i : tc.getTopologicalOrder())
      tc.getNode(i).stepInitHe();
  }

  std::shared_ptr<TcNode> add(NodeType type, const std::shared_ptr<TcNode>& in)
  {
    return tc.addNode(type, {in});
  }
  void initScales()
  {
    for (int i : tc.getTopologicalOrder())
      tc.getNode(i).initScaleHandlingMembers();
  }

  DoubleTensor images() const
  {
    DoubleTensor x({batch, 1, 28, 28});
    for (int k = 0; k < x.size(); ++k)
      x.at(k) = std::sin(0.37 * k) * 0.5;
    return x;
  }

  // The packed images, as the client sends them.
  std::shared_ptr<const CTileTensor> pack(const HeContext& he, const DoubleTensor& x) const
  {
    const HeTensorMetadata& md = input->getOutputMetadata();
    return std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
  }

  // One encrypted forward pass, node by node; returns the last node's output.
  std::shared_ptr<const CTileTensor> run(std::shared_ptr<const CTileTensor> packed)
  {
    tc.resetOutputCache(true);
    input->setCachedOutput(std::move(packed));
    for (int i : tc.getTopologicalOrder())
      if (i != tc.getInputNodeIndex())
        tc.getNode(i).forwardHeWrapper();
    return tc.getNode(tc.getLastNodeIndex()).getCachedOutput();
  }

  double errorAgainstPlain(const CTileTensor& out, const DoubleTensor& x) const
  {
    std::vector<DoubleTensor> outs(tc.getNumNodes());
    TcComputeForwardPlain(outs).apply(tc, {std::make_shared<const DoubleTensor>(x)});
    const TcNode& last = tc.getNode(tc.getLastNodeIndex());
    const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
        out, last.getOutputMetadata().tensorDimensionMapping, last.getOutputScaleFactor());
    const std::vector<double> a = got.getFlattened(), b = outs.at(last.getIndexId()).getFlattened();
    if (a.size() != b.size())
      return INFINITY;
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
      worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
  }
};

// The counted operations of a dry run, priced by the raw times of this run; the line of
// each kind is printed when verbose.
double pricedSeconds(const RunStats& stats, const Measures& raw, int slots, bool verbose)
{
  double total = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op) {
    const auto type = static_cast<RunStats::OperationType>(op);
    double kind = 0;
    for (int ci = 0; ci <= 100; ++ci) {
      const int n = stats.getOperationCount(type, ci);
      if (n == 0)
        continue;
      const auto it = raw.find(RunStats::getTimeKey(type, ci, slots, DEVICE_CPU));
      if (it != raw.end())
        kind += n * it->second * 1e-6;
    }
    if (verbose && stats.getOperationCount(type) > 0)
      std::printf("  %-20s %6d calls  %10.1f ms\n", RunStats::operationTypeStrs.at(op).c_str(),
                  stats.getOperationCount(type), kind * 1e3);
    total += kind;
  }
  return total;
}

void imageNetwork(const char* backend, int slots, int tile, int runs)
{
  if (!HeContext::isRegisteredHeContext(backend)) {
    std::printf("%s: not in this build\n", backend);
    return;
  }
  const HeConfigRequirement req = HeConfigRequirement::insecure(slots, 9, 40, 10);
  auto he = HeContext::create(backend, req);
  ImageNet net(*he, tile);
  const DoubleTensor x = net.images();
  const auto packed = net.pack(*he, x);
  const double error = net.errorAgainstPlain(*net.run(packed), x);

  EmptyContext dry;
  dry.init(req);
  ImageNet counted(dry, tile);
  const auto dryPacked = counted.pack(dry, x);
  dry.startOperationCountTrack();
  counted.run(dryPacked);
  dry.stopOperationCountTrack();
  Measures raw;
  measureTileOperations(*he, slots, raw, false);
  std::printf("%s 28x28 network: operations of one pass, priced by the raw calls\n", backend);
  const double reference = pricedSeconds(*dry.getRunStats(), raw, slots, true);
  const double ours = medianSeconds([&] { net.run(packed); }, runs);
  std::printf("%s 28x28 network, %d slots, %d images: per image %.1f ms, raw operations %.1f ms, "
              "ratio %.3f (target <= 1.15); largest difference from the plain pass %.2e\n",
              backend, slots, net.batch, ours / net.batch * 1e3, reference / net.batch * 1e3,
              ours / reference, error);
  std::fflush(stdout);
}

// input -> (dense -> add(dense, previous)) x blocks
std::unique_ptr<TensorCircuit> residualChain(int blocks)
{
  auto tc = std::make_unique<TensorCircuit>();
  std::shared_ptr<const TcNode> prev = tc->addNode(INPUT_NODE, {});
  for (int b = 0; b < blocks; ++b) {
    auto fc = tc->addNode(FULLY_CONNECTED_NODE, {prev});
    prev = tc->addNode(ADD_BINARY_NODE, {fc, prev});
  }
  return tc;
}

void dependencyAnalysis(int runs)
{
  const auto small = residualChain(50);
  const auto large = residualChain(500);
  const auto [a, b] =
      alternatingMedianSeconds([&] { NeuralNetNonSequentialArchAnalyzer analysis(*large); },
                               [&] { NeuralNetNonSequentialArchAnalyzer analysis(*small); }, runs);
  std::printf("scale-dependency analysis: 500 residual blocks %.1f us, 50 blocks %.1f us, "
              "ratio %.2f (target <= 12)\n",
              a * 1e6, b * 1e6, a / b);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // One thread on both sides: the raw calls are timed one at a time.
  omp_set_num_threads(1);
  const int slots = argc > 1 ? std::atoi(argv[1]) : 8192;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int tile = argc > 3 ? std::atoi(argv[3]) : 8;
  dependencyAnalysis(21);
  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS"})
    if (argc <= 4 || std::string(argv[4]) == backend)
      imageNetwork(backend, slots, tile, runs);
  return 0;
}
