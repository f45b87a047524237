/*
 * Trains small product networks on encrypted samples and holds the result against plain training.
 * Trained ties together a context, the plain model, the network encoded from it and a fixed set of
 * samples and labels. A test encrypts these with encrypted() and then either runs a whole fit() or
 * takes its first steps one by one: input validation, forward pass, loss gradient. Other tests
 * cover what fit() prints and how expected gradients for debugging are accepted.
 */
#include "ai/nn/NetArchBuilder.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The layout {hidden, hidden, batch} used below multiplies out to 4 * 4 * 8 = 128, the default
// slot count of mockup(). These numbers have to change together.
constexpr int batch = 8, hidden = 4;

// The weight update brings the weights back to their chain index by bootstrapping.
std::shared_ptr<HeContext> mockup(int slots = 128)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 24, 40, 10);
  req.bootstrappable = true;
  // The configuration must be assigned before its field is set through the arrow on the next line.
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 16;
  return HeContext::create("Mockup_Mockup", req);
}

// Values stay within 0.4 of zero and depend only on the seed and the position, so samples and
// labels differ from each other but not between runs.
std::shared_ptr<const DoubleTensor> patterned(const std::vector<int>& shape, double seed)
{
  auto x = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.4 * std::sin(seed + 1.1 * k);
  return x;
}

PlainModelHyperParams trainingParams(bool verbose = false)
{
  return testutil::trainingParams(batch, verbose);
}

NetArch productNet() { return testutil::productNet(batch, hidden); }

// Members initialise in the order they are declared, and net is built from *he, so he has to stay
// above net. The constructor's own initialiser for he replaces the default mockup() here, which
// lets a test pass in another context.
struct Trained
{
  std::shared_ptr<HeContext> he = mockup();
  std::shared_ptr<NeuralNetPlain> plain;
  NeuralNet net{*he};
  std::shared_ptr<const DoubleTensor> x = patterned({batch, 1, hidden}, 0.3);
  std::shared_ptr<const DoubleTensor> y = patterned({batch, 1}, 1.7);

  explicit Trained(const NetArch& arch, bool verbose = false,
                   std::shared_ptr<HeContext> context = mockup())
      : he(std::move(context)), plain(plainOf(arch.tc, trainingParams(verbose)))
  {
    // Encoding copies the starting weights of plain into the encrypted network, so both sides
    // begin training from the same point.
    net.encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(),
                                                      TTShape({hidden, hidden, batch}),
                                                      ModelMode::TRANSFORMER_MODE, 2, true, false,
                                                      NONE, "Mockup_Mockup"));
  }
  // The network has to be encoded already, since it supplies the encoder. The order {x, y}
  // matters: samples become item 0 of a batch and labels item 1, and the steps of the fit are
  // called with them by these positions.
  EncryptedData encrypted() const
  {
    EncryptedData data(*he);
    net.createModelIoEncoder().encodeEncrypt(data, {x, y});
    return data;
  }
};

// samples -> p = a product by a weight -> p + p: p feeds both operands of the sum.
NetArch fanOutNet()
{
  NetArch a = productNet();
  // Node 0 is the input and node 1 the product. Since the sum is p + p, the gradient that reaches
  // p is twice the one at the sum; losing one operand's share would show in the weights.
  const std::shared_ptr<TcNode> p = a.tc.getSharedPtrForNode(a.tc.getNode(1));
  a.add(ADD_BINARY_NODE, {p, p});
  return a;
}

} // namespace

TEST(NeuralNetFitTest, TheLossGradientIsAQuarterOfTheErrorOfEightLabelsDuplicatedOverDimZero)
{
  Trained t(productNet());
  const EncryptedData data = t.encrypted();
  const auto items = t.net.validateCiAndBootstrapInputs(data.getBatch(0).getItems());
  const TensorCircuit& tc = t.net.getTensorCircuit();
  tc.resetOutputCache(false);
  t.net.fitForwardPass(*items[0]);
  const TcNode& last = tc.getNode(tc.getLastNodeIndex());
  const auto& mapping = last.getOutputMetadata().tensorDimensionMapping;
  const double scale = last.getOutputScaleFactor();
  // The output has to be read before the gradient is computed, because the gradient then replaces
  // it in the cache.
  DoubleTensor expected =
      TensorCircuitUtils::extractLogicalTensor(*last.getCachedOutput(), mapping, scale);
  // The factor 0.25 is 2 / 8, the derivative of a squared error averaged over eight labels: an
  // output of 0.3 against a label of 0.1 gives 0.05. It is written as a number and must follow a
  // change of batch.
  for (int b = 0; b < batch; ++b)
    expected.at(b, 0, 0) = 0.25 * (expected.at(b, 0, 0) - t.y->at(b, 0));

  const std::shared_ptr<CTileTensor> g = t.net.fitComputeLossGradient(*items[1]);
  // The gradient takes the place of the output in the last node's cache.
  EXPECT_EQ(g.get(), last.getCachedOutput().get());
  EXPECT_TRUE(g->getShape().getDim(0).isFullyDuplicated());
  const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(*g, mapping, scale);
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got.at(k), expected.at(k), 1e-6) << k;
}

