/*
 * Checks the MinMaxEvaluator operations that work along one dimension of a tile tensor, on mockup
 * contexts whose results can be decrypted and compared with plain loops. The first tests take the
 * steps one by one: comparing positions in groups, splitting a dimension, prefix sums and
 * indicator clean-up. Later ones cover the argument checks, the complete maximum with its argmax
 * indicator, and the shapes used by leagues. Comparisons that go through an approximated sign use
 * a tolerance of 1e-2, while purely linear steps are held to 1e-9 or tighter.
 */
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;
using testutil::errorOf;

TEST(OverDimTest, PairTournamentAlongEachDimension)
{
  auto he = testutil::mockup(8, 80);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  mm.setSignParameters(5, 2);
  TTEncoder enc(*he);
  // A 4 x 4 tensor in tiles of 4 x 2: two tiles, columns spread over them.
  DoubleTensor x({4, 4});
  x.init({4, 4}, std::vector<double>{0.1, 0.7, 0.3, 0.2, 0.5, 0.0, 0.4, 0.6, 0.9, 0.8, 0.35, 0.15,
                                     0.05, 0.25, 0.45, 0.65},
         false);
  struct Case
  {
    int dim, power;
  };
  // Groups hold 2^power positions. Power 2 along dimension 0 covers the whole tile size of 4, and
  // power 1 along dimension 1 covers the whole tile size of 2, so no group crosses a tile border.
  for (const Case& c : std::vector<Case>{{0, 2}, {0, 1}, {1, 1}}) {
    CTileTensor src(*he);
    enc.encodeEncrypt(src, TTShape({4, 2}), x);
    CTileTensor res(*he, src.getShape());
    // Overwrites src with the group maximum at each position and writes the winner's indicator to
    // res. Along dimension 0 with power 2, column 0 holds 0.1, 0.5, 0.9, 0.05, so src becomes 0.9
    // in its four rows and res becomes 0, 0, 1, 0.
    mm.tournamentOverDim(src, res, c.dim, c.power);
    const DoubleTensor vals = enc.decryptDecodeDouble(src);
    const DoubleTensor ind = enc.decryptDecodeDouble(res);
    const int group = 1 << c.power;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        // The group of positions along dim that were compared together.
        int k = c.dim == 0 ? i : j;
        // Rounds k down to the start of its group: position 3 in groups of 2 starts at 3 - 1 = 2,
        // and in groups of 4 at 0.
        int first = k - k % group;
        // Below the smallest input, which is 0, so the first position of the group is taken at
        // once and arg ends up valid.
        double mx = -1;
        int arg = -1;
        for (int g = first; g < first + group; ++g) {
          double v = c.dim == 0 ? x.at(g, j) : x.at(i, g);
          if (v > mx) {
            mx = v;
            arg = g;
          }
        }
        EXPECT_NEAR(vals.at(i, j), mx, 1e-2) << c.dim << " " << c.power << " " << i << "," << j;
        EXPECT_NEAR(ind.at(i, j), k == arg ? 1 : 0, 1e-2)
            << c.dim << " " << c.power << " " << i << "," << j;
      }
  }

  CTileTensor src(*he);
  enc.encodeEncrypt(src, TTShape({4, 2}), x);
  CTileTensor res(*he, src.getShape());
  // Power 0 means groups of one position: nothing is compared, src keeps its values and res is
  // left without ciphertext. A caller must not expect an indicator of ones here.
  mm.tournamentOverDim(src, res, 0, 0);
  EXPECT_TRUE(res.getTileByFlatIndex(0).isEmpty());
  const DoubleTensor same = enc.decryptDecodeDouble(src);
  for (int k = 0; k < x.size(); ++k)
    EXPECT_NEAR(same.at(k), x.at(k), 1e-12);
}

