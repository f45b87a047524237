/*
 * Tests encrypted decision trees on a mock context, where each tile slot carries one sample. A
 * tree is built, its inner nodes are given comparison results near 0 (go left) or 1 (go right),
 * and classify adds up, per leaf, the decisions that contradict the path to it, so a score of 0
 * marks the chosen leaf. computeLeafOutput then turns score, leaf value and leaf depth into a
 * tile, and the sum over the leaves is the tree's answer. Other tests pin the structural rules,
 * the refusals that must leave a tree untouched, the saved byte layout, and walks over very deep
 * chains.
 */
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/DTreeLeaf.h"
#include "norvanta/ai/decision_tree/DTreeNode.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/BinIoUtils.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace norvanta;
using testutil::assertionOf;
using testutil::errorOf;

namespace {

// Supplies the context, evaluator and tile helpers. Helpers return tiles by shared pointer because
// the nodes take thresholds and leaf values that way.
class DTreeNodeTest : public ::testing::Test
{
protected:
  // Must stay the first member: enc and ev are built from *he, and members are initialised in
  // declaration order and destroyed in reverse, so the context outlives both.
  std::unique_ptr<MockupContext> he = testutil::mockup(64, 24);
  Encoder enc{*he};
  // The last two arguments are the gRep and fRep that the depth-eight test varies; 4 and 2 are its
  // tighter setting.
  std::shared_ptr<DTreeNodeEvaluator> ev = std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 4, 2);
  // For tests that set comparison results by hand, where classify needs no feature tiles.
  const std::map<std::string, CTile> noVars;

  // Repeats v in every slot, so one threshold or leaf value applies to all samples at once.
  std::shared_ptr<PTile> plain(double v) const
  {
    auto p = std::make_shared<PTile>(*he);
    enc.encode(*p, std::vector<double>(he->slotCount(), v));
    return p;
  }

  // Encrypts one value per sample. Tests that care about the level, such as the tile count, pass
  // chainIndex; the others leave the default.
  std::shared_ptr<CTile> cipher(const std::vector<double>& v, int chainIndex = -1) const
  {
    auto c = std::make_shared<CTile>(*he);
    enc.encodeEncrypt(*c, v, chainIndex);
    return c;
  }

  // Cuts the decoded slots down to the first n, since tests often fill only a few samples. It
  // takes any Tile, so it also reads plain thresholds and leaf values.
  std::vector<double> decrypt(const Tile& t, size_t n) const
  {
    auto v = enc.decryptDecodeTileDouble(t);
    v.resize(n);
    return v;
  }

  // Gives the tree as bytes, which other tests compare to show that two trees are equal or that
  // one is unchanged. What save throws passes through to the caller.
  std::string saved(const DTreeNode& n) const
  {
    std::ostringstream out;
    n.save(out);
    return out.str();
  }

  // root(x0) -> left leaf 0; right node(x1) -> [left node(x0) -> leaves 1, 2; right leaf 3].
  std::shared_ptr<DTreeNode> sevenNodes(double t0, double t1, double t2) const
  {
    // Built from the root down, because a child's depth is set from its parent when it is
    // attached. Leaves 0, 3, 1 and 2 thus get depths 1, 2, 3 and 3.
    auto root = std::make_shared<DTreeNode>(*he, "x0", plain(t0));
    root->createLeftChild(0, plain(10));
    auto right = root->createRightChild("x1", plain(t1));
    auto inner = right->createLeftChild("x0", plain(t2));
    inner->createLeftChild(1, plain(-20));
    inner->createRightChild(2, plain(30));
    right->createRightChild(3, plain(-40));
    return root;
  }
};

} // namespace

TEST_F(DTreeNodeTest, ARootWithTwoLeavesScoresTheComparisonAndItsComplement)
{
  DTreeNode root(*he, "x0", plain(0.5));
  root.createLeftChild(0, plain(1));
  root.createRightChild(1, plain(2));
  // Slots 0 and 1 are clear decisions; 0.25 shows that the scores are linear in the result: 0.25
  // on the left, 1 - 0.25 = 0.75 on the right.
  root.setComparisonResult(*cipher({0, 1, 0.25}));
  auto scores = root.classify(noVars, CTile(*he), false, ev);
  ASSERT_EQ(2u, scores.size());
  testutil::expectNear({0, 1, 0.25}, decrypt(scores.at(0), 3), 1e-12);
  testutil::expectNear({1, 0, 0.75}, decrypt(scores.at(1), 3), 1e-12);
}

