/*
 * Covers element-wise addition, subtraction and multiplication of two inputs with broadcasting,
 * both plain and encrypted. Validation picks one input as the stable operand and the other as the
 * one to be rescaled to match it. The encrypted tests pack both inputs, which also sets the
 * layouts the node reads, then run the node and compare with its plain pass. Further tests look at
 * scale factors, gradients and saving, and several check that a refused call leaves tensors and
 * nodes as they were.
 */
#include "ai/tc/nodes/TwoInputsFixture.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/nodes/ElementwiseBinaryNodes.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A two-operand kind that records the operand objects it receives.
class SpyBinaryNode : public BinaryOpNode
{
public:
  // Not owned, so it is good for comparing addresses while the operand is alive. It is mutable
  // because performBinaryOp is const.
  mutable const CTileTensor* seenStable = nullptr;
  bool multiplicative = false;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<SpyBinaryNode>(*this);
  }
  // Code that goes by the node type takes this node for an addition.
  NodeType getType() const override { return ADD_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Spy"; }
  int getExpectedNumInputs() const override { return 2; }
  bool isMultiplicativeBinaryOp() const override { return multiplicative; }
  // Computes nothing: the first operand, which is passed as modifiable, stays as it came.
  void performBinaryOp(CTileTensor&, const CTileTensor& stable, int) const override
  {
    seenStable = &stable;
  }
};

// Marks dimension 0 as the batch. A PlainShape built without the second argument has no batch
// dimension, a difference the validation test relies on.
PlainShape batched(const std::vector<int>& sizes) { return PlainShape(sizes, 0); }

// The tiles hold 2 * 4 = 8 slots, the size of the contexts used below. A single column is not
// stored as 4 copies, so broadcasting it takes a duplication first.
TTShape rowShape(int cols) { return shapeOf({TTDim(1, 2), TTDim(cols, 4)}); }

} // namespace

TEST(ElementwiseBinaryNodesTest, TheLargerInputIsStableExceptInTheTransformerModes)
{
  struct Case
  {
    std::vector<int> s0, s1;
    std::string mode;
    int other;
  };
  for (const Case& c : std::vector<Case>{{{1, 4}, {1, 4}, "", 1},
                                         {{1, 1}, {1, 4}, "", 0},
                                         {{1, 4}, {1, 1}, "", 1},
                                         {{1, 1}, {1, 4}, ModelMode::TRANSFORMER_MODE, 1},
                                         {{1, 1}, {1, 4}, ModelMode::CUSTOM_GENERATION_MODE, 1}}) {
    TwoInputs f(ADD_BINARY_NODE, PlainShape(c.s0), PlainShape(c.s1), true);
    // Validation consults the mode when it picks the stable input, so the mode has to be set
    // before it.
    f.tc.getConfig().mode = c.mode;
    f.node->stepValidateAndInitPlainInfo();
    // Inputs of equal size leave input 1 as the other one. The transformer modes do the same even
    // for {1, 1} against {1, 4}, where size alone would pick input 0.
    EXPECT_EQ(f.binary().getIndexOfOther(), c.other) << c.mode;
  }
}

