/*
 * Compares encrypted interleaved convolutions with the plain pass of the same node and pins the
 * chain indexes planned for filters and bias. ConvNet sets up the circuit, the weights and the
 * input's layout. A test may still adjust the net or the node's factors before stepInitHe, which
 * plans the levels and prepares the filters; run() then packs an input at the producer's chain
 * index and returns the encrypted and the plain result. The later tests cover scale factors folded
 * into the filters, a dry run without weights, clones that share prepared filters, and saving and
 * loading them.
 */
#include "ai/tc/TcTestNet.h"
#include "ai/tc/nodes/ImageNodeTestUtils.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A simulator of 1024 slots that bootstraps automatically at minimum to top.
std::shared_ptr<HeContext> autoBootstrapping(int top, int minimum)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, top, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = minimum;
  bs.targetChainIndex = top;
  req.bootstrapConfig = bs;
  // The bootstrapping settings have to be in the requirement by now, as init takes the whole
  // configuration at once.
  he->init(req);
  return he;
}

// Input [-1, 2, h, w] (channels first) laid out as (C, H, W, free, batch) -> conv 3x3 of
// 3 filters; with `first` false a 1x1 pooling stands between them, its layout set by hand.
struct ConvNet
{
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<HeContext> he;
  std::shared_ptr<TcNode> input, pre, conv;
  TTShape shape;
  // Tile dimensions 0, 1, 2 and 4 carry logical dimensions 1, 2, 3 and 0 of [batch, channels,
  // rows, columns]. The -1 leaves tile dimension 3 free, and that is where the filters go in the
  // output.
  TensorDimensionMapping mapping = TensorDimensionMapping::createFromPerm({1, 2, 3, -1, 0});

  ConvNet(std::shared_ptr<HeContext> context, const TTShape& inShape, int ci, int paddingType,
          bool first = true, int stride = 1, int groups = 1)
      : he(std::move(context)), shape(inShape)
  {
    net.own(tc);
    tc.setHeContext(*he);
    input = tc.addNode(INPUT_NODE, {});
    // The plain sizes are read from the tile shape's original sizes, so the two descriptions of
    // the input cannot drift apart.
    input->setInputShapes(
        {PlainShape({-1, inShape.getDim(0).getOriginalSize(), inShape.getDim(1).getOriginalSize(),
                     inShape.getDim(2).getOriginalSize()},
                    0)});
    input->stepValidateAndInitPlainInfo();
    std::shared_ptr<TcNode> producer = input;
    if (!first) {
      pre = tc.addNode(AVERAGE_POOLING_NODE, {input});
      static_cast<Sliding2DNode&>(*pre).setWindow(1, 1);
      static_cast<Sliding2DNode&>(*pre).setStrides(1, 1);
      pre->stepValidateAndInitPlainInfo();
      producer = pre;
    }
    conv = tc.addNode(CONVOLUTION_NODE, {producer});
    ConvolutionNode& c = node();
    c.setWindow(3, 3);
    c.setStrides(stride, stride);
    c.setPaddingType(paddingType);
    // A grouped net gets one filter per group. With 2 channels and 2 groups that makes it
    // depthwise.
    c.setNumFilters(groups > 1 ? groups : 3);
    c.setNumGroups(groups);
    c.setInterleaved(true);
    conv->stepValidateAndInitPlainInfo();
    // The weight shape depends on the group count and is known once validation has run, so it is
    // asked of the node instead of being spelled out.
    DoubleTensor w = counting(conv->getPlainWeightShapes()[0], -20);
    w.multiplyScalar(0.05);
    conv->setPlainWeight(0, w);
    conv->setPlainWeight(1, counting({1, c.getNumFilters()}, -2));
    conv->initScaleHandlingMembers();
    // The convolution reads its input layout from whichever node feeds it, so this must go to the
    // pooling when there is one. stepInitHe is not run on that node.
    HeTensorMetadata& md = producer->getOutputMetadata();
    md.tensorDimensionMapping = mapping;
    md.ttShape = inShape;
    md.chainIndex = ci;
  }
  ConvolutionNode& node() { return static_cast<ConvolutionNode&>(*conv); }

