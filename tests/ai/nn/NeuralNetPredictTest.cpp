/*
 * Runs networks on a mockup homomorphic context and holds their decrypted predictions against the
 * plain model they were encoded from. An architecture becomes a plain network, is encoded under a
 * packing mode and tile layout, and then takes a batch that is encrypted, predicted and decrypted;
 * Built keeps these pieces together. Further tests cover what surrounds a prediction: per-layer
 * debug comparisons, the argmax check, timing output read from captured stdout, and refused inputs
 * or settings. Verbosity and flags are set through local objects, which must exist before the pass
 * they should influence.
 */
#include "ai/nn/NetArchBuilder.h"
#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/MockupProfile.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/nn/NeuralNetIoEncoderImpl.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The tile layouts used with this requirement multiply out to its first argument: 4 * 2 * 8, 8 * 8
// and 1 * 64 are all 64. Changing that number means changing the layouts too.
const HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);

std::shared_ptr<HeContext> mockup() { return HeContext::create("Mockup_Mockup", req); }

HeProfile profileFor(const std::string& mode, const TTShape& layout,
                     const HeConfigRequirement& requirement = req)
{
  return testutil::mockupProfile(requirement, layout, mode);
}

std::shared_ptr<const DoubleTensor> batchOf(const std::vector<int>& shape)
{
  auto x = std::make_shared<DoubleTensor>(shape);
  // A sine of the index gives varied, reproducible values within [-0.4, 0.4] without a random
  // seed: element 0 is 0.4 * sin(0.3), about 0.118, and element 1 is 0.4 * sin(1.4), about 0.394.
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.4 * std::sin(0.3 + 1.1 * k);
  return x;
}

double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  // A size mismatch marks the test as failed but does not stop it, which is why the loop below
  // runs only to the smaller size.
  EXPECT_EQ(a.size(), b.size());
  double res = 0;
  for (int k = 0; k < std::min(a.size(), b.size()); ++k)
    res = std::max(res, std::abs(a.at(k) - b.at(k)));
  return res;
}

PlainModelHyperParams debugParams()
{
  // Debug mode is part of the model's hyperparameters, so it has to be chosen before the plain
  // network is built; without it the setters for the debug comparison throw.
  PlainModelHyperParams hp = randomWeights();
  hp.setBool("debugMode", true);
  return hp;
}

// The process-wide network verbosity for one scope.
struct NetVerbosity
{
  // Member initializers run before the constructor body, so this captures the previous verbosity
  // before the body overwrites it.
  Verbosity old = NeuralNetConfig::verbosity;
  explicit NetVerbosity(Verbosity v) { NeuralNetConfig::verbosity = v; }
  ~NetVerbosity() { NeuralNetConfig::verbosity = old; }
};

// A built network with its plain counterpart and its client-side encoder.
struct Built
{
  // Declared first because the network is constructed from *he; members are destroyed in reverse
  // order, so this reference to the context is also released last.
  std::shared_ptr<HeContext> he;
  std::shared_ptr<NeuralNetPlain> plain;
  std::shared_ptr<NeuralNet> net;

  // The default context is evaluated anew at each call, so two Built objects made without one hold
  // separate contexts. A test that needs bootstrapping or a dry run passes its own.
  Built(const TensorCircuit& arch, const std::string& mode, const TTShape& layout,
        const PlainModelHyperParams& hp = randomWeights(),
        std::shared_ptr<HeContext> context = mockup())
      : he(std::move(context)), plain(plainOf(arch, hp)), net(std::make_shared<NeuralNet>(*he))
  {
    // The requirement is taken from the context rather than from the file's constant, so that the
    // profile also fits a context that a test passed in.
    net->encodeEncrypt(*plain, profileFor(mode, layout, he->getHeConfigRequirement()));
  }
  // The encrypted batch of x, as the client makes it.
  HeModel::CInputs encrypt(const std::shared_ptr<const DoubleTensor>& x) const
  {
    EncryptedData data(*he);
    net->createModelIoEncoder().encodeEncrypt(data, {x});
    // Only the first batch is handed back, so x should hold no more samples than one batch takes;
    // the tests that call this pass eight.
    return data.getBatch(0).getItems();
  }
  DoubleTensor predict(const std::shared_ptr<const DoubleTensor>& x) const
  {
    return predictThroughEncoder(*he, *net, x);
  }
  // Turns the outcome of a pass into text: the exception's message, or "<no throw>" when it
  // succeeds. Success and a particular failure can then both be checked with one string
  // comparison.
  std::string predictMessage(const std::shared_ptr<const DoubleTensor>& x) const
  {
    return errorOf<std::exception>([&] { predict(x); });
  }
};

} // namespace

