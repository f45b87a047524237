/*
 * Exercises Hamming clustering of bit rows: the group weight and distance helpers on small arrays,
 * then the clustering itself. The centres are drawn at random, so the clustering tests check
 * properties such as balance, sums and equal labels for equal rows instead of fixed labels.
 */
#include "norvanta/ai/kmeans/KMeansOpt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace norvanta;

namespace {

// n rows of d bits: row r has ones in the group r % groups, so rows fall into groups of
// equal occupancy.
std::vector<float> blocks(int n, int d, int groups)
{
  std::vector<float> arr(static_cast<size_t>(n) * d, 0.0f);
  // With d = 8 and 4 groups the width is 2, so row 5 falls in group 1 and has bits 2 and 3 set.
  const int width = d / groups;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < width; ++c)
      arr[static_cast<size_t>(r) * d + (r % groups) * width + c] = 1.0f;
  return arr;
}

} // namespace

TEST(KMeansOptTest, GroupWeights)
{
  const int a[] = {1, 0, 0, 0, 0, 1};
  const int zero[] = {0, 0, 0, 0, 0, 0};
  // The weight counts groups of g positions that hold a one. At g = 4 the ones fall in positions
  // 0-3 and in the short last group 4-5, giving 2 again.
  for (int g : {4, 2, 1}) {
    SCOPED_TRACE(g);
    EXPECT_EQ(KMeansOpt::hammingWeightPerGroup(a, zero, 6, g), 2);
    EXPECT_EQ(KMeansOpt::distanceFunction(a, zero, 6, g), 2);
  }
  EXPECT_EQ(KMeansOpt::hammingWeightPerGroup(zero, zero, 6, 2), 0);
  EXPECT_EQ(KMeansOpt::hammingWeightPerGroup(a, zero, 0, 2), 0);
  const int ones[] = {1, 1};
  // Equal ones still count here, so the weight looks at bits set in either row, whereas
  // hammingDistance counts positions that differ.
  EXPECT_EQ(KMeansOpt::hammingWeightPerGroup(ones, ones, 2, 1), 2);
  EXPECT_THROW(KMeansOpt::hammingWeightPerGroup(a, zero, -1, 2), std::length_error);
  const int p[] = {1, 0, 1};
  const int q[] = {1, 1, 0};
  EXPECT_EQ(KMeansOpt::hammingDistance(p, q, 3), 2);
  EXPECT_EQ(KMeansOpt::hammingDistance(p, q, 0), 0);
}

TEST(KMeansOptTest, ClustersAreBalancedAndSizesSumToTheRows)
{
  const struct
  {
    // cap is n / k rounded up: 10 rows in 3 clusters allow at most 4 in one. Where k divides n,
    // exact demands that size of every cluster.
    int n, k, maxIter, cap;
    bool exact;
  } cases[] = {
      {10, 3, 5, 4, false},
      {9, 3, 5, 3, true},
      {6, 1, 5, 6, true},
      {12, 4, 1, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " rows, " + std::to_string(c.k) + " clusters");
    std::vector<int> labels, sizes;
    KMeansOpt::kmeansHamming(c.k, blocks(c.n, 8, 4), c.n, 8, c.maxIter, 2, 0, labels, sizes);
    ASSERT_EQ(labels.size(), static_cast<size_t>(c.n));
    // sizes has one entry per row, not per cluster; the entries from k on must stay zero.
    ASSERT_EQ(sizes.size(), static_cast<size_t>(c.n));
    std::vector<int> counted(c.k, 0);
    for (int l : labels) {
      ASSERT_GE(l, 0);
      ASSERT_LT(l, c.k);
      ++counted[l];
    }
    for (int j = 0; j < c.k; ++j) {
      EXPECT_EQ(sizes[j], counted[j]);
      EXPECT_LE(sizes[j], c.cap);
      if (c.exact)
        EXPECT_EQ(sizes[j], c.cap);
    }
    for (int j = c.k; j < c.n; ++j)
      EXPECT_EQ(sizes[j], 0);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0), c.n);
  }
}

TEST(KMeansOptTest, NoIterationGivesZerosAndNaNCountsAsOne)
{
  // The stale 7s show that both vectors are resized and overwritten even when maxIter is 0.
  std::vector<int> labels = {7}, sizes = {7};
  KMeansOpt::kmeansHamming(2, blocks(6, 4, 2), 6, 4, 0, 2, 0, labels, sizes);
  EXPECT_EQ(labels, std::vector<int>(6, 0));
  EXPECT_EQ(sizes, std::vector<int>(6, 0));

  // Row 0 holds NaN where row 1 holds ones: the same bits, whatever the draw of centres.
  const float nan = std::nanf("");
  const std::vector<float> arr = {nan, nan, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1};
  for (int draw = 0; draw < 10; ++draw) {
    KMeansOpt::kmeansHamming(2, arr, 4, 4, 10, 2, 0, labels, sizes);
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_EQ(labels[2], labels[3]);
    EXPECT_NE(labels[0], labels[2]);
  }
}

TEST(KMeansOptTest, BadArgumentsAreRefusedBeforeAnyWork)
{
  const std::vector<float> arr(12, 1.0f);
  const struct
  {
    int k, n, d, g;
    size_t values;
  } cases[] = {{0, 3, 4, 1, 12}, {4, 3, 4, 1, 12}, {2, 3, 0, 1, 12}, {2, 3, 4, 0, 12}, {2, 3, 4, 1, 11}};
  // In turn: no clusters, more clusters than rows, no columns, a zero group size, and 11 values
  // where 3 x 4 needs 12. The 9s must survive the refusal.
  for (const auto& c : cases) {
    std::vector<int> labels = {9}, sizes = {9};
    const std::vector<float> values(arr.begin(), arr.begin() + static_cast<std::ptrdiff_t>(c.values));
    EXPECT_THROW(KMeansOpt::kmeansHamming(c.k, values, c.n, c.d, 3, c.g, 0, labels, sizes), std::invalid_argument);
    EXPECT_EQ(labels, std::vector<int>{9});
    EXPECT_EQ(sizes, std::vector<int>{9});
  }
}
