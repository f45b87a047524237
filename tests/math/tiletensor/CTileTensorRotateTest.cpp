#include "norvanta/hebase/Encoder.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Elements 0, 1, 2, ... in storage order.
DoubleTensor fromZero(const std::vector<int>& sizes) { return counting(sizes, -1); }

// Position i along dim receives the element at (i + rot) mod n (a 2-d tensor).
DoubleTensor cyclicRotated(const DoubleTensor& t, int dim, int rot)
{
  const int n = t.getDimSize(dim);
  DoubleTensor res = t;
  for (int i = 0; i < t.getDimSize(0); ++i)
    for (int j = 0; j < t.getDimSize(1); ++j) {
      const int src = (((dim == 0 ? i : j) + rot) % n + n) % n;
      res.at(i, j) = dim == 0 ? t.at(src, j) : t.at(i, src);
    }
  return res;
}


} // namespace

// The two directions: the plain tensor moves one step toward higher indices, the
// encrypted one moves a positive amount toward lower indices.
TEST(CTileTensorRotateTest, PlainAndEncryptedRotationsGoOppositeWays)
{
  auto he = mockup(4);
  TTEncoder enc(*he);
  DoubleTensor t = fromZero({4});
  t.rotateAlongDim(0);
  EXPECT_EQ(t.at(0), 3);
  EXPECT_EQ(t.at(1), 0);
  const CTileTensor c = encrypted(*he, TTShape({4}), fromZero({4}));
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c.getRotateAlongDim(0, -1)), t), 1e-9);
}

// The exact rotation on every kind of layout against the cyclic rotation, with the chain
// index it spends (a mask costs one level; permutations and one-tile cycles none).
TEST(CTileTensorRotateTest, ExactRotationsMatchTheCyclicRotation)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const struct
  {
    const char* name;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
    std::vector<int> rots;
    std::vector<int> levels;
  } cases[] = {
      {"first dim, two tiles", TTShape({4, 2}), {8, 2}, 0, {1, -1, 4, 3, -5, 13}, {1, 1, 0, 1, 1, 1}},
      {"second dim, two tiles", TTShape({2, 4}), {2, 8}, 1, {1, -3, 4, 5}, {1, 1, 0, 1}},
      {"second dim, one tile", TTShape({2, 4}), {2, 4}, 1, {1, -1, 2}, {1, 1, 1}},
      {"first dim, one tile", TTShape({8, 1}), {8, 3}, 0, {1, -3}, {0, 0}},
      {"tile size 1", TTShape({1, 8}), {3, 8}, 0, {1, -1, 5}, {0, 0, 0}},
      {"interleaved first dim", TTShape({4, 2}), {8, 2}, 0, {1, 3, -1, 6}, {0, 0, 0, 0}},
      {"interleaved, one tile", TTShape({8, 1}), {8, 3}, 0, {3}, {0}},
  };
  for (const auto& c : cases) {
    TTShape shape = c.shape;
    if (std::string(c.name).rfind("interleaved", 0) == 0)
      shape.getDim(c.dim) = interleavedDim(shape.getDim(c.dim).getTileSize());
    const DoubleTensor x = fromZero(c.sizes);
    const CTileTensor t = encrypted(*he, shape, x);
    for (size_t k = 0; k < c.rots.size(); ++k) {
      SCOPED_TRACE(std::string(c.name) + " by " + std::to_string(c.rots[k]));
      const CTileTensor r = t.getRotateAlongDim(c.dim, c.rots[k]);
      EXPECT_LT(maxDiff(enc.decryptDecodeDouble(r), cyclicRotated(x, c.dim, c.rots[k])), 1e-6);
      EXPECT_EQ(r.getChainIndex(), t.getChainIndex() - c.levels[k]);
      EXPECT_EQ(r.getShape(), t.getShape());
    }
  }
}

TEST(CTileTensorRotateTest, RotationByOneMovesAcrossTheTileBorder)
{
  auto he = mockup(4);
  TTEncoder enc(*he);
  CTileTensor t = encrypted(*he, TTShape({4}), fromZero({8}));
  const std::string before = bytesOf(t);
  for (int rot : {0, 8, -8}) {
    t.rotateAlongDim(0, rot);
    EXPECT_EQ(bytesOf(t), before) << rot;
  }
  const CTileTensor r = t.getRotateAlongDim(0, 1);
  const std::vector<double> t0 = enc.getEncoder().decryptDecodeDouble(r.getTileByFlatIndex(0));
  const std::vector<double> t1 = enc.getEncoder().decryptDecodeDouble(r.getTileByFlatIndex(1));
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(t0[i], i + 1, 1e-9);
    EXPECT_NEAR(t1[i], (i + 5) % 8, 1e-9);
  }
  // By the tile size the tiles swap places as they are.
  const CTileTensor swapped = t.getRotateAlongDim(0, 4);
  EXPECT_EQ(bytesOf(swapped.getTileByFlatIndex(0)), bytesOf(t.getTileByFlatIndex(1)));
  EXPECT_EQ(bytesOf(swapped.getTileByFlatIndex(1)), bytesOf(t.getTileByFlatIndex(0)));

  // The external tensor alone: with three tiles, 0, 1, 2 go to 2, 0, 1.
  CTileTensor three = encrypted(*he, TTShape({4}), fromZero({12}));
  CTileTensor moved = three;
  moved.rotateExternalTensor(0, 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bytesOf(moved.getTileByFlatIndex((i + 2) % 3)), bytesOf(three.getTileByFlatIndex(i)));
}

