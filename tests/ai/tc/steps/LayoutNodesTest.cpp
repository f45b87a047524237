/*
 * Checks the three nodes that only relabel dimensions: transpose, unsqueeze and squeeze. Each
 * works on two levels: stepValidateAndInitPlainInfo derives the plain output shape, then
 * stepInitHe derives the mapping from packed to original dimensions out of the input's metadata.
 * The tests fill that metadata by hand between the two calls, since no packing step runs here. The
 * last test chains all three nodes and compares the encrypted result with the plain one, while
 * counting rotations and multiplications.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/SimulatorUtils.h"
#include "norvanta/ai/tc/nodes/SqueezeNode.h"
#include "norvanta/ai/tc/nodes/TransposeNode.h"
#include "norvanta/ai/tc/nodes/UnsqueezeNode.h"
#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// An input of the given plain shape feeding one node of the kind.
struct OneNode
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;

  OneNode(NodeType kind, const std::vector<int>& shape)
  {
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({PlainShape(shape, 0)});
    node = tc.addNode(kind, {input});
    // Only the input is validated here. The node waits until the test has given it its permutation
    // or axes, which its own validation reads.
    input->stepValidateAndInitPlainInfo();
  }
  template <typename T>
  T& as()
  {
    return static_cast<T&>(*node);
  }
  std::string validationError()
  {
    return errorOf<std::runtime_error>([&] { node->stepValidateAndInitPlainInfo(); });
  }
};

// Entry k is the original dimension held by packed dimension k, or nullopt if that packed
// dimension holds none.
std::vector<std::optional<int>> packedToOrig(const TcNode& node)
{
  return node.getOutputMetadata().tensorDimensionMapping.getPackedToOrigMapping();
}

} // namespace

TEST(LayoutNodesTest, TransposeRelabelsDimensionsWithoutMovingSlots)
{
  OneNode f(TRANSPOSE_NODE, {-1, 3, 5});
  auto& t = f.as<TransposeNode>();
  t.setPerm({0, 2, 1});
  t.stepValidateAndInitPlainInfo();
  EXPECT_EQ(t.getOutputShape(), PlainShape({-1, 5, 3}, 0));
  // Three original dimensions lie on four packed ones, so the last packed dimension stays free.
  f.input->getOutputMetadata().tensorDimensionMapping = TensorDimensionMapping::createTrivial(3, 4);
  f.input->getOutputMetadata().chainIndex = 3;
  t.stepInitHe();
  // Packed dimension 1 still holds the input's dimension 1, which is now the output's dimension 2,
  // and the reverse holds for packed dimension 2. The free one has no original dimension, so the
  // packed permutation maps it to itself.
  EXPECT_EQ(packedToOrig(t), (std::vector<std::optional<int>>{0, 2, 1, std::nullopt}));
  EXPECT_EQ(t.getPackedPerm(), (std::vector<int32_t>{0, 2, 1, 3}));

  auto he = mockup(64);
  f.tc.setHeContext(*he);
  // The tile sizes multiply to 2 * 4 * 8 * 1 = 64, the slot count of the context.
  const TTShape shape = shapeOf({TTDim(2, 2), TTDim(3, 4), TTDim(5, 8), TTDim(1, 1)});
  auto in = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *he, counting({2, 3, 5}), shape, f.input->getOutputMetadata().tensorDimensionMapping, 3));
  auto out = t.forwardHe({in});
  // Transpose returns a new tile tensor with the same shape and contents, unlike squeeze and
  // unsqueeze, which hand back the input pointer itself.
  EXPECT_NE(out, in);
  EXPECT_EQ(out->getShape(), in->getShape());
  TTEncoder enc(*he);
  // The difference must be exactly 0, not merely small, as no arithmetic may touch the slots.
  EXPECT_EQ(maxDiff(enc.decryptDecodeDouble(*out), enc.decryptDecodeDouble(*in)), 0);

  const DoubleTensor y = t.tcComputeForwardPlain({counting({2, 3, 5})});
  EXPECT_EQ(y.getShape(), (std::vector<int>{2, 5, 3}));
  EXPECT_EQ(y.at(1, 4, 2), counting({2, 3, 5}).at(1, 2, 4));
  // The gradient arrives in the output's shape and must go back in the input's.
  DoubleTensor ones({2, 5, 3});
  ones.setVal(1);
  EXPECT_EQ(t.tcComputeBackwardPlain(ones, {counting({2, 3, 5})}).at(0).getShape(),
            (std::vector<int>{2, 3, 5}));

  // Saved after stepInitHe, so the record also carries the packed permutation.
  std::stringstream s;
  t.save(s);
  const std::string bytes = s.str();
  TransposeNode loaded;
  loaded.load(s);
  EXPECT_EQ(loaded.getPerm(), t.getPerm());
  EXPECT_EQ(loaded.getPackedPerm(), t.getPackedPerm());

  // A record cut inside the kind's own fields changes nothing, the base record included.
  TransposeNode untouched;
  untouched.setName("kept");
  untouched.setPerm({0, 1});
  std::istringstream cut(bytes.substr(0, bytes.size() - 2));
  EXPECT_THROW(untouched.load(cut), std::runtime_error);
  EXPECT_EQ(untouched.getName(), "kept");
  EXPECT_EQ(untouched.getPerm(), (std::vector<int32_t>{0, 1}));
}

TEST(LayoutNodesTest, TransposeRefusesIllegalPermutations)
{
  struct Case
  {
    std::vector<int32_t> perm;
    std::vector<int> shape;
    std::string tail;
  };
  // The cases are a moved batch dimension, a repeated dimension that leaves 2 out, and a
  // permutation of two entries for a tensor of three dimensions. Only the start and the end of
  // each message are compared.
  for (const Case& c : std::vector<Case>{
           {{1, 0}, {-1, 4}, ", permutation cannot move the batch dimension (0)"},
           {{0, 1, 1},
            {-1, 4, 5},
            ", permutation must include all dimensions, missing dimension 2"},
           {{0, 1}, {-1, 4, 5}, ", permutation and tensor must have the same order"}}) {
    OneNode f(TRANSPOSE_NODE, c.shape);
    f.as<TransposeNode>().setPerm(c.perm);
    const std::string msg = f.validationError();
    EXPECT_TRUE(startsWith(msg, "NN transpose illegal permutation ")) << msg;
    EXPECT_EQ(msg.substr(msg.size() - c.tail.size()), c.tail) << msg;
  }
  // With a fixed batch size, dimension 0 is treated like the others, so the {1, 0} refused above
  // now turns {2, 4} into {4, 2}.
  OneNode fixed(TRANSPOSE_NODE, {2, 4});
  fixed.tc.getConfig().fixedBatchSize = true;
  fixed.as<TransposeNode>().setPerm({1, 0});
  fixed.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(fixed.node->getOutputShape().getShape(), (std::vector<int>{4, 2}));
}

TEST(LayoutNodesTest, UnsqueezeLaysTheNewDimensionOnAFreePackedDimension)
{
  OneNode f(UNSQUEEZE_NODE, {-1, 5});
  auto& u = f.as<UnsqueezeNode>();
  u.setAxes({1});
  u.stepValidateAndInitPlainInfo();
  EXPECT_EQ(u.getOutputShape(), PlainShape({-1, 1, 5}, 0));
  // Two original dimensions on three packed ones leave exactly one packed dimension for a new
  // axis.
  f.input->getOutputMetadata().tensorDimensionMapping = TensorDimensionMapping::createTrivial(2, 3);
  f.input->getOutputMetadata().chainIndex = 3;
  u.stepInitHe();
  // The old dimension 1 becomes 2 but stays on packed dimension 1, and the new dimension 1 takes
  // the free packed dimension 2.
  EXPECT_EQ(packedToOrig(u), (std::vector<std::optional<int>>{0, 2, 1}));
  // Two new axes fit the plain shape but not the packing: 2 + 2 = 4 dimensions exceed the 3 packed
  // ones, so only stepInitHe fails.
  u.setAxes({1, 2});
  u.stepValidateAndInitPlainInfo();
  EXPECT_EQ(assertionOf([&] { u.stepInitHe(); }),
            "axes.size() + getInputMapping().getOrigOrder() <= getInputMapping().getOrder()");

  // A negative axis counts from the end of the output's dimensions: with three of them, -1 becomes
  // 2. Validation stores the resolved value, and that is what gets saved.
  u.setAxes({-1});
  u.stepValidateAndInitPlainInfo();
  EXPECT_EQ(u.getAxes(), (std::vector<int32_t>{2}));
  std::stringstream s;
  u.save(s);
  UnsqueezeNode loaded;
  loaded.load(s);
  EXPECT_EQ(loaded.getAxes(), (std::vector<int32_t>{2}));
  u.setAxes({0});
  EXPECT_EQ(f.validationError(),
            "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension");
  // A fixed batch size lifts the ban on axis 0, and the new dimension goes in front of the batch.
  OneNode fixed(UNSQUEEZE_NODE, {2, 5});
  fixed.tc.getConfig().fixedBatchSize = true;
  fixed.as<UnsqueezeNode>().setAxes({0});
  fixed.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(fixed.node->getOutputShape().getShape(), (std::vector<int>{1, 2, 5}));

  auto he = mockup(16);
  // A tile tensor without contents is enough here, because the forward pass only has to return the
  // same pointer.
  auto in = std::make_shared<const CTileTensor>(*he);
  EXPECT_EQ(u.forwardHe({in}), in);
}

TEST(LayoutNodesTest, SqueezeRemovesUnitDimensionsAndKeepsTheirPackedDimensions)
{
  // With no axes given, validation picks every dimension of size 1. Here those are 1 and 3; the
  // unknown batch size -1 does not count as one.
  OneNode all(SQUEEZE_NODE, {-1, 1, 5, 1});
  all.node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(all.as<SqueezeNode>().getAxes(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(all.node->getOutputShape(), PlainShape({-1, 5}, 0));

  OneNode f(SQUEEZE_NODE, {-1, 1, 5});
  auto& q = f.as<SqueezeNode>();
  q.setAxes({2});
  const std::string msg = f.validationError();
  EXPECT_TRUE(startsWith(msg, "Illegal axis 2 for squeeze with input ")) << msg;
  EXPECT_NE(msg.find(", dimension size is not 1"), std::string::npos) << msg;
  // The batch has size 1, so the size check alone would let it through; the refusal comes from its
  // being the batch dimension.
  OneNode unitBatch(SQUEEZE_NODE, {1, 1, 5});
  unitBatch.as<SqueezeNode>().setAxes({0});
  EXPECT_EQ(unitBatch.validationError(),
            "Illegal axis 0 for squeeze, cannot squeeze the batch dimension");
  // The node can be used again after a refusal once it has been given a legal axis.
  q.setAxes({1});
  q.stepValidateAndInitPlainInfo();
  f.input->getOutputMetadata().tensorDimensionMapping = TensorDimensionMapping::createTrivial(3);
  f.input->getOutputMetadata().chainIndex = 3;
  q.stepInitHe();
  // Packed dimension 1 keeps its place but no longer holds an original dimension, while the old
  // dimension 2 becomes 1 on packed dimension 2.
  EXPECT_EQ(packedToOrig(q), (std::vector<std::optional<int>>{0, std::nullopt, 1}));
  const DoubleTensor y = q.tcComputeForwardPlain({counting({2, 1, 5})});
  EXPECT_EQ(y.getShape(), (std::vector<int>{2, 5}));
  auto he = mockup(16);
  auto in = std::make_shared<const CTileTensor>(*he);
  EXPECT_EQ(q.forwardHe({in}), in);
}

TEST(LayoutNodesTest, AChainOfRelabellingsRunsEquallyInPlainAndUnderHeWithoutOperations)
{
  TensorCircuit tc;
  auto input = tc.addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 3, 5}, 0)});
  auto transpose = tc.addNode(TRANSPOSE_NODE, {input});
  static_cast<TransposeNode&>(*transpose).setPerm({0, 2, 1});
  auto unsqueeze = tc.addNode(UNSQUEEZE_NODE, {transpose});
  static_cast<UnsqueezeNode&>(*unsqueeze).setAxes({1});
  auto squeeze = tc.addNode(SQUEEZE_NODE, {unsqueeze});
  static_cast<SqueezeNode&>(*squeeze).setAxes({1});
  auto output = tc.addNode(OUTPUT_NODE, {squeeze});
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  // No weight step runs on this circuit, so the flag is set by hand.
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  const DoubleTensor x = counting({2, 3, 5});
  // One slot for each of the five nodes; index 4 is the output node, added last.
  std::vector<DoubleTensor> plain(5);
  TcComputeForwardPlain(plain).apply(tc, {std::make_shared<const DoubleTensor>(x)});
  EXPECT_EQ(plain[4].getShape(), (std::vector<int>{2, 5, 3}));

  auto he = mockup(64);
  tc.setHeContext(*he);
  HeTensorMetadata& md = input->getOutputMetadata();
  // The fourth packed dimension is the room unsqueeze needs. The mapping goes from {0, 1, 2, none}
  // to {0, 2, 1, none} after transpose, {0, 3, 2, 1} after unsqueeze and back to {0, 2, 1, none}
  // after squeeze.
  md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(3, 4);
  md.ttShape = shapeOf({TTDim(2, 2), TTDim(3, 4), TTDim(5, 8), TTDim(1, 1)});
  md.chainIndex = 6;
  md.scaleFactor = 1;
  tc.resetOutputCache(true);
  input->setCachedOutput(std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex)));
  he->startOperationCountTrack();
  const RunStats& stats = *he->getRunStats();
  // Counts are taken as a baseline after the input is packed, so that only work done by the four
  // nodes can change them.
  const int rotations = stats.getOperationCount(RunStats::ROTATE);
  const int products = stats.getOperationCount(RunStats::MULTIPLY_RAW) +
                       stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW);
  // The order matters, because each node takes its input from the one before it. The metadata and
  // cached output read below come from these calls, as stepInitHe is not called directly.
  for (const auto& node : {transpose, unsqueeze, squeeze, output})
    SimulatorUtils::simulateNode(*node);
  EXPECT_EQ(stats.getOperationCount(RunStats::ROTATE), rotations);
  EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW) +
                stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW),
            products);
  const HeTensorMetadata& outMd = output->getOutputMetadata();
  // The chain index the input started with, which shows that four nodes used up none of it.
  EXPECT_EQ(outMd.chainIndex, 6);
  const DoubleTensor he_ = TensorCircuitUtils::extractLogicalTensor(
      *output->getCachedOutput(), outMd.tensorDimensionMapping, 1);
  ASSERT_EQ(he_.getShape(), plain[4].getShape());
  EXPECT_LT(maxDiff(he_, plain[4]), 1e-6);
}
