/*
 * Checks the search for the maximum along one tensor dimension together with an indicator that is
 * 1 at the winner and 0 elsewhere. Two building blocks, the league over four values and the
 * reduction by eight, are tested on single tiles, then the full search is compared with a plain
 * argmax over several sizes. In each case the input tensor is overwritten by the maximum while the
 * indicator goes to a separate output. Comparisons are polynomial approximations, so results are
 * matched within a tolerance.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using testutil::errorOf;

TEST(HierarchicalArgmaxTest, LeagueOfFourPairWinners)
{
  auto he = testutil::mockup(8, 120);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  mm.setSignParameters(5, 2);
  TTEncoder enc(*he);
  DoubleTensor x(std::vector<int>{8});
  // Each value fills two neighbouring slots through i / 2, giving 0.3, 0.3, 0.9, 0.9 and so on.
  // The winner 0.9 therefore marks slots 2 and 3, and the maximum must appear in all eight.
  const double w[] = {0.3, 0.9, 0.5, 0.1};
  for (int i = 0; i < 8; ++i)
    x.at(i) = w[i / 2];
  CTileTensor ctt(*he);
  enc.encodeEncrypt(ctt, TTShape({8}), x);
  CTileTensor ind(*he);
  mm.leagueOn4Vals(ind, ctt, 0);
  Encoder e(*he);
  const std::vector<double> indSlots = e.decryptDecodeDouble(ind.getTileByFlatIndex(0));
  const std::vector<double> maxSlots = e.decryptDecodeDouble(ctt.getTileByFlatIndex(0));
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(i / 2 == 1 ? 1 : 0, indSlots[i], 1e-2) << i;
    EXPECT_NEAR(0.9, maxSlots[i], 1e-2) << i;
  }
}

TEST(HierarchicalArgmaxTest, ReductionByEight)
{
  auto he = testutil::mockup(8, 120);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  mm.setSignParameters(5, 2);
  TTEncoder enc(*he);
  DoubleTensor x(std::vector<int>{8});
  const double v[] = {0.1, 0.35, 0.8, 0.2, 0.05, 0.6, 0.45, 0.3};
  for (int i = 0; i < 8; ++i)
    x.at(i) = v[i];
  CTileTensor ctt(*he);
  enc.encodeEncrypt(ctt, TTShape({8}), x);
  std::vector<CTileTensor> stages;
  int count = 8;
  // One call takes the candidate count from 8 to 1 and appends two indicator tensors.
  mm.reduceCandidatesBy8(stages, ctt, count, 0);
  EXPECT_EQ(1, count);
  ASSERT_EQ(2u, stages.size());
  Encoder e(*he);
  const std::vector<double> p = e.decryptDecodeDouble(stages[0].getTileByFlatIndex(0));
  const std::vector<double> l = e.decryptDecodeDouble(stages[1].getTileByFlatIndex(0));
  // A position is the winner only where both indicators are 1, so their product is what gets
  // checked; only index 2, holding 0.8, may survive.
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(i == 2 ? 1 : 0, p[i] * l[i], 1e-2) << i;
  for (double m : e.decryptDecodeDouble(ctt.getTileByFlatIndex(0)))
    EXPECT_NEAR(0.8, m, 1e-2);

  CTileTensor partial(*he);
  TTShape s({8});
  s.setOriginalSizes({6});
  enc.encodeEncrypt(partial, s, DoubleTensor(std::vector<int>{6}));
  // The successful call left the count at 1, so it is set back to show that a refusal does not
  // change it.
  count = 8;
  EXPECT_EQ("reduceCandidatesBy8() requires the tile size and the original size of \"dim\" to be "
            "equal. ",
            errorOf([&] { mm.reduceCandidatesBy8(stages, partial, count, 0); }));
  EXPECT_EQ(8, count);
  EXPECT_EQ(s, partial.getShape());
}

TEST(HierarchicalArgmaxTest, MatchesArgmaxForEveryScheme)
{
  const struct
  {
    const char* name;
    // n is the original size and t the tile size along the searched dimension; the t - n rows left
    // over are unused.
    int n, t;
    double maxDiff, fill;
  } cases[] = {
      {"tournament, 3 in 8", 3, 8, 2.0, -1.0},
      {"reduction by 8, 10 in 16", 10, 16, 1.0, 0.0},
      {"league layout, 16 in 64", 16, 64, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    // Two columns of t rows fill one tile exactly, which lets the slot checks below read only tile
    // 0.
    auto he = testutil::mockup(c.t * 2, 300);
    FunctionEvaluator fe(*he);
    MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
    mm.setSignParameters(5, 2);
    TTEncoder enc(*he);
    TTShape shape({c.t, 2});
    shape.setOriginalSizes({c.n, 2});
    DoubleTensor x(std::vector<int>{c.n, 2});
    // fmod keeps the values in [0, maxDiff / 2), so no two differ by maxDiff or more. The fill
    // also stays in range: in the first case values lie in [0, 1) and the fill is -1, a gap below
    // 2.
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < 2; ++j)
        x.at(i, j) = 0.5 * c.maxDiff * std::fmod(0.37 * (i + 1) * (j + 2) + 0.13 * j, 1.0);
    CTileTensor ctt(*he);
    enc.encodeEncrypt(ctt, shape, x);
    CTileTensor ind(*he);
    mm.hierarchicalArgmaxOverDim(ctt, ind, 0, c.maxDiff, c.fill);
    EXPECT_EQ(1, ctt.getShape().getDim(0).getOriginalSize()) << c.name;
    EXPECT_TRUE(ctt.getShape().getDim(0).isFullyDuplicated()) << c.name;
    EXPECT_EQ(shape.getOriginalSizes(), ind.getShape().getOriginalSizes()) << c.name;
    const DoubleTensor mx = enc.decryptDecodeDouble(ctt);
    const DoubleTensor got = enc.decryptDecodeDouble(ind);
    Encoder e(*he);
    // The decoded maximum has a single row, so the duplicates can only be seen in the raw slots,
    // where row i and column j sit at i * 2 + j.
    const std::vector<double> slots = e.decryptDecodeDouble(ctt.getTileByFlatIndex(0));
    for (int j = 0; j < 2; ++j) {
      int arg = 0;
      for (int i = 1; i < c.n; ++i)
        if (x.at(i, j) > x.at(arg, j))
          arg = i;
      EXPECT_NEAR(x.at(arg, j), mx.at(0, j), 2e-2 * c.maxDiff) << c.name << " column " << j;
      // The fully duplicated maximum fills every position of the tile.
      for (int i = 0; i < c.t; ++i)
        EXPECT_NEAR(x.at(arg, j), slots[i * 2 + j], 2e-2 * c.maxDiff) << c.name << " slot " << i;
      for (int i = 0; i < c.n; ++i)
        EXPECT_NEAR(i == arg ? 1 : 0, got.at(i, j), 2e-2) << c.name << " " << i << "," << j;
    }
  }
}

TEST(HierarchicalArgmaxTest, RefusalsLeaveTheTensorAsItWas)
{
  auto he = testutil::mockup(32, 10);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  TTEncoder enc(*he);
  TTShape shape({16, 2});
  shape.setOriginalSizes({10, 2});
  CTileTensor ctt(*he);
  enc.encodeEncrypt(ctt, shape, testutil::counting({10, 2}));
  const int ci = ctt.getChainIndex();
  CTileTensor ind(*he);
  // A bound can be refused for being too large as well: 1e12 is finite and positive, yet is
  // rejected like 0 and -1.
  for (double bad : {0.0, -1.0, 1e12})
    EXPECT_THROW(mm.hierarchicalArgmaxOverDim(ctt, ind, 0, bad, 0), std::invalid_argument);
  // Shape, chain index and values are checked separately, since a search abandoned halfway could
  // have altered just one of them.
  EXPECT_EQ(shape, ctt.getShape());
  EXPECT_EQ(ci, ctt.getChainIndex());
  EXPECT_LT(testutil::maxDiff(testutil::counting({10, 2}), enc.decryptDecodeDouble(ctt)), 1e-9);
}
