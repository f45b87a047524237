/*
 * Drives NeuralNet on the simulator through a build from a plain model, saving and loading,
 * decryption back to plain, and the refusals on the way. The build cases take a plain model from
 * plainOf and a profile from profileFor, which shares req with the context made by mockup.
 * Refusals are caught by errorOf and compared by message, after which the network must still count
 * as not initialized. The cases on time estimates need a context but no built network.
 */
#include "ai/nn/MockupProfile.h"
#include "ai/nn/NetArchBuilder.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/counting/TrackingContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

using testutil::errorOf;

// Shared by the contexts and the profiles so that the two agree. The layouts below have tile sizes
// 4 * 2 * 8 = 64, the first argument here.
const HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);

std::shared_ptr<HeContext> mockup() { return HeContext::create("Mockup_Mockup", req); }

HeProfile profileFor(const std::string& mode, const TTShape& layout)
{
  return testutil::mockupProfile(req, layout, mode);
}

// Repeatable values without a random generator, all within -0.4 and 0.4: element 0 is 0.4 *
// sin(0.3), about 0.118.
std::shared_ptr<const DoubleTensor> batchOf(const std::vector<int>& shape)
{
  auto x = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.4 * std::sin(0.3 + 1.1 * k);
  return x;
}

// Largest absolute difference by flat index. The loop runs over the size of a, so b needs at least
// as many elements; an empty a gives 0.
double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  double res = 0;
  for (int k = 0; k < a.size(); ++k)
    res = std::max(res, std::abs(a.at(k) - b.at(k)));
  return res;
}

} // namespace

TEST(NeuralNetTest, ANetworkWithoutContextRefusesWhatNeedsOne)
{
  NeuralNet net;
  EXPECT_EQ(net.getClassNameImpl(), "NeuralNet");
  EXPECT_FALSE(net.hasHeContext());
  EXPECT_FALSE(net.isInitialized());
  EXPECT_EQ(net.getPlainModel()->getClassName(), "NeuralNetPlain");
  auto plain = plainOf(smallDenseNet().tc);
  const HeProfile profile = profileFor("regular_3D", TTShape({4, 2, 8}));
  EXPECT_EQ(errorOf([&] { net.encodeEncrypt(*plain, profile); }),
            "NeuralNet is bound to no HE context");
  EXPECT_FALSE(net.isInitialized());

  const auto he = mockup();
  // The plain model itself names its encrypted counterpart, here given the context that net
  // lacked.
  EXPECT_EQ(plain->getEmptyHeModel(*he)->getClassNameImpl(), "NeuralNet");
}

TEST(NeuralNetTest, ADenseNetworkBuildsSavesLoadsAndDecrypts)
{
  const auto he = mockup();
  auto plain = plainOf(smallDenseNet().tc);
  auto net = std::make_shared<NeuralNet>(*he);
  net->encodeEncrypt(*plain, profileFor("regular_3D", TTShape({4, 2, 8})));
  ASSERT_TRUE(net->isInitialized());
  // A reference into net, so it may be used only until net.reset() below.
  const TensorCircuit& tc = net->getTensorCircuit();
  EXPECT_TRUE(
      tc.hasFlags({TensorCircuit::FLAG_PACKING, TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED}));
  EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  EXPECT_EQ(tc.getConfig().mode, "regular_3D");
  EXPECT_EQ(net->getInputLayout(), TensorDimensionMapping({1, std::nullopt, 0}));
  EXPECT_FALSE(net->getUsedTiles().empty());

  // Saved and loaded, the network has the same circuit and no debug state.
  std::stringstream saved;
  net->save(saved);
  const std::shared_ptr<HeModel> loaded = loadHeModel(*he, saved);
  // The cast to a reference throws std::bad_cast if loading restores another class, which fails
  // the test.
  auto& reloaded = dynamic_cast<NeuralNet&>(*loaded);
  EXPECT_TRUE(reloaded.isInitialized());
  EXPECT_EQ(bytesOf(reloaded.getTensorCircuit()), bytesOf(tc));
  // The links between network, circuit and context must lead to the loaded objects, not back to
  // those of the saved network.
  EXPECT_EQ(&reloaded.getTensorCircuit().getNeuralNet(), &reloaded);
  EXPECT_EQ(&reloaded.getNeuralNetContext().getTensorCircuit(), &reloaded.getTensorCircuit());
  EXPECT_EQ(reloaded.getPlainModelForDebug(), nullptr);
  EXPECT_TRUE(reloaded.getExpectedForwardLayersOutputs().empty());
  EXPECT_TRUE(reloaded.getExpectedBackwardLayersInGradients().empty());

  // The decrypted network holds the plain weights and predicts on its own.
  std::shared_ptr<PlainModel> decrypted = net->decryptDecode();
  // Destroying the encrypted network first shows that the decrypted model needs nothing owned by
  // it.
  net.reset();
  EXPECT_TRUE(decrypted->isInitialized());
  decrypted->compareWeights(*plain, false, 1e-6);
  const auto x = batchOf({5, 3});
  EXPECT_LT(maxDiff(*decrypted->predict({x}).at(0), *plain->predict({x}).at(0)), 1e-9);
}

