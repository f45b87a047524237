/*
 * Checks how a convolution plans its tile layout: how a stride is split between tiles and the
 * inside of a tile, which tile dimensions are added or merged, which one holds the filters, and
 * when padding can use unused slots. Most checks call static helpers on hand-made shapes and
 * mappings, so they need no weights and no forward run. The helpers feed on each other's ideas: a
 * stride kept inside a tile calls for an extra dimension, and runs of unmapped dimensions can
 * later be merged.
 */
#include "ai/tc/nodes/ImageNodeTestUtils.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

TTDim withExternalSize(TTDim d, int e)
{
  d.setInterleavedExternalSize(e);
  return d;
}

// Marks a tile dimension that holds no original dimension.
const std::optional<int> none;

} // namespace

TEST(ConvolutionNodeGeometryTest, ExternalSizesAndStrideSplits)
{
  const std::string regular = NeuralNetModes::getRegularName(5);
  const std::string internal = NeuralNetModes::getConvInternalStrideName(5);
  struct Case
  {
    const char* what;
    std::string mode;
    TTDim dim;
    int stride, outputSize;
    // A modified external size of -1 means no change. In each case across * inside equals the
    // stride, such as 2 * 2 = 4 for the split one.
    int modifiedExternalSize, across, inside;
  };
  // The external size counts tiles: 30 in tiles of 8 needs 4, already a multiple of stride 2. Two
  // tiles of 16 hold 30 as well, so an external size of 3 can drop to 2. In the split case, 16 in
  // tiles of 8 has 2 tiles, which take 2 of the stride 4.
  const Case cases[] = {
      {"external size 4 is a multiple of stride 2", regular, interleavedDim(30, 8), 2, 15, -1, 2,
       1},
      {"external size 3 needs 2", regular, withExternalSize(interleavedDim(30, 16), 3), 2, 15, 2, 2,
       1},
      {"output size 1 never changes", regular, withExternalSize(interleavedDim(30, 16), 3), 2, 1,
       -1, 2, 1},
      {"tile size 1 never changes", regular, interleavedDim(5, 1), 2, 2, -1, 2, 1},
      {"internal stride: 4 at external size 2 splits", internal, interleavedDim(16, 8), 4, 4, -1, 2,
       2},
      {"internal stride: a multiple stays across tiles", internal, interleavedDim(32, 8), 2, 16, -1,
       2, 1},
      {"internal stride: output size 1", internal, interleavedDim(16, 8), 4, 1, -1, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The result comes in the reverse order of the table: inside first, modified external size
    // last.
    const auto [inside, across, modified] =
        ConvolutionNode::calculateConvInfoForDim(c.mode, c.dim, c.stride, c.outputSize);
    EXPECT_EQ(modified, c.modifiedExternalSize);
    EXPECT_EQ(across, c.across);
    EXPECT_EQ(inside, c.inside);
  }
  // An internal stride must be a power of two, so 3 trips the assertion.
  EXPECT_EQ(assertionOf([&] {
              ConvolutionNode::calculateStrideInfo(internal, interleavedDim(16, 8), 3, 4);
            }),
            "MathUtils::isPowerOf2(stride)");
  EXPECT_EQ(
      assertionOf([&] { ConvolutionNode::calculateConvInfoForDim(regular, TTDim(16, 8), 2, 4); }),
      "dim.isInterleaved()");
}

TEST(ConvolutionNodeGeometryTest, InternalStridesAddADimensionAfterRowsAndColumns)
{
  ImageNodeNet n(CONVOLUTION_NODE, {-1, 2, 16, 16});
  n.tc.getConfig().mode = NeuralNetModes::getConvInternalStrideName(5);
  ConvolutionNode& conv = n.as<ConvolutionNode>();
  conv.setWindow(3, 3);
  conv.setStrides(4, 4);
  conv.setNumFilters(3);
  conv.setInterleaved(true);
  conv.setPaddingType(1);
  conv.stepValidateAndInitPlainInfo();
  HeTensorMetadata& md = n.input->getOutputMetadata();
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 3, -1, 0});
  md.ttShape = shapeOf({interleavedDim(2, 2), interleavedDim(16, 8), interleavedDim(16, 8),
                        TTDim(1, 4, 4), interleavedDim(2, 2)});
  // A side of 16 in tiles of 8 spans 2 tiles, so stride 4 becomes 2 across tiles and 2 inside.
  const ConvInfo info = ConvolutionNode::calculateConvInfo(n.tc.getConfig().mode, md.ttShape,
                                                           md.tensorDimensionMapping, conv);
  EXPECT_TRUE(info.hasInternalStrides());
  EXPECT_EQ(info.strideRows, 2);
  EXPECT_EQ(info.internalStrideCols, 2);
  EXPECT_TRUE(info.requiredExternalSizes.empty());
  // Rows sit at 1 and columns at 2. A new unmapped dimension follows each, at 2 and 4 of the
  // result, and the earlier unmapped one moves to 5.
  EXPECT_EQ(ConvolutionNode::insertInternalStrideDims(
                md.tensorDimensionMapping.getPackedToOrigMapping(), 1, 2),
            (std::vector<std::optional<int>>{1, 2, none, 3, none, none, 0}));
}

