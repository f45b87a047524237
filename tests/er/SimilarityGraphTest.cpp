/*
 * Builds small graphs edge by edge and checks the one-to-one results, the two per-side maps behind
 * them and the exact printed text.
 */
#include "er/SimilarityGraph.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::er;

TEST(SimilarityGraphTest, EmptyGraph)
{
  const SimilarityGraph g(0);
  EXPECT_FALSE(g.isMatched(0));
  EXPECT_TRUE(g.getResults().empty());
  std::ostringstream none, regular;
  g.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());
  g.debugPrint("", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "Similarity Graph\nrecsA: \nrecsB: \n");
}

TEST(SimilarityGraphTest, ResultsKeepOnlyOneToOneMatches)
{
  using Recs = SimilarityGraph::Recs;
  struct Case
  {
    std::vector<std::pair<int, int>> edges;
    Recs results;
  };
  // A repeated edge raises the score, so 1-2 given twice yields partner 2 with score 2. A record
  // with two partners on either side loses all its results, while the unrelated 5-6 stays.
  const std::vector<Case> cases = {
      {{{1, 2}, {1, 2}}, {{1, {{2, 2}}}}},
      {{{1, 2}, {3, 2}}, {}},
      {{{1, 2}, {1, 4}}, {}},
      {{{1, 2}, {1, 4}, {5, 6}}, {{5, {{6, 1}}}}},
  };
  for (const Case& c : cases) {
    SimilarityGraph g(0);
    for (auto [a, b] : c.edges)
      g.updateGraph(a, b);
    EXPECT_EQ(g.getResults(), c.results);
    // Edges left out of the results must still count as matched and stay in both maps with equal
    // scores.
    for (auto [a, b] : c.edges) {
      EXPECT_TRUE(g.isMatched(a));
      EXPECT_EQ(g.getRecsA().at(a).at(b), g.getRecsB().at(b).at(a));
    }
  }
}

TEST(SimilarityGraphTest, PrintsBothMaps)
{
  SimilarityGraph g(0);
  g.updateGraph(5, 7);
  g.updateGraph(5, 7);
  std::ostringstream out;
  g.debugPrint("T", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "Similarity Graph T:\nrecsA: \n5 = {  similarTo: 7 score: 2,  }\n"
                       "recsB: \n7 = {  similarTo: 5 score: 2,  }\n");
}