TEST(NeuralNetPredictTest, ADenseNetworkPredictsAsThePlainOne)
{
  Built b(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}));
  const auto x = batchOf({5, 3});
  EXPECT_LT(maxDiff(b.predict(x), *b.plain->predict({x}).at(0)), 1e-6);
}

// Each offered mode runs under one of two architectures: image to column under the channels-last
// one, the other modes under the channels-first one. The plain prediction is computed once per
// architecture and serves as the reference for its modes.
TEST(NeuralNetPredictTest, AConvolutionNetworkPredictsThroughItsEncoderInEveryOfferedMode)
{
  const HeConfigRequirement& convReq = testutil::convNetRequirement;
  const std::map<std::string, TTShape>& layouts = testutil::convNetLayouts;
  const auto he = HeContext::create("Mockup_Mockup", convReq);
  // Image to column is run channels last, as Keras lays images out: the flattened
  // features then follow the positions first, as that convolution produces them.
  NetArch channelsLast({-1, 8, 8, 1});
  channelsLast.tc.getConfig().channelsLast = true;
  channelsLast.dense(
      channelsLast.add(FLATTEN_NODE, {channelsLast.square(channelsLast.conv(channelsLast.input, 2, 3, 1))}),
      3);
  std::set<std::string> tested;
  for (bool imageToCol : {false, true}) {
    auto plain = plainOf(imageToCol ? channelsLast.tc : smallConvNet().tc);
    // The context exposes its configuration as const, hence the cast. The setting is made before
    // the plain prediction and before the modes are listed, so that both see it.
    const_cast<NeuralNetConfig&>(plain->getNeuralNetContext().getConfig())
        .setAllowConvInternalStride(true);
    // The same count of single-channel 8 x 8 images either way; only the position of the channel
    // axis differs, to match the architecture's input.
    const auto x = batchOf(imageToCol ? std::vector<int>{2, 8, 8, 1} : std::vector<int>{2, 1, 8, 8});
    const DoubleTensor expected = *plain->predict({x}).at(0);
    for (const ModelMode& mode : NeuralNet(*he).getModelModes(*plain)) {
      // Keeps a mode only on the pass whose architecture is meant for it, so that no mode is run
      // twice.
      if ((mode.name == "conv_image_to_col") != imageToCol)
        continue;
      SCOPED_TRACE(mode.name);
      tested.insert(mode.name);
      // A mode that has no entry in the table makes at() throw and fails the test, so a newly
      // offered mode needs a layout there.
      const TTShape& layout = layouts.at(mode.name);
      NeuralNet net(*he);
      net.encodeEncrypt(*plain, profileFor(mode.name, layout, convReq));
      // The cast is to a reference, so an encoder with a different implementation type throws
      // std::bad_cast instead of yielding null.
      EXPECT_EQ(dynamic_cast<const NeuralNetIoEncoderImpl&>(*net.createModelIoEncoder().getImpl())
                    .isImageToCol(),
                imageToCol);
      EXPECT_LT(maxDiff(predictThroughEncoder(*he, net, x), expected), 1e-6);
    }
  }
  // The converse of the at() lookup: a layout whose mode was never offered leaves this set smaller
  // than the table.
  EXPECT_EQ(tested.size(), layouts.size());
}

