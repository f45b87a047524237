// The single-image latency that the image-to-column packing exists for: one 28 x 28
// image, 4 filters of 7 x 7, stride 3, on SEAL at ring degree 8192 (4096 slots), the
// first convolution node's encrypted forward pass against TenSEAL 0.3.18's
// conv2d_im2col on the same shape (one call per filter), timed in the same run by
// bench_seal_conv_im2col_tenseal.py in a pinned benchmark environment (see the
// script). Target: ratio <= 0.5. Both sides run on one thread.
#include "../tests/ai/tc/TcTestNet.h"

#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace norvanta;

namespace {

constexpr int image = 28, window = 7, stride = 3, filters = 4;
// No padding: (28 - 7) / 3 + 1 = 8 window placements per axis, hence 8 * 8 * 4 = 256 features over
// the four filters.
constexpr int out = (image - window) / stride + 1; // 8
constexpr int positions = window * window;         // K = 49
constexpr int features = out * out * filters;      // P = 256

// A circuit of one input node and one convolution node, with its encrypted input. The constructor
// does all the set-up and encryption, so that forward() can be timed alone and repeated on the
// same ciphertexts.
struct FirstLayer
{
  testutil::StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> input, conv;
  std::shared_ptr<const CTileTensor> packed;

  explicit FirstLayer(HeContext& he)
  {
    net.own(tc);
    tc.setHeContext(he);
    // Weights and bias stay in plaintext; only the input tensor is encrypted.
    tc.getConfig().encryptedParameters = false;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape({-1, 1, image, image}, 0)});
    conv = tc.addNode(CONVOLUTION_NODE, {input});
    auto& c = static_cast<ConvolutionNode&>(*conv);
    c.setWindow(window, window);
    c.setStrides(stride, stride);
    c.setNumFilters(filters);
    input->stepValidateAndInitPlainInfo();
    conv->stepValidateAndInitPlainInfo();
    // 7 * 7 * 1 * 4 = 196 deterministic weights, none larger than 0.1 in magnitude.
    DoubleTensor w({window, window, 1, filters});
    for (int k = 0; k < w.size(); ++k)
      w.at(k) = std::cos(0.1 * k) * 0.1;
    DoubleTensor b({1, filters});
    conv->setPlainWeight(0, w);
    conv->setPlainWeight(1, b);
    conv->initScaleHandlingMembers();
    // A reference into the input node: its metadata is filled by hand, as only the convolution
    // gets a stepInitHe call, and this has to be complete before that call.
    HeTensorMetadata& md = input->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
    // A tile of 64 * 64 * 1 = 4096 values matches the slot count requested in main. The 49
    // positions fit in one tile, while the 256 features span four.
    TTShape shape({64, 64, 1});
    shape.setOriginalSizes({positions, features, 1});
    md.ttShape = shape;
    md.chainIndex = he.getTopChainIndex();
    conv->stepInitHe();
    // Synthetic values already in column layout, one row per window position and one column per
    // feature; no image is rearranged here, so that step is not part of the timing.
    DoubleTensor columns({positions, features, 1});
    for (int k = 0; k < columns.size(); ++k)
      columns.at(k) = std::sin(0.01 * k);
    auto x = std::make_shared<CTileTensor>(he);
    // Uses the same shape and chain index as the metadata given to the convolution, so the
    // ciphertexts match what it was initialised for.
    TTEncoder(he).encodeEncrypt(*x, shape, columns, md.chainIndex);
    packed = x;
  }
  void forward() const { conv->forwardHe({packed}); }
};

} // namespace

int main()
{
  omp_set_num_threads(1);
  std::printf("Image-to-column first convolution, one %dx%d image, %d filters of %dx%d, "
              "stride %d, SEAL at ring degree 8192 (target: ratio <= 0.5 of TenSEAL)\n",
              image, image, filters, window, window, stride);
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS")) {
    std::printf("SEAL_CKKS: not in this build\n");
    return 0;
  }
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(4096, 2, 40, 10));
  FirstLayer layer(*he);
  // Context, keys and input exist by now, so the median of 21 runs covers only the forward pass.
  const double ours = bench::medianSeconds([&] { layer.forward(); }, 21);
  // The script receives "28 7 3 4 21": the same geometry and repetition count, with its thread
  // count held to one through the environment.
  const double peer =
      bench::numpySeconds("bench_seal_conv_im2col_tenseal.py",
                          std::to_string(image) + " " + std::to_string(window) + " " +
                              std::to_string(stride) + " " + std::to_string(filters) + " 21",
                          "OMP_NUM_THREADS=1");
  // A negative time means there is no peer figure; our own time is still printed and the exit
  // status stays 0.
  if (peer < 0)
    std::printf("node %10.1f us   TenSEAL unavailable (see bench_seal_conv_im2col_tenseal.py)\n",
                ours * 1e6);
  else
    std::printf("node %10.1f us   TenSEAL %10.1f us   ratio %.3f\n", ours * 1e6, peer * 1e6,
                ours / peer);
  std::fflush(stdout);
  return 0;
}
