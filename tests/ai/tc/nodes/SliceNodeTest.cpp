/*
 * Checks a slice node, which keeps the range from start up to but not including end on each listed
 * axis. SliceFixture builds an input and one slice; its runHe does validation, layout, packing and
 * the encrypted pass in one call and reports the rotations spent, which show whether whole tiles
 * were taken or slots had to move. The other tests cover refused ranges, the merging of
 * consecutive slices in a circuit, and the saved form.
 */
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

struct SliceFixture
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;

  SliceFixture(const PlainShape& in, const std::vector<int32_t>& starts,
               const std::vector<int32_t>& ends, const std::vector<int32_t>& axes)
  {
    input = tc.addNode(INPUT_NODE, {});
    input->setOutputShape(in);
    node = tc.addNode(SLICE_NODE, {input});
    slice().setSlices(starts, ends, axes);
  }
  SliceNode& slice() { return static_cast<SliceNode&>(*node); }
  // The encrypted result of x in the layout, and the rotations it took.
  std::pair<DoubleTensor, int> runHe(const DoubleTensor& x, const TTShape& shape, int slots)
  {
    auto he = mockup(slots);
    tc.setHeContext(*he);
    // Validation is part of runHe, so callers may read the node's output shape right after it.
    node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = input->getOutputMetadata();
    md.ttShape = shape;
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(shape.getNumDims());
    md.chainIndex = 3;
    node->stepInitHe();
    auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
    // The context is new on each call and tracking starts after packing, so the count needs no
    // earlier value taken off.
    he->startOperationCountTrack();
    auto out = node->forwardHe({in});
    return {TensorCircuitUtils::extractLogicalTensor(
                *out, node->getOutputMetadata().tensorDimensionMapping, 1),
            he->getRunStats()->getOperationCount(RunStats::ROTATE)};
  }
};

} // namespace

TEST(SliceNodeTest, AlignedStartsTakeWholeTilesOthersRemap)
{
  struct Case
  {
    PlainShape in;
    std::vector<int32_t> starts, ends, axes;
    TTShape layout;
    int slots;
    bool rotates;
  };
  // With tiles of 16, a start of 16 is the beginning of the second tile, which is taken whole. A
  // start of 8 lies inside the first tile, and the range 8 to 24 straddles two, so slots must be
  // rotated. In the last case the starts 4 and 0 are both multiples of the tile size 4.
  for (const Case& c : std::vector<Case>{{PlainShape({-1, 32}, 0),
                                          {16},
                                          {32},
                                          {1},
                                          shapeOf({TTDim(2, 2), TTDim(32, 16)}),
                                          32,
                                          false},
                                         {PlainShape({-1, 32}, 0),
                                          {8},
                                          {24},
                                          {1},
                                          shapeOf({TTDim(2, 2), TTDim(32, 16)}),
                                          32,
                                          true},
                                         {PlainShape({-1, 8, 8}, 0),
                                          {4, 0},
                                          {8, 4},
                                          {1, 2},
                                          shapeOf({TTDim(2, 2), TTDim(8, 4), TTDim(8, 4)}),
                                          32,
                                          false}}) {
    SliceFixture f(c.in, c.starts, c.ends, c.axes);
    const DoubleTensor x = counting(c.in.getShapeWithBatchSize(2));
    const auto [he, rotations] = f.runHe(x, c.layout, c.slots);
    const DoubleTensor plain = f.node->tcComputeForwardPlain({x});
    EXPECT_EQ(f.node->getOutputShape().getShape().at(1), c.ends[0] - c.starts[0]);
    EXPECT_LT(maxDiff(he, plain), 1e-9);
    // An aligned slice must spend no rotation at all, and an unaligned one at least one.
    EXPECT_EQ(rotations > 0, c.rotates);
  }
}