// The smallest circuit with any computation: an input and a square. The reference is worked out by
// hand instead of by the plain network, so an error common to both networks would show.
TEST(NeuralNetPredictTest, AnInputAndOneNodeReturnThatNodesOutput)
{
  NetArch a({-1, 3});
  a.square(a.input);
  Built b(a.tc, "regular_2D", TTShape({8, 8}));
  const auto x = batchOf({8, 3});
  // The multiplication works in place, so it is done on a copy and x stays intact for the
  // prediction. The first element goes from about 0.118 to about 0.014.
  DoubleTensor expected = *x;
  expected.elementMultiply(*x);
  EXPECT_LT(maxDiff(b.predict(x), expected), 1e-6);
}

TEST(NeuralNetPredictTest, TwoInputsAreRefusedAndTheCallersTensorStaysAsItWas)
{
  Built b(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}));
  const auto items = b.encrypt(batchOf({8, 3}));
  // Fatal on purpose, because the lines below index and dereference items[0].
  ASSERT_EQ(items.size(), 1u);
  // The same valid tensor is passed twice, so the number of inputs is the only thing wrong with
  // the call.
  const std::string two = errorOf<assert_error>([&] { b.net->predictImpl({items[0], items[0]}); });
  EXPECT_NE(two.find("inputs.size() == 1"), std::string::npos) << two;

  // The network receives pointers to the caller's tensors, so an operation done in place on the
  // input would show here. Chain index and decrypted values are recorded before the pass and
  // compared exactly afterwards, without a tolerance.
  const int ci = items[0]->getChainIndex();
  const TTEncoder encoder(*b.he);
  const std::vector<double> before = encoder.decryptDecodeDouble(*items[0]).getFlattened(false);
  const auto out = b.net->predictImpl(items);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(items[0]->getChainIndex(), ci);
  EXPECT_EQ(encoder.decryptDecodeDouble(*items[0]).getFlattened(false), before);
  // Nothing stays cached between passes.
  for (int i = 0; i < b.net->getTensorCircuit().getNumNodes(); ++i)
    EXPECT_FALSE(b.net->getTensorCircuit().getNode(i).hasCachedOutput()) << i;
}

TEST(NeuralNetPredictTest, DebugComparisonsAggregateSmallErrorsAndStopAtALargeOne)
{
  Built b(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}), debugParams());
  const auto x = batchOf({8, 3});
  // Saving has to be switched on before the plain prediction, since that run is what fills the
  // layer outputs read two lines further down.
  b.plain->setSaveLayersOutputs(true);
  b.plain->predict({x});
  std::vector<DoubleTensor> expected = b.plain->getLayersOutputs();
  b.net->setPlainModelForDebug(b.plain);
  b.net->setExpectedForwardLayersOutputs(expected);
  EXPECT_EQ(b.predictMessage(x), "<no throw>");
  const TensorCircuit& tc = b.net->getTensorCircuit();
  const TcNode& last = tc.getNode(tc.getLastNodeIndex());
  // An index of -1 marks a node without a counterpart in the plain circuit. It must be excluded
  // here because the index is used below to pick the expectation to perturb.
  ASSERT_NE(last.getPlainCircuitIndex(), -1);
  EXPECT_EQ(last.getPlainAccuracyMetrics().absErrors.size(), 1u);
  EXPECT_LT(last.getPlainAccuracyMetrics().maxAbsError, 1e-6);

  // A perturbed expectation fails once both tolerances are tight.
  expected.at(last.getPlainCircuitIndex()).addScalar(1.0);
  // The changed vector has to be set again to reach the network. The shift of 1.0 is a thousand
  // times the tolerances of 1e-3, far above the error of less than 1e-6 seen in the first pass.
  b.net->setExpectedForwardLayersOutputs(expected);
  DoubleFlagSetting rel("intermediateNodesRelErrEps", 1e-3);
  DoubleFlagSetting abs("intermediateNodesAbsErrEps", 1e-3);
  EXPECT_EQ(b.predictMessage(x), "The FHE output is too far from the expected output");
  // The metrics keep what they had.
  EXPECT_EQ(last.getPlainAccuracyMetrics().absErrors.size(), 1u);
}

