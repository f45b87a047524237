/*
 * Folds a stream of pushed tiles into one result tile and checks both the value and the chain
 * index it ends at. The simple reducer combines each tile with a running result, the leveled one
 * pairs partial results of equal level, and the chain index based one pairs tiles of equal chain
 * index. The last two keep pending tiles between pushes, so their results are read only after
 * flush.
 */
#include "norvanta/math/evaluator/CIBasedReducer.h"
#include "norvanta/math/evaluator/CTileReducer.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"

#include <gtest/gtest.h>

using namespace norvanta;
using testutil::errorOf;

namespace {

class CTileReducerTest : public ::testing::Test
{
protected:
  // Must stay declared before top, which is read from it during construction.
  testutil::SimContext sim;
  const int top = sim.he->getTopChainIndex();

  CTile tile(double v, int ci = -1) { return sim.encrypt({v}, ci); }
};

void subtractReversed(CTile& acc, const CTile& other)
{
  // acc = other - acc: tells the plain function apart from CTile::sub.
  acc.negate();
  acc.add(other);
}

} // namespace

TEST_F(CTileReducerTest, LeveledStackFollowsTheBitsOfTheCount)
{
  CTile res(*sim.he);
  LeveledCTileReducer r(res, &CTile::multiply);
  // After k pushes the stack holds the positions of the set bits of k, highest first: 6 is binary
  // 110 and gives levels 2 and 1, and the eighth push merges everything into a single level 3.
  const std::vector<std::vector<int32_t>> expected = {{0},       {1},       {1, 0},    {2},
                                                      {2, 0},    {2, 1},    {2, 1, 0}, {3}};
  for (int i = 0; i < 8; ++i) {
    r.push(tile(i + 1));
    EXPECT_EQ(expected[i], r.getLevels()) << "after push " << i + 1;
  }
  r.flush();
  EXPECT_NEAR(40320, sim.decrypt(res)[0], 1e-6);
  // Eight tiles form a balanced tree of three products, so 8! = 40320 costs three levels.
  EXPECT_EQ(top - 3, res.getChainIndex());
  EXPECT_THROW(r.getCTileAt(1), std::out_of_range);
}

TEST_F(CTileReducerTest, ProductDepthIsLogarithmicLeveledAndLinearRunning)
{
  for (int n : {1, 2, 5, 6}) {
    CTile leveledRes(*sim.he), simpleRes(*sim.he);
    LeveledCTileReducer leveled(leveledRes, &CTile::multiply);
    SimpleCTileReducer simple(simpleRes, &CTile::multiply);
    double product = 1;
    for (int i = 1; i <= n; ++i) {
      leveled.push(tile(i * 0.5));
      simple.push(tile(i * 0.5));
      product *= i * 0.5;
    }
    leveled.flush();
    simple.flush();
    // The smallest k with 2^k >= n: 5 gives 3, and 1 gives 0.
    int ceilLog2 = 0;
    while ((1 << ceilLog2) < n)
      ++ceilLog2;
    // For n = 5 the leveled product ends 3 below the top and the running one 4 below, because the
    // running one starts with a copy and then multiplies n - 1 times.
    EXPECT_EQ(top - ceilLog2, leveledRes.getChainIndex()) << n;
    EXPECT_EQ(top - (n - 1), simpleRes.getChainIndex()) << n;
    EXPECT_NEAR(product, sim.decrypt(leveledRes)[0], 1e-9) << n;
    EXPECT_NEAR(product, sim.decrypt(simpleRes)[0], 1e-9) << n;
  }
}

