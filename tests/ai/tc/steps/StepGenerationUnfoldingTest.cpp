/*
 * Checks the unfolding of one circuit into chained copies, in which each later fold works on a
 * sequence one token longer than the fold before. generationCircuit builds a small validated
 * circuit, and byName and names find nodes by the fold number that the step puts in front of their
 * names. Some tests run the whole step through setNumUnfoldIterations and apply. Others call its
 * parts directly: the slice name pattern, the mask growth and the tracing of a dimension through a
 * reshape.
 */
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/ai/tc/steps/StepGenerationUnfolding.h"

#include <gtest/gtest.h>

#include <regex>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The step finds the slice by name, so this string has to end in the form that sliceNodePattern
// accepts.
const std::string lastPosition = "model/sequential.10/sequential.10.0/Gather";

// input [1, 128, 64] -> reshape [1, 128, 8, 8] -> reshape [1, 128, 64] -> the slice of
// the last position [1, 1, 64]. slices: how many nodes carry the slice pattern.
std::unique_ptr<TensorCircuit> generationCircuit(int slices = 1)
{
  auto tc = std::make_unique<TensorCircuit>();
  tc->getConfig().fixedBatchSize = true;
  auto in = tc->addNode(INPUT_NODE, {});
  in->setName("input");
  in->setOutputShape(PlainShape({1, 128, 64}));
  auto r1 = tc->addNode(RESHAPE_NODE, {in});
  r1->setName("split_heads");
  static_cast<ReshapeNode&>(*r1).setNewShape(PlainShape({1, 128, 8, 8}));
  auto r2 = tc->addNode(RESHAPE_NODE, {r1});
  r2->setName("merge_heads");
  static_cast<ReshapeNode&>(*r2).setNewShape(PlainShape({1, 128, 64}));
  auto s = tc->addNode(SLICE_NODE, {r2});
  s->setName(lastPosition);
  // The lists are starts, ends and axes: the half-open range 127 to 128 on axis 1 keeps one
  // position out of 128.
  static_cast<SliceNode&>(*s).setSlices({127}, {128}, {1});
  // The extra slice reads position 0, not the last one. Its name alone makes it a second match for
  // the pattern.
  if (slices == 2) {
    auto again = tc->addNode(SLICE_NODE, {r2});
    again->setName("m/sequential.3/sequential.3.0/Gather");
    static_cast<SliceNode&>(*again).setSlices({0}, {1}, {1});
  }
  // Starts at 1 because the input's shape was set by hand. Plain index order is enough here, as
  // each node was added after its inputs.
  for (int i = 1; i < tc->getNumNodes(); ++i)
    tc->getNode(i).stepValidateAndInitPlainInfo();
  return tc;
}

// Returns null when no node has the name; if several have it, the one with the lowest index wins.
const TcNode* byName(const TensorCircuit& tc, const std::string& name)
{
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).getName() == name)
      return &tc.getNode(i);
  return nullptr;
}

// Lists the names in index order, so comparing two lists reveals renamed, added and reordered
// nodes alike.
std::vector<std::string> names(const TensorCircuit& tc)
{
  std::vector<std::string> res;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    res.push_back(tc.getNode(i).getName());
  return res;
}

} // namespace

TEST(StepGenerationUnfoldingTest, OneFoldOnlyRenamesAndAddsAnOutput)
{
  auto tc = generationCircuit();
  StepGenerationUnfolding step(*tc);
  step.setNumUnfoldIterations(1);
  step.apply();
  // The four nodes of the circuit plus one output. A single fold has no successor, so there is
  // nothing to concatenate or move.
  EXPECT_EQ(tc->getNumNodes(), 5);
  EXPECT_EQ(names(*tc), (std::vector<std::string>{"0.input", "0.split_heads", "0.merge_heads",
                                                   "0." + lastPosition, "0.output"}));
  EXPECT_EQ(tc->getNode(4).getType(), OUTPUT_NODE);
  EXPECT_EQ(tc->getNode(4).getInputNodes().at(0), &tc->getNode(3));
}

