/*
 * Checks the nodes that add, subtract or multiply an input by a constant, mostly by comparing an
 * encrypted run with the plain pass. ConstFixture builds a circuit of an input and one such node;
 * its runHe validates the node, packs the input, sets the scales, encodes the constant and runs
 * forward. It keeps the packed input and output, which the backward test hands on to backwardHe.
 * Tests that look at the encoded constant, its chain index or the broadcasting description call
 * runHe first, while the plain and validation tests go without it.
 */
#include "ai/tc/TcTestNet.h"

#include "norvanta/ai/HeProfile.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/ElementwiseUnaryNodes.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// An input feeding one node with a constant operand.
struct ConstFixture
{
  // Members are built in declaration order and destroyed in reverse, so this setting is in place
  // before the circuit exists and outlives it.
  FlagSetting storedScales{"newScaleHandleAlgorithm", false};
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<TcNode> node;
  // Kept from runHe for the backward pass, which needs the forward input again and packs its
  // gradient at the output's chain index.
  std::shared_ptr<const CTileTensor> lastInput;
  std::shared_ptr<const CTileTensor> lastOutput;

  ConstFixture(NodeType kind, const PlainShape& in, const DoubleTensor& constant,
               bool fixedBatch = false)
  {
    net.own(tc);
    tc.getConfig().fixedBatchSize = fixedBatch;
    tc.getConfig().encryptedParameters = false;
    input = tc.addNode(INPUT_NODE, {});
    input->setInputShapes({in});
    node = tc.addNode(kind, {input});
    // The constant is given before the node is validated, because validation weighs its shape
    // against the input's.
    node->setPlainWeightShape(0, constant.getShape());
    node->setPlainWeight(0, constant);
    // Only the input is validated here. The node is left to the test, so that a refusal can be
    // caught and setWeightIsLeft can be called first.
    input->stepValidateAndInitPlainInfo();
  }
  ElementwiseBroadcastingUnaryNode& unary()
  {
    // The cast is unchecked: kind must name a node derived from ElementwiseBroadcastingUnaryNode.
    return static_cast<ElementwiseBroadcastingUnaryNode&>(*node);
  }
  std::string validationError()
  {
    return errorOf<std::runtime_error>([&] { node->stepValidateAndInitPlainInfo(); });
  }
  // Packs x into the layout at the input's scale (with the unused slots of dimension
  // unknownDim marked unknown) and runs the node under HE.
  DoubleTensor runHe(const HeContext& he, const DoubleTensor& x, const TTShape& shape,
                     double inScale, double outScale, int unknownDim = -1)
  {
    tc.setHeContext(he);
    node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = input->getOutputMetadata();
    // With the trivial mapping, packed dimension i holds logical dimension i, so shape must list
    // its dimensions in the order of x.
    md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(shape.getNumDims());
    md.chainIndex = 4;
    DoubleTensor scaled = x;
    // Packing gets the values already multiplied by the input scale, and the node is told the same
    // factor below. With inScale 2, an input of -2 is packed as -4.
    scaled.multiplyScalar(inScale);
    auto packed = std::make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, scaled, shape, md.tensorDimensionMapping, md.chainIndex));
    if (unknownDim >= 0)
      packed->setDimUnknown(unknownDim);
    // Taken from the packed tensor and not from the shape argument, so that an unknown mark set
    // just above reaches the node before stepInitHe plans its work.
    md.ttShape = packed->getShape();
    node->initScaleHandlingMembers();
    // Both scales must be set before stepInitHe, since the constant is encoded to bridge them: for
    // a product it carries outScale / inScale.
    node->setInputScaleFactor(inScale, 0);
    node->getOutputMetadata().scaleFactor = outScale;
    node->stepInitHe();
    lastInput = packed;
    auto out = node->forwardHe({packed});
    lastOutput = out;
    // The backward test derives the layout of its gradient from this recorded shape.
    node->getOutputMetadata().ttShape = out->getShape();
    // Extraction takes the output scale out again, so callers can compare the result directly with
    // the plain pass.
    return TensorCircuitUtils::extractLogicalTensor(
        *out, node->getOutputMetadata().tensorDimensionMapping, node->getOutputScaleFactor());
  }
  // The encoded constant as it is stored, unscaled by nothing.
  DoubleTensor encodedConstant()
  {
    // Scale 1 leaves the constant's own factor in the values, which is what the scale test wants
    // to see.
    return TensorCircuitUtils::extractLogicalTensor(
        *node->getWeights().at(0), node->getWeightMetadata().at(0).tensorDimensionMapping, 1.0);
  }
};

