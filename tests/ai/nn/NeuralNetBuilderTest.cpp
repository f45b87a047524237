/*
 * Checks the planning that NeuralNetBuilder does on a circuit: how many tiles an image needs along
 * a side, what metadata the input gets and which way per-feature scales travel. NetArch assembles
 * a small circuit, and an OpenNeuralNet that is marked as initialised and given a mode by hand
 * lets one builder calculation run alone, without encoding a model. Two tests go through
 * NeuralNet::encodeEncrypt as well, to see the outcome on a real network object. Contexts and
 * profiles come from one shared requirement.
 */
#include "ai/nn/NetArchBuilder.h"
#include "ai/nn/MockupProfile.h"
#include "ai/nn/OpenNeuralNet.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNetBuilder.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/hebase/HeContext.h"
#include "base/CapturedWarnings.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The first argument is the slot count: the layouts that are really encoded below, {1, 4, 4, 16,
// 2} and {4, 2, 64}, both multiply out to 512. A layout used with encodeEncrypt has to follow when
// this number changes.
const HeConfigRequirement req = HeConfigRequirement::insecure(512, 12, 40, 10);

// Tests keep the returned pointer in a local declared before the network, so the context is
// destroyed after the network that was built on it.
std::shared_ptr<HeContext> mockup() { return HeContext::create("Mockup_Mockup", req); }

HeProfile profileFor(const std::string& mode, const TTShape& layout)
{
  return testutil::mockupProfile(req, layout, mode);
}

} // namespace

TEST(NeuralNetBuilderTest, StridedModesNeedExternalSizesOfPowersOfTwo)
{
  const auto he = mockup();
  OpenNeuralNet net(*he);
  net.markInit();
  net.setMode("conv_internal_stride_5D", 5);
  // The expected size is the number of tiles along the chosen side, rounded up to a power of two:
  // 28 rows in tiles of 8 need 4, 30 columns in tiles of 4 need 8, and 20 rows in tiles of 4 need
  // 5, which becomes 8. The tile size is an argument of the call, so the builder's layout stays
  // the same for the three cases.
  const struct
  {
    int height, width, tileSize;
    bool rows;
    int expected;
  } cases[] = {{28, 8, 8, true, 4}, {8, 30, 4, false, 8}, {20, 8, 4, true, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width));
    NetArch a({-1, 1, c.height, c.width});
    a.conv(a.input, 2, 3, 1);
    NeuralNetBuilder builder(net, a.validated(), TTShape({1, 8, 8, 4, 2}));
    EXPECT_EQ(builder.calculateRequiredExternalSize(net.getMode().name, c.tileSize, c.rows),
              c.expected);
  }
}

TEST(NeuralNetBuilderTest, ThePlanFollowsTheStridesAlongTheImage)
{
  // 28 rows under tiles of 16, two convolutions of stride 2 (14 then 7 rows).
  const auto he = mockup();
  OpenNeuralNet net(*he);
  net.markInit();
  net.setMode("conv_inter_ext_size_plan_5D", 5);
  NetArch a({-1, 1, 28, 28});
  a.square(a.conv(a.conv(a.input, 2, 2, 2), 2, 2, 2));
  NeuralNetBuilder builder(net, a.validated(), TTShape({1, 16, 16, 1, 2}));
  // Two tiles of 16 would hold the 28 input rows, yet the plan asks for 4, which equals the
  // product of the two strides. An answer taken from the input size alone would be 2 and fail
  // here.
  EXPECT_EQ(builder.calculateRequiredExternalSizePlan(16, true), 4);
  EXPECT_EQ(builder.calculateRequiredExternalSize(net.getMode().name, 16, false), 4);
}

TEST(NeuralNetBuilderTest, BranchesWithDifferentPlansLeaveTheNetworkNotInitialised)
{
  // One branch halves the image by its stride, the other by its kernel: equal shapes,
  // different plans, so no layout fits.
  NetArch a({-1, 1, 8, 8});
  // The 1x1 convolution keeps 8x8. Kernel 2 with stride 2 then gives (8 - 2) / 2 + 1 = 4, and
  // kernel 5 with stride 1 gives 8 - 5 + 1 = 4, so the addition is valid by shape and only the
  // plan can fail.
  auto lead = a.conv(a.input, 2, 1, 1);
  auto sum = a.add(ADD_BINARY_NODE, {a.conv(lead, 2, 2, 2), a.conv(lead, 2, 5, 1)});
  a.dense(a.add(FLATTEN_NODE, {sum}), 2);
  const auto he = mockup();
  OpenNeuralNet open(*he);
  open.markInit();
  open.setMode("conv_inter_ext_size_plan_5D", 5);
  TensorCircuit arch(a.validated());
  EXPECT_EQ(NeuralNetBuilder(open, arch, TTShape({1, 4, 4, 16, 2}))
                .calculateRequiredExternalSizePlan(4, true),
            std::nullopt);

  auto plain = plainOf(a.tc);
  NeuralNet net(*he);
  // The same conflict on a real network: encodeEncrypt does not throw here, so a caller learns of
  // the failure only by asking isInitialized().
  net.encodeEncrypt(*plain, profileFor("conv_inter_ext_size_plan_5D", TTShape({1, 4, 4, 16, 2})));
  EXPECT_FALSE(net.isInitialized());
}