// The expectation hangs on the node itself instead of on the network. The first pass compares
// against it, records one error and clears it; the second finds nothing to compare, so the count
// stays at one.
TEST(NeuralNetPredictTest, AnAttachedExpectedOutputServesOnePass)
{
  Built b(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}), debugParams());
  const auto x = batchOf({8, 3});
  const TensorCircuit& tc = b.net->getTensorCircuit();
  const TcNode& last = tc.getNode(tc.getLastNodeIndex());
  last.setCachedExpectedOnnxOutput(std::make_shared<DoubleTensor>(*b.plain->predict({x}).at(0)));
  EXPECT_EQ(b.predictMessage(x), "<no throw>");
  EXPECT_EQ(last.getOnnxAccuracyMetrics().absErrors.size(), 1u);
  EXPECT_EQ(last.getCachedExpectedOnnxOutput(), nullptr);
  EXPECT_EQ(b.predictMessage(x), "<no throw>");
  EXPECT_EQ(last.getOnnxAccuracyMetrics().absErrors.size(), 1u);
}

TEST(NeuralNetPredictTest, TheSettersRefuseOutsideTheirModesAndChangeNothing)
{
  Built b(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}));
  NeuralNet& net = *b.net;
  // The whole message is compared, which shows that the call was refused for its mode and not for
  // some other reason.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { net.setPlainModelForDebug(b.plain); }),
            "NeuralNet::setPlainModelForDebug - can set plain model only in debug mode.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { net.setExpectedForwardLayersOutputs({DoubleTensor()}); }),
            "NeuralNet::setExpectedForwardLayersOutputs - can set expected outputs to compare "
            "with only in debug mode.");
  // A refused setter must leave the network as it was: no plain model and no expected outputs.
  EXPECT_EQ(net.getPlainModelForDebug(), nullptr);
  EXPECT_TRUE(net.getExpectedForwardLayersOutputs().empty());

  // The gradient setters need fit mode too, debug mode or not.
  Built debug(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}), debugParams());
  // One network without debug mode and one with it, neither in fit mode. Both must give the same
  // message, so debug mode alone is not enough for the gradient setters.
  for (NeuralNet* n : {&net, debug.net.get()}) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { n->setExpectedBackwardLayersInGradients({{}}); }),
              "NeuralNet::setExpectedBackwardLayersInGradients - can set expected inputs "
              "gradients to compare with only in debug mode and fit mode.");
    EXPECT_EQ(
        errorOf<std::runtime_error>([&] { n->setExpectedBackwardLayersWeightsGradients({{}}); }),
        "NeuralNet::setExpectedBackwardLayersWeightsGradients - can set expected weights "
        "gradients to compare with only in debug mode and fit mode.");
    EXPECT_TRUE(n->getExpectedBackwardLayersInGradients().empty());
  }
}

// Builds the circuit by hand and runs no forward pass: the argmax node's output and metadata are
// filled in directly, then the check is called on that node. It walks back to the logits and
// records the rank of the selected entry among them.
TEST(NeuralNetPredictTest, TheArgmaxTestLooksForTheLogitsWithinElevenNodes)
{
  const auto he = mockup();
  NeuralNet net(*he);
  // logits "...MatMul" -> (between) single-input nodes -> argmax
  for (int between : {10, 11}) {
    SCOPED_TRACE(between);
    TensorCircuit tc;
    auto logits = tc.addNode(INPUT_NODE, {});
    logits->setName("head/MatMul");
    std::shared_ptr<TcNode> last = logits;
    for (int i = 0; i < between; ++i)
      last = tc.addNode(POLY_NODE, {last});
    auto argmax = tc.addNode(POLY_APPROX_NODE, {last});
    dynamic_cast<PolyApproxNode&>(*argmax).function = PolyApproxNode::FUNCTION_ARGMAX;
    DoubleTensor selected(std::vector<int>{1, 4});
    // The encrypted argmax output is one-hot and selects entry 2 of the four classes.
    selected.at(0, 2) = 1;
    const TTShape shape({1, 64});
    const auto mapping = TensorDimensionMapping::createTrivial(2);
    // The mapping in the metadata is the same one the tensor is packed with just below; the two
    // have to agree for the output to be read back correctly.
    argmax->getOutputMetadata().tensorDimensionMapping = mapping;
    argmax->getOutputMetadata().scaleFactor = 1;
    argmax->setCachedOutput(std::make_shared<CTileTensor>(
        TensorCircuitUtils::packLogicalTensor(*he, selected, shape, mapping, 3)));
    auto expected = std::make_shared<DoubleTensor>(std::vector<int>{1, 4});
    expected->at(0, 0) = 0.5;
    expected->at(0, 1) = 0.1;
    expected->at(0, 2) = 0.3;
    expected->at(0, 3) = -1;
    logits->setCachedExpectedOnnxOutput(expected);
    net.applyArgmaxTestIfNeeded(*argmax);
    // The expected logits are 0.5, 0.1, 0.3 and -1. The selected entry 2 holds 0.3, which only 0.5
    // exceeds, so its rank counted from zero is 1.
    const auto& ranks = argmax->getOnnxAccuracyMetrics().argmaxRanks;
    if (between == 10)
      EXPECT_EQ(ranks, (std::vector<int32_t>{1}));
    else
      EXPECT_TRUE(ranks.empty());
    // A dry run tests nothing.
    EmptyContext dry;
    dry.init(req);
    NeuralNet(dry).applyArgmaxTestIfNeeded(*argmax);
    EXPECT_EQ(ranks.size(), between == 10 ? 1u : 0u);
  }
}