TEST(CTileTensorRotateTest, PseudoRotationsAndRefusals)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  // Rows of one tile after a two-row dimension: the last position of each row receives
  // the first value of the next row (of the first row for the last row).
  const DoubleTensor x = fromZero({2, 4});
  const CTileTensor rows = encrypted(*he, TTShape({2, 4}), x);
  const DoubleTensor p = enc.decryptDecodeDouble(rows.getPseudoRotateAlongDim(1, 1));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(p.at(i, j), j < 3 ? x.at(i, j + 1) : x.at((i + 1) % 2, 0), 1e-9) << i << j;

  // Original size 3 in a tile of 4: exact rotation refused, pseudo-rotation accepted.
  const DoubleTensor x3 = fromZero({3, 2});
  CTileTensor three = encrypted(*he, TTShape({4, 2}), x3);
  const std::string threeBytes = bytesOf(three);
  EXPECT_EQ(errorOf([&] { three.rotateAlongDim(0, 1); }),
            "Can not rotate along a dimension with unused slots");
  EXPECT_EQ(bytesOf(three), threeBytes);
  three.pseudoRotateAlongDim(0, 1);
  EXPECT_TRUE(three.getShape().getDim(0).getAreUnusedSlotsUnknown());
  const DoubleTensor pt = enc.decryptDecodeDouble(three);
  EXPECT_NEAR(pt.at(0, 0), x3.at(1, 0), 1e-9);
  EXPECT_NEAR(pt.at(1, 1), x3.at(2, 1), 1e-9);

  // Basic dimension over two tiles: pseudo-rotation refused; interleaved accepted.
  CTileTensor basic = encrypted(*he, TTShape({4, 2}), fromZero({8, 2}));
  const std::string basicBytes = bytesOf(basic);
  EXPECT_EQ(errorOf([&] { basic.pseudoRotateAlongDim(0, 1); }),
            "pseudo-rotation failed: When the rotated dimension is not interleaved, it must have "
            "an external size of 1");
  EXPECT_EQ(bytesOf(basic), basicBytes);
  CTileTensor inter = encrypted(*he, shapeOf({interleavedDim(4), TTDim(-1, 2)}), fromZero({8, 2}));
  EXPECT_NO_THROW(inter.pseudoRotateAlongDim(0, 1));

  // An interleaved dimension of two tiles after a two-row dimension.
  CTileTensor late = encrypted(*he, shapeOf({TTDim(-1, 2), interleavedDim(4)}), fromZero({2, 8}));
  const std::string lateBytes = bytesOf(late);
  EXPECT_EQ(errorOf([&] { late.rotateAlongDim(1, 1); }),
            "Rotations along an interleaved dimension are only supported if the rotated dimension "
            "has an external size of 1 or if it is the first non trivial dimension");
  EXPECT_EQ(bytesOf(late), lateBytes);

  // Duplicated or missing dimensions.
  CTileTensor dupd = encrypted(*he, TTShape({4, 2}), fromZero({8, 1}));
  dupd.duplicateOverDim(1);
  EXPECT_THROW(dupd.rotateAlongDim(1, 1), std::invalid_argument);
  EXPECT_THROW(dupd.rotateAlongDim(2, 1), std::invalid_argument);
  EXPECT_THROW(dupd.pseudoRotateAlongDim(1, 1), std::invalid_argument);
}

TEST(CTileTensorRotateTest, MasksOfTheWrappingSlots)
{
  auto he = mockup(16);
  TTEncoder enc(*he);
  const struct
  {
    const char* name;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
    std::vector<int> ones;
  } cases[] = {
      {"rotatable", TTShape({8, 2}), {8, 2}, 0, {5, 6, 7}},
      {"not rotatable", TTShape({2, 8}), {2, 8}, 1, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CTileTensor t = encrypted(*he, c.shape, fromZero(c.sizes));
    const PTileTensor mask = t.createMaskForRotate(c.dim, 3);
    EXPECT_EQ(mask.getNumUsedTiles(), 1);
    EXPECT_EQ(mask.getChainIndex(), t.getChainIndex());
    const std::vector<double> slots = enc.getEncoder().decodeDouble(mask.getTileByFlatIndex(0));
    const int stride = t.getShape().getRotateOffsetOfDim(c.dim);
    for (int s = 0; s < 16; ++s) {
      const int pos = (s / stride) % 8;
      const bool one = std::find(c.ones.begin(), c.ones.end(), pos) != c.ones.end();
      EXPECT_EQ(slots[s], one ? 1.0 : 0.0) << s;
    }
  }
}
