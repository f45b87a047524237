/*
 * Draws random trees, fits them on encrypted samples and checks leaf conditions and label counts
 * against values worked out in the clear. Data flows one way: one-hot samples are tiled and
 * encrypted, fit adds them to the counters of the leaves, and decryptDecode gives counts that
 * plainCounts recomputes from the same conditions. The order of calls matters, because a tree must
 * draw its conditions before it fits and must be fitted before it decrypts. The test passes in the
 * generator and the predictors, so the generator's state decides which tree comes out.
 */
#include "norvanta/ai/decision_tree/CrfTree.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "ai/decision_tree/CrfTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::crftest;

namespace {

using Condition = std::vector<std::set<int>>;

// Keeps the leaf order, so comparing two results also checks the place of each leaf.
std::vector<Condition> conditions(const CrfTree& tree)
{
  std::vector<Condition> res;
  for (const CrfLeaf& leaf : tree.getLeaves())
    res.push_back(leaf.condition);
  return res;
}

struct Encrypted
{
  CTileTensor x;
  CTileTensor y;
};

// One sample goes in each slot and each column gets tiles of its own: with 8 slots, 10 samples
// take two tiles per column. Callers pass the depth of their tree as xChainIndex (2 or 3), while
// the labels are encrypted at chain index 1.
Encrypted encrypt(const HeContext& he, const Samples& data, int xChainIndex)
{
  TTEncoder enc(he);
  Encrypted e{CTileTensor(he), CTileTensor(he)};
  const TTShape shape({he.slotCount(), 1});
  enc.encodeEncrypt(e.x, shape, data.x, xChainIndex);
  enc.encodeEncrypt(e.y, shape, data.y, 1);
  return e;
}

} // namespace

TEST(CrfTreeTest, SubTreesHalveTheLeafRange)
{
  const CrfTree::SubTree root(3);
  // Both bounds are inclusive: depth 3 gives 2^3 = 8 leaves, 0 to 7, and each half splits in the
  // middle again.
  EXPECT_EQ(std::make_pair(root.first, root.last), std::make_pair(0, 7));
  const auto left = root.getLeftSubTree();
  const auto right = root.getRightSubTree();
  EXPECT_EQ(std::make_pair(left.first, left.last), std::make_pair(0, 3));
  EXPECT_EQ(std::make_pair(right.first, right.last), std::make_pair(4, 7));
  const auto rl = right.getLeftSubTree();
  EXPECT_EQ(std::make_pair(rl.first, rl.last), std::make_pair(4, 5));
}

TEST(CrfTreeTest, DrawsPreorderFromTheGoldenSequence)
{
  // Bits of std::mt19937(5489): 1 0 1 1 0 1 1 0 1. Root: predictor 1 (ordinal), cut
  // after one level. Left child: predictor 1, cut after two levels. Right child:
  // predictor 0 (categorical), whose first attempt (1, 1) is repeated, then (0, 1).
  auto he = simContext();
  const std::vector<PredictorDescription> predictors = {
      PredictorDescription(CATEGORICAL, {0, 1}), PredictorDescription(ORDINAL, {2, 3, 4})};
  std::mt19937 gen(5489);
  CrfTree tree(*he, 2, predictors, gen);
  EXPECT_FALSE(tree.isInitialized());
  tree.initRandomWeights();
  EXPECT_TRUE(tree.isInitialized());
  const std::vector<Condition> expected = {
      {{2}, {2, 3}}, {{2}, {4}}, {{3, 4}, {0}}, {{3, 4}, {1}}};
  EXPECT_EQ(conditions(tree), expected);
  std::mt19937 after(5489);
  // Nine draws: two for the root, two for its left child, then one for the right child's predictor
  // and two attempts of two bits each.
  after.discard(9);
  EXPECT_EQ(gen, after);

  // The same generator state draws the same tree, at any depth.
  // A tree keeps a reference to its predictors: they must outlive it.
  const std::vector<PredictorDescription> three = threePredictors();
  std::mt19937 g1(77), g2(77);
  CrfTree a(*he, 5, three, g1);
  CrfTree b(*he, 5, three, g2);
  a.initRandomWeights();
  b.initRandomWeights();
  EXPECT_EQ(conditions(a), conditions(b));
  // A condition holds one column set per level on the way down, hence five at depth 5.
  for (const Condition& c : conditions(a))
    EXPECT_EQ(c.size(), 5u);
}