TEST(StepGenerationUnfoldingTest, ThreeFoldsChainCopiesThroughConcatenationsAndDeviceMoves)
{
  auto tc = generationCircuit();
  StepGenerationUnfolding step(*tc);
  step.setNumUnfoldIterations(3);
  step.apply();
  // Three folds have two links between them. Each link takes one concatenation and two device
  // moves, which gives 2 and 4; each fold has its own output and two reshapes, which gives 3 and
  // 6.
  EXPECT_EQ(tc->getNumNodes(CONCAT_NODE), 2);
  EXPECT_EQ(tc->getNumNodes(MOVE_DEVICE_NODE), 4);
  EXPECT_EQ(tc->getNumNodes(OUTPUT_NODE), 3);
  EXPECT_EQ(tc->getNumNodes(RESHAPE_NODE), 6);
  for (const char* n : {"1.concat_new_token", "2.concat_new_token", "0.output", "1.output",
                        "2.output", "2.split_heads"})
    EXPECT_NE(byName(*tc, n), nullptr) << n;

  // Fold 2 reads a sequence two tokens longer: its slice, reshape and input follow.
  const auto& slice = static_cast<const SliceNode&>(*byName(*tc, "2." + lastPosition));
  // The range 127 to 128 has moved up by two, so it still selects the last of now 130 positions.
  EXPECT_EQ(slice.getStarts(), (std::vector<int32_t>{129}));
  EXPECT_EQ(slice.getEnds(), (std::vector<int32_t>{130}));
  const auto& reshape = static_cast<const ReshapeNode&>(*byName(*tc, "2.split_heads"));
  // Only the sequence dimension grows, from 128 to 130; the split of 64 into 8 x 8 is kept.
  EXPECT_EQ(reshape.getNewShape().getShape(), (std::vector<int>{1, 130, 8, 8}));
  EXPECT_EQ(byName(*tc, "2.concat_new_token")->getOutputShape().getShape(),
            (std::vector<int>{1, 130, 64}));

  // Fold 1's input reaches fold 2's concatenation through a move to the CPU and back.
  const TcNode* concat2 = byName(*tc, "2.concat_new_token");
  // Going up from the concatenation meets the moves in reverse: first the one back to the default
  // device, then the one to the CPU.
  const TcNode* toDefault = concat2->getInputNodes().at(0);
  ASSERT_EQ(toDefault->getType(), MOVE_DEVICE_NODE);
  const TcNode* toCpu = toDefault->getInputNodes().at(0);
  ASSERT_EQ(toCpu->getType(), MOVE_DEVICE_NODE);
  EXPECT_EQ(toCpu->getInputNodes().at(0), byName(*tc, "1.concat_new_token"));
  tc->assertIntegrity();
}

TEST(StepGenerationUnfoldingTest, TheSlicePatternMatchesOnlyTheFirstSubmoduleGather)
{
  for (const auto& [name, matches] : std::vector<std::pair<std::string, bool>>{
           {"a/b/sequential.3/sequential.3.0/Gather", true},
           {"sequential.12/sequential.7.0/Gather", true},
           {"a/sequential.3/sequential.3.1/Gather", false},
           {"a/sequential.3/sequential.3.0/Gather_1", false},
           {"a/sequentialX3/sequential.3.0/Gather", false}})
    EXPECT_EQ(std::regex_search(name, StepGenerationUnfolding::sliceNodePattern), matches) << name;
}

TEST(StepGenerationUnfoldingTest, TheMaskGrowsWithTheFold)
{
  TensorCircuit tc;
  auto in = tc.addNode(INPUT_NODE, {});
  auto mul = tc.addNode(MUL_UNARY_NODE, {in});
  mul->setName("l0/attention/scale_mask_softmax/softmax_range_aware/Mul");
  StepGenerationUnfolding step(tc);
  // For fold 2 the side of the mask is 128 + 2 = 130. The node had no weights before, so both the
  // tensor and its recorded shape come from this call.
  step.handleMaskNode(mul, 2);
  ASSERT_EQ(mul->getPlainWeights().at(0).getShape(), (std::vector<int>{1, 130, 130}));
  EXPECT_EQ(mul->getPlainWeightShapes().at(0), (std::vector<int>{1, 130, 130}));
  // The mask is causal: the last position sees itself, while row 128 must not see the later column
  // 129.
  EXPECT_EQ(mul->getPlainWeights()[0].at(0, 129, 129), 1.0);
  EXPECT_EQ(mul->getPlainWeights()[0].at(0, 128, 129), 0.0);
}

TEST(StepGenerationUnfoldingTest, AGrownDimensionIsTracedThroughAReshape)
{
  // The result is the index of the kept dimension in the new shape. Dropping the leading 1 moves
  // the 128 from index 1 to index 0.
  EXPECT_EQ(StepGenerationUnfolding::findDimAfterReshape({1, 128, 64}, {1, 128, 8, 8}, 1), 1);
  EXPECT_EQ(StepGenerationUnfolding::findDimAfterReshape({1, 128, 64}, {128, 64}, 1), 0);
  // The element counts agree, since 64 * 2 * 64 equals 128 * 64. What is refused is that 128 is
  // split, so no single output dimension carries it on.
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              StepGenerationUnfolding::findDimAfterReshape({1, 128, 64}, {1, 64, 2, 64}, 1);
            }),
            "Unfolding failed: Invalid reshape node [1,128,64] -> [1,64,2,64]: dimension 1 of "
            "the input shape was expected to be kept unchanged, while it could not be mapped "
            "to any dimension in the output shape");
}

TEST(StepGenerationUnfoldingTest, ARefusedUnfoldingLeavesTheCircuitAsItWas)
{
  struct Case
  {
    int slices, folds;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {2, 3,
            "Each fold is expected to contain exactly one slice node that endswith name "
            "module/sequential.10/sequential.10.0/Gather, but 2 were found in the current "
            "fold."},
           {1, 0, "Unfolding needs at least one fold, 0 given"},
           {1, -1, "Unfolding needs at least one fold, -1 given"}}) {
    auto tc = generationCircuit(c.slices);
    // The fold prefix would show up in these names, so comparing them afterwards proves that the
    // checks ran before the first renaming.
    const std::vector<std::string> before = names(*tc);
    StepGenerationUnfolding step(*tc);
    step.setNumUnfoldIterations(c.folds);
    EXPECT_EQ(errorOf<std::exception>([&] { step.apply(); }), c.error);
    EXPECT_EQ(names(*tc), before);
    // The 3 stands for the input and the two reshapes.
    EXPECT_EQ(tc->getNumNodes(), 3 + c.slices);
  }
}