TEST(NeuralNetTest, TruncatedSavedNetworksAreRefused)
{
  const auto he = mockup();
  auto plain = plainOf(smallDenseNet().tc);
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, profileFor("regular_3D", TTShape({4, 2, 8})));
  std::ostringstream out;
  net.save(out);
  const std::string bytes = out.str();
  // Cuts in the body and one byte before the end: the last shows that a loss of even the final
  // byte is noticed, not just a missing section.
  for (size_t cut : {bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_THROW(loadHeModel(*he, in), std::runtime_error);
  }
}

TEST(NeuralNetTest, TrainingOutsideTheTransformerModeFailsFirst)
{
  const auto he = mockup();
  // Without a batch dim in the mode, the model fixes its batch size to 1.
  NetArch a({1, 4, 8});
  // A single square on the input is enough, since the build is expected to stop before it matters
  // what the network computes.
  a.square(a.input);
  PlainModelHyperParams hp = randomWeights("custom_generation");
  hp.setTrainable(true);
  hp.setModelSpecifiedFixedBatchSize(true);
  auto plain = plainOf(a.tc, hp);
  NeuralNet net(*he);
  // The whole message is compared, so another check that failed earlier in the build would show up
  // here.
  EXPECT_EQ(errorOf([&] {
              net.encodeEncrypt(*plain, profileFor("custom_generation_3d", TTShape({4, 2, 8})));
            }),
            "Neural network training currently supported only in transformer mode. Set "
            "hyper-param modelSubclass to 'bert'");
  EXPECT_FALSE(net.isInitialized());
}

TEST(NeuralNetTest, TimeEstimatesPerLayerType)
{
  const auto he = mockup();
  NeuralNet net(*he);
  const auto printed = [&](int64_t bootstrapMs) {
    testing::internal::CaptureStdout();
    net.printTimeEstimationPerLayerType({{FULLY_CONNECTED_NODE, 30}, {POLY_NODE, 10}},
                                        bootstrapMs);
    return testing::internal::GetCapturedStdout();
  };
  // Shares are of the printed total: without bootstrap 10 of 30 + 10 = 40 is 25%. A bootstrap time
  // of 0 adds no line.
  EXPECT_EQ(printed(0), "\nEstimated times (ms) per layer type:\nPolynomial: 10 (25%)\n"
                        "Fully_Connected: 30 (75%)\n");
  // The bootstrap time joins the total, 30 + 10 + 60 = 100, so the same layer times now have
  // smaller shares.
  EXPECT_EQ(printed(60), "\nEstimated times (ms) per layer type:\nPolynomial: 10 (10%)\n"
                         "Fully_Connected: 30 (30%)\nBootstrap time (ms): 60 (60%)\n");

  std::ostringstream out;
  net.debugPrint("t", VERBOSITY_NONE, out);
  EXPECT_EQ(out.str(), "");
}