TEST(NeuralNetFitTest, OneEncryptedEpochEqualsOnePlainEpoch)
{
  for (bool fanOut : {false, true}) {
    SCOPED_TRACE(fanOut ? "fan-out" : "single product");
    Trained t(fanOut ? fanOutNet() : productNet());
    ASSERT_TRUE(t.net.isInitialized());
    // A snapshot from before the step, needed at the end to prove that training did something.
    const std::shared_ptr<PlainModel> before = t.net.decryptDecode();
    const EncryptedData data = t.encrypted();
    t.net.fit(data, nullptr);
    const std::shared_ptr<PlainModel> decrypted = t.net.decryptDecode();
    // The plain loss takes the labels in the output's own order.
    auto labels = std::make_shared<DoubleTensor>(*t.y);
    // Eight values either way, so only the shape changes, from {8, 1} to {8, 1, 1}. A copy is
    // reshaped because the fixture's labels are const.
    labels->reshape({batch, 1, 1});
    t.plain->fit({t.x, labels});
    // Both comparisons use the same tolerance. Without the second, a step too small to exceed 1e-4
    // would let an untrained network pass the first.
    EXPECT_NO_THROW(decrypted->compareWeights(*t.plain, false, 1e-4));
    // The step moved the weights.
    EXPECT_ANY_THROW(decrypted->compareWeights(*before, false, 1e-4));
  }
}

TEST(NeuralNetFitTest, TitlesArePrintedWhenVerboseButNotOnADryRun)
{
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "simulator");
    std::shared_ptr<HeContext> he = mockup();
    if (dryRun) {
      // The dry run takes the same requirement as the mockup, so the network and its layout stay
      // valid and only the kind of context differs.
      auto empty = std::make_shared<EmptyContext>();
      empty->init(he->getHeConfigRequirement());
      he = empty;
    }
    Trained t(productNet(), true, he);
    const EncryptedData data = t.encrypted();
    // Capturing starts after encoding and encryption, so the searched text comes from fit() alone.
    testing::internal::CaptureStdout();
    t.net.fit(data, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("********** Starting forward pass **********") != std::string::npos,
              !dryRun);
    EXPECT_EQ(out.find("current loss") != std::string::npos, !dryRun);
  }
}

TEST(NeuralNetFitTest, TooFewExpectedWeightGradientsChangeNothing)
{
  PlainModelHyperParams hp = trainingParams();
  // The flag goes into the hyperparameters before the models are built from them. Trained offers
  // no way to set it, so this test encodes its own network.
  hp.setBool("debugMode", true);
  auto he = mockup();
  auto plain = plainOf(productNet().tc, hp);
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(),
                                                    TTShape({hidden, hidden, batch}),
                                                    ModelMode::TRANSFORMER_MODE, 2, true, false,
                                                    NONE, "Mockup_Mockup"));
  const TensorCircuit& tc = net.getTensorCircuit();
  ASSERT_EQ(tc.getNumNodes(), 2);
  const DoubleTensor dW(std::vector<int>{hidden, 1});
  // Entries beyond the nodes are ignored.
  net.setExpectedBackwardLayersWeightsGradients({{}, {dW}, {dW, dW}});
  EXPECT_EQ(tc.getNode(1).getExpectedWeightsGradients().size(), 1u);
  // One entry for two nodes is too few. Node 0 stays empty although the short list held two
  // gradients for it, so the refusal comes before anything is stored.
  EXPECT_THROW(net.setExpectedBackwardLayersWeightsGradients({{dW, dW}}), std::out_of_range);
  EXPECT_TRUE(tc.getNode(0).getExpectedWeightsGradients().empty());
  EXPECT_EQ(tc.getNode(1).getExpectedWeightsGradients().size(), 1u);
  net.setExpectedBackwardLayersInGradients({{}, {DoubleTensor()}});
  EXPECT_EQ(net.getExpectedBackwardLayersInGradients().size(), 2u);
}
