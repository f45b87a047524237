/*
 * Checks a reshape node both on plain tensors and on packed encrypted ones, where a reshape either
 * only relabels the packed dimensions or has to move slots. ReshapeFixture wires an input to the
 * node. Its initHe validates the shapes, writes the input's layout, mapping and chain index and
 * lets the node derive its own mapping; runHe packs by that same metadata, so it must follow
 * initHe. The number of rotations spent tells relabelling from real movement. Other tests cover
 * refusals, saving and loading, and the mapping rule of transformer mode.
 */
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// An input laid out trivially in the tile shape, feeding one reshape node.
struct ReshapeFixture
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;

  ReshapeFixture(const PlainShape& in, const PlainShape& target, bool fixedBatch = false)
  {
    // With a fixed batch the shapes carry no -1, so a target may fold dimension 0 into its
    // neighbour, as {2, 3, 4} into {6, 4}.
    tc.getConfig().fixedBatchSize = fixedBatch;
    input = tc.addNode(INPUT_NODE, {});
    input->setOutputShape(in);
    node = tc.addNode(RESHAPE_NODE, {input});
    reshape().setNewShape(target);
  }
  ReshapeNode& reshape() { return static_cast<ReshapeNode&>(*node); }
  void initHe(const TTShape& shape)
  {
    node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = input->getOutputMetadata();
    md.ttShape = shape;
    // The layout may have more dimensions than the input: {-1, 4} under three tile dimensions
    // gives a mapping of order 2 over 3 packed dimensions.
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(
        input->getOutputShape().getOrder(), shape.getNumDims());
    md.chainIndex = 3;
    node->stepInitHe();
  }
  // Runs x through the encrypted pass; returns the logical result and the rotations spent.
  std::pair<DoubleTensor, int> runHe(const DoubleTensor& x)
  {
    // The context gets exactly the slots of one tile, so tile sizes 2, 4, 1, 1 ask for 8.
    auto he = mockup(input->getOutputMetadata().ttShape.getTileSizes().size() == 0
                         ? 1
                         : slotsOf(input->getOutputMetadata().ttShape));
    tc.setHeContext(*he);
    const HeTensorMetadata& md = input->getOutputMetadata();
    auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
    // Tracking starts after the packing and the count so far is taken off, so only the rotations
    // made inside forwardHe are reported.
    he->startOperationCountTrack();
    const int before = he->getRunStats()->getOperationCount(RunStats::ROTATE);
    auto out = node->forwardHe({in});
    const int rotations = he->getRunStats()->getOperationCount(RunStats::ROTATE) - before;
    // The output is unpacked through the mapping the node derived in stepInitHe, so a wrong
    // mapping shows as wrong values even when no slot has moved.
    return {TensorCircuitUtils::extractLogicalTensor(
                *out, node->getOutputMetadata().tensorDimensionMapping, 1),
            rotations};
  }
  static int slotsOf(const TTShape& shape)
  {
    int n = 1;
    for (int t : shape.getTileSizes())
      n *= t;
    return n;
  }
};

// Entry i is the original dimension held by packed dimension i; an empty optional marks a packed
// dimension that holds none.
std::vector<std::optional<int>> packedToOrig(const TcNode& node)
{
  return node.getOutputMetadata().tensorDimensionMapping.getPackedToOrigMapping();
}

} // namespace

TEST(ReshapeNodeTest, RelabellingReshapesMoveNoSlot)
{
  const std::optional<int> none;
  struct Case
  {
    PlainShape in, target;
    TTShape layout;
    std::vector<std::optional<int>> packedToOrig;
  };
  // In the first case the dropped unit dimensions leave packed dimensions 2 and 3 empty. In the
  // last, packed dimension 1 keeps the 3 rows, which are dimension 2 of the target, packed 2 keeps
  // the 2 columns, now dimension 3, and packed 3 keeps the channel, now dimension 1: {0, 2, 3, 1}.
  for (const Case& c : std::vector<Case>{
           {PlainShape({-1, 4, 1, 1}, 0), PlainShape({-1, 4}, 0),
            shapeOf({TTDim(2, 2), TTDim(4, 4), TTDim(1, 1), TTDim(1, 1)}),
            {0, 1, none, none}},
           // A reshape that only moves a unit dimension is the transpose it stands for:
           // the unit dimension keeps its packed dimension.
           {PlainShape({-1, 1, 4}, 0), PlainShape({-1, 4, 1}, 0),
            shapeOf({TTDim(2, 2), TTDim(1, 1), TTDim(4, 4)}),
            {0, 2, 1}},
           // The NHWC images of one channel a converter reshapes into NCHW.
           {PlainShape({-1, 3, 2, 1}, 0), PlainShape({-1, 1, 3, 2}, 0),
            shapeOf({TTDim(2, 2), TTDim(3, 4), TTDim(2, 2), TTDim(1, 1)}),
            {0, 2, 3, 1}}}) {
    ReshapeFixture f(c.in, c.target);
    f.initHe(c.layout);
    EXPECT_EQ(packedToOrig(*f.node), c.packedToOrig);
    const DoubleTensor x = counting(c.in.getShapeWithBatchSize(2));
    const auto [he, rotations] = f.runHe(x);
    EXPECT_EQ(rotations, 0);
    // Equality is exact here, while the test in which slots move allows 1e-9.
    EXPECT_EQ(maxDiff(he, f.node->tcComputeForwardPlain({x})), 0);
  }
}

