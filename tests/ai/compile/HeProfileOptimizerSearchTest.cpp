#include "ai/OptimizerTestUtils.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Slot bounds wide enough that no neighbour is dropped for its slot count.
class WideOption : public FormulaOption
{
public:
  int getMinSupportedNumSlots() const override { return 1; }
};

ModelMode freeMode(int dims)
{
  ModelMode m;
  m.name = "free";
  m.tileDims = dims;
  return m;
}

std::vector<std::vector<int>> sizesOf(const std::vector<TTShape>& layouts)
{
  std::vector<std::vector<int>> res;
  for (const TTShape& s : layouts)
    res.push_back(s.getTileSizes());
  return res;
}

} // namespace

TEST(HeProfileOptimizerSearchTest, DimsSizesSpreadThePowerOfTwoOverTheLastDimensions)
{
  struct Case
  {
    int numDims, toPopulate, slots;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {3, 2, 8, {1, 2, 4}}, {2, 2, 6, {2, 4}}, {3, 1, 16, {1, 1, 16}}, {3, 3, 1, {1, 1, 1}}};
  for (const Case& c : cases)
    EXPECT_EQ(HeProfileOptimizer::getDimsSizes(c.numDims, c.toPopulate, c.slots), c.expected);
  EXPECT_THROW(HeProfileOptimizer::getDimsSizes(2, 3, 8), assert_error);
  EXPECT_THROW(HeProfileOptimizer::getDimsSizes(2, 1, 0), assert_error);
}

TEST(HeProfileOptimizerSearchTest, SplitsOfASlotCountAreOrderedByTheirLastEntry)
{
  auto plain = modesLinearPlain();
  const HeProfileOptimizer opt(*plain, optimizerRequirements(std::make_shared<FormulaOption>()));
  using V = std::vector<std::vector<int>>;
  EXPECT_EQ(opt.getDimSizesOptionsRecursive(2, 4), (V{{4, 1}, {2, 2}, {1, 4}}));
  EXPECT_EQ(opt.getDimSizesOptionsRecursive(3, 4),
            (V{{4, 1, 1}, {2, 2, 1}, {1, 4, 1}, {2, 1, 2}, {1, 2, 2}, {1, 1, 4}}));
  EXPECT_EQ(opt.getDimSizesOptionsRecursive(2, 1), (V{{1, 1}}));
  EXPECT_TRUE(opt.getDimSizesOptionsRecursive(2, 0).empty());
}

TEST(HeProfileOptimizerSearchTest, NeighboursTransferThenGrowThenShrink)
{
  auto plain = modesLinearPlain();
  const HeProfileOptimizer opt(*plain, optimizerRequirements(std::make_shared<WideOption>()));
  using V = std::vector<std::vector<int>>;
  EXPECT_EQ(sizesOf(opt.getNeighbourStates(freeMode(3), TTShape({4, 2, 1}))),
            (V{{2, 4, 1}, {2, 2, 2}, {8, 1, 1}, {4, 1, 2}, {4, 2, 2}, {2, 2, 1}}));

  // A fixed slot count leaves the transfers only.
  HeRunRequirements fixed = optimizerRequirements(std::make_shared<WideOption>());
  fixed.setFixedNumSlots(8);
  const HeProfileOptimizer fixedOpt(*plain, fixed);
  EXPECT_EQ(sizesOf(fixedOpt.getNeighbourStates(freeMode(3), TTShape({4, 2, 1}))),
            (V{{2, 4, 1}, {2, 2, 2}, {8, 1, 1}, {4, 1, 2}}));
}

TEST(HeProfileOptimizerSearchTest, ABatchDimensionKeepsItsTileSizeInEveryLayout)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  req.optimizeForBatchSize(16);
  const HeProfileOptimizer opt(*plain, req);
  ModelMode mode = freeMode(3);
  mode.inputsBatchDim = 1;
  EXPECT_EQ(opt.getBatchTileSize(mode), 16);
  const std::vector<int> options = opt.getNumSlotsOptions(mode);
  EXPECT_EQ(options.front(), 512);
  EXPECT_EQ(options.back(), 32768);
  for (const TTShape& s : opt.getAllLayouts(mode, 512))
    EXPECT_EQ(s.getDim(1).getTileSize(), 16);
  EXPECT_EQ(opt.getAllLayouts(mode, 512).size(), 6u); // 32 split over two dimensions

  // The batch dimension between the unrestricted ones: the slots go after it.
  EXPECT_EQ(opt.getStartState(mode, 512, false)->getTileSizes(), (std::vector<int>{1, 16, 32}));
  // Before all of them: no unbalanced start; after all of them: the last one.
  mode.inputsBatchDim = 0;
  EXPECT_FALSE(opt.getStartState(mode, 512, false).has_value());
  mode.inputsBatchDim = 2;
  EXPECT_EQ(opt.getStartState(mode, 512, false)->getTileSizes(), (std::vector<int>{1, 32, 16}));
}

TEST(HeProfileOptimizerSearchTest, TransformerHeadsSplitTheSlotsIntoSquares)
{
  EXPECT_EQ(HeProfileOptimizer::getTransformerSplitLayout(8).getTileSizes(),
            (std::vector<int>{64, 64, 8}));
  EXPECT_EQ(HeProfileOptimizer::getTransformerSplitLayout(2).getTileSizes(),
            (std::vector<int>{128, 128, 2}));
  for (int heads : {4, 3, 12, 0, -8})
    EXPECT_EQ(errorOf([&] { HeProfileOptimizer::getTransformerSplitLayout(heads); }),
              "The split transformer layout needs 32768 slots to divide into " +
                  std::to_string(heads) + " square blocks, one per attention head, which they do not");

  // Only a network knows its heads: any other family is refused by name.
  FlagSetting splitDims("transformerUseSplitDims", true);
  auto plain = modesLinearPlain();
  const HeProfileOptimizer opt(*plain, optimizerRequirements(std::make_shared<WideOption>()));
  ModelMode mode = freeMode(3);
  mode.name = ModelMode::TRANSFORMER_MODE;
  EXPECT_EQ(errorOf([&] { opt.runTransformerSearch(mode); }),
            "The developer flag transformerUseSplitDims applies to neural networks only, not to "
            "TestLinearPlain");
}