TEST(OverDimTest, SplitDimensionKeepsSlots)
{
  TTShape shape({4, 32});
  shape.setOriginalSizes({3, 32});
  // Replaces dimension 1 of size 32 by two dimensions of 8 and 4, in place. Dimension 0 keeps its
  // unused row, 3 of 4, and the slot count stays 4 * 8 * 4 = 128.
  MinMaxEvaluator::splitDimension(shape, 1, {8, 4}, {8, 4}, true);
  ASSERT_EQ(shape.getNumDims(), 3);
  EXPECT_EQ(shape.getTileSizes(), (std::vector<int>{4, 8, 4}));
  EXPECT_EQ(shape.getOriginalSizes(), (std::vector<int>{3, 8, 4}));

  TTShape other({32});
  // The new tile sizes must multiply to the old one; 4 * 4 = 16 is not 32. The last check of this
  // test confirms that the refused shape was not modified.
  EXPECT_EQ(errorOf<assert_error>([&] {
              MinMaxEvaluator::splitDimension(other, 0, {4, 4}, {4, 4}, true);
            }).find("tileSizesProd == oldTileSize") != std::string::npos,
            true);
  TTShape bySize({32});
  bySize.setOriginalSizes({20});
  // The original sizes have to match as well: 4 * 8 = 32 differs from 20 and asserts, whereas 4 *
  // 5 = 20 is accepted with the same tile sizes.
  EXPECT_THROW(MinMaxEvaluator::splitDimension(bySize, 0, {4, 8}, {4, 8}, true), assert_error);
  MinMaxEvaluator::splitDimension(bySize, 0, {4, 5}, {4, 8}, false);
  EXPECT_EQ(bySize.getOriginalSizes(), (std::vector<int>{4, 5}));
  EXPECT_EQ(other.getTileSizes(), (std::vector<int>{32}));
}

TEST(OverDimTest, PrefixSumsAndIndicatorCleanUp)
{
  auto he = testutil::mockup(32, 80);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  TTEncoder enc(*he);
  struct Case
  {
    int n, tile;
  };
  // The scanned dimension is the faster one, so rotations wrap into the other
  // column's unused positions.
  for (const Case& c : std::vector<Case>{{10, 16}, {3, 16}, {16, 16}, {5, 8}, {7, 32}}) {
    // Two columns wherever the tile has room for them, so that values of one column leaking into
    // the other would show. With tile size 32 only one column fits.
    DoubleTensor x({c.n, 32 / c.tile > 1 ? 2 : 1});
    for (int k = 0; k < x.size(); ++k)
      x.at(k) = 1 + (k * 7) % 5;
    CTileTensor ctt(*he);
    enc.encodeEncrypt(ctt, TTShape({c.tile, 32 / c.tile}), x);
    mm.sumPrefixesOverDim(ctt, 0);
    const DoubleTensor got = enc.decryptDecodeDouble(ctt);
    for (int j = 0; j < x.getDimSize(1); ++j) {
      double sum = 0;
      // Compares used positions only; what the scan leaves in the unused ones is not checked.
      for (int i = 0; i < c.n; ++i) {
        sum += x.at(i, j);
        EXPECT_NEAR(got.at(i, j), sum, 1e-9) << c.n << " in " << c.tile << " at " << i << "," << j;
      }
    }
  }

  // Clean-up: the set positions snap to 1 and only the first stays.
  DoubleTensor ind({4, 2});
  // Column 0 is 0.02, 0.97, 0.96, 0.01: rows 1 and 2 both count as set and only row 1 may survive.
  // Column 1 is 0.97, 0.01, 0.6, 0.3: row 0 survives, and the undecided 0.6 and 0.3 must go to 0.
  ind.init({4, 2}, std::vector<double>{0.02, 0.97, 0.97, 0.01, 0.96, 0.6, 0.01, 0.3}, false);
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({4, 8}), ind);
  mm.postProcessArgmaxIndicators(c, 0, 0.5);
  const DoubleTensor got = enc.decryptDecodeDouble(c);
  const double expected[4][2] = {{0, 1}, {1, 0}, {0, 0}, {0, 0}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(got.at(i, j), expected[i][j], 1e-2) << i << "," << j;

  // Both ends of the range are excluded, so 0 and 1 are refused like the negative value.
  for (double bad : {0.0, 1.0, -0.5})
    EXPECT_EQ(errorOf([&] { mm.postProcessArgmaxIndicators(c, 0, bad); }),
              "postProcessArgmaxIndicators failed: eps must be in the range (0, 1), but " +
                  std::string(bad == 0 ? "0.000000" : bad == 1 ? "1.000000" : "-0.500000") +
                  " is given.");
}

