/*
 * Exercises how a TrainableXGBoostTree chooses splits for the nodes of one level, on hand-built
 * levels instead of a full training run. A test fits a model, appends a level to the tree,
 * evaluates the numerators, denominators and covers of the candidate splits, sets the level's base
 * gain and then calls findBestGain, which leaves the best split, best gain and leaf flag in the
 * level. The base gain has to be in place before that call, since the leaf flag depends on it.
 * Expected choices come from a plain search over the same samples. Separate tests cover the node
 * compression, the covers mask and the gain scale kept in the model.
 */
#include "norvanta/base/AlwaysAssert.h"

#include "ai/trainable_xgboost/TreeLevelFixtures.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

/// A per-node tensor [a, 1, nodes]: candidate c of node i holds (c + 1) / a - i / 1000.
CTileTensor perNode(const HeContext& he, int a, int nodes)
{
  // Values differ along both axes so that a swapped or lost entry shows up: with a = 100,
  // candidate 7 of node 3 holds 0.08 - 0.003 = 0.077.
  DoubleTensor v(std::vector<int>{a, 1, nodes});
  for (int c = 0; c < a; ++c)
    for (int i = 0; i < nodes; ++i)
      v.at(c, 0, i) = (c + 1.0) / a - i / 1000.0;
  return encryptColumns(he, v);
}

std::shared_ptr<XGBoostPlain> sharpPlain(double minChildWeight)
{
  // Gains of a few samples differ by a few thousandths: the argmax needs a sharp sign.
  auto plain = trainablePlain(4, 1);
  // hp is a copy, so changing it leaves plain as it was; the new settings take effect through the
  // init of a fresh ensemble.
  PlainModelHyperParams hp = plain->getHyperParams();
  hp.setGRep(8);
  hp.setFRep(3);
  hp.fitHyperParams.setDouble("xgboostMinChildWeight", minChildWeight);
  auto sharp = std::make_shared<XGBoostPlain>();
  sharp->init(hp, {}, {});
  return sharp;
}

/// Per node, the candidate of highest gain among those whose covers both reach w.
std::vector<int> expectedBest(const FittedModel& f, const std::vector<int>& nodeOf, int nodes, double w)
{
  std::vector<int> best;
  for (int k = 0; k < nodes; ++k) {
    // -1 means that no candidate has passed the cover test yet, and it is returned for a node
    // where none does. The strict comparison below keeps the lowest index on a tie.
    int arg = -1;
    double top = 0;
    for (size_t c = 0; c < f.thresholds.size(); ++c) {
      const SplitSums e = expectedSplit(f, nodeOf, k, static_cast<int>(c));
      if (e.coverBelow < w || e.coverOther < w)
        continue;
      if (arg < 0 || e.num / e.den > top) {
        top = e.num / e.den;
        arg = static_cast<int>(c);
      }
    }
    best.push_back(arg);
  }
  return best;
}

/// A compressed per-node value (best gain layout) of the level.
std::shared_ptr<CTileTensor> perNodeValue(const HeContext& he, const std::vector<int>& tileSizes,
                                          const std::vector<double>& values)
{
  DoubleTensor v(std::vector<int>{static_cast<int>(values.size()), 1, 1});
  for (size_t i = 0; i < values.size(); ++i)
    v.at(static_cast<int>(i), 0, 0) = values[i];
  TTShape shape(tileSizes);
  shape.setOriginalSizes({static_cast<int>(values.size()), 1, 1});
  // The single value of a node is repeated along the third dimension, where the compressed layout
  // keeps the candidates, so it lines up with all of them at once. With tile sizes {4, 1, 4}, each
  // of four nodes fills four slots.
  shape.getDim(2).setFullyDuplicated();
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res, shape, v);
  return res;
}

// Holds the four outputs of evaluateSplits together, as findBestGain takes them in the same order.
struct Evaluated
{
  CTileTensor num, den, coverBelow, coverOther;
};