  // Runs x [2, 2, h, w] through the node and returns the result and the plain one.
  std::pair<DoubleTensor, DoubleTensor> run(std::shared_ptr<const CTileTensor>* packedOut = nullptr)
  {
    const DoubleTensor x =
        counting({2, shape.getDim(0).getOriginalSize(), shape.getDim(1).getOriginalSize(),
                  shape.getDim(2).getOriginalSize()},
                 -100);
    const int ci = (pre ? pre : input)->getOutputMetadata().chainIndex;
    auto in = std::make_shared<const CTileTensor>(
        TensorCircuitUtils::packLogicalTensor(*he, x, shape, mapping, ci));
    auto y = conv->forwardHe({in});
    if (packedOut)
      *packedOut = in;
    // The last argument is the scale factor to divide out of the decrypted values; it is 1 because
    // no factors are set in the tests that use run().
    return {TensorCircuitUtils::extractLogicalTensor(
                *y, conv->getOutputMetadata().tensorDimensionMapping, 1),
            conv->tcComputeForwardPlain({x})};
  }
};

// With the default tile of 8 the slots come to 2 * 8 * 8 * 4 * 2 = 1024. The fourth dimension
// holds either 4 copies of the image or a single one, leaving its other 3 slots without a copy.
TTShape imageShape(int h, int tile = 8, bool duplicatedFree = true)
{
  // Every dimension interleaved, as the network builder lays images out outside the
  // flattening mode.
  return shapeOf({interleavedDim(2, 2), interleavedDim(h, tile), interleavedDim(h, tile),
                  duplicatedFree ? TTDim(1, 4, 4) : TTDim(1, 4), interleavedDim(2, 2)});
}

} // namespace

