/*
 * Checks the arithmetic that turns coordinates into flat indices and back, with the first
 * dimension running fastest, and the walker that steps through a tensor one run of dimension 0 at
 * a time. Expected values come from a plain enumeration of all indices and from weighted sums,
 * which do not use the functions under test. The same list of shapes serves the round trip and the
 * walker.
 */
#include "norvanta/math/impl/FlatIndex.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace norvanta;

namespace {

// Every index of sizes in first-dimension-fastest order, counted the slow way.
std::vector<std::vector<int>> allIndices(const std::vector<int>& sizes)
{
  std::vector<std::vector<int>> res;
  std::vector<int> idx(sizes.size(), 0);
  long long total = 1;
  for (int s : sizes)
    total *= s;
  for (long long k = 0; k < total; ++k) {
    res.push_back(idx);
    // Counts up like an odometer: a digit that reaches its size goes back to 0 and carries into
    // the next dimension. Sizes {2, 3} give (0,0), (1,0), (0,1), (1,1) and so on. After the last
    // index all digits wrap to 0, which is harmless as the outer loop ends there.
    for (size_t d = 0; d < sizes.size() && ++idx[d] == sizes[d]; ++d)
      idx[d] = 0;
  }
  return res;
}

long long dot(const std::vector<int>& idx, const std::vector<long long>& steps)
{
  long long r = 0;
  for (size_t d = 0; d < idx.size(); ++d)
    r += idx[d] * steps[d];
  return r;
}

// Dimensions of size 1 stand at the start, middle and end, where strides repeat.
const std::vector<std::vector<int>> shapes = {{1}, {5}, {2, 3}, {3, 1, 4}, {1, 2, 1, 3}, {2, 2, 2, 2}};

} // namespace

TEST(FlatIndexTest, CoordinatesAndFlatIndicesAreInverseFirstDimensionFastest)
{
  for (const auto& sizes : shapes) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    const std::vector<int> strides = flatindex::stridesOf(sizes);
    const auto indices = allIndices(sizes);
    for (size_t k = 0; k < indices.size(); ++k) {
      EXPECT_EQ(flatindex::flatIndex(sizes, indices[k]), static_cast<int>(k));
      EXPECT_EQ(flatindex::coordsOf(static_cast<int>(k), sizes), indices[k]);
      long long viaStrides = 0;
      for (size_t d = 0; d < sizes.size(); ++d)
        viaStrides += indices[k][d] * strides[d];
      EXPECT_EQ(viaStrides, static_cast<long long>(k));
    }
  }
  // With an unknown size of -1 the strides up to that dimension are still valid, and the one after
  // it is 0.
  EXPECT_EQ(flatindex::stridesOf<size_t>({3, -1, 2}), (std::vector<size_t>{1, 3, 0}));
}

TEST(FlatIndexTest, ABroadcastOperandIgnoresCoordinatesAlongItsSingleDimensions)
{
  // A coordinate along a dimension of size 1 counts as 0. For sizes {2, 1, 3} and coordinates {1,
  // 7, 2} the strides are 1, 2, 2, so the 7 drops out and the index is 1 + 2 * 2 = 5.
  const struct
  {
    std::vector<int> sizes;
    std::vector<int> coords;
    int index;
  } cases[] = {
      {{1, 3}, {4, 2}, 2},
      {{2, 1, 3}, {1, 7, 2}, 5},
      {{1, 1}, {3, 3}, 0},
      {{2, 3}, {1, 2}, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flatindex::broadcastFlatIndex(c.sizes, c.coords), c.index)
        << ::testing::PrintToString(c.sizes);
}

// The walker visits every run along dimension 0 once, in order, with both offsets
// equal to the step-weighted sums of the run's first index.
TEST(FlatIndexTest, TheRunWalkerKeepsBothOffsetsOfEveryRun)
{
  for (const auto& sizes : shapes) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    const std::vector<long long> a = flatindex::stridesOf<long long>(sizes);
    std::vector<long long> b(sizes.size());
    for (size_t d = 0; d < sizes.size(); ++d)
      b[d] = 7 * static_cast<long long>(d) + 3; // unrelated steps
    std::vector<std::pair<long long, long long>> expected;
    // A run starts where coordinate 0 is 0. Sizes {2, 3} have three runs, at offsets 0, 2, 4 by
    // the strides and 0, 10, 20 by the steps 3, 10.
    for (const auto& idx : allIndices(sizes))
      if (idx[0] == 0)
        expected.emplace_back(dot(idx, a), dot(idx, b));
    std::vector<std::pair<long long, long long>> seen;
    flatindex::forEachRun(sizes, a, b, [&](long long x, long long y) { seen.emplace_back(x, y); });
    EXPECT_EQ(seen, expected);
  }
  // A dimension of size 0 leaves no runs, so the callback must not be called at all.
  int calls = 0;
  flatindex::forEachRun(std::vector<int>{3, 0, 2}, {1, 3, 0}, {1, 1, 1},
                        [&](long long, long long) { ++calls; });
  EXPECT_EQ(calls, 0);
}