TEST(ElementwiseBinaryNodesTest, ScaleFactorsStayConsistent)
{
  // With this flag off the node goes by the factors stored in it, so the test can set them
  // directly.
  FlagSetting stored("newScaleHandleAlgorithm", false);
  TwoInputs add(ADD_BINARY_NODE, PlainShape({1, 4}), PlainShape({1, 4}), true);
  add.node->stepValidateAndInitPlainInfo();
  add.node->initScaleHandlingMembers();
  add.node->setInputScaleFactor(2.0, 0); // stable
  add.node->setInputScaleFactor(8.0, 1); // other
  // The other operand is multiplied by 2 / 8 = 0.25 to match the stable one, whose factor 2
  // becomes that of the sum.
  EXPECT_DOUBLE_EQ(add.binary().getOtherMultiplier(), 0.25);
  EXPECT_DOUBLE_EQ(add.node->getOutputScaleFactor(), 2.0);
  EXPECT_TRUE(add.binary().shouldExplicitlyMultOther());
  // The two factors now differ by a relative 1e-11, which counts as equal, so no multiplication is
  // spent on the difference.
  add.node->setInputScaleFactor(2.0 * (1 + 1e-11), 1);
  EXPECT_FALSE(add.binary().shouldExplicitlyMultOther());
  EXPECT_THROW(add.node->setInputScaleFactor(1.0, 2), std::out_of_range);

  TwoInputs mul(MUL_BINARY_NODE, PlainShape({1, 4}), PlainShape({1, 4}), true);
  mul.node->stepValidateAndInitPlainInfo();
  mul.node->initScaleHandlingMembers();
  EXPECT_DOUBLE_EQ(mul.node->getOutputScaleFactor(), 1.0);
  // The output factor of a product is the product of its input factors, so a request for 4 is
  // split evenly into sqrt(4) = 2 for each input.
  mul.node->setOutputScaleFactor(4.0);
  EXPECT_EQ(mul.node->getStoredInputScaleFactors(), (std::vector<double>{2.0, 2.0}));
  EXPECT_DOUBLE_EQ(mul.node->getOutputScaleFactor(), 4.0);
  EXPECT_FALSE(mul.binary().shouldExplicitlyMultOther());
  EXPECT_EQ(mul.node->getScaleInfo().functionType, ScaleInfo::INPUT_PRODUCT);
  EXPECT_TRUE(add.node->getScaleInfo().requiresEqualInputScales);

  // Taking the factors from the producers, an additive node cannot reach another output
  // factor: the refused request leaves every factor as it was.
  FlagSetting producers("newScaleHandleAlgorithm", true);
  add.node->initScaleHandlingMembers();
  const std::vector<double> before = add.node->getStoredInputScaleFactors();
  const double multiplier = add.binary().getOtherMultiplier();
  // The expected text is the asserted expression itself, so rewording that condition in the node
  // also means changing it here.
  EXPECT_EQ(assertionOf([&] { add.node->setOutputScaleFactor(3.0); }),
            "MathUtils::isEqual(requiredOutputScaleFactor, outputMetadata.scaleFactor)");
  EXPECT_EQ(add.node->getStoredInputScaleFactors(), before);
  EXPECT_EQ(add.binary().getOtherMultiplier(), multiplier);
}

TEST(ElementwiseBinaryNodesTest, ValidationBroadcastsAndKeepsTheBatchDimension)
{
  struct Case
  {
    PlainShape s0, s1;
    bool fixedBatch;
    std::vector<int> out;
  };
  // The size 1 stretches to 3 and the batch size -1 is kept. In the second case {4} lacks the
  // leading dimensions, is lined up with the last one and repeated over 2 and 3.
  for (const Case& c :
       std::vector<Case>{{batched({-1, 3, 4}), batched({-1, 1, 4}), false, {-1, 3, 4}},
                         {PlainShape({2, 3, 4}), PlainShape({4}), true, {2, 3, 4}}}) {
    TwoInputs f(SUB_BINARY_NODE, c.s0, c.s1, c.fixedBatch);
    f.node->stepValidateAndInitPlainInfo();
    EXPECT_EQ(f.node->getOutputShape().getShape(), c.out);
  }
  // Broadcasting {4} over {2, 3, 4} works above; here it is refused because input 0 has a batch
  // dimension and input 1 declares none.
  TwoInputs f(ADD_BINARY_NODE, batched({-1, 3, 4}), PlainShape({4}));
  const std::string msg =
      errorOf<std::runtime_error>([&] { f.node->stepValidateAndInitPlainInfo(); });
  EXPECT_TRUE(startsWith(msg, "NN cannot perform element-wise binary operation with broadcasting "
                              "on two tensors of shapes " +
                                  batched({-1, 3, 4}).toString(VERBOSITY_REGULAR) + " and " +
                                  PlainShape({4}).toString(VERBOSITY_REGULAR) + ", the batch"))
      << msg;
  // Order 0 is the output shape of a node that has not been validated, so the refusal stored
  // nothing.
  EXPECT_EQ(f.node->getOutputShape().getOrder(), 0);
}