TEST_F(DTreeNodeTest, ALeafRightThenLeftScoresTheComplementPlusTheChildsResult)
{
  DTreeNode root(*he, "x0", plain(0.5));
  root.createLeftChild(0, plain(1));
  auto child = root.createRightChild("x1", plain(0.5));
  child->createLeftChild(1, plain(2));
  child->createRightChild(2, plain(3));
  root.setComparisonResult(*cipher({0.2, 0.9}));
  child->setComparisonResult(*cipher({0.6, 0.1}));
  auto scores = root.classify(noVars, CTile(*he), false, ev);
  // A right turn adds 1 - result and a left turn adds the result. For sample 0, leaf 1 gets (1 -
  // 0.2) + 0.6 = 1.4 and leaf 2 gets (1 - 0.2) + (1 - 0.6) = 1.2.
  testutil::expectNear({0.8 + 0.6, 0.1 + 0.1}, decrypt(scores.at(1), 2), 1e-12);
  testutil::expectNear({0.8 + 0.4, 0.1 + 0.9}, decrypt(scores.at(2), 2), 1e-12);
  testutil::expectNear({0.2, 0.9}, decrypt(scores.at(0), 2), 1e-12);
}

// The whole encrypted walk on mapped samples: comparisons by the default evaluator,
// scores by classify, leaf outputs summed; against the plain walk of the same tree.
TEST_F(DTreeNodeTest, EncryptedLeafOutputsMatchThePlainWalk)
{
  PlainModelHyperParams p;
  p.setFeatureRanges({{0, 100}, {-1, 1}});
  const DTreeFeaturesManager fm(p, {});
  const double t0 = 40, t1 = 0.1, t2 = 12.5;
  // Thresholds go through the same mapping as the samples below, each with the index of its
  // feature; x0 appears at two nodes, so index 0 is used twice.
  auto root = sevenNodes(fm.mapThresholdValue(t0, 0), fm.mapThresholdValue(t1, 1),
                         fm.mapThresholdValue(t2, 0));
  // The fixed seed keeps the samples the same from run to run.
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> f0(0, 100), f1(-1, 1);
  const int n = he->slotCount();
  std::vector<double> x0(n), x1(n), expected(n);
  for (int i = 0; i < n; ++i) {
    x0[i] = fm.mapFeatureValue(f0(gen), 0);
    x1[i] = fm.mapFeatureValue(f1(gen), 1);
    // Expected values are decided on mapped numbers, the same ones the evaluator compares. The
    // test is a strict "greater than" for going right, so a tie would go left.
    if (!(x0[i] > fm.mapThresholdValue(t0, 0)))
      expected[i] = 10;
    else if (x1[i] > fm.mapThresholdValue(t1, 1))
      expected[i] = -40;
    else
      expected[i] = x0[i] > fm.mapThresholdValue(t2, 0) ? 30 : -20;
  }
  const std::map<std::string, CTile> vars = {{"x0", *cipher(x0)}, {"x1", *cipher(x1)}};
  std::vector<std::shared_ptr<DTreeNode>> nodes{root};
  // Appends the inner nodes below root but not root itself, which is why the vector starts with
  // root. Leaves are left out, giving three nodes to compare.
  root->getSubTreeNodes(nodes);
  ASSERT_EQ(3u, nodes.size());
  // classify reads these results, so every inner node needs one before the call.
  for (auto& node : nodes)
    node->setComparisonResult(ev->compare(vars.at(node->getVarName()), *node->getThreshold()));
  auto scores = root->classify(vars, CTile(*he), false, ev);
  auto leaves = root->getAllLeaves();
  ASSERT_EQ(4u, scores.size());
  CTile sum(*he);
  // For a sample going right, left, right, the scores of leaves 0 to 3 are about 1, 1, 0 and 1.
  // Only leaf 2 keeps its value, so the sum is close to 0 + 0 + 30 + 0 = 30.
  for (const auto& [index, score] : scores) {
    // Scores and leaves are both keyed by leaf index, which pairs each score with its value and
    // depth.
    const auto& leaf = leaves.at(index);
    CTile out = ev->computeLeafOutput(score, *leaf->getValue(), leaf->getDepth());
    if (sum.isEmpty())
      sum = out;
    else
      sum.add(out);
  }
  testutil::expectNear(expected, decrypt(sum, n), 1e-3);
}

