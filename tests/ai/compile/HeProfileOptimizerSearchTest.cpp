#include "ai/OptimizerTestUtils.h"
#include "base/CapturedWarnings.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/ProfileSearcher.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

#include <sstream>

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
  // Each dimension grows, then each halves: the cheapest context of half the slots may
  // need a dimension other than the largest halved.
  EXPECT_EQ(sizesOf(opt.getNeighbourStates(freeMode(3), TTShape({4, 2, 1}))),
            (V{{2, 4, 1}, {2, 2, 2}, {8, 1, 1}, {4, 1, 2}, {8, 2, 1}, {4, 4, 1}, {4, 2, 2},
               {2, 2, 1}, {4, 1, 1}}));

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
  const int tile = opt.getBatchPlan().getTile();
  EXPECT_EQ(tile, 16);
  const std::vector<int> options = opt.getNumSlotsOptions(mode, tile);
  EXPECT_EQ(options.front(), 512);
  EXPECT_EQ(options.back(), 32768);
  for (const TTShape& s : opt.getAllLayouts(mode, 512, tile))
    EXPECT_EQ(s.getDim(1).getTileSize(), 16);
  EXPECT_EQ(opt.getAllLayouts(mode, 512, tile).size(), 6u); // 32 split over two dimensions

  // The batch dimension between the unrestricted ones: the slots go after it.
  EXPECT_EQ(opt.getStartState(mode, 512, false, tile)->getTileSizes(),
            (std::vector<int>{1, 16, 32}));
  // Before all of them: no unbalanced start; after all of them: the last one.
  mode.inputsBatchDim = 0;
  EXPECT_FALSE(opt.getStartState(mode, 512, false, tile).has_value());
  mode.inputsBatchDim = 2;
  EXPECT_EQ(opt.getStartState(mode, 512, false, tile)->getTileSizes(),
            (std::vector<int>{1, 32, 16}));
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
  EXPECT_EQ(errorOf([&] { ProfileSearcher(opt).runTransformerSearch(mode); }),
            "The developer flag transformerUseSplitDims applies to neural networks only, not to "
            "TestLinearPlain");
}

namespace {

// Everything a search found, in words, to compare two searches by.
std::string found(const ProfileSearch& s)
{
  std::ostringstream out;
  if (s.profile)
    out << "profile:\n" << *s.profile << "\n";
  for (const std::string& n : s.notices)
    out << "notice: " << n << "\n";
  out << "refusal: " << s.refusal << "\nmemory: " << s.memoryVerdict << "\n";
  for (const auto& [reason, entry] : s.reasons)
    out << "reason: " << reason << "\n" << entry.first << entry.second << "\n";
  return out.str();
}

struct SearchCase
{
  const char* what;
  std::shared_ptr<ModesLinearPlain> plain;
  HeRunRequirements req;
};

// A search of each kind: a profile with notices, nothing feasible, a profile over a
// time limit, and a batch halved round by round to a single sample under a memory
// limit that every round breaks. Sequential, so that ties between candidates fall the
// same way every time, and at one slot count, to keep the dry runs few.
std::vector<SearchCase> searchCases()
{
  const auto sequential = [] {
    HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
    req.setParallelSearch(false);
    req.setFixedNumSlots(16384);
    return req;
  };
  ModelMode degenerateBatch = TestLinear::linearMode();
  degenerateBatch.name = "degenerate";
  degenerateBatch.degenerateDims = {0};
  auto noticed = modesLinearPlain();
  noticed->modes = {degenerateBatch, TestLinear::linearMode()};
  HeRunRequirements asked = sequential();
  asked.optimizeForBatchSize(8);

  ModelMode wide = TestLinear::linearMode();
  wide.minNumSlots = 40000;
  auto infeasible = modesLinearPlain();
  infeasible->modes = {wide};

  HeRunRequirements overTime = sequential();
  overTime.setFixedTileLayout(TTShape({16384, 1}));
  overTime.setMaxPredictCpuTime(1);

  HeRunRequirements overMemory = sequential();
  overMemory.optimizeForBatchSize(8);
  overMemory.setMaxInferenceMemory(1000);
  return {{"notices", noticed, asked},
          {"nothing feasible", infeasible, sequential()},
          {"over a time limit", modesLinearPlain(), overTime},
          {"over a memory limit", modesLinearPlain(), overMemory}};
}

} // namespace

// What a search keeps as it goes (reasons, notices, layouts tried, the best so far, the
// batch tile of a round) belongs to that search alone.
TEST(HeProfileOptimizerSearchTest, ASecondSearchFindsWhatAFreshOptimiserFinds)
{
  CapturedWarnings warnings;
  testing::internal::CaptureStdout();
  const std::vector<SearchCase> cases = searchCases();
  std::vector<std::string> fresh;
  for (const SearchCase& c : cases)
    fresh.push_back(found(HeProfileOptimizer(*c.plain, c.req).search()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const HeProfileOptimizer opt(*cases[i].plain, cases[i].req);
    EXPECT_EQ(found(opt.search()), fresh[i]);
    EXPECT_EQ(found(opt.search()), fresh[i]);
  }
  // Compiles of one model after another.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].what) + " in turn");
    EXPECT_EQ(found(HeModel::searchProfile(*cases[i].plain, cases[i].req)), fresh[i]);
  }
  testing::internal::GetCapturedStdout();
  // Each kind is what it says it is.
  EXPECT_NE(fresh[0].find("profile:"), std::string::npos) << fresh[0];
  EXPECT_NE(fresh[0].find("notice: "), std::string::npos) << fresh[0];
  EXPECT_NE(fresh[1].find("reason: "), std::string::npos) << fresh[1];
  EXPECT_NE(fresh[2].find("refusal: Couldn't find any HE profile that meets"), std::string::npos)
      << fresh[2];
  EXPECT_NE(fresh[3].find("memory: no profile fits the memory"), std::string::npos) << fresh[3];
}