TEST(ElementwiseBinaryNodesTest, EncryptedResultsMatchPlainWhicheverOperandIsStable)
{
  auto he = mockup(8);
  DoubleTensor five({1, 1});
  five.at(0) = 5;
  const DoubleTensor row = counting({1, 3});
  struct Case
  {
    NodeType kind;
    bool swapped;
    std::vector<double> expected;
  };
  // The single 5 is the smaller operand in each case, so it is the other one and the row is
  // stable. Subtraction therefore has to work both ways round: 5 - {1, 2, 3} is other minus
  // stable, the swapped case is stable minus other. A wrong order would flip the signs.
  for (const Case& c : std::vector<Case>{{SUB_BINARY_NODE, false, {4, 3, 2}},
                                         {SUB_BINARY_NODE, true, {-4, -3, -2}},
                                         {ADD_BINARY_NODE, false, {6, 7, 8}},
                                         {MUL_BINARY_NODE, true, {5, 10, 15}}}) {
    const DoubleTensor& x0 = c.swapped ? row : five;
    const DoubleTensor& x1 = c.swapped ? five : row;
    TwoInputs f(c.kind, batched({-1, x0.getDimSize(1)}), batched({-1, x1.getDimSize(1)}));
    f.tc.setHeContext(*he);
    f.node->stepValidateAndInitPlainInfo();
    // Packing also writes the layout into the input's metadata, so both inputs must be packed
    // before the node runs.
    auto a = f.pack(*he, 0, x0, rowShape(x0.getDimSize(1)));
    auto b = f.pack(*he, 1, x1, rowShape(x1.getDimSize(1)));
    const DoubleTensor plain = f.node->tcComputeForwardPlain({x0, x1});
    const DoubleTensor enc = f.runHe(a, b);
    for (int j = 0; j < 3; ++j) {
      EXPECT_DOUBLE_EQ(plain.at(0, j), c.expected[j]) << c.kind;
      EXPECT_NEAR(enc.at(0, j), c.expected[j], 1e-6) << c.kind;
    }
  }
}

TEST(ElementwiseBinaryNodesTest, PlainGradientsAreSummedToEachInputShape)
{
  TwoInputs f(MUL_BINARY_NODE, PlainShape({2, 3}), PlainShape({1, 3}), true);
  const DoubleTensor x0 = counting({2, 3});
  const DoubleTensor x1 = counting({1, 3}, 10);
  DoubleTensor ones({2, 3});
  ones.setVal(1);
  const std::vector<DoubleTensor> g = f.node->tcComputeBackwardPlain(ones, {x0, x1});
  ASSERT_EQ(g.at(1).getShape(), (std::vector<int>{1, 3}));
  // Input 1 was repeated over 2 rows, so its gradient is the sum of both: column 0 gets 1 + 4 = 5.
  for (int j = 0; j < 3; ++j)
    EXPECT_DOUBLE_EQ(g[1].at(0, j), x0.at(0, j) + x0.at(1, j));
  EXPECT_DOUBLE_EQ(g.at(0).at(1, 2), x1.at(0, 2));

  TwoInputs sub(SUB_BINARY_NODE, PlainShape({2, 3}), PlainShape({1, 3}), true);
  const std::vector<DoubleTensor> gs = sub.node->tcComputeBackwardPlain(ones, {x0, x1});
  EXPECT_EQ(gs.at(0).getShape(), (std::vector<int>{2, 3}));
  // Each of the 2 rows contributes -1 to the subtracted input.
  EXPECT_DOUBLE_EQ(gs.at(1).at(0, 1), -2);
}

TEST(ElementwiseBinaryNodesTest, TheStableInputItselfReachesTheOperationWhenNothingIsDuplicated)
{
  auto he = mockup(8);
  auto spy = std::make_shared<SpyBinaryNode>();
  TwoInputs f(spy, batched({-1, 4}), batched({-1, 4}));
  f.tc.setHeContext(*he);
  f.node->stepValidateAndInitPlainInfo();
  auto a = f.pack(*he, 0, counting({1, 4}), rowShape(4));
  auto b = f.pack(*he, 1, counting({1, 4}), rowShape(4));
  f.runHe(a, b);
  EXPECT_TRUE(f.binary().getBinaryOpInfo().stableDimsToDuplicate.empty());
  // With equal sizes input 0 is the stable one. Comparing addresses, not values, catches a
  // needless copy of it.
  EXPECT_EQ(spy->seenStable, a.get());
}