// A chain of eight nodes on one feature, its samples at the smallest gap the mapping
// leaves from a threshold: gRep 4, fRep 2 keep every leaf output within 1e-3; the
// defaults gRep 3, fRep 1 need a gap of 0.01 and then keep a leaf at depth 8 within
// about 0.14 of its value.
TEST_F(DTreeNodeTest, ADepthEightChainStaysWithinItsStatedError)
{
  PlainModelHyperParams p;
  p.setFeatureRanges({{0, 100}});
  const DTreeFeaturesManager fm(p, {});
  std::vector<double> thresholds;
  for (int k = 0; k < 8; ++k)
    thresholds.push_back(fm.mapThresholdValue(10 + 10 * k, 0));
  // Spacing of the mapped values, used to place samples as near to a threshold as they can come.
  const double bin = 4.0 / 600;
  struct Case
  {
    int gRep, fRep, binsAway;
    double tolerance; // relative to the largest leaf value
  };
  // Tolerances are scaled by 9, the largest leaf value, in the final check: 1e-3 for the first
  // case and 0.15 * 9 = 1.35 for the second.
  for (const Case& c : std::vector<Case>{{4, 2, 0, 1e-3 / 9}, {3, 1, 1, 0.15}}) {
    auto root = std::make_shared<DTreeNode>(*he, "x0", plain(thresholds[0]));
    std::shared_ptr<DTreeNode> node = root;
    for (int k = 0; k < 8; ++k) {
      // Leaf values alternate in sign and grow: 1, -2, 3, -4 and so on to -8, with 9 at the far
      // right. Picking a neighbouring leaf therefore gives a clearly wrong sum.
      node->createLeftChild(k, plain(k % 2 == 0 ? k + 1 : -(k + 1)));
      if (k < 7)
        node = node->createRightChild("x0", plain(thresholds[k + 1]));
      else
        node->createRightChild(8, plain(9));
    }
    // Half a bin (and whole bins more) below and above each threshold.
    const double gap = bin / 2 + c.binsAway * bin;
    const int n = he->slotCount();
    std::vector<double> x(n), expected(n);
    for (int i = 0; i < n; ++i) {
      // Samples come in pairs around each threshold in turn. Sample 4 lies just below threshold 2
      // and stops at leaf 2, value 3; sample 5 lies just above it and reaches leaf 3, value -4.
      const int k = (i / 2) % 8;
      x[i] = thresholds[k] + (i % 2 == 0 ? -gap : gap);
      int leaf = 0;
      while (leaf < 8 && x[i] > thresholds[leaf])
        ++leaf;
      expected[i] = leaf == 8 ? 9 : (leaf % 2 == 0 ? leaf + 1 : -(leaf + 1));
    }
    const std::map<std::string, CTile> vars = {{"x0", *cipher(x)}};
    auto evaluator = std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, c.gRep, c.fRep);
    std::vector<std::shared_ptr<DTreeNode>> nodes{root};
    root->getSubTreeNodes(nodes);
    ASSERT_EQ(8u, nodes.size());
    for (auto& inner : nodes)
      inner->setComparisonResult(evaluator->compare(vars.at("x0"), *inner->getThreshold()));
    auto scores = root->classify(vars, CTile(*he), false, evaluator);
    auto leaves = root->getAllLeaves();
    CTile sum(*he);
    for (const auto& [index, score] : scores) {
      const auto& leaf = leaves.at(index);
      CTile out = evaluator->computeLeafOutput(score, *leaf->getValue(), leaf->getDepth());
      if (sum.isEmpty())
        sum = std::move(out);
      else
        sum.add(out);
    }
    // The last leaf hangs below eight inner nodes at depths 0 to 7, so its path sums eight
    // decisions.
    EXPECT_EQ(8, leaves.at(8)->getDepth());
    testutil::expectNear(expected, decrypt(sum, n), c.tolerance * 9,
                         "gRep " + std::to_string(c.gRep) + " fRep " + std::to_string(c.fRep));
  }
}

