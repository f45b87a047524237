/*
 * Checks that a decision tree read from JSON text predicts the right shares and that malformed
 * text is refused with a precise message. The helpers turn text into an initialised tree, or into
 * the message of the exception that init threw. Many cases start from the same five-node fixture,
 * in which nodes 0 and 1 compare features 1 and 3 and the other three are leaves. The refusal
 * cases edit that text in one place, so each message can be tied to one change.
 */
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/DTreePlainHist.h"
#include "norvanta/math/DoubleTensor.h"

#include "ai/decision_tree/TreeFixtures.h"

#include <gtest/gtest.h>

using namespace norvanta;
using testutil::readTreeFixture;
using testutil::replaced;
using testutil::streamOf;

namespace {

std::shared_ptr<DTreePlain> fromText(const std::string& text, bool storeThresholds = false)
{
  auto tree = std::make_shared<DTreePlain>();
  PlainModelHyperParams hp;
  hp.setStoreThresholds(storeThresholds);
  tree->init(hp, streamOf(text), {"tree.json"});
  return tree;
}

// Returns the exception's message, or "accepted" when init succeeds, so that a file wrongly let
// through shows up as a readable mismatch.
std::string refusal(const std::string& text)
{
  try {
    fromText(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

// The width is fixed at 4, the fixture's feature count, and every row must hold at least four
// values because the indexing is unchecked.
std::shared_ptr<DoubleTensor> samples(const std::vector<std::vector<double>>& rows)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{static_cast<int>(rows.size()), 4});
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < 4; ++j)
      x->at(static_cast<int>(i), static_cast<int>(j)) = rows[i][j];
  return x;
}

} // namespace

TEST(DTreePlainTest, DiscoveryFindsTheTreeFile)
{
  const std::string text = readTreeFixture("dtree.json");
  const std::shared_ptr<PlainModel> model = PlainModel::create(PlainModelHyperParams(), streamOf(text), {"t.json"});
  EXPECT_EQ("DTreePlain", model->getClassName());
}

TEST(DTreePlainTest, PredictsLeafSharesAndSendsEqualValuesRight)
{
  const auto tree = fromText(readTreeFixture("dtree.json"));
  EXPECT_EQ(5, tree->getNumNodes());
  EXPECT_EQ(3, tree->getNumLeaves());
  EXPECT_EQ((std::set<int>{1, 3}), tree->getUsedFeatures());
  // x1 < 0.5 and x3 < 2 -> 3/(3+1); x3 == 2 goes right -> 1/2; x1 == 0.5 goes right.
  const auto out = tree->predict({samples({{0, 0.2, 0, 1}, {0, 0.2, 0, 2}, {0, 0.5, 0, 0}})}).at(0);
  // The output is the second class's share of the counts in the leaf that the sample reaches.
  EXPECT_DOUBLE_EQ(0.25, out->at(0, 0));
  EXPECT_DOUBLE_EQ(0.5, out->at(1, 0));
  EXPECT_DOUBLE_EQ(0.75, out->at(2, 0));
}

TEST(DTreePlainTest, OneNodeTreePredictsItsShare)
{
  const std::string one = R"({"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0,
      "nodes": [[-1, -1, -2, -2.0, 0.5, 3]], "values": [[[1.0, 4.0]]]}})";
  // The root is itself a leaf with counts 1 and 4, so any sample gets 4 / (1 + 4) = 0.8 whatever
  // its values.
  const auto tree = fromText(one);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 2});
  EXPECT_DOUBLE_EQ(0.8, tree->predict({x}).at(0)->at(1, 0));
  EXPECT_TRUE(tree->getUsedFeatures().empty());
  // The threshold list has one entry per declared feature, even though this tree compares none of
  // them.
  EXPECT_EQ(2u, tree->getAllThresholds().size());
  EXPECT_EQ("", tree->getNodeCode(0));
}