// Dimensions 0 and 1, of sizes 2 and 3, become one dimension of 6 that spans packed dimensions 0
// and 1, so the data can stay where it is.
TEST(ReshapeNodeTest, AFixedBatchMergesConsecutiveDimensions)
{
  ReshapeFixture f(PlainShape({2, 3, 4}), PlainShape({6, 4}), true);
  f.initHe(shapeOf({TTDim(2, 2), TTDim(3, 4), TTDim(4, 4)}));
  const TensorDimensionMapping& m = f.node->getOutputMetadata().tensorDimensionMapping;
  // One original dimension over two packed ones cannot be written as a permutation, hence the
  // general form of the mapping.
  EXPECT_TRUE(m.isGeneral());
  EXPECT_EQ(m.origToPackedDims(0), (std::vector<int>{0, 1}));
  EXPECT_EQ(m.origToPackedDims(1), (std::vector<int>{2}));
  const DoubleTensor x = counting({2, 3, 4});
  const auto [he, rotations] = f.runHe(x);
  EXPECT_EQ(rotations, 0);
  EXPECT_EQ(f.node->tcComputeForwardPlain({x}).getShape(), (std::vector<int>{6, 4}));
}

TEST(ReshapeNodeTest, OtherReshapesTakeTheGeneralRuleAndMoveSlots)
{
  ReshapeFixture f(PlainShape({-1, 2, 3}, 0), PlainShape({-1, 6}, 0));
  f.initHe(shapeOf({TTDim(2, 2), TTDim(2, 2), TTDim(3, 4)}));
  // Here the batch is not fixed, and the merged dimension of 6 goes to packed dimension 1 alone,
  // leaving packed dimension 2 empty. Entries that were spread along dimension 2 therefore have to
  // change slots.
  EXPECT_EQ(packedToOrig(*f.node), (std::vector<std::optional<int>>{0, 1, std::nullopt}));
  const DoubleTensor x = counting({2, 2, 3});
  const auto [he, rotations] = f.runHe(x);
  EXPECT_LT(maxDiff(he, f.node->tcComputeForwardPlain({x})), 1e-9);
  EXPECT_EQ(he.getShape(), (std::vector<int>{2, 6}));
  EXPECT_GT(rotations, 0);
}

namespace {

// The refusal of a reshape the packing cannot follow, and the layout's own words nested in
// it (which the refusal itself never shows).
std::pair<std::string, std::string> refusalOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    try {
      // This does nothing when e carries no nested exception; control then reaches the return with
      // an empty cause.
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      return {e.what(), cause.what()};
    }
    return {e.what(), ""};
  }
  // A marker in place of an exception makes the callers' comparisons fail with readable text when
  // f succeeds.
  return {"<no throw>", ""};
}

} // namespace

// Plain validation, which initHe runs first, accepts the shape, and the plain pass still works
// after the refusal; only stepInitHe throws.
TEST(ReshapeNodeTest, AReshapeThePackingCannotFollowIsRefusedByNameAtHeInitialisationOnly)
{
  ReshapeFixture f(PlainShape({-1, 4}, 0), PlainShape({-1, 1, 4}, 0));
  f.node->setName("raise");
  const auto [refusal, cause] =
      refusalOf([&] { f.initHe(shapeOf({TTDim(2, 2), TTDim(4, 4), TTDim(1, 1)})); });
  EXPECT_EQ(refusal, "The reshape raise of " + PlainShape({-1, 4}, 0).toString(VERBOSITY_REGULAR) +
                         " into " + PlainShape({-1, 1, 4}, 0).toString(VERBOSITY_REGULAR) +
                         " cannot be computed under encryption: the packing of its input cannot "
                         "hold the new shape (the plain network computes it). Reshape the "
                         "samples before encrypting them, or export the model without this "
                         "reshape");
  // The target has three dimensions but the input's mapping has an order of two, and the nested
  // assertion text names that limit.
  EXPECT_NE(cause.find("dims.size() <= getOrigOrder()"), std::string::npos) << cause;
  EXPECT_EQ(f.node->tcComputeForwardPlain({counting({2, 4})}).getShape(),
            (std::vector<int>{2, 1, 4}));
  ReshapeFixture batch(PlainShape({-1, 4}, 0), PlainShape({-1, 4}, 0));
  batch.initHe(shapeOf({TTDim(2, 2), TTDim(4, 4)}));
  // The new shape moves the batch from dimension 0 to dimension 1. stepInitHe is then called
  // directly, without validating again, so the refusal comes from the mapping step.
  batch.reshape().setNewShape(PlainShape({4, -1}, 1));
  const auto [moved, why] = refusalOf([&] { batch.node->stepInitHe(); });
  // Searching backwards from position 0 can only match at the start, so this tests a prefix.
  EXPECT_EQ(moved.rfind("The reshape ", 0), 0u) << moved;
  EXPECT_EQ(moved.find("mapping"), std::string::npos) << moved;
  EXPECT_NE(why.find("targetShape.at(*batchDim) == -1"), std::string::npos) << why;
}