// The 0 marks dimension 0 as the batch, whose size may be left open as -1. Cases with a fixed
// batch build a PlainShape without that mark.
PlainShape batched(const std::vector<int>& sizes) { return PlainShape(sizes, 0); }

} // namespace

TEST(ElementwiseUnaryNodesTest, ValidationKeepsTheBatchDimensionUnlessTheBatchIsFixed)
{
  struct Case
  {
    PlainShape in;
    std::vector<int> constant;
    bool fixedBatch;
    std::vector<int> out; // empty: refused with the tail below
    std::string tail;
  };
  const std::string same = "must be of size 1 in order to be duplicated against the batch "
                           "dimension of the input";
  const std::string bigger = "the order of the weight's shape cannot be bigger than that of "
                             "the input";
  // A constant of lower order lines up with the trailing dimensions, so [3, 4] meets the last two
  // of [-1, 3, 4]. At full order its batch size must be 1 while the batch is open. With a fixed
  // batch both sides may broadcast and the order may grow: [2, 4] with [3, 1, 4] gives [3, 2, 4].
  for (const Case& c : std::vector<Case>{
           {batched({-1, 3, 4}), {3, 4}, false, {-1, 3, 4}, ""},
           {batched({-1, 3, 4}), {1, 3, 4}, false, {-1, 3, 4}, ""},
           {batched({-1, 3, 4}), {2, 3, 4}, false, {}, same},
           {batched({-1, 4}), {1, 3, 4}, false, {}, bigger},
           {PlainShape({2, 4}), {3, 1, 4}, true, {3, 2, 4}, ""}}) {
    ConstFixture f(ADD_UNARY_NODE, c.in, DoubleTensor(c.constant), c.fixedBatch);
    if (c.out.empty()) {
      const std::string msg = f.validationError();
      // Only the start and the tail of the message are compared; the constant's shape printed
      // between them is not checked.
      EXPECT_TRUE(startsWith(msg, "NN cannot perform element-wise binary operation with "
                                  "broadcasting on a tensor of shape " +
                                      c.in.toString(VERBOSITY_REGULAR) + " and a weight of shape "))
          << msg;
      EXPECT_EQ(msg.substr(msg.size() - c.tail.size()), c.tail) << msg;
    } else {
      f.node->stepValidateAndInitPlainInfo();
      EXPECT_EQ(f.node->getOutputShape().getShape(), c.out);
    }
  }
  ConstFixture f(MUL_UNARY_NODE, batched({-1, 3, 4}), DoubleTensor({3, 4}));
  // This node has not been validated: the count 3 * 4 = 12 comes from the shape set in the
  // fixture.
  EXPECT_EQ(f.node->getNumParameters(), 12);
  EXPECT_TRUE(f.node->getScaleInfo().canChangeScale);
  EXPECT_TRUE(f.node->isOutputScaleIndependentOfInputScale());
}

