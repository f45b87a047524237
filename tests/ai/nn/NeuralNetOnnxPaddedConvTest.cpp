#include "OnnxTestModels.h"
#include "ai/nn/OnnxEncryptedPredict.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/hebase/HeContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace norvanta {
namespace {

using testutil::OnnxModelBuilder;
using testutil::setInts;

struct Geometry
{
  int channels, side;
  std::vector<int64_t> kernel, strides, pads;
};

std::vector<float> paddedWave(int n, double phase)
{
  std::vector<float> res(n);
  for (int i = 0; i < n; ++i)
    res[i] = static_cast<float>(0.3 * std::sin(phase + 1.3 * i));
  return res;
}

int paddedOutSide(int side, int k, int s, int a, int b) { return (side + a + b - k) / s + 1; }

std::shared_ptr<NeuralNetPlain> paddedConvNet(const Geometry& g)
{
  const int rows = paddedOutSide(g.side, g.kernel[0], g.strides[0], g.pads[0], g.pads[2]);
  const int cols = paddedOutSide(g.side, g.kernel[1], g.strides[1], g.pads[1], g.pads[3]);
  const int k = static_cast<int>(g.kernel[0] * g.kernel[1]);
  OnnxModelBuilder b;
  b.input("x", {1, g.channels, g.side, g.side})
      .weight("w", {2, g.channels, g.kernel[0], g.kernel[1]}, paddedWave(2 * g.channels * k, 0.1))
      .weight("wb", {2}, paddedWave(2, 0.7))
      .weight("d", {2 * rows * cols, 3}, paddedWave(6 * rows * cols, 0.4))
      .weight("db", {3}, paddedWave(3, 0.9));
  onnx::NodeProto& conv = b.node("Conv", {"x", "w", "wb"}, "c");
  setInts(conv, "kernel_shape", g.kernel);
  setInts(conv, "strides", g.strides);
  setInts(conv, "pads", g.pads);
  b.node("Mul", {"c", "c"}, "sq");
  b.node("Flatten", {"sq"}, "f");
  b.node("Gemm", {"f", "d", "db"}, "out");
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(b.bytes())},
              {"m.onnx"});
  return plain;
}

// Convolutions whose pads let windows start in the padding before the image or reach past
// its end, at strides 1 to 3, in every mode offered and at tile layouts that split rows
// and columns into tiles of 1 to 8: the encrypted outputs are the plain ones. A 2x2
// kernel at stride 3 with pads 1 over 6x6 images at tiles of 2 rows failed in compile's
// dry run ("Trying to set to dim [3~1/2] an external size 1 smaller than the minimum 2").
TEST(NeuralNetOnnxPaddedConvTest, APaddedConvolutionPredictsAsPlainInEveryModeAndLayout)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(512, 12, 40, 10);
  const std::vector<Geometry> geometries = {
      {2, 6, {2, 2}, {3, 3}, {1, 1, 1, 1}}, {1, 5, {3, 3}, {3, 3}, {2, 2, 2, 2}},
      {1, 9, {3, 2}, {2, 3}, {0, 1, 2, 0}}, {1, 12, {2, 2}, {2, 2}, {1, 1, 0, 0}},
      {2, 4, {3, 3}, {1, 1}, {1, 1, 1, 1}},
  };
  // Tiles of rows and columns; the channels take the rest of 256 slots, the batch 2.
  const std::vector<std::pair<int, int>> splits = {{2, 2}, {1, 8}, {8, 8}};
  for (const Geometry& g : geometries) {
    auto plain = paddedConvNet(g);
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, g.channels, g.side, g.side});
    for (int i = 0; i < x->size(); ++i)
      x->at(i) = 0.5 * std::sin(0.2 + 0.7 * i);
    const DoubleTensor expected = *plain->predict({x}).at(0);
    const auto he = HeContext::create("Mockup_Mockup", req);
    for (const ModelMode& mode : NeuralNet(*he).getModelModes(*plain)) {
      if (mode.name == "conv_image_to_col")
        continue; // a layout of its own, not of rows and columns
      const bool flat = mode.name.rfind("conv_internal_stride_flattening", 0) == 0;
      for (const auto& [rows, cols] : splits) {
        std::vector<int> tiles = {1, 1, cols, 256 / (rows * cols), 2};
        tiles[flat ? 0 : 1] = rows;
        const TTShape layout(tiles);
        SCOPED_TRACE("side " + std::to_string(g.side) + " kernel " + std::to_string(g.kernel[0]) +
                     " stride " + std::to_string(g.strides[0]) + " " + mode.name + " " +
                     layout.tileLayoutToString());
        const DoubleTensor got = testutil::predictEncrypted(*plain, req, mode.name, layout, x);
        ASSERT_EQ(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i)
          EXPECT_NEAR(got.at(i), expected.at(i), 1e-6) << i;
      }
    }
  }
}

} // namespace
} // namespace norvanta