Evaluated evaluate(TrainableXGBoostTree& tree, const FittedModel& f, int level)
{
  const HeContext& he = *f.s.he;
  // The tensors start out empty with only a context; evaluateSplits fills them through its
  // reference parameters.
  Evaluated e{CTileTensor(he), CTileTensor(he), CTileTensor(he), CTileTensor(he)};
  tree.evaluateSplits(e.num, e.den, e.coverBelow, e.coverOther, *f.grad2D, *f.hess2D, level);
  return e;
}

} // namespace

TEST(TrainableXGBoostSelectionTest, NodesOfALevelShareTilesAndComeBackUnchanged)
{
  const TrainingSetup s = trainingSetup(8192, 8);
  TrainableXGBoostTree tree(*s.model, 0);
  const struct
  {
    int nodes;
    // Tile sizes after compression are {nodes, 1, 8192 / nodes}: 64 nodes leave 128 slots per
    // node, still enough for 100 candidates.
    std::vector<int> tileSizes;
  } cases[] = {{1, {1, 1, 8192}}, {4, {4, 1, 2048}}, {64, {64, 1, 128}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    CTileTensor t = perNode(*s.he, 100, c.nodes);
    const DoubleTensor before = decrypt(*s.he, t);
    tree.compressNodesOfSameLevel(t);
    EXPECT_EQ(c.tileSizes, t.getShape().getTileSizes());
    EXPECT_EQ((std::vector<int>{c.nodes, 1, 100}), t.getShape().getOriginalSizes());
    const DoubleTensor compressed = decrypt(*s.he, t);
    // Compression swaps the node and candidate axes, so candidate 7 of the last node moves from
    // (7, 0, nodes - 1) to (nodes - 1, 0, 7).
    EXPECT_NEAR(before.at(7, 0, c.nodes - 1), compressed.at(c.nodes - 1, 0, 7), 1e-9);
    tree.uncompressNodesOfSameLevel(t);
    EXPECT_EQ((std::vector<int>{8192, 1, 1}), t.getShape().getTileSizes());
    EXPECT_EQ((std::vector<int>{100, 1, c.nodes}), t.getShape().getOriginalSizes());
    const DoubleTensor after = decrypt(*s.he, t);
    double worst = 0;
    for (int i = 0; i < before.size(); ++i)
      worst = std::max(worst, std::abs(before.at(i) - after.at(i)));
    EXPECT_LT(worst, 1e-6);
  }
  // 128 nodes would leave 8192 / 128 = 64 slots each, too few for 100 candidates. The call must
  // throw before it touches the shape of its argument.
  CTileTensor tooMany = perNode(*s.he, 100, 128);
  const TTShape shape = tooMany.getShape();
  EXPECT_ANY_THROW(tree.compressNodesOfSameLevel(tooMany));
  EXPECT_EQ(shape, tooMany.getShape());

  // Two nodes that were not compressed take two tiles along the third dimension, so the input is
  // not in the form that uncompressing expects.
  CTileTensor perNodeLayout = perNode(*s.he, 100, 2);
  EXPECT_NE(std::string::npos,
            [&] {
              try {
                tree.uncompressNodesOfSameLevel(perNodeLayout);
              } catch (const std::invalid_argument& e) {
                return std::string(e.what());
              }
              return std::string();
            }()
                .find("uncompressNodesOfSameLevel() expects the third dimension of the input to have an external "
                      "size of 1"));
}

TEST(TrainableXGBoostSelectionTest, CoversMaskKeepsCoversThatReachTheMinimumChildWeight)
{
  // Eight samples with a hessian of at most 0.25 bound a cover by 2, the upper limit used below.
  const FittedModel f = fittedModel(8, {0, 1, 2, 3, 0, 1, 2, 3}, {1, 1, 0, 0, 1, 1, 0, 0}, trainablePlain(4, 1));
  TrainableXGBoostTree tree(*f.s.model, 0);
  // Weight 1, bound 2: 0.25 and 0.5 fall short, 1.5 and 2 pass.
  const CTileTensor covers = encryptColumns(*f.s.he, column({0.25, 0.5, 1.5, 2}));
  // Both copies start from the same ciphertext, because computeCoversMask overwrites its argument
  // and the two results are compared later.
  CTileTensor first(covers), second(covers);
  tree.computeCoversMask(first);
  tree.computeCoversMask(second);
  // Four covers in a tile of eight slots leave four unused; the mask must not leave unknown values
  // in them.
  EXPECT_FALSE(first.getShape().containsUnknownUnusedSlots());
  const DoubleTensor a = decrypt(*f.s.he, first), b = decrypt(*f.s.he, second);
  bool differ = false;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(i < 2 ? 0 : 1, a.at(i, 0, 0), 0.01);
    differ = differ || a.at(i, 0, 0) != b.at(i, 0, 0);
  }
  // Both masks round to the same bits, yet at least one decrypted value must differ between the
  // two runs.
  EXPECT_TRUE(differ);
}

