/*
 * Checks which method, weight layout and duplicated dimensions a matrix product chooses when its
 * packing is configured. ProductFixture builds an input with a given layout and a product with a
 * plain weight on its right, and stops after shape validation, so a test can still change the
 * method, the fit mode or the weight's side before it calls configure. The results are read from
 * the weight metadata and the binary op info that the node keeps. The last test builds its
 * circuits by hand because both of its operands are activations.
 */
#include "ai/tc/TcTestNet.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/MatMulBinaryNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/ai/tc/steps/StepPacking.h"

#include <gtest/gtest.h>

#include <optional>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Entry p names the original dimension that lies on packed dimension p, and nullopt marks a packed
// dimension without one. transposed2 thus places a 2-D tensor in three packed dimensions and
// leaves packed 2 free.
const TensorDimensionMapping transposed3({2, 1, 0});
const TensorDimensionMapping transposed2({1, 0, std::nullopt});

// A hidden axis of 768 in tiles of 32 on packed 0, 8 positions, and a batch of 1 in
// tiles of 16 (one copy) on packed 2.
TTShape hiddenFirst() { return shapeOf({TTDim(768, 32), TTDim(8, 8), TTDim(1, 16)}); }

struct ProductFixture
{
  StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<MatMulUnaryNode> node = std::make_shared<MatMulUnaryNode>();

  // The weight's first size also sets the input's last one, so a weight {768, 512} is multiplied
  // by an input [1, 8, 768].
  ProductFixture(const std::vector<int>& weight,
                 const std::string& mode = ModelMode::TRANSFORMER_MODE,
                 const TTShape& layout = hiddenFirst(),
                 const TensorDimensionMapping& mapping = transposed3)
  {
    tc.getConfig().mode = mode;
    tc.getConfig().fixedBatchSize = true;
    // Packing fails with "NeuralNet not set" on a circuit that no network owns, so the stub takes
    // it over before anything is configured.
    net.own(tc);
    in = tc.addNode(INPUT_NODE, {});
    in->setOutputShape(PlainShape({1, 8, weight.at(0)}));
    in->getOutputMetadata().ttShape = layout;
    in->getOutputMetadata().tensorDimensionMapping = mapping;
    node->setWeightIsLeft(false);
    node->setPlainWeightShape(0, weight);
    node->setPlainWeight(0, DoubleTensor(weight));
    tc.addNode(node, {in});
    node->stepValidateAndInitPlainInfo();
  }
  // Calls the node's own hook rather than the whole pass, so the plain-weights flag that
  // StepPacking::apply demands is not needed.
  void configure()
  {
    StepPacking packing(tc);
    node->stepConfigurePacking(packing);
  }
  const HeTensorMetadata& weight() const { return node->getWeightMetadata().at(0); }
};

} // namespace