// Timing blocks appear only when three conditions meet: verbosity above none, the per-node flag
// on, and a context that really computes. Each of the other rows breaks exactly one of them.
TEST(NeuralNetPredictTest, LayerTimingFollowsTheVerbosityTheFlagAndTheContext)
{
  struct Case
  {
    Verbosity verbosity;
    bool timeEachNode;
    bool dryRun;
    // Expected number of "Layer type " blocks in the output, one for each node type and not one
    // for each node.
    int layerTypeBlocks;
  };
  // The dense network has two node types besides its input: fully connected and square.
  for (const Case& c : std::vector<Case>{{VERBOSITY_NONE, true, false, 0},
                                         {VERBOSITY_LOW, false, false, 0},
                                         {VERBOSITY_LOW, true, false, 2},
                                         {VERBOSITY_LOW, true, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.verbosity) + (c.timeEachNode ? " timed" : "") +
                 (c.dryRun ? " dry run" : ""));
    std::shared_ptr<HeContext> he = mockup();
    if (c.dryRun) {
      auto empty = std::make_shared<EmptyContext>();
      empty->init(req);
      he = empty;
    }
    Built b(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}), randomWeights(), he);
    const auto items = b.encrypt(batchOf({8, 3}));
    // Flag and verbosity are set only after the network is built and the batch encrypted, and
    // capturing starts last, so the text examined comes from the prediction alone.
    FlagSetting timed("timeEachTcNodeSeparately", c.timeEachNode);
    NetVerbosity verbosity(c.verbosity);
    testing::internal::CaptureStdout();
    b.net->predictImpl(items);
    const std::string out = testing::internal::GetCapturedStdout();
    int blocks = 0;
    // Restarting the search one character past each hit counts every occurrence once and ends when
    // find returns npos.
    for (size_t at = out.find("Layer type "); at != std::string::npos;
         at = out.find("Layer type ", at + 1))
      ++blocks;
    EXPECT_EQ(blocks, c.layerTypeBlocks) << out;
    EXPECT_EQ(out.find("Estimated"), std::string::npos) << out;
  }
}

