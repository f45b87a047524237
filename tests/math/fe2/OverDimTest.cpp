/*
 * Checks the tournament that finds maxima along one dimension of a tile tensor, and the splitting
 * of one dimension of a shape into two. The tournament test encrypts a 4 x 4 tensor, runs groups
 * of 2 or 4 positions along either dimension, and compares both outputs with a search in the
 * clear. The split test needs no encryption and looks only at tile sizes and original sizes.
 */
#include "norvanta/math/CTileTensor.h"
#include "norvanta/math/FunctionEvaluator.h"
#include "norvanta/math/MinMaxEvaluator.h"
#include "norvanta/math/TTEncoder.h"

#include "hebase/utils/TestHelpers.h"
#include "math/TileTensorTestUtils.h"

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
  for (const Case& c : std::vector<Case>{{0, 2}, {0, 1}, {1, 1}}) {
    CTileTensor src(*he);
    enc.encodeEncrypt(src, TTShape({4, 2}), x);
    CTileTensor res(*he, src.getShape());
    // The call has two outputs: src is overwritten with the maximum of the group at every
    // position, and res receives the indicator of where that maximum was.
    mm.tournamentOverDim(src, res, c.dim, c.power);
    const DoubleTensor vals = enc.decryptDecodeDouble(src);
    const DoubleTensor ind = enc.decryptDecodeDouble(res);
    const int group = 1 << c.power;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        // The group of positions along dim that were compared together.
        int k = c.dim == 0 ? i : j;
        // Groups are aligned to multiples of their size: position 3 belongs to the pair starting
        // at 2, but to the group of four starting at 0.
        int first = k - k % group;
        double mx = -1;
        int arg = -1;
        for (int g = first; g < first + group; ++g) {
          double v = c.dim == 0 ? x.at(g, j) : x.at(i, g);
          // The values of x are all different, so exactly one position in a group expects the
          // indicator 1.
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
  // Power 0 means groups of a single position: nothing is compared, src keeps its values and res
  // stays empty.
  mm.tournamentOverDim(src, res, 0, 0);
  EXPECT_TRUE(res.getTileByFlatIndex(0).isEmpty());
  const DoubleTensor same = enc.decryptDecodeDouble(src);
  for (int k = 0; k < x.size(); ++k)
    EXPECT_NEAR(same.at(k), x.at(k), 1e-12);
}

TEST(OverDimTest, SplitDimensionKeepsSlots)
{
  // The 32 slots of dimension 1 become 8 x 4, while dimension 0 keeps its original size of 3 in a
  // tile size of 4.
  TTShape shape({4, 32});
  shape.setOriginalSizes({3, 32});
  MinMaxEvaluator::splitDimension(shape, 1, {8, 4}, {8, 4}, true);
  ASSERT_EQ(shape.getNumDims(), 3);
  EXPECT_EQ(shape.getTileSizes(), (std::vector<int>{4, 8, 4}));
  EXPECT_EQ(shape.getOriginalSizes(), (std::vector<int>{3, 8, 4}));

  // 4 x 4 covers only 16 of the 32 slots, so the split is refused.
  TTShape other({32});
  EXPECT_EQ(errorOf<assert_error>([&] {
              MinMaxEvaluator::splitDimension(other, 0, {4, 4}, {4, 4}, true);
            }).find("tileSizesProd == oldTileSize") != std::string::npos,
            true);
  // Here the original size is 20, not 32. Original sizes 4 x 8 do not multiply to it and fail with
  // the last argument true, while 4 x 5 = 20 is accepted with it false.
  TTShape bySize({32});
  bySize.setOriginalSizes({20});
  EXPECT_THROW(MinMaxEvaluator::splitDimension(bySize, 0, {4, 8}, {4, 8}, true), assert_error);
  MinMaxEvaluator::splitDimension(bySize, 0, {4, 5}, {4, 8}, false);
  EXPECT_EQ(bySize.getOriginalSizes(), (std::vector<int>{4, 5}));
  // The refused split left the shape untouched.
  EXPECT_EQ(other.getTileSizes(), (std::vector<int>{32}));
}
