/*
 * Checks encrypted maxima and minima in a simulated context of eight slots: of two tiles, of a
 * list of tiles and across the slots of one tile. Along with the result comes an indicator of the
 * winner, near 1 where an operand wins, near 0 where it loses and 0.5 in a two-way tie. List
 * results combine such indicators by multiplication, and the last test covers the type that does
 * so without a ciphertext while the value is a constant.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"

#include <gtest/gtest.h>

using namespace norvanta;
using testutil::errorOf;

namespace {

class MinMaxEvaluatorTest : public ::testing::Test
{
protected:
  // The order of these members matters: fe is built from the context in sim, and mm from both, and
  // members are initialized from top to bottom.
  testutil::SimContext sim{8, 60};
  FunctionEvaluator fe{*sim.he};
  MinMaxEvaluator mm{*sim.he, fe, VERBOSITY_NONE};
};

} // namespace

TEST_F(MinMaxEvaluatorTest, MaximumAndMinimumOfTwoTiles)
{
  CTile a = sim.encrypt({3, 1, 0.5, -2});
  CTile b = sim.encrypt({5, -1, 0.5, -3});
  CTile res(*sim.he), ind(*sim.he);
  mm.max(res, ind, a, b, 8, false);
  testutil::expectNear({5, 1, 0.5, -2}, sim.decrypt(res, 4), 1e-3);
  // The indicator refers to a, the first operand: 3 loses to 5, 1 beats -1, and the equal 0.5
  // gives 0.5.
  testutil::expectNear({0, 1, 0.5, 1}, sim.decrypt(ind, 4), 1e-3);

  mm.min(res, ind, a, b, 8, false);
  testutil::expectNear({3, -1, 0.5, -3}, sim.decrypt(res, 4), 1e-3);
  testutil::expectNear({1, 0, 0.5, 0}, sim.decrypt(ind, 4), 1e-3);

  // Delayed halving: 2 max(3, 5) = 10, one chain index less.
  CTile delayed(*sim.he);
  mm.max(delayed, ind, sim.encrypt({3}), sim.encrypt({5}), 2, true);
  EXPECT_NEAR(10, sim.decrypt(delayed)[0], 1e-3);
  EXPECT_NEAR(0, sim.decrypt(ind)[0], 1e-3);
  // res still holds the halved minimum from above. Halving cost it a level, so the delayed result
  // sits one chain index higher.
  EXPECT_EQ(res.getChainIndex() + 1, delayed.getChainIndex());

  // A tile with itself.
  mm.max(res, ind, a, a, 8, false);
  testutil::expectNear({3, 1, 0.5, -2}, sim.decrypt(res, 4), 1e-9);
  testutil::expectNear({0.5, 0.5, 0.5, 0.5}, sim.decrypt(ind, 4), 1e-9);

  // The function evaluator's minimum is the same.
  CTile feRes(*sim.he), feInd(*sim.he);
  fe.min(feRes, feInd, a, b, 4, 1, 8, false);
  testutil::expectNear({3, -1, 0.5, -3}, sim.decrypt(feRes, 4), 1e-3);
}

TEST_F(MinMaxEvaluatorTest, RefusalsWriteNothing)
{
  CTile a = sim.encrypt({1}), b = sim.encrypt({2});
  CTile res = sim.encrypt({42}), ind = sim.encrypt({43});
  mm.setSignParameters(-1, 1);
  EXPECT_EQ("Invalid gRep",
            errorOf<std::invalid_argument>([&] { mm.max(res, ind, a, b, 4, false); }));
  // The sign parameters stay set in mm between calls, so gRep is made valid again before fRep is
  // tested, and both before the later refusals.
  mm.setSignParameters(4, -1);
  EXPECT_EQ("Invalid fRep",
            errorOf<std::invalid_argument>([&] { mm.min(res, ind, a, b, 4, false); }));
  mm.setSignParameters(4, 1);
  EXPECT_THROW(mm.max(res, ind, a, b, 0, false), std::invalid_argument);
  testutil::SimContext other(8, 60);
  EXPECT_THROW(mm.max(res, ind, a, other.encrypt({2}), 4, false), std::invalid_argument);
  EXPECT_EQ(42, sim.decrypt(res)[0]);
  EXPECT_EQ(43, sim.decrypt(ind)[0]);

  CTile c = sim.encrypt({1, 2});
  // The end of 16 is beyond the eight slots. In the next call 4 is not a multiple of 3, which
  // trips an assertion instead.
  EXPECT_THROW(mm.tournamentMax(c, ind, 1, 16, 4), std::invalid_argument);
  EXPECT_THROW(mm.tournamentMax(c, ind, 3, 4, 4), assert_error);
  EXPECT_EQ(43, sim.decrypt(ind)[0]);
}

TEST_F(MinMaxEvaluatorTest, ListMinimum)
{
  CTile res(*sim.he);
  std::vector<CTile> inds;
  // With a single tile there is nothing to compare: it comes back exactly, and its indicator is a
  // real ciphertext of ones at the same chain index.
  mm.min(res, inds, {sim.encrypt({4, 2})}, 8);
  ASSERT_EQ(1u, inds.size());
  testutil::expectNear({4, 2}, sim.decrypt(res, 2), 0);
  testutil::expectNear({1, 1}, sim.decrypt(inds[0], 2), 0);
  EXPECT_EQ(res.getChainIndex(), inds[0].getChainIndex());

  // Three tiles: cs[0] meets cs[2] first, cs[1] waits; slot 3 ties cs[0] and cs[2].
  std::vector<CTile> cs{sim.encrypt({1, 5, 3, 2}), sim.encrypt({4, 2, 6, 4}),
                        sim.encrypt({3, 7, 0.5, 2})};
  mm.min(res, inds, cs, 8);
  testutil::expectNear({1, 2, 0.5, 2}, sim.decrypt(res, 4), 1e-2);
  ASSERT_EQ(3u, inds.size());
  // In slot 3 the tie gives cs[0] and cs[2] 0.5 each. Their minimum 2 then beats the 4 of cs[1],
  // so both keep 0.5 * 1 and cs[1] gets 0.
  testutil::expectNear({1, 0, 0, 0.5}, sim.decrypt(inds[0], 4), 1e-2);
  testutil::expectNear({0, 1, 0, 0}, sim.decrypt(inds[1], 4), 1e-2);
  testutil::expectNear({0, 0, 1, 0.5}, sim.decrypt(inds[2], 4), 1e-2);

  std::vector<CTile> feInds;
  fe.min(res, feInds, cs, 4, 1, 8);
  testutil::expectNear({1, 2, 0.5, 2}, sim.decrypt(res, 4), 1e-2);
}

TEST_F(MinMaxEvaluatorTest, TournamentMaximum)
{
  CTile c = sim.encrypt({1, 7, 3, 5});
  CTile ind(*sim.he);
  mm.tournamentMax(c, ind, 1, 4, 8);
  // The maximum of the four values fills all eight slots, and the indicator pattern of four slots
  // appears twice.
  testutil::expectNear(std::vector<double>(8, 7), sim.decrypt(c), 1e-2);
  testutil::expectNear({0, 1, 0, 0, 0, 1, 0, 0}, sim.decrypt(ind), 1e-2);

  CTile d = sim.encrypt({1, 7, 3, 5});
  CTile none(*sim.he);
  // With equal start and end no comparison takes place, so the tile is unchanged and the indicator
  // stays empty.
  mm.tournamentMax(d, none, 2, 2, 8);
  EXPECT_TRUE(none.isEmpty());
  testutil::expectNear({1, 7, 3, 5}, sim.decrypt(d, 4), 0);
}

TEST_F(MinMaxEvaluatorTest, IndicatorConstants)
{
  // A new indicator is the constant 1, held in flags without a ciphertext, and negating it just
  // swaps the flags.
  MinMaxEvaluator::Indicator one(*sim.he);
  one.negate();
  EXPECT_TRUE(one.isZero);
  EXPECT_TRUE(one.tile.isEmpty());
  one.negate();
  EXPECT_TRUE(one.isOne);

  MinMaxEvaluator::Indicator ct(*sim.he);
  ct.tile = sim.encrypt({0.25});
  // The constant flag has to be cleared by hand once a tile is set.
  ct.isOne = false;
  MinMaxEvaluator::Indicator acc(*sim.he);
  // The constant 1 times 1 - 0.25 gives 0.75, and multiplying by 0.25 next gives 0.1875.
  acc.multiplyNeg(ct);
  EXPECT_NEAR(0.75, sim.decrypt(acc.tile)[0], 1e-12);
  acc.multiply(ct);
  EXPECT_NEAR(0.1875, sim.decrypt(acc.tile)[0], 1e-12);
  MinMaxEvaluator::Indicator zero(*sim.he);
  zero.negate();
  // A constant zero factor makes the product a constant, so the ciphertext is dropped.
  acc.multiply(zero);
  EXPECT_TRUE(acc.isZero);
  EXPECT_TRUE(acc.tile.isEmpty());

  MinMaxEvaluator::Indicator broken(*sim.he);
  // Neither constant nor backed by a ciphertext, this indicator has no value, and validate must
  // reject it.
  broken.isOne = false;
  EXPECT_THROW(broken.validate(), assert_error);
}