TEST(ElementwiseBinaryNodesTest, OperandsOfTwoContextsAreRefusedBeforeAnyTileChanges)
{
  auto he = mockup(8);
  // Configured like the first context but a separate object, which is enough for the operands to
  // be refused.
  auto other = mockup(8);
  TwoInputs f(ADD_BINARY_NODE, batched({-1, 1}), batched({-1, 3}));
  f.tc.setHeContext(*he);
  f.node->stepValidateAndInitPlainInfo();
  auto a = f.pack(*other, 0, counting({1, 1}), rowShape(1));
  auto b = f.pack(*he, 1, counting({1, 3}), rowShape(3));
  const std::string msg = errorOf<std::invalid_argument>([&] { f.runHe(a, b); });
  EXPECT_NE(msg.find("different HE contexts"), std::string::npos) << msg;
  // With 1 column against 3, a is the operand that would be duplicated. A difference of exactly 0
  // shows that the refusal came before any such change.
  EXPECT_EQ(maxDiff(TensorCircuitUtils::extractLogicalTensor(
                        *a, f.in0->getOutputMetadata().tensorDimensionMapping, 1),
                    counting({1, 1})),
            0);
}

TEST(ElementwiseBinaryNodesTest, SavedNodesComeBackWithTheirDescription)
{
  TwoInputs f(MUL_BINARY_NODE, batched({-1, 1}), batched({-1, 3}));
  auto he = mockup(8);
  f.node->stepValidateAndInitPlainInfo();
  // One column against three gives the description a dimension to duplicate, so the comparison
  // after loading has content.
  f.pack(*he, 0, counting({1, 1}), rowShape(1));
  f.pack(*he, 1, counting({1, 3}), rowShape(3));
  f.deduceInfo();
  std::stringstream s;
  f.node->save(s);
  const std::string bytes = s.str();
  auto loaded = TcNode::constructByType(MUL_BINARY_NODE);
  loaded->load(s);
  auto& l = static_cast<BinaryOpNode&>(*loaded);
  EXPECT_EQ(l.getBinaryOpInfo().otherDimsToDuplicate,
            f.binary().getBinaryOpInfo().otherDimsToDuplicate);
  EXPECT_EQ(l.getBinaryOpInfo().outputMapping, f.binary().getBinaryOpInfo().outputMapping);
  EXPECT_EQ(loaded->getTypeAsString(), "Mul_Binary");
  EXPECT_EQ(static_cast<MulBinaryNode&>(*loaded).getConsumedDepth(), 1);

  auto untouched = TcNode::constructByType(SUB_BINARY_NODE);
  untouched->setName("kept");
  // The name was set beforehand, so a load that assigned fields while still reading would be
  // caught when the shortened stream runs out.
  std::istringstream cut(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(untouched->load(cut), std::runtime_error);
  EXPECT_EQ(untouched->getName(), "kept");
  EXPECT_TRUE(static_cast<BinaryOpNode&>(*untouched).getBinaryOpInfo().outputMapping ==
              TensorDimensionMapping());
}

TEST(ElementwiseBinaryNodesTest, EncryptedGradientsMatchPlainOnes)
{
  auto he = mockup(8);
  struct Case
  {
    NodeType kind;
    int cols0, cols1;
  };
  for (const Case& c : std::vector<Case>{{ADD_BINARY_NODE, 1, 3},
                                         {SUB_BINARY_NODE, 3, 1},
                                         {MUL_BINARY_NODE, 3, 3}}) {
    TwoInputs f(c.kind, batched({-1, c.cols0}), batched({-1, c.cols1}));
    f.tc.setHeContext(*he);
    f.node->stepValidateAndInitPlainInfo();
    const DoubleTensor x0 = counting({1, c.cols0});
    const DoubleTensor x1 = counting({1, c.cols1}, 5);
    auto a = f.pack(*he, 0, x0, rowShape(c.cols0));
    auto b = f.pack(*he, 1, x1, rowShape(c.cols1));
    f.runHe(a, b);
    // The incoming gradient has the shape of the output, which is 3 columns wide in each case,
    // whichever input is the wide one.
    f.node->getOutputMetadata().ttShape = rowShape(3);
    const DoubleTensor g = counting({1, 3}, 1);
    auto gEnc = f.pack(*he, 0, g, rowShape(3), 2);
    // Packing the gradient through input 0 replaced that input's metadata. Packing x0 again
    // restores it before backwardHe; the returned tensor is not needed, as a already holds x0.
    f.pack(*he, 0, x0, rowShape(c.cols0));
    std::vector<std::shared_ptr<CTileTensor>> grads;
    f.node->backwardHe(gEnc, {a, b}, grads);
    const std::vector<DoubleTensor> plain = f.node->tcComputeBackwardPlain(g, {x0, x1});
    ASSERT_EQ(grads.size(), 2u);
    // A one-column input must get a one-column gradient, summed over the columns it was repeated
    // along. For the subtraction, g = {1, 2, 3} gives input 1 the value -6.
    for (int k = 0; k < 2; ++k)
      EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(
                            *grads[k], TensorDimensionMapping::createTrivial(2), 1),
                        plain.at(k)),
                1e-6)
          << f.node->getTypeAsString() << " input " << k;
  }
}