TEST_F(DTreeNodeTest, StructureDepthsLeavesAndEnumerations)
{
  auto root = sevenNodes(1, 2, 3);
  const auto& right = root->getRightChild();
  const auto& inner = right->getLeftChild();
  EXPECT_EQ(0, root->getDepth());
  EXPECT_EQ(2, inner->getDepth());
  EXPECT_EQ(3, inner->getRightChild()->getDepth());
  EXPECT_EQ(2, right->getRightChild()->getDepth());

  auto leaves = root->getAllLeaves();
  ASSERT_EQ(4u, leaves.size());
  EXPECT_EQ(1, leaves.at(1)->getLeafIndex());
  // A leaf asked for its leaves returns an empty map; it does not list itself.
  EXPECT_TRUE(right->getRightChild()->getAllLeaves().empty());

  std::vector<std::shared_ptr<DTreeNode>> nodes;
  root->getSubTreeNodes(nodes);
  // Descendants come parent first, without the node the call is made on.
  EXPECT_EQ((std::vector<std::shared_ptr<DTreeNode>>{right, inner}), nodes);
  nodes.clear();
  inner->getSubTreeNodes(nodes);
  EXPECT_TRUE(nodes.empty());

  // Attaching a subtree below a node at depth 3 sets its root's depth only.
  auto atThree = std::make_shared<DTreeNode>(*he, "x2", plain(0));
  // Replaces leaf 1 and takes depth 2 + 1 = 3 from the new parent.
  inner->setLeftChild(atThree);
  EXPECT_EQ(3, atThree->getDepth());
  auto subtree = std::make_shared<DTreeNode>(*he, "x4", plain(0));
  // This leaf gets depth 1 while subtree is still a root of its own, and keeps it once subtree
  // moves to depth 4. Code that relies on leaf depth, as computeLeafOutput does, needs subtrees
  // attached before their children are added.
  auto below = subtree->createLeftChild(5, plain(0));
  atThree->setLeftChild(subtree);
  EXPECT_EQ(4, subtree->getDepth());
  EXPECT_EQ(1, below->getDepth());
}

TEST_F(DTreeNodeTest, RepeatedLeafIndicesKeepTheLeftEntry)
{
  DTreeNode root(*he, "x0", plain(0));
  root.createLeftChild(7, plain(1));
  root.createRightChild(7, plain(2));
  root.setComparisonResult(*cipher({0.25}));
  EXPECT_EQ(std::vector<double>{1}, decrypt(*root.getAllLeaves().at(7)->getValue(), 1));
  // The score follows the same choice as the value: the left leaf's 0.25, not the right leaf's
  // 0.75.
  auto scores = root.classify(noVars, CTile(*he), false, ev);
  ASSERT_EQ(1u, scores.size());
  testutil::expectNear({0.25}, decrypt(scores.at(7), 1), 1e-12);
}

TEST_F(DTreeNodeTest, UsedTilesCountLeafValuesPerChainIndex)
{
  DTreeNode root(*he, "x0", cipher({1}, 5));
  root.createLeftChild(0, cipher({1}, 7));
  auto child = root.createRightChild("x1", plain(1));
  child->createLeftChild(1, cipher({1}, 7));
  child->createRightChild(2, cipher({1}, 3));
  // Only leaf values count: the root's encrypted threshold at index 5 does not appear, while the
  // two leaves at index 7 share one entry.
  EXPECT_EQ((std::map<int, int>{{3, 1}, {7, 2}}), root.getUsedTiles());
}