TEST(ElementwiseUnaryNodesTest, EncryptedResultsMatchPlainAndTheConstantCarriesTheScale)
{
  auto he = mockup(8);
  DoubleTensor x({1, 3});
  x.at(0) = 1;
  x.at(1) = -2;
  x.at(2) = 0.5;
  const DoubleTensor c = counting({1, 3}, 2);
  // Each TTDim gives the original size, then the tile size. The tile sizes multiply to the 8 slots
  // of the context: 2 * 4.
  const TTShape layout = shapeOf({TTDim(1, 2), TTDim(3, 4)});
  struct Case
  {
    NodeType kind;
    bool weightIsLeft;
    double inScale, outScale, constantFactor;
  };
  // Sums and differences need both operands at one scale, so the constant takes the input's 2. A
  // product multiplies the scales, so reaching 8 from 2 leaves a factor of 4 to the constant.
  for (const Case& k : std::vector<Case>{{ADD_UNARY_NODE, true, 2, 2, 2},
                                         {SUB_UNARY_NODE, true, 2, 2, 2},
                                         {SUB_UNARY_NODE, false, 2, 2, 2},
                                         {MUL_UNARY_NODE, true, 2, 8, 4}}) {
    ConstFixture f(k.kind, batched({-1, 3}), c);
    f.unary().setWeightIsLeft(k.weightIsLeft);
    const DoubleTensor enc = f.runHe(*he, x, layout, k.inScale, k.outScale);
    const DoubleTensor plain = f.node->tcComputeForwardPlain({x});
    EXPECT_LT(maxDiff(enc, plain), 1e-6) << f.node->getTypeAsString() << k.weightIsLeft;
    DoubleTensor expected = c;
    expected.multiplyScalar(k.constantFactor);
    EXPECT_LT(maxDiff(f.encodedConstant(), expected), 1e-6) << f.node->getTypeAsString();
    // The constant sits at the chain index runHe gives the input, as nothing has to be cleared
    // before the two meet.
    EXPECT_EQ(f.node->getWeightMetadata().at(0).chainIndex, 4);
  }
  // A new node has the constant on the left and computes c - x; with x = -2 that is c + 2. Turning
  // the flag off gives x - c, here -2 - c.
  ConstFixture left(SUB_UNARY_NODE, batched({-1, 3}), c);
  EXPECT_DOUBLE_EQ(left.node->tcComputeForwardPlain({x}).at(0, 1), c.at(0, 1) + 2);
  left.unary().setWeightIsLeft(false);
  EXPECT_DOUBLE_EQ(left.node->tcComputeForwardPlain({x}).at(0, 1), -2 - c.at(0, 1));
}

// A constant of the input's order with size 1 along the batch ([1, n], as converters
// write a bias) holds one row for every sample, on a batch of any size.
TEST(ElementwiseUnaryNodesTest, AConstantOfSizeOneAlongTheBatchMeetsEverySample)
{
  auto he = mockup(8);
  const DoubleTensor c = counting({1, 3}, 2);
  for (NodeType kind : {ADD_UNARY_NODE, SUB_UNARY_NODE, MUL_UNARY_NODE}) {
    // Against a tile size of 2 along the batch, 1 leaves a slot unused, 2 fills the tile and 4
    // needs two tiles.
    for (int batch : {1, 2, 4}) {
      const DoubleTensor x = counting({batch, 3}, -3);
      ConstFixture f(kind, batched({-1, 3}), c);
      const double outScale = kind == MUL_UNARY_NODE ? 8 : 2;
      const TTShape layout = shapeOf({TTDim(batch, 2), TTDim(3, 4)});
      const DoubleTensor enc = f.runHe(*he, x, layout, 2, outScale);
      EXPECT_LT(maxDiff(enc, f.node->tcComputeForwardPlain({x})), 1e-6)
          << f.node->getTypeAsString() << " batch " << batch;
    }
  }
}

TEST(ElementwiseUnaryNodesTest, UnknownSlotsOnADuplicatedDimensionCostALevel)
{
  auto he = mockup(8);
  DoubleTensor x({1, 1});
  x.at(0) = 5;
  const DoubleTensor c = counting({1, 3});
  for (bool unknown : {false, true}) {
    ConstFixture f(MUL_UNARY_NODE, batched({-1, 1}), c);
    // Dimension 1 holds a single value in a tile of 4, and the node must copy it along the tile to
    // meet the three constants. If the other slots are unknown they would spoil the copies, so
    // they are cleared first; that takes a level, and the constant is encoded at 3 instead of 4.
    const TTShape layout = shapeOf({TTDim(1, 2), TTDim(1, 4)});
    const DoubleTensor enc = f.runHe(*he, x, layout, 1, 1, unknown ? 1 : -1);
    EXPECT_EQ(f.unary().getDimsDuplicated(), (std::vector<int32_t>{1}));
    EXPECT_EQ(f.unary().requiresClear(), unknown);
    EXPECT_EQ(f.node->getWeightMetadata().at(0).chainIndex, unknown ? 3 : 4);
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(enc.at(0, j), 5 * c.at(0, j), 1e-6);
  }
}