TEST(ElementwiseBinaryNodesTest, InputsOfDifferentTileSizesAreRefusedLeavingTheNodeAsItWas)
{
  auto he = mockup(8);
  TwoInputs f(ADD_BINARY_NODE, batched({-1, 4}), batched({-1, 4}));
  f.node->stepValidateAndInitPlainInfo();
  f.pack(*he, 0, counting({1, 4}), rowShape(4));
  // This layout also fills 8 slots, so it is the tile sizes that clash: 1 and 8 against 2 and 4.
  f.pack(*he, 1, counting({1, 4}), shapeOf({TTDim(1, 1), TTDim(4, 8)}));
  // The description is set by hand instead of being deduced, so that stepInitHe is the step that
  // meets the mismatch.
  BinaryOpInfo info;
  info.outputMapping = TensorDimensionMapping::createTrivial(2);
  f.binary().setBinaryOpInfo(info);
  const TensorDimensionMapping before = f.node->getOutputMetadata().tensorDimensionMapping;
  EXPECT_EQ(assertionOf([&] { f.node->stepInitHe(); }),
            "getInputMetadata(0).ttShape.getTileSizes() == "
            "getInputMetadata(1).ttShape.getTileSizes()");
  EXPECT_EQ(f.node->getOutputMetadata().tensorDimensionMapping, before);
}

TEST(ElementwiseBinaryNodesTest, TheOtherOperandIsBroughtToTheStableScale)
{
  FlagSetting stored("newScaleHandleAlgorithm", false);
  auto he = mockup(8);
  TwoInputs f(ADD_BINARY_NODE, batched({-1, 4}), batched({-1, 4}));
  f.tc.setHeContext(*he);
  f.node->stepValidateAndInitPlainInfo();
  const DoubleTensor x0 = counting({1, 4});
  const DoubleTensor x1 = counting({1, 4}, 10);
  DoubleTensor s0 = x0, s1 = x1;
  // In the first column, 1 is packed as 2 and 10 as 80. The other operand is multiplied by 2 / 8,
  // giving 20, the sum is 22, and extraction with factor 2 returns 11 = 1 + 10.
  s0.multiplyScalar(2); // stable
  s1.multiplyScalar(8); // other
  auto a = f.pack(*he, 0, s0, rowShape(4));
  auto b = f.pack(*he, 1, s1, rowShape(4));
  // Must come before the two setters, which change the factors that this call initialises.
  f.node->initScaleHandlingMembers();
  f.node->setInputScaleFactor(2, 0);
  f.node->setInputScaleFactor(8, 1);
  f.deduceInfo();
  f.node->stepInitHe();
  auto out = f.node->forwardHe({a, b});
  EXPECT_LT(maxDiff(TensorCircuitUtils::extractLogicalTensor(
                        *out, f.node->getOutputMetadata().tensorDimensionMapping, 2),
                    f.node->tcComputeForwardPlain({x0, x1})),
            1e-6);
}