TEST_F(DTreeNodeTest, LeavesRefuseChildrenAndIncompleteTreesRefuseToClassify)
{
  DTreeLeaf leaf(*he, 0, plain(1));
  auto node = std::make_shared<DTreeNode>(*he, "x0", plain(1));
  const std::string msg = "Can't create a child for a leaf";
  EXPECT_EQ(msg, DTreeLeaf::CANT_CREATE_CHILD_ERROR);
  EXPECT_EQ(msg, errorOf<std::runtime_error>([&] { leaf.setLeftChild(node); }));
  EXPECT_EQ(msg, errorOf<std::runtime_error>([&] { leaf.setRightChild(node); }));
  EXPECT_EQ(msg, errorOf<std::runtime_error>([&] { leaf.createLeftChild("x1", plain(1)); }));
  EXPECT_EQ(msg, errorOf<std::runtime_error>([&] { leaf.createRightChild("x1", plain(1)); }));
  EXPECT_EQ(msg, errorOf<std::runtime_error>([&] { leaf.createLeftChild(1, plain(1)); }));
  EXPECT_EQ(msg, errorOf<std::runtime_error>([&] { leaf.createRightChild(1, plain(1)); }));
  // The refused attachments must not have touched the node either; its depth would otherwise have
  // become 1.
  EXPECT_EQ(0, node->getDepth());

  // A tree whose inner node lacks a child: nothing changes before the refusal.
  DTreeNode root(*he, "x0", plain(0));
  root.createLeftChild(0, plain(1));
  auto half = root.createRightChild("x1", plain(0));
  half->createLeftChild(1, plain(1));
  root.setComparisonResult(*cipher({0.25}));
  half->setComparisonResult(*cipher({0.5}));
  CTile score = *cipher({1});
  EXPECT_EQ("Tree structure is not complete. Can not classify.",
            errorOf<std::runtime_error>([&] { root.classify(noVars, score, true, ev); }));
  // Zero tolerance: the refused call must leave the stored result exactly as it was.
  testutil::expectNear({0.25}, decrypt(root.getComparisonResult(), 1), 0);
  EXPECT_EQ("Tree structure is not complete",
            errorOf<std::runtime_error>([&] { root.getUsedTiles(); }));
  EXPECT_EQ("Tree structure is not complete", errorOf<std::runtime_error>([&] { saved(root); }));
  half->createRightChild(2, plain(2));
  DTreeNode fresh(*he, "x0", plain(0));
  fresh.createLeftChild(0, plain(1));
  fresh.createRightChild(1, plain(1));
  // This tree is complete, but it has neither comparison results nor feature tiles to work from.
  EXPECT_THROW(fresh.classify(noVars, score, false, ev), std::runtime_error);
  EXPECT_THROW(fresh.classify(noVars, score, false, nullptr), std::invalid_argument);
  // A leaf makes no decision of its own, so it can only be classified with a score already started
  // by the caller.
  EXPECT_EQ("scoreInitialized",
            assertionOf([&] { leaf.classify(noVars, score, false, ev); }));
}

TEST_F(DTreeNodeTest, RefusedAttachmentsChangeNothing)
{
  auto root = sevenNodes(1, 2, 3);
  auto right = root->getRightChild();
  auto other = testutil::mockup(64, 4);
  PTile foreignTile(*other);
  Encoder(*other).encode(foreignTile, std::vector<double>{1});
  auto foreignNode = std::make_shared<DTreeNode>(*other, "x0", nullptr);
  EXPECT_THROW(right->setLeftChild(nullptr), std::invalid_argument);
  EXPECT_THROW(right->setLeftChild(foreignNode), std::invalid_argument);
  // Nodes own their children through shared pointers, so hanging root below its own descendant
  // would form a loop that walks never leave and that is never freed. The next line covers the
  // shortest such loop, a node below itself.
  EXPECT_THROW(right->setLeftChild(root), std::invalid_argument);
  EXPECT_THROW(right->setRightChild(right), std::invalid_argument);
  // Context checks apply to the tiles as well as to the nodes, both for thresholds and for leaf
  // values.
  EXPECT_THROW(right->createLeftChild("x1", std::make_shared<PTile>(foreignTile)),
               std::invalid_argument);
  EXPECT_THROW(right->createLeftChild(9, std::make_shared<PTile>(foreignTile)),
               std::invalid_argument);
  EXPECT_THROW(right->createLeftChild(9, nullptr), std::invalid_argument);
  EXPECT_EQ("x0", right->getLeftChild()->getVarName());
  EXPECT_TRUE(right->getRightChild()->isLeaf());
  EXPECT_EQ(0, root->getDepth());
  EXPECT_EQ(4u, root->getAllLeaves().size());
}

