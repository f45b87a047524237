/*
 * Checks operations that rearrange tile tensors: flattening, adding, removing, reordering and
 * permuting dimensions, slicing, resizing and combining. Each test encrypts small counted tensors
 * under a mockup context, applies an operation, then compares the resulting shape metadata, tile
 * count or decrypted values with expectations worked out by hand. Serialized bytes serve as a
 * fingerprint of a tensor, so equal bytes before and after a call show that it was a no-op or that
 * a rejected call left the tensor intact. The expected error texts are part of the checks, so
 * rewording a message breaks them.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "base/TestHelpers.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Rows first..first+n-1 of a 2-d tensor.
DoubleTensor rows(const DoubleTensor& t, int first, int n)
{
  // Rows past the end of `t` come out as zeros, so one helper also gives the expected result of
  // growing a tensor: 13 rows taken from 10 end in three zero rows.
  DoubleTensor r(std::vector<int>{n, t.getDimSize(1)});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < t.getDimSize(1); ++j)
      r.at(i, j) = first + i < t.getDimSize(0) ? t.at(first + i, j) : 0;
  return r;
}

} // namespace

TEST(CTileTensorLayoutTest, FlattenMergesDimensionsWhoseSlotsFormOne)
{
  // Flattening works when row-major order already matches slot order. With 6x8 in 4x8 tiles, rows
  // 4 and 5 fill the start of the second tile, exactly where elements 32 to 47 belong. With 3x2 in
  // 4x4 tiles, row 1 starts at slot 4 although its flat index is 2, so the merge is refused. With
  // 1x3 duplicated over four rows, copies remain beyond the three merged elements, which makes the
  // unused slots unknown.
  const struct
  {
    const char* name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    bool ok;
    int original, tile, duplicates;
    bool unknown;
  } cases[] = {
      {"full, full", 32, TTShape({4, 8}), {4, 8}, true, 32, 32, 1, false},
      {"spanning, full", 32, TTShape({4, 8}), {6, 8}, true, 48, 32, 1, false},
      {"duplicated, partial", 16, shapeOf({duplicatedDim(4), TTDim(-1, 4)}), {1, 3}, true, 3, 16, 1, true},
      {"partial, partial", 16, TTShape({4, 4}), {3, 2}, false, 0, 0, 0, false},
      {"full, spanning", 16, TTShape({4, 4}), {4, 6}, false, 0, 0, 0, false},
      {"singleton, full", 16, TTShape({4, 4}), {1, 4}, true, 4, 16, 1, false},
      {"full, singleton", 16, TTShape({4, 4}), {4, 1}, false, 0, 0, 0, false},
      {"both duplicated", 8, shapeOf({duplicatedDim(2), duplicatedDim(4)}), {1, 1}, true, 1, 8, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = mockup(c.slots);
    TTEncoder enc(*he);
    const DoubleTensor x = counting(c.sizes);
    CTileTensor t = encrypted(*he, c.shape, x);
    const std::string before = bytesOf(t);
    if (!c.ok) {
      EXPECT_EQ(errorOf([&] { t.flatten(0, 2); }), "The given dimensions cannot be flatten");
      // A refused flatten must leave the tensor untouched, not half merged.
      EXPECT_EQ(bytesOf(t), before);
      continue;
    }
    // Merging changes how slots are described, not how many tiles hold them.
    const int tiles = t.getNumUsedTiles();
    t.flatten(0, 2);
    ASSERT_EQ(t.getShape().getNumDims(), 1);
    const TTDim& d = t.getShape().getDim(0);
    EXPECT_EQ(d.getOriginalSize(), c.original);
    EXPECT_EQ(d.getTileSize(), c.tile);
    EXPECT_EQ(d.getNumDuplicated(), c.duplicates);
    EXPECT_EQ(d.getAreUnusedSlotsUnknown(), c.unknown);
    EXPECT_EQ(t.getNumUsedTiles(), tiles);
    // Values are compared only where the merged dimension has a single copy and known unused
    // slots.
    if (c.duplicates == 1 && !c.unknown) {
      // Row-major: element (i, j) becomes element i * cols + j.
      const DoubleTensor flat = enc.decryptDecodeDouble(t);
      for (int i = 0; i < c.sizes[0]; ++i)
        for (int j = 0; j < c.sizes[1]; ++j)
          EXPECT_EQ(flat.at(i * c.sizes[1] + j), x.at(i, j));
    }
  }

  auto he = mockup(32);
  CTileTensor t = encrypted(*he, TTShape({1, 4, 8}), counting({2, 4, 8}));
  const std::string before = bytesOf(t);
  // The end dimension is exclusive, so this range covers dimension 1 alone and there is nothing to
  // merge. For the same reason, the end of 4 below reaches for dimension 3 of a three-dimensional
  // shape.
  t.flatten(1, 2);
  EXPECT_EQ(bytesOf(t), before);
  EXPECT_EQ(errorOf([&] { t.flatten(2, 2); }), "In flatten, startDim must be < endDim");
  EXPECT_EQ(errorOf([&] { t.flatten(3, 1); }), "In flatten, startDim must be < endDim");
  EXPECT_EQ(errorOf([&] { t.flatten(1, 4); }), "Dimension 3 does not exist for this shape");

  // The stricter merge: the first dimension may span tiles with unused slots.
  CTileTensor s = encrypted(*he, TTShape({4, 8}), counting({6, 8}));
  s.flattenFullDims(0, 2);
  EXPECT_EQ(s.getShape().getDim(0).getOriginalSize(), 48);
  // Three columns in tiles of four leave a gap after each row.
  CTileTensor partial = encrypted(*he, TTShape({8, 4}), counting({8, 3}));
  EXPECT_EQ(errorOf([&] { partial.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have no unused slots");
  // Eight columns in tiles of four put each row in two tiles, so a row is not contiguous even
  // though no slot is unused.
  CTileTensor spread = encrypted(*he, TTShape({8, 4}), counting({8, 8}));
  EXPECT_EQ(errorOf([&] { spread.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have external size 1");
}

TEST(CTileTensorLayoutTest, AddRemoveReorderAndPermute)
{
  auto he = mockup(32);
  TTEncoder enc(*he);
  const DoubleTensor x = counting({3, 5, 8});
  // The 3x5x8 tensor in 1x4x8 tiles takes 3 * 2 * 1 = 6 tiles, and an added dimension of size 1
  // keeps that count.
  CTileTensor t = encrypted(*he, TTShape({1, 4, 8}), x);
  const std::string before = bytesOf(t);
  t.addDim(0);
  EXPECT_EQ(t.getShape().getNumDims(), 4);
  EXPECT_EQ(t.getNumUsedTiles(), 6);
  t.removeDim(0);
  EXPECT_EQ(bytesOf(t), before);
  EXPECT_EQ(errorOf([&] { t.removeDim(1); }),
            "Cannot remove dimension: it must have original size 1 and tile size 1.");
  auto small = mockup(8);
  CTileTensor two = encrypted(*small, TTShape({1, 8}), counting({1, 8}));
  EXPECT_THROW(two.removeDim(0), std::runtime_error);

  // This order would swap the dimensions with tile sizes 4 and 8, which would move values between
  // slots inside each tile.
  EXPECT_EQ(errorOf([&] { t.reorderDims({0, 2, 1}); }),
            "The relative order of dimensions with tile size > 1 is not the same as in dimOrder.");
  EXPECT_EQ(errorOf([&] { t.reorderDims({0, 1}); }), "dimOrder size doesn't match number of dims.");
  EXPECT_THROW(t.reorderDims({1, 1, 2}), std::exception);
  EXPECT_EQ(bytesOf(t), before);
  // Dimension 0 has tile size 1, so moving it past dimension 1 only changes the order of whole
  // tiles; external sizes go from 3, 2, 1 to 2, 3, 1.
  t.reorderDims({1, 0, 2});
  EXPECT_EQ(t.getShape().getExternalSizes(), (std::vector<int>{2, 3, 1}));
  const DoubleTensor r = enc.decryptDecodeDouble(t);
  ASSERT_EQ(r.getShape(), (std::vector<int>{5, 3, 8}));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 8; ++k)
        ASSERT_EQ(r.at(j, i, k), x.at(i, j, k));

  CTileTensor p = t;
  // The identity order must change nothing. The two calls after it are rejected for a repeated
  // index and for a wrong length.
  p.permuteTiles({0, 1, 2, 3, 4, 5});
  EXPECT_EQ(bytesOf(p), bytesOf(t));
  EXPECT_THROW(p.permuteTiles({0, 0, 2, 3, 4, 5}), std::invalid_argument);
  EXPECT_THROW(p.permuteTiles({0, 1}), std::invalid_argument);
  EXPECT_EQ(bytesOf(p), bytesOf(t));

  CTileTensor one = encrypted(*he, TTShape({1, 4, 8}), counting({1, 4, 8}));
  EXPECT_EQ(errorOf([&] { one.setDimInterleaved(1, true); }),
            "setDimInterleaved - dim tile size must be 1.");
  one.setDimInterleaved(0, true);
  EXPECT_TRUE(one.getShape().getDim(0).isInterleaved());
}

TEST(CTileTensorLayoutTest, SlicesAlongBasicAndInterleavedDimensions)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor x = counting({10, 2});
  const CTileTensor t = encrypted(*he, TTShape({4, 2}), x);
  // Ten rows in tiles of four occupy three tiles, the last holding rows 8 and 9 followed by zeros.
  // A slice of rows 4 to 6 still carries row 7 in its tile, so its unused slots are unknown; rows
  // 4 to 9 end where the tensor ends, so the slots after them stay known.
  const struct
  {
    int start, depth, tiles;
    bool unknown;
  } cases[] = {{4, 4, 1, false}, {4, 6, 2, false}, {4, 3, 1, true}, {0, 10, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.depth));
    const CTileTensor s = t.getSlice(0, c.start, c.depth);
    EXPECT_EQ(s.getNumUsedTiles(), c.tiles);
    EXPECT_EQ(s.getShape().getDim(0).getOriginalSize(), c.depth);
    EXPECT_EQ(s.getShape().getDim(0).getAreUnusedSlotsUnknown(), c.unknown);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(s), rows(x, c.start, c.depth)), 1e-9);
  }
  // An aligned slice reuses the source tile unchanged: start 4 with tile size 4 is tile 1.
  EXPECT_EQ(bytesOf(t.getSlice(0, 4, 4).getTileByFlatIndex(0)), bytesOf(t.getTileByFlatIndex(1)));
  // A negative dimension counts from the end, so -1 selects the columns.
  const CTileTensor last = t.getSlice(-1, 0, 1);
  EXPECT_EQ(last.getShape().getDim(1).getOriginalSize(), 1);
  EXPECT_EQ(errorOf([&] { (void)t.getSlice(0, 2, 2); }),
            "getSlice: for a non-interleaved dimension, startIndex 2 must be a multiple of the "
            "current dimension's tile size");
  EXPECT_EQ(errorOf([&] { (void)t.getSlice(0, 8, 3); }),
            "getSlice: Invalid sliceDepth 3 when startIndex is 8");
  EXPECT_EQ(errorOf([&] { (void)t.getSlice(0, 10, 1); }), "getSlice: Invalid startIndex 10");
  EXPECT_EQ(errorOf([&] { (void)t.getSlice(0, 0, 0); }), "Slice depth must be positive. Received: 0");

  const DoubleTensor y = counting({8, 2});
  // Interleaving deals rows out in turn: with external size 2, tile 0 holds rows 0, 2, 4, 6 and
  // tile 1 holds rows 1, 3, 5, 7.
  const CTileTensor il = encrypted(*he, shapeOf({interleavedDim(4), TTDim(-1, 2)}), y);
  // An interleaved slice may start at any row. Rows 1 to 4 need a first tile beginning with row 1,
  // which is the old tile 1 as it stands, and a second beginning with row 2, which sat in slot 1
  // of the old tile 0. Rows 5 and 7 remain behind, hence the unknown unused slots.
  const CTileTensor s = il.getSlice(0, 1, 4);
  EXPECT_EQ(s.getShape().getDim(0).getExternalSize(), 2);
  EXPECT_TRUE(s.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_EQ(bytesOf(s.getTileByFlatIndex(0)), bytesOf(il.getTileByFlatIndex(1)));
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(s), rows(y, 1, 4)), 1e-9);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(il.getSlice(0, 3, 5)), rows(y, 3, 5)), 1e-9);
}

TEST(CTileTensorLayoutTest, ResizingADimension)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor x = counting({10, 2});
  const CTileTensor t = encrypted(*he, TTShape({4, 2}), x);
  // Shrinking to 8 drops the whole third tile, while shrinking to 6 leaves rows 6 and 7 in the
  // second tile and marks its unused slots unknown. Growing to 13 needs ceil(13 / 4) = 4 tiles,
  // and the added rows read as zeros.
  const struct
  {
    int size, tiles;
    bool unknown;
  } cases[] = {{8, 2, false}, {6, 2, true}, {13, 4, false}, {10, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    CTileTensor r = t;
    r.resizeOriginalDim(0, c.size);
    EXPECT_EQ(r.getNumUsedTiles(), c.tiles);
    EXPECT_EQ(r.getShape().getDim(0).getAreUnusedSlotsUnknown(), c.unknown);
    // Resizing must not consume a chain index, even when it leaves old values in unused slots.
    EXPECT_EQ(r.getChainIndex(), t.getChainIndex());
    if (!c.unknown) {
      EXPECT_LT(maxDiff(enc.decryptDecodeDouble(r), rows(x, 0, c.size)), 1e-9);
    }
  }
  CTileTensor r = t;
  r.resizeOriginalDim(0, 6);
  const std::string before = bytesOf(r);
  // After the shrink to 6, the slots of rows 6 and 7 are not known to be zero, so growing over
  // them is refused.
  EXPECT_THROW(r.resizeOriginalDim(0, 13), std::invalid_argument);
  EXPECT_EQ(errorOf([&] { r.resizeOriginalDim(0, 0); }), "Size cannot be non-positive when resizing.");
  EXPECT_EQ(bytesOf(r), before);
  // New tiles are encrypted at the tensor's chain index.
  CTileTensor low = t;
  low.reduceChainIndex();
  low.resizeOriginalDim(0, 13);
  // Ten rows fill tiles 0 to 2, so tile 3 is the one the resize created.
  EXPECT_EQ(low.getTileByFlatIndex(3).getChainIndex(), t.getChainIndex() - 1);
}

TEST(CTileTensorLayoutTest, CombiningAlongADimensionAndIntoAGrid)
{
  auto he = mockup(4);
  TTEncoder enc(*he);
  std::vector<CTileTensor> parts;
  for (int k = 0; k < 3; ++k)
    parts.push_back(encrypted(*he, TTShape({4}), counting({4}, 10 * k)));
  // Each part fills its tile exactly, so element i of part k lands at 4 * k + i without any slot
  // moving.
  const CTileTensor c = CTileTensor::combineAlongDim(parts, 0);
  EXPECT_EQ(c.getShape().getDim(0).getOriginalSize(), 12);
  EXPECT_EQ(c.getNumUsedTiles(), 3);
  const DoubleTensor all = enc.decryptDecodeDouble(c);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(all.at(4 * k + i), 10 * k + i + 1);

  // Three elements in a tile of four would leave a hole in the middle of a combined dimension.
  std::vector<CTileTensor> three = {encrypted(*he, TTShape({4}), counting({3}))};
  EXPECT_EQ(errorOf([&] { CTileTensor::combineAlongDim(three, 0); }),
            "Combining along a dimension with unused slots is not supported");
  std::vector<CTileTensor> mixed = parts;
  mixed[1].reduceChainIndex();
  EXPECT_EQ(errorOf([&] { CTileTensor::combineAlongDim(mixed, 0); }),
            "CTileTensors with different chain indexes are given. Can not combine");
  auto other = mockup(4);
  // This replaces the part whose chain index was lowered with one from another context, which is
  // refused as well.
  mixed[1] = encrypted(*other, TTShape({4}), counting({4}));
  EXPECT_THROW(CTileTensor::combineAlongDim(mixed, 0), std::invalid_argument);
  EXPECT_EQ(errorOf([&] { CTileTensor::combineAlongDim({}, 0); }),
            "Empty vector is given. Can not combine.");

  // The three nesting levels become three leading dimensions with tile size 1. Each innermost
  // vector holds one tensor, giving 2x3x1 in front of the original size 4.
  std::vector<std::vector<std::vector<CTileTensor>>> grid(2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      grid[i].push_back({encrypted(*he, TTShape({4}), counting({4}, 100 * i + 10 * j))});
  const CTileTensor g = CTileTensor::combine(grid);
  EXPECT_EQ(g.getShape().getOriginalSizes(), (std::vector<int>{2, 3, 1, 4}));
  EXPECT_EQ(g.getShape().getTileSizes(), (std::vector<int>{1, 1, 1, 4}));
  EXPECT_EQ(g.getNumUsedTiles(), 6);
  const DoubleTensor gv = enc.decryptDecodeDouble(g);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(gv.at(i, j, 0, k), 100 * i + 10 * j + k + 1);
  // Dropping a cell makes the second row shorter than the first, so the grid is no longer
  // rectangular.
  grid[1].pop_back();
  EXPECT_EQ(errorOf([&] { CTileTensor::combine(grid); }),
            "The given vector does not represent a 3D tensor: cts[1].size() = 2, while "
            "cts[0].size() = 3");
}