TEST(StepPackingMatMulTest, TransformerWeightsAreDiagonalised)
{
  ProductFixture f({768, 768});
  f.configure();
  EXPECT_EQ(f.node->getMatMulMethod(), MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
  EXPECT_EQ(f.weight().tensorDimensionMapping,
            TensorDimensionMapping({0, 1, std::nullopt, std::nullopt}));
  const TTShape& s = f.weight().ttShape;
  ASSERT_EQ(s.getNumDims(), 4);
  EXPECT_TRUE(s.isDiagonalized());
  // The sizes 1 and 32 multiply to the hidden axis's tile size, so a tile holds 32 distinct weight
  // entries, repeated over the two remaining dimensions.
  EXPECT_EQ(s.getDim(0).getTileSize(), 1);
  EXPECT_EQ(s.getDim(1).getTileSize(), 32);
  for (int d = 2; d < 4; ++d) {
    EXPECT_EQ(s.getDim(d).getOriginalSize(), 1);
    EXPECT_TRUE(s.getDim(d).isFullyDuplicated());
  }
  EXPECT_EQ(f.node->getWeightScaleMultiplier(), 1.0);
  EXPECT_TRUE(f.node->getPreprocessedPlainWeights().empty());

  // Larger weights keep the method they have.
  ProductFixture big({50000, 768});
  big.node->setMatMulMethod(MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
  big.configure();
  EXPECT_EQ(big.node->getMatMulMethod(), MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
}

TEST(StepPackingMatMulTest, ComplexPackingHalvesTheWeightScaleOnlyInTheTransformerModes)
{
  struct Case
  {
    std::string flag, mode;
    // The weight dimension expected to be complex-packed; empty when there is none.
    std::optional<int> complexDim;
    double multiplier;
  };
  // common_dim marks dimension 0 and other_dim dimension 1. The last row repeats the first one's
  // flag with an empty mode, which shows that the flag has no effect by itself.
  for (const Case& c : std::vector<Case>{{"common_dim", ModelMode::TRANSFORMER_MODE, 0, 0.5},
                                         {"other_dim", ModelMode::CUSTOM_GENERATION_MODE, 1, 0.5},
                                         {"none", ModelMode::TRANSFORMER_MODE, std::nullopt, 1.0},
                                         {"common_dim", "", std::nullopt, 1.0}}) {
    StringFlagSetting flag("transformerComplexPackedMode", c.flag);
    ProductFixture f({768, 768}, c.mode);
    // Set here rather than left to the mode, so that all the cases start from the same
    // diagonalised method.
    f.node->setMatMulMethod(MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
    f.configure();
    const TTShape& s = f.weight().ttShape;
    // An empty optional never equals an int, so the cases without a complex dimension expect false
    // for both values of d.
    for (int d = 0; d < 2; ++d)
      EXPECT_EQ(s.getDim(d).getIsComplexPacked(), c.complexDim == d) << c.flag << c.mode;
    EXPECT_EQ(f.node->getWeightScaleMultiplier(), c.multiplier) << c.flag << c.mode;
  }
}

TEST(StepPackingMatMulTest, PowerOfTwoColumnCountsAreSplitOverTheLastDimension)
{
  ProductFixture f({768, 512});
  f.configure();
  ASSERT_EQ(f.node->getPreprocessedPlainWeights().size(), 1u);
  // 512 columns are cut into 32 * 1 * 16: 32 matches the hidden tile, and the remaining factor of
  // 16 goes to the last dimension, whose tile holds 16.
  EXPECT_EQ(f.node->getPreprocessedPlainWeights()[0].getShape(),
            (std::vector<int>{768, 32, 1, 16}));
  EXPECT_EQ(f.weight().tensorDimensionMapping, TensorDimensionMapping({0, 1, 2, 3}));
  EXPECT_EQ(f.weight().ttShape.getDim(3).getTileSize(), 16);
  // The split columns fill all 16 places of the last tile dimension, where the input has a single
  // copy of its batch. The input therefore has to be duplicated along its packed dimension 2.
  EXPECT_EQ(f.node->getBinaryOpInfo().stableDimsToDuplicate, (std::vector<int32_t>{2}));

  // 48 is not a power of two, so the weight stays whole. The same holds for the 768 columns in the
  // first test.
  ProductFixture odd({768, 48});
  odd.configure();
  EXPECT_TRUE(odd.node->getPreprocessedPlainWeights().empty());
  EXPECT_EQ(odd.weight().tensorDimensionMapping,
            TensorDimensionMapping({0, 1, std::nullopt, std::nullopt}));
}

TEST(StepPackingMatMulTest, FitModeMultipliesSquareTileMatrices)
{
  // The 8 positions lie in a tile of 16, so packed 0 and 1 form the 16 x 16 square that this
  // method multiplies.
  ProductFixture f({768, 64}, ModelMode::TRANSFORMER_MODE,
                   shapeOf({TTDim(768, 16), TTDim(8, 16), TTDim(1, 4)}));
  f.net.config.setFitMode(true);
  f.configure();
  EXPECT_EQ(f.node->getMatMulMethod(), MatMulUnaryNode::DIAGONALIZED_MAT_MAT);
  EXPECT_EQ(f.weight().tensorDimensionMapping, transposed2);
  EXPECT_EQ(f.weight().ttShape.getTileSizes(), (std::vector<int>{16, 16, 4}));
  EXPECT_TRUE(f.weight().ttShape.getDim(2).isFullyDuplicated());
  EXPECT_EQ(f.node->getBinaryOpInfo().outputMapping, transposed3);
  // The 2-D weight has no dimension on packed 2, so it is the weight side that is repeated there.
  EXPECT_EQ(f.node->getBinaryOpInfo().otherDimsToDuplicate, (std::vector<int32_t>{2}));
  EXPECT_EQ(f.tc.getNumNodes(), 2); // the input is laid out so already
}

TEST(StepPackingMatMulTest, ALeftWeightIsRefusedByTheDiagonalisedMethodsWithoutChange)
{
  // Fit mode decides which of the two diagonalised methods is tried, so the loop reaches both
  // refusals.
  for (bool fit : {false, true}) {
    ProductFixture f({768, 768});
    f.net.config.setFitMode(fit);
    f.node->setWeightIsLeft(true);
    const std::string method = fit ? "DIAGONALIZED_MAT_MAT" : "DIAGONALIZED_MAT_VEC";
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { f.configure(); }),
              method + " currently not supported when \"other\" is left");
    // MULTIPLY_AND_SUM is the method a new node has. Finding it here, with no weight metadata,
    // shows that the side was checked before anything was written.
    EXPECT_EQ(f.node->getMatMulMethod(), MatMulUnaryNode::MULTIPLY_AND_SUM);
    EXPECT_TRUE(f.node->getWeightMetadata().empty());
  }
}

TEST(StepPackingMatMulTest, ProductsOfTwoActivationsUseTransposedLayouts)
{
  struct Case
  {
    std::vector<int> s0, s1;
    TensorDimensionMapping m0, m1;
    std::vector<int32_t> stableDup, otherDup;
  };
  // In the second case the first operand is 2-D and leaves packed 2 empty, where the other one has
  // its batch. That is why 2 is listed for duplication on the first side.
  for (const Case& c : std::vector<Case>{{{1, 2, 3}, {1, 3, 2}, transposed3, transposed3, {}, {}},
                                         {{2, 3}, {1, 3, 2}, transposed2, transposed3, {2}, {}}}) {
    StubNet net;
    TensorCircuit tc;
    tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
    tc.getConfig().fixedBatchSize = true;
    net.own(tc);
    std::shared_ptr<TcNode> ins[2];
    const std::vector<int>* sizes[2] = {&c.s0, &c.s1};
    const TensorDimensionMapping* maps[2] = {&c.m0, &c.m1};
    for (int i = 0; i < 2; ++i) {
      ins[i] = tc.addNode(INPUT_NODE, {});
      ins[i]->setOutputShape(PlainShape(*sizes[i]));
      ins[i]->getOutputMetadata().ttShape = shapeOf({TTDim(3, 4), TTDim(3, 4), TTDim(1, 1)});
      ins[i]->getOutputMetadata().tensorDimensionMapping = *maps[i];
    }
    auto b = std::make_shared<MatMulBinaryNode>();
    tc.addNode(b, {ins[0], ins[1]});
    b->stepValidateAndInitPlainInfo();
    StepPacking packing(tc);
    b->stepConfigurePacking(packing);
    // Two inputs and the product: the layouts already fit, so no repack node was inserted.
    EXPECT_EQ(tc.getNumNodes(), 3);
    EXPECT_EQ(b->getBinaryOpInfo().outputMapping, transposed3);
    EXPECT_EQ(b->getBinaryOpInfo().stableDimsToDuplicate, c.stableDup);
    EXPECT_EQ(b->getBinaryOpInfo().otherDimsToDuplicate, c.otherDup);
  }
}
