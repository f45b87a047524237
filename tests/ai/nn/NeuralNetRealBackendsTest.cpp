#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/NetArchBuilder.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(NeuralNetRealBackendsTest, AnImageToColumnNetworkPredictsUnderRealEncryption)
{
  // Channels last: 8 x 8 images, 2 filters of 3 x 3, square, flatten, dense 3.
  NetArch arch({-1, 8, 8, 1});
  arch.tc.getConfig().channelsLast = true;
  arch.dense(arch.add(FLATTEN_NODE, {arch.square(arch.conv(arch.input, 2, 3, 1))}), 3);
  auto plain = plainOf(arch.tc);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 8, 8, 1});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 * std::sin(0.7 + 0.9 * k);
  const DoubleTensor expected = *plain->predict({x}).at(0);

  for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS"}) {
    SCOPED_TRACE(backend);
    if (!HeContext::isRegisteredHeContext(backend))
      continue; // a backend this build leaves out
    const HeConfigRequirement req = HeConfigRequirement::insecure(512, 9, 40, 10);
    const auto he = HeContext::create(backend, req);
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(),
                                                       TTShape({16, 16, 2}), "conv_image_to_col",
                                                       2, true, false, NONE, backend));
    const DoubleTensor got = testutil::predictThroughEncoder(*he, net, x);
    ASSERT_EQ(got.getShape(), expected.getShape());
    for (int k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got.at(k), expected.at(k), 1e-3) << k;
  }
}

TEST(NeuralNetRealBackendsTest, TheLayoutsThatSplitNoImageRowPredictUnderRealEncryption)
{
  // Layouts that hold each image row, or each position of the image-to-column packing, in
  // a tile of its own: a stride-2 convolution over 9x9x3 images (rows in tiles of one),
  // and three filters over 5x5x1 images with the batch alone in the slots. Both came back
  // wrong on every row, on every backend as on the simulator.
  struct Case
  {
    std::vector<int> input;
    int filters, stride;
    TTShape layout;
    std::string mode;
  };
  const Case cases[] = {
      {{-1, 3, 9, 9}, 3, 2, TTShape({1, 2, 8, 4, 8}), "conv_internal_stride_flattening_5D"},
      {{-1, 3, 9, 9}, 3, 2, TTShape({2, 1, 8, 4, 8}), "regular_5D"},
      {{-1, 1, 5, 5}, 3, 2, TTShape({1, 1, 512}), "conv_image_to_col"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    NetArch arch(c.input);
    arch.dense(arch.add(FLATTEN_NODE, {arch.conv(arch.input, c.filters, 3, c.stride)}), 4);
    auto plain = plainOf(arch.tc);
    std::vector<int> shape = c.input;
    shape[0] = 10; // two batches of the layouts' tile of 8 samples
    auto x = std::make_shared<DoubleTensor>(shape);
    for (int k = 0; k < x->size(); ++k)
      x->at(k) = 0.5 * std::sin(0.7 + 0.9 * k);
    const DoubleTensor expected = *plain->predict({x}).at(0);
    for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS", "OpenFHE_CKKS"}) {
      SCOPED_TRACE(backend);
      if (!HeContext::isRegisteredHeContext(backend))
        continue; // a backend this build leaves out
      const auto he = HeContext::create(backend, HeConfigRequirement::insecure(512, 6, 40, 10));
      NeuralNet net(*he);
      net.encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(), c.layout,
                                                         c.mode, c.layout.getNumDims() - 1, true,
                                                         false, NONE, backend));
      const DoubleTensor got = testutil::predictThroughEncoder(*he, net, x);
      ASSERT_EQ(got.getShape(), expected.getShape());
      int beyond = 0;
      for (int k = 0; k < got.size(); ++k)
        beyond += !(std::abs(got.at(k) - expected.at(k)) <= 1e-3);
      EXPECT_EQ(beyond, 0) << "of " << got.size() << " outputs";
    }
  }
}