TEST(TrainableXGBoostSelectionTest, TheRootPicksTheBestSplitThatBothCoversAllow)
{
  // Label 1 only at value 0: the first candidate gains most but leaves a cover of 1
  // below; under a minimum child weight of 1.5 the middle one wins.
  std::vector<double> x, y;
  for (int p = 0; p < 16; ++p) {
    x.push_back(p % 4);
    y.push_back(p % 4 == 0 ? 1 : 0);
  }
  const std::vector<int> root(16, 0);
  const struct
  {
    double w;
    // Each value 0 .. 3 occurs four times with hessian 0.25, a cover of 1 per value. Covers below
    // and beyond are 1 and 3, 2 and 2, 3 and 1 for the three candidates, so a weight of 1.5 admits
    // only the middle one.
    int best;
  } cases[] = {{0.5, 0}, {1.5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const FittedModel f = fittedModel(16, x, y, sharpPlain(c.w));
    TrainableXGBoostTree tree(*f.s.model, 0);
    auto level = handBuiltLevel(f, root, 1);
    // The tree stores the same level object that the test holds, so results written by the tree
    // can be read through level.
    tree.getTreeLevels().push_back(level);
    Evaluated e = evaluate(tree, f, 0);
    level->baseGain = perNodeValue(*f.s.he, {1, 1, 16}, {0.0});
    tree.findBestGain(e.num, e.den, e.coverBelow, e.coverOther, 0);
    // Stops the case if the plain search disagrees with the table, before any encrypted result is
    // judged by it.
    ASSERT_EQ(std::vector<int>{c.best}, expectedBest(f, root, 1, c.w));
    const DoubleTensor split = decrypt(*f.s.he, *level->bestSplit);
    ASSERT_EQ((std::vector<int>{3, 1, 1}), split.getShape());
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(k == c.best ? 1 : 0, split.at(k, 0, 0), 0.02);
    const SplitSums top = expectedSplit(f, root, 0, c.best);
    EXPECT_NEAR(top.num / top.den, decrypt(*f.s.he, *level->bestGain).at(0), 0.02 * top.num / top.den);
    // Minimum split loss 0 and a base gain of 0: the root splits.
    EXPECT_NEAR(0, decrypt(*f.s.he, *level->isLeaf).at(0), 0.02);
    // A base gain above the best gain makes it a leaf.
    level->baseGain = perNodeValue(*f.s.he, level->bestGain->getShape().getTileSizes(), {0.1});
    tree.checkIfNodeIsLeaf(0);
    EXPECT_NEAR(1, decrypt(*f.s.he, *level->isLeaf).at(0), 0.02);
    // Tree 0 is not one of the trees that update the scale, so the model still has none.
    EXPECT_FALSE(f.s.model->getGainScale());
    // The tree holds one level, so index 1 is out of range and has to be refused.
    EXPECT_THROW(tree.checkIfNodeIsLeaf(1), std::out_of_range);
    EXPECT_THROW(tree.findBestGain(e.num, e.den, e.coverBelow, e.coverOther, 1), std::out_of_range);
  }
}

TEST(TrainableXGBoostSelectionTest, EveryNodeOfALevelGetsItsOwnBestSplit)
{
  // Sixteen samples, four nodes of four samples with values 0 .. 3; the labels put each
  // node's best threshold elsewhere.
  std::vector<double> x, y;
  std::vector<int> nodeOf;
  const int labels[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {0, 0, 1, 1}};
  for (int p = 0; p < 16; ++p) {
    x.push_back(p % 4);
    y.push_back(labels[p / 4][p % 4]);
    nodeOf.push_back(p / 4);
  }
  // A single sample gives a cover of 0.25, just above the weight of 0.2, so even splits that
  // isolate one sample stay allowed.
  const FittedModel f = fittedModel(16, x, y, sharpPlain(0.2));
  TrainableXGBoostTree tree(*f.s.model, 4);
  auto level = handBuiltLevel(f, nodeOf, 4);
  tree.getTreeLevels().push_back(level);
  Evaluated e = evaluate(tree, f, 0);
  // Only node 3 gets a base gain, 1, that its best gain does not reach; it alone must become a
  // leaf, which shows that nodes are judged separately.
  level->baseGain = perNodeValue(*f.s.he, {4, 1, 4}, {0, 0, 0, 1});
  tree.findBestGain(e.num, e.den, e.coverBelow, e.coverOther, 0);
  const std::vector<int> best = expectedBest(f, nodeOf, 4, 0.2);
  // The labels of nodes 1 and 3 are mirror images and lead to the same threshold: the gain does
  // not depend on which side holds the ones.
  EXPECT_EQ((std::vector<int>{0, 1, 2, 1}), best);
  const DoubleTensor split = decrypt(*f.s.he, *level->bestSplit);
  ASSERT_EQ((std::vector<int>{3, 1, 4}), split.getShape());
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(c == best[static_cast<size_t>(k)] ? 1 : 0, split.at(c, 0, k), 0.02) << k << " " << c;
  const DoubleTensor leaf = decrypt(*f.s.he, *level->isLeaf);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(k == 3 ? 1 : 0, leaf.at(k), 0.02) << k;
  // Tree 4 at its root: no node's gain vanished, so every scale stays 1.
  ASSERT_TRUE(f.s.model->getGainScale());
  const DoubleTensor scale = decrypt(*f.s.he, *f.s.model->getGainScale());
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(1, scale.at(k), 0.05);
}

TEST(TrainableXGBoostSelectionTest, GainScaleChangesOnlyAtTheRootOfEveryFifthTree)
{
  std::vector<double> x, y;
  for (int p = 0; p < 16; ++p) {
    x.push_back(p % 4);
    y.push_back(p % 4 < 2 ? 1 : 0);
  }
  const std::vector<int> root(16, 0);
  const struct
  {
    int tree;
    int level;
    bool updates;
  } cases[] = {{3, 0, false}, {4, 1, false}, {9, 0, true}};
  // Tree 3 fails on the tree number and tree 4 at level 1 on the level; tree 9 at level 0 meets
  // both conditions, as 9 + 1 is a multiple of 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tree) + "/" + std::to_string(c.level));
    // The scale lives in the model and outlasts a tree, so each case needs a fresh model to start
    // with none.
    const FittedModel f = fittedModel(16, x, y, trainablePlain(4, 1));
    TrainableXGBoostTree tree(*f.s.model, c.tree);
    // Levels are addressed by index, so those above the tested one must exist even though only the
    // tested one is evaluated.
    for (int l = 0; l <= c.level; ++l)
      tree.getTreeLevels().push_back(handBuiltLevel(f, root, 1));
    Evaluated e = evaluate(tree, f, c.level);
    tree.getTreeLevels()[static_cast<size_t>(c.level)]->baseGain =
        perNodeValue(*f.s.he, {1, 1, 16}, {0.0});
    tree.findBestGain(e.num, e.den, e.coverBelow, e.coverOther, c.level);
    EXPECT_EQ(c.updates, static_cast<bool>(f.s.model->getGainScale()));
  }
}
