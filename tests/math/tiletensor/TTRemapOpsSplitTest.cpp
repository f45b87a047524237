/*
 * Checks layout changes of encrypted tile tensors that move elements between tile dimensions or
 * merely redescribe them: splitting surplus tiles into another dimension, merging them back,
 * cutting one tile dimension into several, and compressing to fewer tiles and back. A typical case
 * encrypts counted values under a mock context, applies the operation in place, then compares
 * shape, chain index and decrypted elements with the source. The compress cases also carry a
 * dimension mapping, which compression updates and decompression takes as input. Refused calls are
 * checked by exception type or message, and often for leaving the shape as it was.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include "math/tiletensor/RemapTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(TTRemapOpsSplitTest, SplitExcessTilesIntoAnEmptyDimensionAndMergeBack)
{
  auto he = mockup(32, 6);
  const struct
  {
    const char* name;
    TTShape shape;
    std::vector<int> sizes;
    // 32 elements in tiles of 8 give 4 tiles, which become 4 elements of dimension 1. A tile size
    // of 4 holds them in one tile, a tile size of 2 needs two.
    int dstExternal;
  } cases[] = {
      {"dst tile 4", TTShape({8, 4}), {32, 1}, 1},
      {"dst tile 2", TTShape({8, 2, 2}), {32, 1, 2}, 2},
  };
  for (const auto& c : cases) {
    const TTShape shape = completed(c.shape, c.sizes);
    const DoubleTensor vals = counting(c.sizes);
    CTileTensor ctt = encrypted(*he, shape, vals);
    const int ci = ctt.getChainIndex();
    TTRemapOps::splitDimensionExcessLogical(ctt, 0, 1);
    EXPECT_EQ(8, ctt.getShape().getDim(0).getOriginalSize()) << c.name;
    EXPECT_EQ(4, ctt.getShape().getDim(1).getOriginalSize()) << c.name;
    EXPECT_EQ(1, ctt.getShape().getDim(0).getExternalSize()) << c.name;
    EXPECT_EQ(c.dstExternal, ctt.getShape().getDim(1).getExternalSize()) << c.name;
    // An unchanged chain index means the split spent no multiplication level.
    EXPECT_EQ(ci, ctt.getChainIndex()) << c.name;
    const DoubleTensor split = decrypted(ctt);
    for (int i = 0; i < 4; ++i)
      for (int s = 0; s < 8; ++s)
        for (int k = 0; k < (c.sizes.size() > 2 ? c.sizes[2] : 1); ++k) {
          // Source tile i becomes index i of dimension 1, while slot s keeps its place in
          // dimension 0. For i = 2 and s = 3, source element 19 is expected at (3, 2).
          std::vector<int> at = {s, i}, from = {8 * i + s, 0};
          if (c.sizes.size() > 2) {
            at.push_back(k);
            from.push_back(k);
          }
          EXPECT_EQ(valueAt(vals, from), valueAt(split, at)) << c.name;
        }
    EXPECT_LT(ctt.assertIntegrity(1e-6), 1e-6) << c.name;

    // Merging with the roles exchanged restores the layout of the values.
    TTRemapOps::mergeLogicalDimensions(ctt, 1, 0);
    EXPECT_EQ(32, ctt.getShape().getDim(0).getOriginalSize()) << c.name;
    EXPECT_EQ(1, ctt.getShape().getDim(1).getOriginalSize()) << c.name;
    // Dimension 1 is back to size 1 in a tile of 4 or 2 slots. The slots after the first are
    // flagged unknown instead of being cleared, in keeping with the unchanged chain index checked
    // below.
    EXPECT_TRUE(ctt.getShape().getDim(1).getAreUnusedSlotsUnknown()) << c.name;
    EXPECT_LT(maxDiff(vals, decrypted(ctt)), 1e-6) << c.name;
    EXPECT_EQ(ci, ctt.getChainIndex()) << c.name;
  }
}

TEST(TTRemapOpsSplitTest, SplitAndMergeEdgeCases)
{
  auto he = mockup(32, 6);
  // A source that fits one tile: nothing changes.
  CTileTensor fits = encrypted(*he, completed(TTShape({8, 4}), {8, 1}), counting({8, 1}));
  const TTShape before = fits.getShape();
  TTRemapOps::splitDimensionExcessLogical(fits, 0, 1);
  EXPECT_EQ(before, fits.getShape());

  // 30 elements fill three tiles of 8 and only 6 slots of the fourth, so the source is not a whole
  // number of full tiles and the split is refused.
  CTileTensor partial = encrypted(*he, completed(TTShape({8, 4}), {30, 1}), counting({30, 1}));
  const TTShape partialShape = partial.getShape();
  EXPECT_THROW(
      {
        try {
          TTRemapOps::splitDimensionExcessLogical(partial, 0, 1);
        } catch (const assert_error& e) {
          EXPECT_NE(std::string(e.what()).find("src dim must not have unused slots that are unknown"),
                    std::string::npos);
          // Rethrown so that EXPECT_THROW still sees the exception after its text has been
          // checked.
          throw;
        }
      },
      assert_error);
  EXPECT_EQ(partialShape, partial.getShape());

  // The destination must have size 1 to take the surplus tiles; here it already holds 2 elements.
  CTileTensor fullDst = encrypted(*he, completed(TTShape({8, 4}), {16, 2}), counting({16, 2}));
  EXPECT_THROW(TTRemapOps::splitDimensionExcessLogical(fullDst, 0, 1), assert_error);
  // A duplicated destination is refused too, but with std::invalid_argument rather than
  // assert_error, so the two refusals are not interchangeable for a caller.
  TTShape dup = completed(TTShape({8, 4}), {16, 1});
  dup.getDim(1).setFullyDuplicated();
  CTileTensor dupDst = encrypted(*he, dup, counting({16, 1}));
  EXPECT_THROW(TTRemapOps::splitDimensionExcessLogical(dupDst, 0, 1), std::invalid_argument);
  EXPECT_EQ(dup, dupDst.getShape());

  // A tile-size-1 source is merged without flagging slots it does not have.
  auto small = mockup(8, 6);
  // Three tiles of 8 full slots line up into 24 elements: row s starts at s * 8, so (2, 5) ends up
  // at index 21.
  CTileTensor one = encrypted(*small, completed(TTShape({1, 8}), {3, 8}), counting({3, 8}));
  TTRemapOps::mergeLogicalDimensions(one, 0, 1);
  EXPECT_EQ(24, one.getShape().getDim(1).getOriginalSize());
  EXPECT_FALSE(one.getShape().getDim(0).getAreUnusedSlotsUnknown());
  const DoubleTensor vals = counting({3, 8});
  const DoubleTensor merged = decrypted(one);
  for (int s = 0; s < 3; ++s)
    for (int d = 0; d < 8; ++d)
      EXPECT_EQ(vals.at(s, d), merged.at(0, s * 8 + d));

  // The destination uses 3 of its 4 slots. Joining the rows would leave a hole after the third
  // element, so the merge requires a full destination tile.
  CTileTensor gaps = encrypted(*small, completed(TTShape({2, 4}), {2, 3}), counting({2, 3}));
  EXPECT_THROW(TTRemapOps::mergeLogicalDimensions(gaps, 0, 1), assert_error);
}

TEST(TTRemapOpsSplitTest, SplitDimensionTileOnlyRedescribes)
{
  auto he = mockup(16, 6);
  const DoubleTensor vals = counting({12});
  CTileTensor ctt = encrypted(*he, completed(TTShape({16}), {12}), vals);
  const auto tiles = tilesOf(ctt);
  // Index 4 * a + b of the old dimension becomes (a, b), so element 6 is read as (1, 2) from the
  // same slot as before.
  TTRemapOps::splitDimensionTile(ctt, 0, {3, 4}, {4, 4});
  EXPECT_EQ(completed(TTShape({4, 4}), {3, 4}), ctt.getShape());
  // A tolerance of 0 demands identical slot values: only the description may change, not the
  // ciphertext content.
  expectNearSlots(tiles[0], tilesOf(ctt)[0], 0);
  const DoubleTensor split = decrypted(ctt);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 4; ++b)
      EXPECT_EQ(vals.at(4 * a + b), split.at(a, b));

  const TTShape shape = ctt.getShape();
  CTileTensor other = encrypted(*he, completed(TTShape({16}), {12}), vals);
  // The second dimension has logical size 4 but tile size 8; only the first new dimension may have
  // unused slots.
  EXPECT_EQ("New tile shape must equal new logical shape for all but first dimension",
            errorOf([&] { TTRemapOps::splitDimensionTile(other, 0, {3, 4}, {2, 8}); }));
  // 2 * 5 is 10, which does not cover the 12 elements.
  EXPECT_EQ("Cannot split this dimension to logical sizes [2,5]",
            errorOf([&] { TTRemapOps::splitDimensionTile(other, 0, {2, 5}, {4, 4}); }));
  // 2 * 4 is 8, which does not make up the 16 slots of the old tile dimension.
  EXPECT_EQ("Cannot split this dimension to tile sizes [2,4]",
            errorOf([&] { TTRemapOps::splitDimensionTile(other, 0, {3, 4}, {2, 4}); }));
  EXPECT_THROW(TTRemapOps::splitDimensionTile(other, 0, {12}, {16}), assert_error);
  EXPECT_EQ(completed(TTShape({16}), {12}), other.getShape());
}

TEST(TTRemapOpsValidShapeTest, CompressIntoAVacantDimensionAndBack)
{
  const struct
  {
    const char* name;
    int slots;
    TTShape tiles;
    std::vector<int> sizes;
    // In the second case the 32-slot dimension holds only 3 elements, so it is split in two and
    // the vacant part takes the 4 surplus tiles, as 4 * 3 = 12 still fits in 32.
    std::vector<int> compressedSizes;
    std::vector<int> orig0Dims;
  } cases[] = {
      {"size-1 dimension", 64, TTShape({16, 4}), {64, 1}, {16, 4}, {1, 0}},
      {"split of a dimension with room", 512, TTShape({16, 32}), {64, 3}, {16, 4, 3}, {1, 0}},
  };
  for (const auto& c : cases) {
    auto he = mockup(c.slots, 6);
    const TTShape shape = completed(c.tiles, c.sizes);
    const DoubleTensor vals = counting(c.sizes);
    // When the second packed dimension has size 1 it stands for no original dimension, so the
    // mapping has one original dimension over two packed ones.
    const TensorDimensionMapping original = TensorDimensionMapping::createTrivial(
        c.sizes[1] == 1 ? 1 : 2, 2);
    CTileTensor ctt = encrypted(*he, shape, vals);
    EXPECT_EQ(4, ctt.getNumUsedTiles()) << c.name;
    TensorDimensionMapping mapping = original;
    TTRemapOps::compressWithValidShapeInPlace(ctt, mapping);
    EXPECT_EQ(1, ctt.getNumUsedTiles()) << c.name;
    EXPECT_EQ(c.compressedSizes, ctt.getShape().getOriginalSizes()) << c.name;
    EXPECT_EQ(c.orig0Dims, mapping.origToPackedDims(0)) << c.name;
    // Folding four tiles into one must leave the result at the top level.
    EXPECT_EQ(he->getTopChainIndex(), ctt.getChainIndex()) << c.name;

    TTRemapOps::decompressWithValidShapeInPlace(ctt, mapping, shape, original);
    EXPECT_EQ(shape, ctt.getShape()) << c.name;
    EXPECT_LT(maxDiff(vals, decrypted(ctt)), 1e-6) << c.name;
    EXPECT_LT(ctt.assertIntegrity(1e-6), 1e-6) << c.name;
  }
}

TEST(TTRemapOpsValidShapeTest, DuplicationsGiveWayAndComeBack)
{
  auto he = mockup(64, 6);
  TTShape shape = completed(TTShape({16, 4}), {64, 1});
  // The copies along dimension 1 occupy the very slots the 4 surplus tiles need, so they have to
  // be given up before folding.
  shape.getDim(1).setFullyDuplicated();
  const DoubleTensor vals = counting({64, 1});
  const CTileTensor source = encrypted(*he, shape, vals);
  TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(1, 2);
  CTileTensor ctt = TTRemapOps::getCompressWithValidShape(source, mapping);
  EXPECT_EQ(shape, source.getShape());
  EXPECT_EQ(1, ctt.getNumUsedTiles());
  // The target shape still asks for duplication, so decompression has to rebuild the copies as
  // well as the four tiles.
  TTRemapOps::decompressWithValidShapeInPlace(ctt, mapping, shape,
                                              TensorDimensionMapping::createTrivial(1, 2));
  EXPECT_EQ(shape, ctt.getShape());
  EXPECT_LT(maxDiff(vals, decrypted(ctt)), 1e-6);
  EXPECT_LT(ctt.assertIntegrity(1e-6), 1e-6);

  // Nothing to fold: only the unknown slots are cleared.
  CTileTensor full = encrypted(*he, completed(TTShape({16, 4}), {16, 3}), counting({16, 3}));
  full.setDimUnknown(1);
  TensorDimensionMapping trivial = TensorDimensionMapping::createTrivial(2);
  TTRemapOps::compressWithValidShapeInPlace(full, trivial);
  EXPECT_EQ(completed(TTShape({16, 4}), {16, 3}), full.getShape());
  EXPECT_EQ(TensorDimensionMapping::createTrivial(2), trivial);
}

TEST(TTRemapOpsValidShapeTest, UnreachableTargetsAreRefusedBeforeAnyChange)
{
  auto he = mockup(64, 6);
  const TTShape shape = completed(TTShape({16, 4}), {64, 1});
  CTileTensor ctt = encrypted(*he, shape, counting({64, 1}));
  TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(1, 2);
  TTRemapOps::compressWithValidShapeInPlace(ctt, mapping);
  const TTShape compressed = ctt.getShape();
  // The compressed tile keeps 16 elements along dimension 0. A target tile size of 4 there would
  // cut that dimension in two, which decompression does not do.
  EXPECT_EQ("TTRO1193: A current dimension is split between 2 target dimensions.",
            errorOf([&] {
              TTRemapOps::decompressWithValidShapeInPlace(
                  ctt, mapping, completed(TTShape({4, 16}), {64, 1}),
                  TensorDimensionMapping::createTrivial(1, 2));
            }));
  EXPECT_EQ(compressed, ctt.getShape());
  // The target lists the original dimension over two packed dimensions that the current
  // layout cannot produce.
  const TTShape twoDims = completed(TTShape({16, 4}), {16, 4});
  EXPECT_EQ("TTRO1226: DecompressWithValidShape got a target it cannot reach",
            errorOf([&] {
              TTRemapOps::decompressWithValidShapeInPlace(
                  ctt, TensorDimensionMapping::createOriginalToPackedGeneral({{0}}, 2), twoDims,
                  TensorDimensionMapping::createOriginalToPackedGeneral({{1, 0}}, 2));
            }));
  EXPECT_EQ(compressed, ctt.getShape());
}