TEST(NeuralNetPredictTest, ABootstrapEstimateBelowAMillisecondPrintsNoBootstrapLine)
{
  HeConfigRequirement bootReq = HeConfigRequirement::insecure(64, 12, 40, 10);
  bootReq.bootstrappable = true;
  bootReq.bootstrapConfig = BootstrapConfig();
  bootReq.bootstrapConfig->targetChainIndex = 8;
  const auto he = HeContext::create("Mockup_Mockup", bootReq);
  const NeuralNet net(*he);
  // The two sides of the rounding limit: as whole milliseconds, 999 / 1000 is 0 and 1000 / 1000 is
  // 1, so only the second has a bootstrap time to print.
  for (int64_t micros : {999, 1000}) {
    SCOPED_TRACE(micros);
    std::map<std::string, int64_t> measures;
    // Every chain index gets the same bootstrap time, so the estimate does not depend on the index
    // at which the bootstrap below is counted.
    for (int ci = 0; ci <= he->getTopChainIndex(); ++ci)
      measures[RunStats::getTimeKey(RunStats::BOOTSTRAP, ci, he->slotCount(), DEVICE_CPU)] =
          micros;
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, 0.5, 2);
    // Tracking encloses exactly one bootstrap, so the bootstrap total must equal a single measured
    // time.
    net.startOperationCountTrack();
    c.bootstrap();
    testing::internal::CaptureStdout();
    const std::pair<int64_t, int64_t> ms = net.stopOperationCountTrack(measures);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ms.second, micros / 1000);
    EXPECT_NE(out.find("Estimated time (ms, excluding bootstrap): "), std::string::npos) << out;
    EXPECT_EQ(out.find("Estimated bootstrap time (ms): ") != std::string::npos, micros > 999)
        << out;
  }
  testing::internal::CaptureStdout();
  // The per-layer report follows the same rule: given a bootstrap time of 0, it leaves that line
  // out.
  net.printTimeEstimationPerLayerType({{FULLY_CONNECTED_NODE, 3}}, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Bootstrap time"), std::string::npos);
}

TEST(NeuralNetPredictTest, InputsOfAnotherContextAreRefusedAndTheNetworkStillPredicts)
{
  Built b(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}));
  const auto x = batchOf({8, 3});
  const DoubleTensor before = b.predict(x);
  // Same architecture, layout and requirement as b, but with a context of its own, so the context
  // is the relevant difference in the inputs it encrypts.
  Built other(smallDenseNet().tc, "regular_3D", TTShape({4, 2, 8}));
  const auto foreign = other.encrypt(x);
  EXPECT_ANY_THROW(b.net->predict(foreign));
  // Predicting again after the refusal shows that the failed call left nothing behind that alters
  // later results.
  EXPECT_LT(maxDiff(b.predict(x), before), 1e-9);
}

TEST(NeuralNetPredictTest, ADebugPassOverAConvolutionNetworkComparesInThePlainLayoutInEveryMode)
{
  const HeConfigRequirement& convReq = testutil::convNetRequirement;
  const std::map<std::string, TTShape>& layouts = testutil::convNetLayouts;
  const auto he = HeContext::create("Mockup_Mockup", convReq);
  auto plain = plainOf(smallConvNet().tc, debugParams());
  const_cast<NeuralNetConfig&>(plain->getNeuralNetContext().getConfig())
      .setAllowConvInternalStride(true);
  const auto x = batchOf({2, 1, 8, 8});
  plain->setSaveLayersOutputs(true);
  plain->predict({x});
  // One set of plain outputs serves all modes, though each packs its tensors differently. The
  // comparison therefore has to bring every node's output back to the plain layout first.
  const std::vector<DoubleTensor> expected = plain->getLayersOutputs();
  std::set<std::string> tested;
  for (const ModelMode& mode : NeuralNet(*he).getModelModes(*plain)) {
    SCOPED_TRACE(mode.name);
    tested.insert(mode.name);
    const TTShape& layout = layouts.at(mode.name);
    // A new network for each mode starts with empty metrics, which is what lets the loop below
    // expect exactly one recorded error per node.
    auto net = std::make_shared<NeuralNet>(*he);
    net->encodeEncrypt(*plain, profileFor(mode.name, layout, convReq));
    net->setPlainModelForDebug(plain);
    net->setExpectedForwardLayersOutputs(expected);
    const ModelIoEncoder encoder = net->createModelIoEncoder();
    EncryptedData data(*he);
    encoder.encodeEncrypt(data, {x});
    EncryptedData out(*he);
    // Tight tolerances: a layout mismatch would fail the pass.
    DoubleFlagSetting rel("intermediateNodesRelErrEps", 1e-6);
    DoubleFlagSetting abs("intermediateNodesAbsErrEps", 1e-6);
    EXPECT_EQ(errorOf<std::exception>([&] { net->predict(out, data); }), "<no throw>");
    const TensorCircuit& tc = net->getTensorCircuit();
    int compared = 0;
    for (int i = 0; i < tc.getNumNodes(); ++i) {
      const TcNode& node = tc.getNode(i);
      // The input is not a computed layer, and an index of -1 means that the plain circuit has no
      // output to compare with.
      if (node.getType() == INPUT_NODE || node.getPlainCircuitIndex() == -1)
        continue;
      SCOPED_TRACE(node.getTypeAndNameAsString());
      ASSERT_EQ(node.getPlainAccuracyMetrics().absErrors.size(), 1u);
      EXPECT_LT(node.getPlainAccuracyMetrics().maxAbsError, 1e-6);
      ++compared;
    }
    // The convolution, the square and the dense layer at least; a flatten that image to
    // column moves next to the convolution flattens other values than the plain one's.
    EXPECT_EQ(compared, mode.name == "conv_image_to_col" ? 3 : 4);
  }
  EXPECT_EQ(tested.size(), layouts.size());
}