TEST(ConvolutionNodeInterleavedTest, ChainPlansAndPassesMatchThePlainConvolution)
{
  struct Case
  {
    const char* what;
    // A factory rather than a context, so that each case starts from a fresh one.
    std::function<std::shared_ptr<HeContext>()> context;
    int baseCi, inputCi, h, paddingType;
    bool first;
    int filtersCi, biasCi;
    bool lower;
  };
  auto plain = [] { return std::shared_ptr<HeContext>(mockup(1024, 9)); };
  // A mask and the product with the input cost one level each. Filters at 8, one above an input at
  // 7, are at 7 once masked, and the product lands at 6, where the bias is. The first layer keeps
  // its filters at 7 instead: masked they are at 6, the input is lowered to meet them, and the
  // bias is at 5.
  const Case cases[] = {
      {"no masks: filters at the input's level", plain, 9, 7, 8, 0, true, 7, 6, false},
      {"same padding held in unused slots needs no masks", plain, 9, 7, 6, 1, true, 7, 6, false},
      {"masks, not first: filters one above", plain, 9, 7, 8, 1, false, 8, 6, false},
      {"masks, first: the input is lowered", plain, 9, 7, 8, 1, true, 7, 5, true},
      {"bootstrapping, below the base: filters one above", [] { return autoBootstrapping(9, 6); },
       9, 7, 8, 1, false, 8, 6, false},
      {"bootstrapping, at the base: the input is lowered", [] { return autoBootstrapping(9, 6); },
       9, 9, 8, 1, false, 9, 7, true},
      {"bootstrapping, one above the minimum at the top", [] { return autoBootstrapping(7, 6); }, 7,
       7, 8, 1, false, 7, 6, false},
      {"bootstrapping, input at the minimum", [] { return autoBootstrapping(7, 6); }, 7, 6, 8, 1,
       false, 7, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Height and padding decide whether masks are needed. Same padding for a 3x3 window asks for
    // one more row and column on each side: 6 + 2 still fits a tile of 8, but 8 + 2 does not.
    ConvNet n(c.context(), imageShape(c.h), c.inputCi, c.paddingType, c.first);
    // The planning in stepInitHe depends on this base, so it has to be set first.
    n.net.baseChainIndex = c.baseCi;
    n.conv->stepInitHe();
    const ConvolutionNode& conv = n.node();
    ASSERT_EQ(conv.getWeightMetadata().size(), 2u);
    EXPECT_EQ(conv.getWeightMetadata()[0].chainIndex, c.filtersCi);
    // In the last two cases, going two levels down from 7 would give 5, below the bootstrapping
    // minimum of 6. The bias is expected at 6.
    EXPECT_EQ(conv.getWeightMetadata()[1].chainIndex, c.biasCi);
    EXPECT_EQ(conv.getLowerInputChainIndex(), c.lower);
    // The metadata is just the plan; this looks at the level the filters were really encoded at.
    EXPECT_EQ(conv.getConvFilters()->getFilters()->getChainIndex(), c.filtersCi);
    EXPECT_EQ(conv.getUsedTilesCiHistogram().count(c.biasCi), 1u);
    EXPECT_EQ(conv.getMinApplicableTileOrder(), 5);
    const auto [got, expected] = n.run();
    ASSERT_EQ(got.getShape(), expected.getShape());
    EXPECT_LT(maxDiff(got, expected), 1e-6);
  }
}

TEST(ConvolutionNodeInterleavedTest, RemapDuplicationAndGroups)
{
  {
    SCOPED_TRACE("rows of 12 in tiles of 4 (external size 3) with stride 2 are remapped");
    // The tiles hold 2 * 4 * 8 * 4 * 2 = 512 slots, hence the smaller context.
    TTShape s = shapeOf({interleavedDim(2, 2), interleavedDim(12, 4), interleavedDim(6, 8),
                         TTDim(1, 4, 4), interleavedDim(2, 2)});
    ConvNet n(mockup(512, 9), s, 7, 0, true, 2);
    n.conv->stepInitHe();
    // Rows take 12 / 4 = 3 tiles and columns take 1. The required counts are the next multiples of
    // the stride, 4 and 2, and the other dimensions have no requirement.
    EXPECT_EQ(n.node().getConvInfo().requiredExternalSizes, (std::vector<int>{-1, 4, 2, -1, -1}));
    // The remap uses up a level of the input, so filters and bias are at 6 and 5 instead of the 7
    // and 6 of an unpadded input that stays in place.
    EXPECT_EQ(n.node().getWeightMetadata()[0].chainIndex, 6);
    EXPECT_EQ(n.node().getWeightMetadata()[1].chainIndex, 5);
    const auto [got, expected] = n.run();
    EXPECT_LT(maxDiff(got, expected), 1e-6);
  }
  {
    SCOPED_TRACE("an input not duplicated along the free dimension is duplicated first");
    ConvNet n(mockup(1024, 9), imageShape(6, 8, false), 7, 1);
    n.conv->stepInitHe();
    EXPECT_EQ(n.node().getFiltersDimField(), 3);
    // The 3 filters are computed side by side along the free dimension, so each needs its own copy
    // of the image there.
    EXPECT_TRUE(n.node().requiresDuplicate());
    const auto [got, expected] = n.run();
    EXPECT_LT(maxDiff(got, expected), 1e-6);
  }
  {
    SCOPED_TRACE("depthwise: no filters dimension, the channels stay");
    ConvNet n(mockup(1024, 9), imageShape(6), 7, 1, true, 1, 2);
    n.conv->stepInitHe();
    // Each channel has a single filter of its own, so its result can stay in the channel's place
    // and the input's mapping is passed on unchanged.
    EXPECT_EQ(n.node().getFiltersDimField(), -1);
    EXPECT_FALSE(n.node().requiresDuplicate());
    EXPECT_EQ(n.conv->getOutputMetadata().tensorDimensionMapping, n.mapping);
    const auto [got, expected] = n.run();
    EXPECT_LT(maxDiff(got, expected), 1e-6);
  }
}

TEST(ConvolutionNodeInterleavedTest, ScalesAndPerFeatureFactorsGoIntoTheFilters)
{
  ConvNet n(mockup(1024, 9), imageShape(6), 7, 1);
  ConvolutionNode& conv = n.node();
  n.input->getOutputMetadata().scaleFactor = 1; // the input's values arrive unscaled
  // All four factors must be set before stepInitHe, which works them into the encoded filters.
  conv.setInputScaleFactor(2, 0);
  conv.setOutputScaleFactor(8);
  conv.updatePerFeatureScaleFactors({0.5, 4}, true);
  conv.updatePerFeatureScaleFactors({1, 2, 3}, false);
  n.conv->stepInitHe();
  const DoubleTensor x = counting({2, 2, 6, 6}, -100);
  DoubleTensor scaled = x;
  // Builds the input as the node expects it, with the overall factor 2 times the channel's own: 2
  // * 0.5 = 1 for channel 0 and 2 * 4 = 8 for channel 1.
  for (int b = 0; b < 2; ++b)
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 36; ++i)
        scaled.at(b, ch, i / 6, i % 6) *= 2 * (ch == 0 ? 0.5 : 4);
  auto in = std::make_shared<const CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*n.he, scaled, n.shape, n.mapping, 7));
  DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
      *n.conv->forwardHe({in}), n.conv->getOutputMetadata().tensorDimensionMapping, 8);
  // Extraction has divided by the overall output factor 8. What is left is the filter's own factor
  // 1, 2 or 3, which equals f + 1.
  for (int b = 0; b < 2; ++b)
    for (int f = 0; f < 3; ++f)
      for (int i = 0; i < 36; ++i)
        got.at(b, f, i / 6, i % 6) /= f + 1;
  EXPECT_LT(maxDiff(got, conv.tcComputeForwardPlain({x})), 1e-6);

  // The filters are multiplied by the inverse of the input factors, so a zero among them must stop
  // the encoding.
  conv.updatePerFeatureScaleFactors({0, 1}, true);
  const std::string msg = errorOf<std::invalid_argument>([&] { conv.encryptWeightsInterleaved(); });
  EXPECT_EQ(msg, "Cannot inverse vector that contains zero value(s)");
}