TEST(DTreePlainTest, StoreThresholdsBuildsTheManagerFromTheThresholds)
{
  const auto stored = fromText(readTreeFixture("dtree.json"), true);
  EXPECT_TRUE(stored->getFeaturesManager()->getStoreThresholds());
  EXPECT_EQ(1u, stored->getFeaturesManager()->getNumUniqueThresholds(3));
  EXPECT_FALSE(fromText(readTreeFixture("dtree.json"))->getFeaturesManager()->getStoreThresholds());
}

TEST(DTreePlainTest, BrokenFilesAreRefusedNamingNodeAndValue)
{
  const std::string good = readTreeFixture("dtree.json");
  // The expected texts are matched as substrings. The node count is bounded by the five listed
  // nodes, and a child's index must be greater than its parent's, which rules out cycles. Pointing
  // node 1 at 4 instead of 2 leaves node 2 without a parent, and that is what gets reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {replaced(good, "\"node_count\": 5", "\"node_count\": 0"), "\"node_count\" 0 is outside [1, 5]"},
      {replaced(good, "\"node_count\": 5", "\"node_count\": 6"), "\"node_count\" 6 is outside [1, 5]"},
      {replaced(good, "[\n    2,\n    3,", "[\n    0,\n    3,"), "node 1: child 0 is outside (1, 5)"},
      {replaced(good, "[\n    2,\n    3,", "[\n    4,\n    3,"), "node 2: the node is the child of 0 inner nodes"},
      {replaced(good, "[\n    2,\n    3,\n    3,", "[\n    2,\n    3,\n    9,"), "node 1: feature 9 is outside [0, 4)"},
      {replaced(good, "[\n    2,\n    3,\n    3,", "[\n    2,\n    3,\n    \"a\","), "entry 2 of \"\" is not a number"},
      {replaced(good, "\"values\"", "\"novalues\""), "No subtree exists under the specified key: values"},
      {replaced(good, "[\n    2,\n    3,", "[\n    2.5,\n    3,"), "tree 0, node 1: the left child is 2.5, not an integer of 32 bits"},
      {replaced(good, "[\n     5.0,\n     5.0\n    ]", "[\n     5.0\n    ]"),
       "tree 0, node 0: a \"values\" entry of 1 class counts instead of two"},
  };
  for (const auto& c : cases)
    EXPECT_NE(std::string::npos, refusal(c.first).find(c.second)) << refusal(c.first);
  // Each pass breaks one rule: the first has a bin size of 0 on a non-trainable tree, the second a
  // valid bin size of 1 but asks for a trainable tree.
  for (const bool trainable : {false, true}) {
    PlainModelHyperParams hp;
    // The typed setter refuses 0; the tree refuses it too where it comes another way.
    hp.setInt("featuresBinSize", trainable ? 1 : 0);
    hp.setTrainable(trainable);
    DTreePlain tree;
    EXPECT_THROW(tree.init(hp, streamOf(good), {"t.json"}), std::invalid_argument) << trainable;
  }
}

TEST(DTreePlainTest, NodeCodesComeFromTheHistogram)
{
  auto tree = fromText(readTreeFixture("dtree.json"));
  auto hist = std::make_shared<DTreePlainHist>();
  // Adding the tree twice brings both of its comparisons to a count of 2; counted once, neither
  // would be a repeated test and no codes would be given. The tie is settled by feature, so node 0
  // on feature 1 gets N0 and node 1 on feature 3 gets N1.
  tree->addPlainHistogram(hist);
  tree->addPlainHistogram(hist);
  // The codes are computed after the tree was added, yet the tree reports them, so it keeps hold
  // of the histogram it was given.
  hist->calcTop(5);
  EXPECT_EQ("N0", tree->getNodeCode(0));
  EXPECT_EQ("N1", tree->getNodeCode(1));
  // Node 2 is a leaf and has no comparison to name.
  EXPECT_THROW(tree->getNodeCode(2), std::invalid_argument);
}