TEST(SliceNodeTest, RangesOutsideTheAxisAreRefusedNamingTheNode)
{
  struct Case
  {
    std::vector<int32_t> starts, ends, axes;
    std::string part;
  };
  // A negative start is refused, not counted from the end, and so is an empty range such as [4,
  // 4). The last case has two starts for one end and one axis.
  for (const Case& c :
       std::vector<Case>{{{-1}, {4}, {1}, "illegal range [-1, 4) of axis 1"},
                         {{0}, {40}, {1}, "illegal range [0, 40) of axis 1 of size 32"},
                         {{4}, {4}, {1}, "illegal range [4, 4)"},
                         {{0}, {4}, {5}, "axis 5 is outside the order 2"},
                         {{0, 1}, {4}, {1}, "must have the same length"}}) {
    SliceFixture f(PlainShape({-1, 32}, 0), c.starts, c.ends, c.axes);
    const std::string msg =
        errorOf<std::invalid_argument>([&] { f.node->stepValidateAndInitPlainInfo(); });
    // The input was added first and has index 0, so the slice is node 1.
    EXPECT_TRUE(startsWith(msg, "Node [1] Slice: ")) << msg;
    EXPECT_NE(msg.find(c.part), std::string::npos) << msg;
  }
  // Empty lists keep the shape and copy under HE; the plain slicing refuses them.
  SliceFixture empty(PlainShape({-1, 4}, 0), {}, {}, {});
  const auto [he, rotations] =
      empty.runHe(counting({2, 4}), shapeOf({TTDim(2, 2), TTDim(4, 4)}), 8);
  EXPECT_EQ(empty.node->getOutputShape(), PlainShape({-1, 4}, 0));
  EXPECT_EQ(maxDiff(he, counting({2, 4})), 0);
  EXPECT_EQ(assertionOf([&] { empty.node->tcComputeForwardPlain({counting({2, 4})}); }),
            "!starts.empty()");
}

// The second slice's ranges count from the start of the first one's output. On axis 1, [1, 4)
// within [2, 10) becomes [3, 6), and axis 2, which the first does not cut, takes [0, 3) unchanged.
TEST(SliceNodeTest, ConsecutiveSlicesMergeIntoTheFirst)
{
  TensorCircuit tc;
  auto input = tc.addNode(INPUT_NODE, {});
  auto first = tc.addNode(SLICE_NODE, {input});
  auto second = tc.addNode(SLICE_NODE, {first});
  auto out = tc.addNode(OUTPUT_NODE, {second});
  static_cast<SliceNode&>(*first).setSlices({2}, {10}, {1});
  static_cast<SliceNode&>(*second).setSlices({1, 0}, {4, 3}, {1, 2});
  tc.aggregateSliceNodes();
  // Of the four nodes the second slice is gone, and the output node now reads from the first.
  EXPECT_EQ(tc.getNumNodes(), 3);
  const auto& s = static_cast<SliceNode&>(*first);
  EXPECT_EQ(s.getStarts(), (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(s.getEnds(), (std::vector<int32_t>{6, 3}));
  EXPECT_EQ(s.getAxes(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(out->getInputNodes().at(0), first.get());

  // A producer with two consumers stays; a range beyond its producer's is refused.
  TensorCircuit two;
  auto in2 = two.addNode(INPUT_NODE, {});
  auto shared = two.addNode(SLICE_NODE, {in2});
  auto a = two.addNode(SLICE_NODE, {shared});
  auto b = two.addNode(SLICE_NODE, {shared});
  static_cast<SliceNode&>(*shared).setSlices({2}, {10}, {1});
  two.aggregateSliceNodes();
  // Merging a or b into the shared slice would change what the other one reads, so all four nodes
  // remain.
  EXPECT_EQ(two.getNumNodes(), 4);

  TensorCircuit beyond;
  auto in3 = beyond.addNode(INPUT_NODE, {});
  auto p = beyond.addNode(SLICE_NODE, {in3});
  auto q = beyond.addNode(SLICE_NODE, {p});
  static_cast<SliceNode&>(*p).setSlices({2}, {10}, {1});
  // The producer leaves 10 - 2 = 8 entries, so an end of 9 is outside them, even though the
  // original axis might be long enough.
  static_cast<SliceNode&>(*q).setSlices({1}, {9}, {1});
  const std::string msg = errorOf<std::invalid_argument>([&] { beyond.aggregateSliceNodes(); });
  EXPECT_NE(msg.find("illegal range [1, 9) of axis 1 of size 8"), std::string::npos) << msg;
  // The refusal comes before anything is changed: the producer keeps its range and all three nodes
  // are still there.
  EXPECT_EQ(static_cast<SliceNode&>(*p).getEnds(), (std::vector<int32_t>{10}));
  EXPECT_EQ(beyond.getNumNodes(), 3);
}

TEST(SliceNodeTest, SavedListsComeBackInOrder)
{
  // The axes are deliberately out of order, so sorting them on saving or loading, or pairing a
  // range with the wrong axis, would show.
  SliceFixture f(PlainShape({-1, 8, 8}, 0), {1, 2}, {3, 4}, {2, 1});
  std::stringstream s;
  f.node->save(s);
  auto loaded = TcNode::constructByType(SLICE_NODE);
  loaded->load(s);
  const auto& l = static_cast<SliceNode&>(*loaded);
  EXPECT_EQ(l.getStarts(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(l.getEnds(), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(l.getAxes(), (std::vector<int32_t>{2, 1}));
}