TEST(NeuralNetTest, CountedOperationsArePricedWithTheBootstrapApart)
{
  const auto he = mockup();
  // The simulator context also counts operations; raising its counters by hand gives exact counts
  // without running any.
  const auto& tracking = dynamic_cast<const TrackingContext&>(*he);
  NeuralNet net(*he);
  const int ci = 3;
  const int slots = he->slotCount();
  // The two times lie on either side of one millisecond: 999 / 1000 is 0 in integer division and
  // its line is left out, 2500 / 1000 is 2.
  for (int64_t bootstrapUs : {999, 2500}) {
    SCOPED_TRACE(bootstrapUs);
    // Measured microseconds per operation. Each key also holds chain index, slot count and device,
    // which must match those of the counters raised below for the price to be found.
    const std::map<std::string, int64_t> measures = {
        {RunStats::getTimeKey(RunStats::BOOTSTRAP, ci, slots, DEVICE_CPU), bootstrapUs},
        {RunStats::getTimeKey(RunStats::MULTIPLY_RAW, ci, slots, DEVICE_CPU), 4000}};
    // Counting starts before the counters are raised. The second pass expects 8 again, so counts
    // of the first must not carry over.
    net.startOperationCountTrack();
    tracking.increaseOpCounter(RunStats::BOOTSTRAP, ci, DEVICE_CPU);
    tracking.increaseOpCounter(RunStats::MULTIPLY_RAW, ci, DEVICE_CPU, 2);
    testing::internal::CaptureStdout();
    const std::pair<int64_t, int64_t> ms = net.stopOperationCountTrack(measures);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Two multiplications at 4000 us make 8000 us, hence 8 ms; the bootstrap is returned apart as
    // the second of the pair.
    EXPECT_EQ(ms, std::make_pair(int64_t{8}, bootstrapUs / 1000));
    EXPECT_EQ(printed, "Estimated time (ms, excluding bootstrap): 8\n" +
                           std::string(bootstrapUs > 999 ? "Estimated bootstrap time (ms): 2\n"
                                                         : ""));
  }
}

TEST(NeuralNetTest, ARefusedBuildLeavesTheNetworkEmptyAndReady)
{
  const auto he = mockup();
  auto plain = plainOf(smallDenseNet().tc);
  // The config is offered only as const, so the cast changes the plain model's own config in
  // place; the flag stays set until it is cleared below.
  const_cast<NeuralNetConfig&>(plain->getNeuralNetContext().getConfig()).setExtraLowMemory(true);
  NeuralNet net(*he);
  const HeProfile profile = profileFor("regular_3D", TTShape({4, 2, 8}));
  EXPECT_EQ(errorOf([&] { net.encodeEncrypt(*plain, profile); }),
            "Extra low memory only supported for lazy encoding");
  EXPECT_FALSE(net.isInitialized());
  // A refused build must leave neither nodes nor a changed config behind, since the same object is
  // built again below.
  EXPECT_EQ(net.getTensorCircuit().getNumNodes(), 0);
  EXPECT_EQ(net.getNeuralNetContext().getConfig(), NeuralNetConfig());

  // A layout with a complete dim is refused after the circuit was taken.
  TTShape complete({4, 2, 8});
  complete.getDim(0).setOriginalSize(3);
  // With the flag cleared, the layout is the one remaining ground for refusal.
  const_cast<NeuralNetConfig&>(plain->getNeuralNetContext().getConfig()).setExtraLowMemory(false);
  const std::string refused =
      errorOf([&] { net.encodeEncrypt(*plain, profileFor("regular_3D", complete)); });
  EXPECT_NE(refused.find("Tile layout should have incomplete dims"), std::string::npos) << refused;
  EXPECT_EQ(net.getTensorCircuit().getNumNodes(), 0);

  // The object refused twice now builds from the same plain model with the first profile, so
  // neither failure left anything in the way.
  net.encodeEncrypt(*plain, profile);
  EXPECT_TRUE(net.isInitialized());
}