// Apart from the batch, 3 * 4 = 12 elements cannot become 10; plain validation already refuses
// this, before any layout exists.
TEST(ReshapeNodeTest, DifferentElementCountsNameBothShapes)
{
  ReshapeFixture f(PlainShape({-1, 3, 4}, 0), PlainShape({-1, 10}, 0));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { f.node->stepValidateAndInitPlainInfo(); }),
            "NN reshape: existing shape " + PlainShape({-1, 3, 4}, 0).toString(VERBOSITY_REGULAR) +
                " and new shape " + PlainShape({-1, 10}, 0).toString(VERBOSITY_REGULAR) +
                " have different number of elements");
}

TEST(ReshapeNodeTest, ALoadedMetadataOnlyNodeKeepsItsMappingAndCopies)
{
  ReshapeFixture f(PlainShape({-1, 4, 1, 1}, 0), PlainShape({-1, 4}, 0));
  f.initHe(shapeOf({TTDim(2, 2), TTDim(4, 4), TTDim(1, 1), TTDim(1, 1)}));
  f.reshape().setMetadataOnly(true);
  std::stringstream s;
  f.node->save(s);
  auto loaded = TcNode::constructByType(RESHAPE_NODE);
  loaded->load(s);
  auto& r = static_cast<ReshapeNode&>(*loaded);
  EXPECT_TRUE(r.getMetadataOnly());
  EXPECT_EQ(r.getNewShape(), PlainShape({-1, 4}, 0));
  // The loaded node has no inputs and never ran stepInitHe, so its mapping can only have come from
  // the stream.
  EXPECT_EQ(loaded->getOutputMetadata().tensorDimensionMapping,
            f.node->getOutputMetadata().tensorDimensionMapping);

  // The input's mapping is changed under the node; being metadata only, the node must keep its own
  // mapping when stepInitHe runs again.
  f.input->getOutputMetadata().tensorDimensionMapping =
      TensorDimensionMapping::createFromPerm({1, 0, -1, -1});
  const TensorDimensionMapping kept = f.node->getOutputMetadata().tensorDimensionMapping;
  f.node->stepInitHe();
  EXPECT_EQ(f.node->getOutputMetadata().tensorDimensionMapping, kept);
}

TEST(ReshapeNodeTest, TheTransformerRuleSwapsBetweenTheSplitAndThePlainLayout)
{
  FlagSetting splitDims("transformerUseSplitDims", true);
  // Both mappings describe the same slots. The batch sits in packed dimension 1; the 6 entries of
  // the split form run over packed dimensions 2 and 0, of sizes 2 and 3, which the plain form
  // holds as its dimensions 1 and 2. Entry 4 of 6 is thus entry (1, 1) of {2, 3}.
  const TensorDimensionMapping split =
      TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);
  const TensorDimensionMapping plain = TensorDimensionMapping::createFromPerm({2, 0, 1});
  struct Case
  {
    PlainShape in, target;
    TensorDimensionMapping inMapping, outMapping;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {PlainShape({-1, 1, 6}, 0), PlainShape({-1, 2, 3}, 0), split, plain,
            "getInputMapping() == ex"},
           {PlainShape({-1, 2, 3}, 0), PlainShape({-1, 1, 6}, 0), plain, split,
            "getInputMapping() == TensorDimensionMapping({2, 0, 1})"}}) {
    ReshapeFixture f(c.in, c.target);
    f.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
    f.node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = f.input->getOutputMetadata();
    md.ttShape = shapeOf({TTDim(3, 4), TTDim(2, 2), TTDim(2, 2)});
    md.tensorDimensionMapping = c.inMapping;
    md.chainIndex = 3;
    f.node->stepInitHe();
    EXPECT_EQ(f.node->getOutputMetadata().tensorDimensionMapping, c.outMapping);
    // Each direction accepts just one input mapping, so giving the node the mapping meant for its
    // output must be refused, with the expected mapping named in the cause.
    md.tensorDimensionMapping = c.outMapping;
    const auto [refusal, cause] = refusalOf([&] { f.node->stepInitHe(); });
    EXPECT_EQ(refusal.rfind("The reshape ", 0), 0u) << refusal;
    EXPECT_NE(cause.find(c.refusal), std::string::npos) << cause;
  }
}