TEST(CrfTreeTest, FittingCountsTheLabelsThatReachEachLeaf)
{
  auto he = simContext();
  const std::vector<PredictorDescription> predictors = {
      PredictorDescription(CATEGORICAL, {0, 1}), PredictorDescription(ORDINAL, {2, 3, 4})};
  std::mt19937 gen(5489);
  CrfTree tree(*he, 2, predictors, gen);
  const Samples all = oneHotSamples(predictors, 30, 3);
  EXPECT_EQ(errorOf([&] {
              Encrypted e = encrypt(*he, all, 2);
              tree.fit(e.x, e.y);
            }),
            "this CrfTree is not initialized. Can not fit.");
  EXPECT_EQ(errorOf([&] { tree.decryptDecode(); }), "The tree is not fit yet. Can not decrypt.");
  tree.initRandomWeights();

  // Batches of 10 and 20 samples count as the 30 samples at once.
  const Samples first{rowsOf(all.x, 0, 10), rowsOf(all.y, 0, 10)};
  const Samples second{rowsOf(all.x, 10, 20), rowsOf(all.y, 10, 20)};
  // fit adds to the counters of earlier calls and does not restart them.
  for (const Samples* batch : {&first, &second}) {
    Encrypted e = encrypt(*he, *batch, 2);
    tree.fit(e.x, e.y);
  }
  EXPECT_TRUE(tree.isFitted());
  const std::vector<CrfLeafPlain> plain = tree.decryptDecode();
  ASSERT_EQ(plain.size(), 4u);
  int total = 0;
  for (size_t j = 0; j < plain.size(); ++j) {
    EXPECT_EQ(plain[j].condition, tree.getLeaves()[j].condition);
    EXPECT_EQ(plain[j].counters, plainCounts(plain[j].condition, all)) << j;
    total += plain[j].counters[0] + plain[j].counters[1];
  }
  // Siblings split the columns of one predictor between them and a one-hot row has a single 1 per
  // predictor, so a sample reaches exactly one leaf.
  EXPECT_EQ(total, 30);
  // Leaf 1 asks for level 2 and then level 4 of the same predictor: nobody reaches it.
  EXPECT_EQ(plain[1].counters, std::vector<int32_t>({0, 0}));

  // Clearing drops the counters but keeps the drawn conditions, so the tree still counts as
  // initialized but no longer as fitted.
  tree.clearTrainingData();
  EXPECT_FALSE(tree.isFitted());
  EXPECT_TRUE(tree.isInitialized());
  EXPECT_FALSE(tree.getLeaves()[0].counters[0].isPackedTensor());
  EXPECT_EQ(conditions(tree)[3], Condition({{3, 4}, {1}}));
}

TEST(CrfTreeTest, DecryptedCountersRoundHalvesAwayFromZero)
{
  // A saved fitted tree of one leaf whose counters hold 6.5 and -0.4.
  auto he = simContext();
  TTEncoder enc(*he);
  std::stringstream saved;
  // The form starts with the fitted flag, the number of leaves and the number of sets in the
  // leaf's condition, which is 0 because a tree of depth 0 asks nothing.
  BinIoUtils::writeBool(saved, true);
  BinIoUtils::writeSizeT(saved, 1);
  BinIoUtils::writeSizeT(saved, 0);
  for (double v : {6.5, -0.4}) {
    DoubleTensor value({1, 1});
    value.at(0, 0) = v;
    CTileTensor c(*he);
    enc.encodeEncrypt(c, TTShape({he->slotCount(), 1}), value);
    c.save(saved);
  }
  const std::vector<PredictorDescription> predictors = threePredictors();
  std::mt19937 gen(1);
  CrfTree tree(*he, 0, predictors, gen);
  tree.load(saved);
  EXPECT_TRUE(tree.isFitted());
  EXPECT_FALSE(tree.isInitialized());
  const auto plain = tree.decryptDecode();
  ASSERT_EQ(plain.size(), 1u);
  // 6.5 becomes 7, where rounding halves to even would give 6, and -0.4 becomes 0.
  EXPECT_EQ(plain[0].counters, std::vector<int32_t>({7, 0}));
}

TEST(CrfTreeTest, SavedTreesLoadUpTo2048Leaves)
{
  auto he = simContext();
  const std::vector<PredictorDescription> predictors = threePredictors();
  std::mt19937 gen(9);
  CrfTree tree(*he, 3, predictors, gen);
  tree.initRandomWeights();
  const Samples data = oneHotSamples(predictors, 12, 4);
  Encrypted e = encrypt(*he, data, 3);
  tree.fit(e.x, e.y);
  std::stringstream ss;
  tree.save(ss);
  CrfTree loaded(*he, 3, predictors, gen);
  loaded.load(ss);
  // load must stop exactly where save ended, so that further objects can follow in one stream.
  EXPECT_EQ(ss.peek(), EOF);
  EXPECT_EQ(conditions(loaded), conditions(tree));
  const auto a = tree.decryptDecode();
  const auto b = loaded.decryptDecode();
  for (size_t j = 0; j < a.size(); ++j)
    EXPECT_EQ(a[j].counters, b[j].counters);
  // A loaded tree was not drawn here, so it does not fit further.
  EXPECT_THROW(loaded.fit(e.x, e.y), std::runtime_error);

  // Depth 12 saves, but its 4096 leaves do not load; the target keeps its leaves.
  CrfTree deep(*he, 12, predictors, gen);
  deep.initRandomWeights();
  std::stringstream deepSaved;
  deep.save(deepSaved);
  EXPECT_NE(errorOf([&] { loaded.load(deepSaved); })
                .find("A saved count or size (4096) is larger than the largest allowed there (2048)"),
            std::string::npos);
  EXPECT_EQ(conditions(loaded), conditions(tree));
  EXPECT_TRUE(loaded.isFitted());
}
