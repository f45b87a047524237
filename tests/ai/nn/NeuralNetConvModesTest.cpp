/*
 * Encodes one small convolution network in each mode that NeuralNet offers for it and checks that
 * decrypting gives back the same weights and predictions. The plain model's prediction is computed
 * once, and every mode is measured against it with its own layout and profile.
 */
#include "ai/nn/NetArchBuilder.h"
#include "ai/nn/MockupProfile.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

const HeConfigRequirement& req = testutil::convNetRequirement;
const std::map<std::string, TTShape>& layouts = testutil::convNetLayouts;

std::shared_ptr<const DoubleTensor> images(int n)
{
  // The braces give a shape, not values. The sine keeps each pixel within 0.5 of zero and makes
  // the images the same on every run.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 1, 8, 8});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 * std::sin(0.7 + 0.9 * k);
  return x;
}

} // namespace

TEST(NeuralNetConvModesTest, ASmallConvolutionNetworkBuildsInEveryOfferedMode)
{
  const auto he = HeContext::create("Mockup_Mockup", req);
  auto plain = plainOf(smallConvNet().tc);
  // The setting is switched on before the modes are requested, and the five modes asserted below
  // are counted with it on.
  const_cast<NeuralNetConfig&>(plain->getNeuralNetContext().getConfig())
      .setAllowConvInternalStride(true);
  const std::vector<ModelMode> modes = NeuralNet(*he).getModelModes(*plain);
  ASSERT_EQ(modes.size(), 5u);
  const auto x = images(2);
  const DoubleTensor expected = *plain->predict({x}).at(0);
  for (const ModelMode& mode : modes) {
    SCOPED_TRACE(mode.name);
    // at() throws for a mode without an entry, so a newly offered mode needs a layout in the
    // shared table.
    const TTShape& layout = layouts.at(mode.name);
    const HeProfile profile = testutil::mockupProfile(req, layout, mode.name);
    auto net = std::make_shared<NeuralNet>(*he);
    net->encodeEncrypt(*plain, profile);
    ASSERT_TRUE(net->isInitialized());
    EXPECT_TRUE(net->getTensorCircuit().hasFlags(
        {TensorCircuit::FLAG_PACKING, TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED}));
    std::shared_ptr<PlainModel> decrypted = net->decryptDecode();
    // The network is released first, so the decrypted model has to work without it.
    net.reset();
    decrypted->compareWeights(*plain, false, 1e-6);
    const DoubleTensor got = *decrypted->predict({x}).at(0);
    ASSERT_EQ(got.getShape(), expected.getShape());
    for (int k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got.at(k), expected.at(k), 1e-6);
  }
}