TEST(ElementwiseUnaryNodesTest, PlainGradientsReduceToTheConstantAndInputShapes)
{
  ConstFixture f(ADD_UNARY_NODE, PlainShape({2, 3}), counting({3}), true);
  f.node->resetPlainGradients();
  const DoubleTensor g = counting({2, 3});
  // Addition passes the output gradient to the input unchanged, so the values given as the input
  // do not affect the result.
  const std::vector<DoubleTensor> gx = f.node->tcComputeBackwardPlain(g, {counting({2, 3}, 7)});
  EXPECT_EQ(maxDiff(gx.at(0), g), 0);
  const DoubleTensor& gc = f.node->getPlainGradients().at(0);
  ASSERT_EQ(gc.getShape(), (std::vector<int>{3}));
  // The three constants were added to both rows, so each one's gradient is the sum of its column.
  for (int j = 0; j < 3; ++j)
    EXPECT_DOUBLE_EQ(gc.at(j), g.at(0, j) + g.at(1, j));
}

TEST(ElementwiseUnaryNodesTest, SavedNodesKeepTheOperandOrderAndDescription)
{
  auto he = mockup(8);
  ConstFixture f(SUB_UNARY_NODE, batched({-1, 3}), counting({1, 3}));
  // Set to the value a new node does not have, so a load that dropped the flag would be noticed.
  f.unary().setWeightIsLeft(false);
  f.runHe(*he, counting({1, 3}), shapeOf({TTDim(1, 2), TTDim(3, 4)}), 1, 1);
  f.node->clearHeContext();
  std::stringstream s;
  f.node->save(s);
  auto loaded = TcNode::constructByType(SUB_UNARY_NODE);
  loaded->load(s);
  auto& l = static_cast<ElementwiseBroadcastingUnaryNode&>(*loaded);
  EXPECT_FALSE(l.getWeightIsLeft());
  // The loaded node has not been initialized for HE, so its mapping and layout can only have come
  // from the stream.
  EXPECT_EQ(l.getBinaryOpInfo().outputMapping, f.unary().getBinaryOpInfo().outputMapping);
  EXPECT_EQ(l.getBinaryOpInfo().newOtherTtShape, f.unary().getBinaryOpInfo().newOtherTtShape);
  EXPECT_EQ(f.node->cloneWithoutWeights()->getType(), SUB_UNARY_NODE);
}

TEST(ElementwiseUnaryNodesTest, EncryptedGradientsMatchPlainOnesWithLazilyEncodedConstants)
{
  auto he = mockup(8);
  const DoubleTensor x = counting({1, 3});
  const DoubleTensor c = counting({1, 3}, 4);
  DoubleTensor g({1, 3});
  g.setVal(1);
  for (NodeType kind : {ADD_UNARY_NODE, MUL_UNARY_NODE}) {
    ConstFixture f(kind, batched({-1, 3}), c);
    // The constant sleeps between uses; every pass that reads it wakes it first.
    f.net.profile.lazyMode = LAZY_ENCODING;
    // With both scales at 1, the encrypted gradients below can be read at scale 1 and compared
    // directly.
    f.runHe(*he, x, shapeOf({TTDim(1, 2), TTDim(3, 4)}), 1, 1);
    f.node->resetGradientsHe();
    f.node->resetPlainGradients();
    const HeTensorMetadata& md = f.node->getOutputMetadata();
    // The constant is shared by every sample, duplicated over the batch's unused slot
    // too, which the output then holds as unknown; a gradient is packed clean.
    TTShape gShape = md.ttShape;
    gShape.clearUnknowns();
    // The gradient starts at the chain index where the forward output ended, not at the input's.
    auto gEnc = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *he, g, gShape, md.tensorDimensionMapping, f.lastOutput->getChainIndex()));
    std::vector<std::shared_ptr<CTileTensor>> grads;
    f.node->backwardHe(gEnc, {f.lastInput}, grads);
    // The backward pass must leave the constant asleep again.
    EXPECT_TRUE(f.node->getWeights().at(0)->isSleeping());
    const std::vector<DoubleTensor> plain = f.node->tcComputeBackwardPlain(g, {x});
    ASSERT_EQ(grads.size(), 1u);
    EXPECT_LT(
        maxDiff(TensorCircuitUtils::extractLogicalTensor(*grads[0], md.tensorDimensionMapping, 1),
                plain.at(0)),
        1e-6)
        << f.node->getTypeAsString();
    const HeTensorMetadata& wmd = f.node->getWeightMetadata().at(0);
    // The constant's gradient is laid out like the constant, so it is read with the weight's
    // mapping and not the output's.
    EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(*f.node->getGradients().at(0),
                                                               wmd.tensorDimensionMapping, 1),
                      f.node->getPlainGradients().at(0)),
              1e-6)
        << f.node->getTypeAsString();
  }
}