TEST_F(DTreeNodeTest, SaveAndLoadReproduceTheTree)
{
  auto root = sevenNodes(1.5, 2.5, 3.5);
  auto right = root->getRightChild();
  // A node is saved with either a threshold or an entry code, so the threshold is cleared before
  // the code is set.
  right->setThreshold(nullptr);
  right->setEntryCode("N3");
  auto encryptedLeaf = std::make_shared<DTreeLeaf>(*he, 3, cipher({-40}));
  right->setRightChild(encryptedLeaf);
  const std::string bytes = saved(*root);

  DTreeNode back(*he);
  std::istringstream in(bytes);
  back.load(in);
  // load must stop exactly at the end of the tree, neither leaving bytes behind nor reading past
  // them.
  EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(bytes, saved(back));
  EXPECT_EQ("x0", back.getVarName());
  EXPECT_EQ("", back.getEntryCode());
  testutil::expectNear({1.5}, decrypt(*back.getThreshold(), 1), 1e-12);
  const auto& r = back.getRightChild();
  EXPECT_EQ("x1", r->getVarName());
  EXPECT_EQ("N3", r->getEntryCode());
  EXPECT_EQ(nullptr, r->getThreshold());
  EXPECT_EQ(2, r->getLeftChild()->getDepth());
  auto leaves = back.getAllLeaves();
  ASSERT_EQ(4u, leaves.size());
  for (const auto& [index, leaf] : leaves)
    EXPECT_EQ(index, leaf->getLeafIndex());
  EXPECT_EQ(3, leaves.at(2)->getDepth());
  EXPECT_TRUE(leaves.at(3)->getValue()->isEncrypted());
  testutil::expectNear({-40}, decrypt(*leaves.at(3)->getValue(), 1), 1e-12);
  testutil::expectNear({30}, decrypt(*leaves.at(2)->getValue(), 1), 1e-12);

  DTreeLeaf leafBack(*he);
  // A leaf saved on its own still reports depth 3, since the depth is part of its record and not
  // worked out from a parent.
  std::istringstream leafIn(saved(*leaves.at(2)));
  leafBack.load(leafIn);
  EXPECT_EQ(2, leafBack.getLeafIndex());
  EXPECT_EQ(3, leafBack.getDepth());

  right->setThreshold(plain(2));
  // Both ways of breaking the rule are refused: a threshold together with an entry code fails an
  // assertion, and having neither, as below, throws. A leaf without a value cannot be saved
  // either.
  EXPECT_EQ("threshold == nullptr", assertionOf([&] { saved(*root); }));
  right->setEntryCode("");
  right->setThreshold(nullptr);
  EXPECT_THROW(saved(*root), std::runtime_error);
  EXPECT_THROW(saved(DTreeLeaf(*he)), std::runtime_error);
}

