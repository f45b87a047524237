// One interleaved convolution node (a 32 x 32 x 8 image, 16 filters of 3 x 3, stride 1)
// on lattigo at 16384 slots, and on SEAL where it is built, in one run: the node's
// encrypted forward pass against the same TTConvolutionInterleaved call on the node's
// own prepared filters (target: ratio <= 1.05), without masks (no padding) and with
// masks ("same" padding that the layout cannot hold, the input lowered one level). The
// chain indices that a pass consumes and the rotations that the simulator counts for it
// are printed beside. Both sides run on one thread; runs alternate; figures are medians.
#include "../tests/ai/tc/TcTestNet.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTConvolutionInterleaved.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace norvanta;

namespace {

constexpr int slots = 16384;
constexpr int channels = 8;
constexpr int size = 32;
constexpr int filters = 16;

// Input [1, 8, 32, 32] laid out as (C 8, H 32 in 8, W 32 in 16, free 16, batch 1), all
// interleaved as the network builder lays images out: 8 input tiles.
struct ConvLayer
{
  testutil::StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> input, conv;
  std::shared_ptr<const CTileTensor> packed;

  ConvLayer(HeContext& he, bool masks)
  {
    net.own(tc);
    tc.setHeContext(he);
    tc.getConfig().encryptedParameters = false;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, channels, size, size}, 0)});
    conv = tc.addNode(CONVOLUTION_NODE, {input});
    auto& c = static_cast<ConvolutionNode&>(*conv);
    c.setWindow(3, 3);
    c.setStrides(1, 1);
    c.setPaddingType(masks ? 1 : 0);
    c.setNumFilters(filters);
    c.setInterleaved(true);
    input->stepValidateAndInitPlainInfo();
    conv->stepValidateAndInitPlainInfo();
    DoubleTensor w({3, 3, channels, filters});
    for (int k = 0; k < w.size(); ++k)
      w.at(k) = std::cos(0.1 * k) * 0.1;
    DoubleTensor b({1, filters});
    for (int k = 0; k < filters; ++k)
      b.at(k) = 0.01 * k;
    conv->setPlainWeight(0, w);
    conv->setPlainWeight(1, b);
    conv->initScaleHandlingMembers();
    HeTensorMetadata& md = input->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 3, -1, 0});
    TTShape shape({channels, 8, 16, filters, 1});
    shape.setOriginalSizes({channels, size, size, 1, 1});
    shape.getDim(3).duplicate(-1);
    for (int d : {0, 1, 2, 4})
      shape.getDim(d).setInterleaved(true, 1);
    md.ttShape = shape;
    md.chainIndex = he.getTopChainIndex();
    conv->stepInitHe();
    DoubleTensor x({1, channels, size, size});
    for (int k = 0; k < x.size(); ++k)
      x.at(k) = std::sin(0.01 * k);
    packed = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
  }
  ConvolutionNode& node() const { return static_cast<ConvolutionNode&>(*conv); }
  std::shared_ptr<const CTileTensor> forward() const { return conv->forwardHe({packed}); }
  // The call the node makes, on its own prepared filters and its prepared input.
  void raw() const
  {
    std::shared_ptr<const CTileTensor> x = packed;
    if (node().getLowerInputChainIndex()) {
      auto lowered = std::make_shared<CTileTensor>(*packed);
      lowered->reduceChainIndex();
      x = lowered;
    }
    TTConvolutionInterleaved(x, *node().getConvFilters()).getConvolution();
  }
};

int countedRotations(bool masks)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(slots, 4, 40, 10));
  ConvLayer layer(he, masks);
  he.startOperationCountTrack();
  layer.forward();
  return he.getRunStats()->getOperationCount(RunStats::ROTATE);
}

void run(const char* backend)
{
  if (!HeContext::isRegisteredHeContext(backend)) {
    std::printf("%s: not in this build\n", backend);
    return;
  }
  auto he = HeContext::create(backend, HeConfigRequirement::insecure(slots, 4, 40, 10));
  for (bool masks : {false, true}) {
    ConvLayer layer(*he, masks);
    const int consumed = layer.packed->getChainIndex() - layer.forward()->getChainIndex();
    const std::string label = std::string(backend) + (masks ? " with masks   " : " without masks");
    std::printf("%s: chain indices consumed %d, rotations %d\n", label.c_str(), consumed,
                countedRotations(masks));
    std::fflush(stdout);
    bench::printAlternatingComparison(
        label, "node", [&] { layer.forward(); }, "raw call", [&] { layer.raw(); }, 5);
    std::fflush(stdout);
  }
}

} // namespace

int main()
{
  omp_set_num_threads(1);
  std::printf("Interleaved convolution node, %dx%dx%d image, %d filters of 3x3, %d slots "
              "(target: ratio <= 1.05)\n",
              size, size, channels, filters, slots);
  run("Lattigo_CKKS");
  run("SEAL_CKKS");
  return 0;
}
