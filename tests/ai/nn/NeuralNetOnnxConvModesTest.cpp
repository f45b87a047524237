/*
 * Builds small ONNX convolution networks in memory and checks that encrypting them on the mockup
 * backend changes neither their predictions nor their weights. For each mode that NeuralNet
 * offers, a test looks up a tile layout by the mode's name, encrypts the plain network under it,
 * predicts and compares with the plain result, then decrypts the network and compares the weights.
 * The plain prediction is computed once, before the walk over the modes.
 */
#include "OnnxTestModels.h"
#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/MockupProfile.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

namespace norvanta {
namespace {

using testutil::OnnxModelBuilder;

const HeConfigRequirement& req = testutil::convNetRequirement;
// Keyed by mode name and read with at, so a mode offered without an entry here throws instead of
// being skipped.
const std::map<std::string, TTShape>& layouts = testutil::convNetLayouts;

// Repeatable values within 0.3 of zero. Neighbours differ, so a weight that lands in the wrong
// place shows in the outputs.
std::vector<float> wave(int n, double phase)
{
  std::vector<float> res(n);
  for (int i = 0; i < n; ++i)
    res[i] = static_cast<float>(0.3 * std::sin(phase + 1.3 * i));
  return res;
}

// x [1, channels, 8, 8] -> Conv (2 filters, 3x3, in groups) -> Flatten -> Gemm 3: images
// channels first, so that the flattened features run filter by filter.
std::shared_ptr<NeuralNetPlain> channelsFirstConvNet(int channels = 1, int groups = 1)
{
  OnnxModelBuilder b;
  // Without strides or pads, a 3x3 kernel over 8x8 gives 6x6, and two filters give the 72 features
  // that d expects. Each filter reads channels / groups channels, so 4 channels in 2 groups take 2
  // * 2 * 9 = 36 weights. The groups must divide both the channels and the 2 filters.
  b.input("x", {1, channels, 8, 8})
      .weight("w", {2, channels / groups, 3, 3}, wave(18 * channels / groups, 0.1))
      .weight("wb", {2}, wave(2, 0.7))
      .weight("d", {72, 3}, wave(216, 0.4))
      .weight("db", {3}, wave(3, 0.9));
  onnx::NodeProto& conv = b.node("Conv", {"x", "w", "wb"}, "y");
  onnx::AttributeProto* k = conv.add_attribute();
  k->set_name("kernel_shape");
  k->set_type(onnx::AttributeProto::INTS);
  k->add_ints(3);
  k->add_ints(3);
  onnx::AttributeProto* g = conv.add_attribute();
  g->set_name("group");
  g->set_type(onnx::AttributeProto::INT);
  g->set_i(groups);
  b.node("Flatten", {"y"}, "f");
  b.node("Gemm", {"f", "d", "db"}, "out");
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(b.bytes())},
              {"m.onnx"});
  return plain;
}

TEST(NeuralNetOnnxConvModesTest, AChannelsFirstConvolutionNetworkPredictsAsPlainInEveryMode)
{
  auto plain = channelsFirstConvNet();
  ASSERT_FALSE(plain->getTensorCircuit().getConfig().channelsLast);
  // Has to precede getModelModes, which offers the internal stride mode only when this is set.
  const_cast<NeuralNetConfig&>(plain->getNeuralNetContext().getConfig())
      .setAllowConvInternalStride(true);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 1, 8, 8});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 * std::sin(0.2 + 0.7 * k);
  const DoubleTensor expected = *plain->predict({x}).at(0);
  const auto he = HeContext::create("Mockup_Mockup", req);
  std::set<std::string> tested;
  for (const ModelMode& mode : NeuralNet(*he).getModelModes(*plain)) {
    SCOPED_TRACE(mode.name);
    tested.insert(mode.name);
    const TTShape& layout = layouts.at(mode.name);
    auto net = std::make_shared<NeuralNet>(*he);
    net->encodeEncrypt(*plain, testutil::mockupProfile(req, layout, mode.name));
    const DoubleTensor got = testutil::predictThroughEncoder(*he, *net, x);
    // Fatal, because the loop below indexes both tensors by the same k.
    ASSERT_EQ(got.getShape(), expected.getShape());
    for (int k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got.at(k), expected.at(k), 1e-6) << k;
    // The weights come back in the plain order.
    net->decryptDecode()->compareWeights(*plain, false, 1e-6);
  }
  // Each tested name was found in the table, so equal sizes mean that the modes offered and the
  // layouts listed are the same set.
  EXPECT_EQ(tested.size(), layouts.size());
}

TEST(NeuralNetOnnxConvModesTest, AGroupedConvolutionDecryptsToItsWeightsInEveryInterleavedMode)
{
  // One filter and one channel a group (depthwise), and one filter reading two channels a
  // group.
  for (const auto [channels, groups] : {std::pair{2, 2}, std::pair{4, 2}}) {
    SCOPED_TRACE(std::to_string(channels) + " channels in " + std::to_string(groups) + " groups");
    auto plain = channelsFirstConvNet(channels, groups);
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, channels, 8, 8});
    for (int k = 0; k < x->size(); ++k)
      x->at(k) = 0.5 * std::sin(0.3 + 0.9 * k);
    const DoubleTensor expected = *plain->predict({x}).at(0);
    const auto he = HeContext::create("Mockup_Mockup", req);
    int interleavedModes = 0;
    for (const ModelMode& mode : NeuralNet(*he).getModelModes(*plain)) {
      SCOPED_TRACE(mode.name);
      auto net = std::make_shared<NeuralNet>(*he);
      net->encodeEncrypt(*plain, testutil::mockupProfile(req, layouts.at(mode.name), mode.name));
      const DoubleTensor got = testutil::predictThroughEncoder(*he, *net, x);
      ASSERT_EQ(got.getShape(), expected.getShape());
      for (int k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got.at(k), expected.at(k), 1e-6) << k;
      // Predictions alone would not show whether decryption puts each group's weights back in
      // their plain positions.
      net->decryptDecode()->compareWeights(*plain, false, 1e-6);
      interleavedModes += mode.name != "conv_image_to_col";
    }
    // Without this the test could pass with conv_image_to_col as the only mode offered, or with
    // none at all.
    EXPECT_GT(interleavedModes, 0);
  }
}

} // namespace
} // namespace norvanta