TEST(OverDimTest, HierarchicalArgmaxChecks)
{
  auto he = testutil::mockup(32, 10);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  TTShape shape({16, 2});
  shape.setOriginalSizes({10, 2});
  EXPECT_EQ(errorOf([&] { mm.validateHierarchicalArgmax(shape, 0, 0); }),
            "The hierarchical argmax requires \"maxDiff\" parameter to be in the range (0, "
            "1000000000000.000000), while the given \"maxDiff\" is 0.000000.");
  // The upper limit itself is refused, and the value just one below it is accepted in the check
  // that follows.
  EXPECT_EQ(errorOf([&] { mm.validateHierarchicalArgmax(shape, 0, 1e12); }),
            "The hierarchical argmax requires \"maxDiff\" parameter to be in the range (0, "
            "1000000000000.000000), while the given \"maxDiff\" is 1000000000000.000000.");
  EXPECT_NO_THROW(mm.validateHierarchicalArgmax(shape, 0, 999999999999.0));
  TTShape wide({16, 2});
  // 40 positions in tiles of 16 need three tiles along the argmax dimension, while the check
  // allows one.
  wide.setOriginalSizes({40, 2});
  EXPECT_EQ(errorOf([&] { mm.validateHierarchicalArgmax(wide, 0, 1); }),
            "The hierarchical argmax requires the argmax dimension to have an external size of 1");
  TTShape dup({16, 2});
  dup.setOriginalSizes({10, 1});
  // The argmax dimension is acceptable here, 10 positions in one tile; it is the duplication of
  // the other dimension that gets the shape refused.
  dup.getDim(1).setFullyDuplicated();
  EXPECT_THROW(mm.validateHierarchicalArgmax(dup, 0, 1), std::invalid_argument);
}

TEST(OverDimTest, MaxOverDimMatchesMaxAndArgmax)
{
  auto he = testutil::mockup(8, 200);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  mm.setSignParameters(6, 2);
  TTEncoder enc(*he);
  struct Case
  {
    std::vector<int> sizes, tiles;
    int dim;
  };
  const std::vector<Case> cases = {
      {{12, 2}, {4, 2}, 0}, // three tiles along the dimension
      {{10, 2}, {4, 2}, 0}, // three tiles, the last with unused slots
      {{3, 2}, {4, 2}, 0},  // one tile, one unused slot
      {{4, 2}, {4, 2}, 1},
      {{2, 3}, {8, 1}, 1},  // tile size 1 over three tiles
  };
  for (const Case& c : cases) {
    DoubleTensor x(c.sizes);
    for (int k = 0; k < x.size(); ++k)
      x.at(k) = 0.05 + 0.9 * ((k * 7 + 3) % x.size()) / x.size();
    CTileTensor ctt(*he), ind(*he);
    enc.encodeEncrypt(ctt, TTShape(c.tiles), x);
    mm.maxOverDim(ctt, ind, c.dim, 1.0, 0.0);
    const DoubleTensor mx = enc.decryptDecodeDouble(ctt);
    const DoubleTensor got = enc.decryptDecodeDouble(ind);
    // Size of the dimension that is not reduced; 1 - dim works because these tensors have two
    // dimensions.
    const int other = c.sizes[1 - c.dim];
    for (int o = 0; o < other; ++o) {
      auto at = [&](const DoubleTensor& t, int i) { return c.dim == 0 ? t.at(i, o) : t.at(o, i); };
      int arg = 0;
      for (int i = 1; i < c.sizes[c.dim]; ++i)
        if (at(x, i) > at(x, arg))
          arg = i;
      // The maximum is read at index 0 of the reduced dimension, whereas the indicator keeps one
      // entry per original position.
      EXPECT_NEAR(at(mx, 0), at(x, arg), 1e-2) << c.sizes[0] << "x" << c.sizes[1];
      for (int i = 0; i < c.sizes[c.dim]; ++i)
        EXPECT_NEAR(at(got, i), i == arg ? 1 : 0, 1e-2)
            << c.sizes[0] << "x" << c.sizes[1] << " at " << i << " of " << o;
    }
  }

  // A fully duplicated dimension: ctt unchanged, encrypted ones.
  const TTShape dup = testutil::shapeOf({TTDim(3, 4), TTDim(1, 2, 2)});
  DoubleTensor col({3, 1});
  col.init({3, 1}, std::vector<double>{0.2, 0.5, 0.1});
  CTileTensor d(*he), dind(*he);
  enc.encodeEncrypt(d, dup, col);
  mm.maxOverDim(d, dind, 1, 1.0, 0.0);
  const DoubleTensor same = enc.decryptDecodeDouble(d);
  const DoubleTensor ones = enc.decryptDecodeDouble(dind);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(same.at(i, 0), col.at(i, 0), 1e-12);
    EXPECT_NEAR(ones.at(i, 0), 1, 1e-12);
  }

  // The tensor has dimensions 0 to 2, so 3 is the first index that must be refused.
  CTileTensor three(*he), out(*he);
  enc.encodeEncrypt(three, TTShape({2, 2, 2}), testutil::counting({2, 2, 2}));
  EXPECT_EQ(errorOf([&] { mm.maxOverDim(three, out, 3, 1, 0); }),
            "Dimension 3 does not exist in this tile tensor");
}