TEST(ConvolutionNodeGeometryTest, RunsOfUnmappedDimensionsAreMerged)
{
  const TensorDimensionMapping m({2, none, none, 3, none, none, 1, 0});
  EXPECT_EQ(ConvolutionNode::getFlattenedTensorLayout(m).getPackedToOrigMapping(),
            (std::vector<std::optional<int>>{2, none, 3, none, 1, 0}));
  auto he = mockup(128);
  // The tensor has size 1 wherever m has no original dimension, and its tile sizes multiply to the
  // 128 slots of the context.
  CTileTensor t = TensorCircuitUtils::packLogicalTensor(
      *he, counting({2, 1, 1, 2, 1, 1, 2, 1}),
      shapeOf({TTDim(2, 2), TTDim(1, 2), TTDim(1, 2), TTDim(2, 2), TTDim(1, 2), TTDim(1, 2),
               TTDim(2, 2), TTDim(1, 1)}),
      TensorDimensionMapping::createTrivial(8), 3);
  ConvolutionNode::flattenCTileTensor(t, m);
  // flatten(1, 3) and then flatten(3, 5) leave the merged runs at 1 and 3.
  EXPECT_EQ(t.getShape().getTileSizes(), (std::vector<int>{2, 4, 2, 4, 2, 1}));
}

TEST(ConvolutionNodeGeometryTest, FiltersDimensionInTheFlatteningMode)
{
  using L = std::vector<std::optional<int>>;
  // Channels first: H = 2, W = 3, Ch = 1.
  const std::pair<L, int> layouts[] = {{{2, 1, 3, none, 0}, 3},
                                       {{2, none, 3, 1, 0}, 1},
                                       {{2, none, 1, 3, none, 0}, 4},
                                       {{2, none, 3, none, 1, 0}, 1}};
  ImageNodeNet n(CONVOLUTION_NODE, {-1, 2, 8, 8});
  n.tc.getConfig().mode = NeuralNetModes::getConvInternalStrideFlatteningName(5);
  ConvolutionNode& conv = n.as<ConvolutionNode>();
  conv.setNumFilters(4);
  // No validation step runs in this test, so the input shape is set by hand.
  conv.setInputShapes({PlainShape({-1, 2, 8, 8}, 0)});
  HeTensorMetadata& md = n.input->getOutputMetadata();
  // The filters take the unmapped dimension on the opposite side from the channels. In {2, none,
  // 1, 3, none, 0} the channels come between rows and columns, so the filters go after the
  // columns, at 4; channels after the columns put them after the rows, at 1.
  for (const auto& [layout, dim] : layouts) {
    md.tensorDimensionMapping = TensorDimensionMapping(layout);
    EXPECT_EQ(conv.getFiltersDim(), dim);
  }
  // Channels ahead of the rows fit neither arrangement.
  md.tensorDimensionMapping = TensorDimensionMapping(L{1, 2, 3, none, 0});
  EXPECT_TRUE(
      startsWith(errorOf<std::runtime_error>([&] { conv.getFiltersDim(); }),
                 "Internal: unsupported input layout for ConvInternalStrideFlattening mode: "));
  // A depthwise convolution (one channel and one filter a group) keeps each filter on
  // its channel: no dimension holds the filters.
  conv.setNumFilters(2);
  conv.setNumGroups(2);
  EXPECT_EQ(conv.getFiltersDim(), -1);
}

TEST(ConvolutionNodeGeometryTest, PhysicalPaddingDependsOnTheUnusedSlots)
{
  // A side of 6 in a tile of 8 leaves 2 slots, just enough for a padding of 1 + 1; a side of 8
  // leaves none.
  const TTShape roomy = shapeOf({interleavedDim(6, 8), interleavedDim(6, 8)});
  const TTShape tight = shapeOf({interleavedDim(8, 8), interleavedDim(8, 8)});
  const ConvInfo none_;
  EXPECT_TRUE(
      ConvolutionNode::deducePhysicalPadding(roomy, none_, Padding2d(1, 1, 1, 1), 0, 1, false));
  EXPECT_FALSE(
      ConvolutionNode::deducePhysicalPadding(tight, none_, Padding2d(1, 1, 1, 1), 0, 1, false));
  TTShape unknown = roomy;
  // Slots of unknown content cannot stand in for zeros, unless the last argument is true.
  unknown.getDim(0).setAreUnusedSlotsUnknown(true);
  EXPECT_FALSE(
      ConvolutionNode::deducePhysicalPadding(unknown, none_, Padding2d(1, 1, 1, 1), 0, 1, false));
  EXPECT_TRUE(
      ConvolutionNode::deducePhysicalPadding(unknown, none_, Padding2d(1, 1, 1, 1), 0, 1, true));

  // A zero padding leaves the flag as it was.
  ImageNodeNet n(CONVOLUTION_NODE, {-1, 2, 8, 8});
  ConvolutionNode& conv = n.as<ConvolutionNode>();
  conv.deduceTTConvolutionPhysicalPadding();
  EXPECT_FALSE(conv.getPhysicalPadding());
}