TEST_F(CTileReducerTest, AdditionAndPlainFunctionsAndEmptyFlush)
{
  CTile a(*sim.he), b(*sim.he);
  SimpleCTileReducer simple(a, &CTile::add);
  LeveledCTileReducer leveled(b, &CTile::add);
  for (int i = 1; i <= 7; ++i) {
    simple.push(tile(i));
    leveled.push(tile(i));
  }
  // Only the leveled reducer is flushed: the simple one has its running result in a after each
  // push.
  leveled.flush();
  EXPECT_NEAR(28, sim.decrypt(a)[0], 1e-9);
  EXPECT_NEAR(28, sim.decrypt(b)[0], 1e-9);

  // A plain function is used instead of a member.
  CTile c(*sim.he);
  SimpleCTileReducer f(c, &subtractReversed);
  f.push(tile(1));
  f.push(tile(10));
  // 10 - 1 = 9, where CTile::sub would have given -9.
  EXPECT_NEAR(9, sim.decrypt(c)[0], 1e-9);

  // One push: a copy. No push: the result keeps what it held.
  CTile d = tile(42);
  LeveledCTileReducer none(d, &CTile::multiply);
  none.flush();
  EXPECT_NEAR(42, sim.decrypt(d)[0], 1e-9);
  LeveledCTileReducer one(d, &CTile::multiply);
  one.push(tile(3));
  one.flush();
  // The first tile replaces the old 42 instead of being multiplied with it, and no level is spent.
  EXPECT_NEAR(3, sim.decrypt(d)[0], 1e-9);
  EXPECT_EQ(top, d.getChainIndex());
}

TEST_F(CTileReducerTest, ARefusedOperandLeavesTheReducerAsItWas)
{
  testutil::SimContext other;
  CTile res(*sim.he);
  LeveledCTileReducer r(res, &CTile::multiply);
  r.push(tile(2));
  // The tile from another context is refused before the count or the levels change, so the reducer
  // can go on to 2 * 3 = 6.
  EXPECT_THROW(r.push(other.encrypt({3})), std::invalid_argument);
  EXPECT_EQ(1, r.getCount());
  EXPECT_EQ(std::vector<int32_t>{0}, r.getLevels());
  r.push(tile(3));
  r.flush();
  EXPECT_NEAR(6, sim.decrypt(res)[0], 1e-9);

  // A failing operation passes through and leaves the pending tiles in place.
  CTile res2(*sim.he);
  CIBasedReducer ci(res2, [](CTile&, const CTile&) { throw std::runtime_error("refused"); });
  // The first push has nothing to combine with. The second meets an equal index, so the function
  // runs, and throws, inside push.
  ci.push(tile(2, 5));
  EXPECT_EQ("refused", errorOf<std::runtime_error>([&] { ci.push(tile(3, 5)); }));
  EXPECT_EQ(2u, ci.getNumPending());
}

TEST_F(CTileReducerTest, ChainIndexReducerCombinesEqualIndicesFirst)
{
  // Pushes at 5, 3, 5: the two at 5 meet at once and give one at 4; flush
  // then combines 4 and 3.
  CTile res(*sim.he);
  CIBasedReducer r(res, &CTile::multiply);
  r.push(tile(2, 5));
  r.push(tile(3, 3));
  EXPECT_EQ((std::vector<int>{5, 3}), r.getPendingChainIndices());
  r.push(tile(5, 5));
  EXPECT_EQ((std::vector<int>{4, 3}), r.getPendingChainIndices());
  r.flush();
  // The product 10 at index 4 meets 3 at index 3, and multiplying at the lower index ends at 2.
  EXPECT_EQ(2, res.getChainIndex());
  EXPECT_NEAR(30, sim.decrypt(res)[0], 1e-9);

  // Four at the same index carry down to one tile two levels lower.
  CTile res4(*sim.he);
  CIBasedReducer r4(res4, &CTile::multiply);
  for (int i = 1; i <= 4; ++i)
    r4.push(tile(i, 10));
  // 1 * 2 and 3 * 4 each drop to 9, where they meet and drop to 8.
  EXPECT_EQ(std::vector<int>{8}, r4.getPendingChainIndices());
  r4.flush();
  EXPECT_EQ(8, res4.getChainIndex());
  EXPECT_NEAR(24, sim.decrypt(res4)[0], 1e-9);
}

TEST_F(CTileReducerTest, ChainIndexReducerSinglePushAndEmptyFlush)
{
  CTile res = tile(7);
  CIBasedReducer empty(res, &CTile::multiply);
  // Unlike the leveled reducer, this one treats an empty flush as an error, but it too leaves the
  // result tile alone.
  EXPECT_EQ("CIBasedReducer::flush: nothing was pushed",
            errorOf<std::runtime_error>([&] { empty.flush(); }));
  EXPECT_NEAR(7, sim.decrypt(res)[0], 1e-9);

  CIBasedReducer one(res, &CTile::multiply);
  one.push(tile(4, 6));
  one.flush();
  EXPECT_EQ(6, res.getChainIndex());
  EXPECT_NEAR(4, sim.decrypt(res)[0], 1e-9);
}