TEST_F(DTreeNodeTest, ARefusedLoadLeavesTheNodeAsItWas)
{
  // Writes the start of a node record by hand. The non-empty entry code means that no threshold
  // tile is expected before the depth.
  auto sharedNode = [](std::ostream& out, int depth) {
    BinIoUtils::writeString(out, "x0");
    BinIoUtils::writeString(out, "N0");
    BinIoUtils::writeInt32(out, depth);
  };
  // Records nested one level deeper than the bound, every left child an inner node.
  std::ostringstream deep;
  // The flag after each record says that the left child is not a leaf, so another node record
  // follows. With a bound of 1000 this writes 1002 records, at levels 0 to 1001.
  for (int i = 0; i <= DTreeNode::MAX_LOAD_DEPTH + 1; ++i) {
    sharedNode(deep, 0);
    BinIoUtils::writeBool(deep, false);
  }
  std::ostringstream negativeDepth, notATile, longName;
  sharedNode(negativeDepth, -1);
  BinIoUtils::writeString(notATile, "x0");
  // An empty entry code makes load expect a threshold tile next, and it finds an object of another
  // class there.
  BinIoUtils::writeString(notATile, "");
  TrainingSetMetadata(*he).save(notATile);
  BinIoUtils::writeString(longName, std::string(10241, 'x'));
  const std::string good = saved(*sevenNodes(1, 2, 3));
  // Dropping the last byte makes the load fail only after nearly the whole tree has been read,
  // which shows that target is not filled in piece by piece.
  const std::vector<std::string> bad = {good.substr(0, good.size() - 1), deep.str(),
                                        negativeDepth.str(), notATile.str(), longName.str()};
  auto target = sevenNodes(4, 5, 6);
  const std::string before = saved(*target);
  for (const std::string& b : bad) {
    std::istringstream in(b);
    EXPECT_THROW(target->load(in), std::runtime_error);
    EXPECT_EQ(before, saved(*target));
  }
  std::istringstream deepIn(deep.str());
  // The deep input also ends abruptly, so the message is checked to show that the nesting bound,
  // not the end of the data, caused the refusal.
  EXPECT_EQ("DTreeNode::load: the saved tree is nested deeper than 1000 levels",
            errorOf<std::runtime_error>([&] { target->load(deepIn); }));
  std::istringstream wrongClass(notATile.str());
  EXPECT_EQ("Expected input to contain an object of type Tile. Instead found TrainingSetMetadata",
            errorOf<std::runtime_error>([&] { target->load(wrongClass); }));
}

TEST_F(DTreeNodeTest, AChainDeeperThanTheStackIsWalkedScoredSavedAndFreed)
{
  // Each inner node has a leaf on the left and the rest of the chain on the right.
  const int depth = 100000;
  auto root = std::make_shared<DTreeNode>(*he, "x0", plain(0.5));
  auto value = plain(1);
  auto result = cipher({0.0, 1.0});
  // A plain pointer is enough here, as each node is kept alive by its parent and root holds the
  // whole chain.
  DTreeNode* last = root.get();
  for (int i = 0; i < depth; ++i) {
    last->createLeftChild(i, value);
    last->setComparisonResult(*result);
    last = i + 1 < depth ? last->createRightChild("x0", plain(0.5)).get() : last;
  }
  last->createRightChild(depth, value);
  EXPECT_EQ(static_cast<size_t>(depth + 1), root->getAllLeaves().size());
  std::vector<std::shared_ptr<DTreeNode>> inner;
  root->getSubTreeNodes(inner);
  // There are 100000 inner nodes, and root itself is not listed.
  EXPECT_EQ(static_cast<size_t>(depth - 1), inner.size());
  // All leaves share one value tile, yet it is counted once per leaf.
  EXPECT_EQ(depth + 1, root->getUsedTiles().begin()->second);
  EXPECT_FALSE(saved(*root).empty());
  // Sample 0 goes left at the root, sample 1 right all the way down; a score counts
  // the decisions that contradict the path to the leaf.
  const std::map<int, CTile> scores = root->classify(noVars, CTile(*he), false, ev);
  ASSERT_EQ(static_cast<size_t>(depth + 1), scores.size());
  // Sums of zeros and ones are exact in double, so no tolerance is needed. Leaf depth - 1 lies
  // behind depth - 1 right turns and one left turn: sample 0 contradicts all the right turns,
  // sample 1 only the final left one.
  EXPECT_EQ((std::vector<double>{0, 1}), decrypt(scores.at(0), 2));
  EXPECT_EQ((std::vector<double>{depth, 0}), decrypt(scores.at(depth), 2));
  EXPECT_EQ((std::vector<double>{depth - 1, 1}), decrypt(scores.at(depth - 1), 2));
  root.reset();
}