TEST(OverDimTest, LeagueLayouts)
{
  auto he = testutil::mockup(64, 10);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  TTEncoder enc(*he);
  // duplicated (4), candidates (4), leagues (4 of which 3 used).
  const TTShape league = testutil::shapeOf({TTDim(1, 4, 4), TTDim(4, 4), TTDim(3, 4)});
  EXPECT_NO_THROW(mm.validateLeague(league, 0, 1, 2));
  EXPECT_EQ(errorOf([&] { mm.validateLeague(league, 1, 2, 4); }),
            "Invalid league shape: the three league dimensions must be continuous. The received "
            "dimensions are: (1, 2, 4)");
  // 4, 2, 3 passes the continuity check and fails later.
  const TTShape five = testutil::shapeOf(
      {TTDim(1, 1, 1), TTDim(1, 1, 1), TTDim(4, 4), TTDim(3, 4), TTDim(1, 4, 4)});
  EXPECT_EQ(errorOf([&] { mm.validateLeague(five, 4, 2, 3); }).find("continuous"),
            std::string::npos);
  // The arguments are, in order, the duplicated, the candidate and the league dimension. Swapping
  // the first two makes the candidates stand where duplication is required.
  EXPECT_EQ(errorOf([&] { mm.validateLeague(league, 1, 0, 2); }),
            "Invalid league shape: dimension 1 must be duplicated.");
  // Only 3 of 4 candidate positions are used. The candidate dimension has to fill its tile, unlike
  // the league dimension, which may have unused positions.
  const TTShape partial = testutil::shapeOf({TTDim(1, 4, 4), TTDim(3, 4), TTDim(3, 4)});
  EXPECT_EQ(errorOf([&] { mm.validateLeague(partial, 0, 1, 2); }),
            "Invalid league shape: the original size of the league non-duplicated dimension "
            "(dimension 1) must be equal to the tile size of this dimension.");

  // Gives a 4 x 3 matrix over the first two dimensions with 0.5 where row equals column. Row 3 has
  // no such column and is zero throughout.
  const PTileTensor diag = mm.packDiagonalMatrixForLeague(league, 0, 1, 3, 0.5, -1);
  const DoubleTensor d = enc.decodeDouble(diag);
  ASSERT_EQ(d.getShape(), (std::vector<int>{4, 3, 1}));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(d.at(i, j, 0), i == j ? 0.5 : 0) << i << "," << j;

  CTileTensor ctt(*he);
  DoubleTensor vals({1, 4, 3});
  vals.setVal(0.25);
  enc.encodeEncrypt(ctt, league, vals);
  // The old leagues become the candidates of the next round. Tile sizes go from 4 x 4 x 4 to 16 x
  // 4 x 1, still 64 slots, with the old candidate dimension absorbed into the duplicated one.
  mm.reshapeForNextLeague(ctt, league, 0, 1, 2, 4);
  EXPECT_EQ(ctt.getShape().getTileSizes(), (std::vector<int>{16, 4, 1}));
  EXPECT_EQ(ctt.getShape().getOriginalSizes(), (std::vector<int>{1, 4, 1}));
  EXPECT_TRUE(ctt.getShape().getDim(0).isFullyDuplicated());
  // Dimensions 4 and 5 do not exist in a tensor of three dimensions, and the three indices are not
  // adjacent either.
  EXPECT_THROW(mm.reshapeForNextLeague(ctt, league, 2, 4, 5, 4), assert_error);
}