TEST(NeuralNetBuilderTest, TheInputMetadataOfABuiltNetwork)
{
  const auto he = mockup();
  // The chain index expected at the end holds only while automatic bootstrapping is off, so the
  // precondition stops the test early if the context's default changes.
  ASSERT_FALSE(he->getAutomaticBootstrapping());
  auto plain = plainOf(smallDenseNet().tc);
  NeuralNet net(*he);
  const TTShape layout({4, 2, 64});
  net.encodeEncrypt(*plain, profileFor("regular_3D", layout));
  ASSERT_TRUE(net.isInitialized());

  // The builder writes the metadata into the circuit it is given. A copy takes it, so the values
  // read back come from this call and the network's own circuit is left alone.
  TensorCircuit dynamicBatch(net.getTensorCircuit());
  NeuralNetBuilder(net, dynamicBatch, layout).computeInputMetadata();
  const HeTensorMetadata& md = dynamicBatch.getNode(0).getOutputMetadata();
  EXPECT_EQ(md.chainIndex, 100); // without automatic bootstrapping
  EXPECT_EQ(md.scaleFactor, 1.0);
  EXPECT_EQ(md.tensorDimensionMapping, net.getInputLayout());
}

TEST(NeuralNetBuilderTest, PerFeatureScalesTravelWhereANeighbourTakesThem)
{
  const auto he = mockup();
  OpenNeuralNet net(*he);
  net.markInit();
  net.setMode("regular_5D", 5);
  // input -> normalisation -> addition with the input: nobody takes the scales.
  NetArch stuck({-1, 2, 4, 4});
  auto bn = stuck.add(BATCH_NORM_NODE, {stuck.input});
  // Axis 1 is the channel dimension of {-1, 2, 4, 4}, so there are two features to scale.
  dynamic_cast<BatchNormNode&>(*bn).setAxis(1);
  stuck.add(ADD_BINARY_NODE, {bn, stuck.input});
  stuck.tc.getConfig().encryptedParameters = false;
  stuck.validated();
  // input -> convolution -> normalisation -> addition: the convolution absorbs them.
  NetArch absorbed({-1, 2, 4, 4});
  auto bn2 = absorbed.add(BATCH_NORM_NODE, {absorbed.conv(absorbed.input, 2, 1, 1)});
  dynamic_cast<BatchNormNode&>(*bn2).setAxis(1);
  absorbed.add(ADD_BINARY_NODE, {bn2, bn2});
  absorbed.tc.getConfig().encryptedParameters = false;
  absorbed.validated();

  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    net.setVerbose(verbose);
    CapturedWarnings warnings;
    // The decision is stored in the circuit's nodes, which is why bn can be asked after the
    // temporary builder is gone. Both passes use the same circuit: the verbose setting may change
    // the warning, but not the decision.
    NeuralNetBuilder(net, stuck.tc, TTShape({2, 4, 4, 4, 2})).calcPerFeatureScalesPropagations();
    EXPECT_EQ(bn->getPerFeatureScalesPropagation(), NO_PROPAGATION);
    EXPECT_EQ(warnings.text.find("Warning: a layer that requires per-feature scales") != std::string::npos,
              verbose);
  }
  NeuralNetBuilder(net, absorbed.tc, TTShape({2, 4, 4, 4, 2})).calcPerFeatureScalesPropagations();
  // The scales move back from the normalisation and stop at the convolution; the input node before
  // it must not be told to pass them on.
  EXPECT_EQ(bn2->getPerFeatureScalesPropagation(), BACKWARD_PROPAGATION);
  EXPECT_EQ(absorbed.tc.getNode(0).getPerFeatureScalesPropagation(), NO_PROPAGATION);
}

// A normalisation followed by average pooling and flatten is accepted: the scales pass
// through the pooling to a layer that absorbs them, back into a convolution before the
// normalisation, or else are multiplied in by the normalisation itself (one chain index);
// they never reach the flatten.
TEST(NeuralNetBuilderTest, PerFeatureScalesNeverReachAFlatten)
{
  const auto he = mockup();
  OpenNeuralNet net(*he);
  net.markInit();
  net.setMode("regular_5D", 5);
  struct Case
  {
    const char* name;
    bool convBefore; // input -> convolution -> normalisation
    bool convAfter;  // ... -> pooling -> convolution, else -> pooling -> flatten -> dense
    PerFeatureScalesPropagation expected;
  };
  for (const Case& c : {Case{"into flatten", false, false, NO_PROPAGATION},
                        Case{"conv, then into flatten", true, false, BACKWARD_PROPAGATION},
                        Case{"through pooling into a conv", false, true, FORWARD_PROPAGATION}}) {
    SCOPED_TRACE(c.name);
    NetArch a({-1, 2, 4, 4});
    auto bn = a.add(BATCH_NORM_NODE, {c.convBefore ? a.conv(a.input, 2, 1, 1) : a.input});
    dynamic_cast<BatchNormNode&>(*bn).setAxis(1);
    auto pool = a.add(AVERAGE_POOLING_NODE, {bn});
    // A 2x2 window with stride 2 turns the 4x4 image into 2x2, which the 1x1 convolution or the
    // flatten then reads.
    dynamic_cast<AveragePoolingNode&>(*pool).setWindow(2, 2);
    dynamic_cast<AveragePoolingNode&>(*pool).setStrides(2, 2);
    if (c.convAfter)
      a.conv(pool, 2, 1, 1);
    else
      a.dense(a.add(FLATTEN_NODE, {pool}), 3);
    a.tc.getConfig().encryptedParameters = false;
    a.validated();
    NeuralNetBuilder(net, a.tc, TTShape({2, 4, 4, 4, 2})).calcPerFeatureScalesPropagations();
    EXPECT_EQ(bn->getPerFeatureScalesPropagation(), c.expected);
  }
}