TEST(NeuralNetPredictTest, NodesAddedByThePackingAreSkippedByTheDebugComparison)
{
  // Under automatic bootstrapping a long polynomial on a sparse layout is compressed by
  // a repacking node before it and restored by another after it.
  HeConfigRequirement bootReq = HeConfigRequirement::insecure(64, 12, 40, 10);
  bootReq.bootstrappable = true;
  bootReq.automaticBootstrapping = true;
  bootReq.bootstrapConfig = BootstrapConfig();
  bootReq.bootstrapConfig->minChainIndexForBootstrapping = 2;
  const auto he = HeContext::create("Mockup_Mockup", bootReq);
  NetArch a({-1, 20});
  auto p = a.add(POLY_NODE, {a.input});
  dynamic_cast<PolyNode&>(*p).setActivationType(PolyNode::polyActivation);
  // Seven coefficients make this a polynomial of degree six, long enough here for the packing to
  // put repacking nodes around it.
  dynamic_cast<PolyNode&>(*p).setCoeffs({0.1, 0.3, -0.2, 0.25, 0.1, -0.05, 0.02});
  a.dense(p, 2);
  const TTShape layout({4, 2, 8});
  Built b(a.tc, "regular_3D", layout, debugParams(), he);
  const auto x = batchOf({8, 20});
  b.plain->setSaveLayersOutputs(true);
  b.plain->predict({x});
  b.net->setPlainModelForDebug(b.plain);
  b.net->setExpectedForwardLayersOutputs(b.plain->getLayersOutputs());
  DoubleFlagSetting rel("intermediateNodesRelErrEps", 1e-6);
  DoubleFlagSetting abs("intermediateNodesAbsErrEps", 1e-6);
  EXPECT_EQ(b.predictMessage(x), "<no throw>");
  const TensorCircuit& tc = b.net->getTensorCircuit();
  int added = 0;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    SCOPED_TRACE(node.getTypeAndNameAsString());
    const bool fromPacking = node.getPlainCircuitIndex() == -1;
    // Checked in both directions: every node without a plain counterpart is a repacking node, and
    // every repacking node lacks a counterpart.
    EXPECT_EQ(fromPacking, node.getType() == REPACK_NODE);
    added += fromPacking ? 1 : 0;
    // The dense layer is compared; the repacking nodes and the polynomial between them,
    // whose output is compressed out of its plain layout, are not.
    EXPECT_EQ(node.getPlainAccuracyMetrics().absErrors.size(),
              node.getType() == FULLY_CONNECTED_NODE ? 1u : 0u);
  }
  // Looks the polynomial up by the index it had in the original architecture, which relies on that
  // index still naming it after the packing has added its nodes.
  EXPECT_FALSE(tc.getNode(p->getIndexId()).getOutputMatchesPlainShape());
  EXPECT_LT(tc.getNode(tc.getLastNodeIndex()).getPlainAccuracyMetrics().maxAbsError, 1e-6);
  // One repacking node that compresses before the polynomial and one that restores after it.
  EXPECT_EQ(added, 2);
}