TEST(ConvolutionNodeInterleavedTest, DryRunCloneAndClearing)
{
  StubNet net;
  TensorCircuit tc;
  auto he = dryRun(1024, 9);
  net.own(tc);
  tc.setHeContext(*he);
  auto input = tc.addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 2, 8, 8}, 0)});
  input->stepValidateAndInitPlainInfo();
  auto node = tc.addNode(CONVOLUTION_NODE, {input});
  ConvolutionNode& conv = static_cast<ConvolutionNode&>(*node);
  conv.setWindow(3, 3);
  conv.setStrides(1, 1);
  conv.setNumFilters(3);
  conv.setInterleaved(true);
  node->stepValidateAndInitPlainInfo();
  node->initScaleHandlingMembers();
  HeTensorMetadata& md = input->getOutputMetadata();
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 3, -1, 0});
  md.ttShape = imageShape(8);
  md.chainIndex = 7;
  // No plain weights are set: a dry run must not read them.
  node->stepInitHe();
  ASSERT_TRUE(conv.getConvFilters());
  EXPECT_EQ(conv.getConvFilters()->getFilters()->getChainIndex(), 7);
  EXPECT_TRUE(conv.getConvFilters()->getBiases());

  // The clone points to the same prepared filters, not to a copy. Clearing it gives up its own
  // pointer and must leave the original's in place.
  auto clone = node->cloneWithoutWeights();
  auto& c = static_cast<ConvolutionNode&>(*clone);
  EXPECT_EQ(c.getConvFilters(), conv.getConvFilters());
  c.clearHeContext();
  EXPECT_FALSE(c.getConvFilters());
  EXPECT_TRUE(conv.getConvFilters());
  // The empty input list is deliberate: missing preparation has to be reported before the inputs
  // are looked at.
  EXPECT_NE(errorOf<std::runtime_error>([&] { c.forwardHe({}); }).find("not prepared"),
            std::string::npos);
}

TEST(ConvolutionNodeInterleavedTest, SavedWithItsPreparedFilters)
{
  ConvNet n(mockup(1024, 9), imageShape(6), 7, 1);
  n.conv->stepInitHe();
  const auto [before, plain] = n.run();
  std::stringstream s;
  const std::streamoff size = n.conv->save(s);
  const std::string saved = s.str();

  auto copy = n.tc.addNode(CONVOLUTION_NODE, {n.input});
  EXPECT_EQ(copy->load(s), size);
  auto& c = static_cast<ConvolutionNode&>(*copy);
  ASSERT_TRUE(c.getConvFilters());
  EXPECT_EQ(c.getRowsDim(), 1);
  EXPECT_EQ(c.getFiltersDimField(), 3);
  EXPECT_TRUE(c.getPhysicalPadding());
  // The same values that run() used, so the loaded node must reproduce its result up to rounding.
  const DoubleTensor x = counting({2, 2, 6, 6}, -100);
  auto in = std::make_shared<const CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*n.he, x, n.shape, n.mapping, 7));
  // The interleaved pass is called directly, because the copy got its filters from the stream and
  // stepInitHe has not been run on it.
  EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(
                        *c.forwardHeInterleaved({in}),
                        n.conv->getOutputMetadata().tensorDimensionMapping, 1),
                    before),
            1e-9);

  // Another saved object where the prepared filters belong is refused, changing nothing.
  n.conv->clearHeContext();
  std::stringstream without;
  n.conv->save(without);
  const std::string w = without.str();
  const size_t tail = 20 + 1 + 1 + 16; // convInfo (empty list), two flags, four dims
  std::stringstream planted;
  // The last 38 bytes follow the place of the prepared filters, and the byte before them tells
  // whether there are any. That byte is replaced by 1, and a saved tile tensor is put where the
  // filters would be, followed by the original tail.
  planted << w.substr(0, w.size() - tail - 1) << '\x01';
  in->save(planted);
  planted << w.substr(w.size() - tail);
  auto victim = n.tc.addNode(CONVOLUTION_NODE, {n.input});
  EXPECT_TRUE(
      startsWith(errorOf<std::runtime_error>([&] { victim->load(planted); }),
                 "Expected input to contain an object of type TTConvFilters. Instead found "));
  // A filter count of -1 belongs to a node that was not configured, so nothing read before the
  // refusal has been kept.
  EXPECT_EQ(static_cast<ConvolutionNode&>(*victim).getNumFilters(), -1);
  EXPECT_FALSE(static_cast<ConvolutionNode&>(*victim).getConvFilters());
}
