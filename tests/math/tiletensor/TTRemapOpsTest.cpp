/*
 * Checks compression of tile tensors with spare slots, concatenation, and packing of two tensors
 * or tiles into real and imaginary parts, each mostly as a round trip against known values.
 * Compression first picks a source dimension, a destination dimension and a folding factor, then
 * derives the compressed shape and a permutation of the elements. That plan is kept in a cache
 * shared by the tests, which is why cache checks compare sizes before and after a call and need
 * shapes that are not yet cached. Refusals are checked by message or exception type.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include "math/tiletensor/RemapTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Every unused slot of every tile holds zero, every used slot holds its element.
void expectExactLayout(const CTileTensor& ctt, double eps = 1e-6)
{
  // The tolerance is both passed in and applied to the returned value.
  EXPECT_LT(ctt.assertIntegrity(eps), eps);
}

} // namespace

TEST(TTRemapOpsCompressTest, WorkedExampleGoesToTwoTilesAndBack)
{
  auto he = mockup(256, 6);
  const TTShape shape = completed(TTShape({16, 16}), {100, 3});
  int s = -1, d = -1, f = -1;
  // Dimension 0 spans 7 tiles and dimension 1 uses 3 of 16 slots. That leaves room for 16 / 3 = 5
  // copies of its width, so up to 5 tiles along dimension 0 can share one.
  ASSERT_TRUE(TTRemapOps::getSingleIterationCompressDims(shape, s, d, f));
  EXPECT_EQ(0, s);
  EXPECT_EQ(1, d);
  EXPECT_EQ(5, f);
  TTShape cs;
  FlatPermutation perm;
  ASSERT_TRUE(TTRemapOps::getSingleIterationCompressInfo(shape, cs, perm));
  // 7 tiles folded by 5 need 2 tiles along dimension 0, giving size 32, while dimension 1 grows to
  // 5 * 3 = 15.
  EXPECT_EQ(completed(TTShape({16, 16}), {32, 15}), cs);
  // One entry for each of the 100 * 3 elements.
  EXPECT_EQ(300u, perm.size());

  const DoubleTensor vals = counting({100, 3});
  const CTileTensor ctt = encrypted(*he, shape, vals);
  EXPECT_EQ(7, ctt.getNumUsedTiles());
  const CTileTensor compressed = TTRemapOps::getCompress(ctt);
  EXPECT_EQ(2, compressed.getNumUsedTiles());
  EXPECT_EQ(cs, compressed.getShape());
  // Tile 6 of the source lands in tile 1 shifted by 3 slots along the second dimension.
  const auto srcTiles = tilesOf(ctt);
  const auto dstTiles = tilesOf(compressed);
  // Source tile 6 is 1 * 5 + 1, hence destination tile 1 and a shift of 1 * 3 slots. It holds rows
  // 96 to 99, so just 4 rows are compared.
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 3; ++b)
      EXPECT_NEAR(srcTiles[6][a * 16 + b], dstTiles[1][a * 16 + b + 3], 1e-6);

  const CTileTensor back = TTRemapOps::getUncompress(compressed, shape);
  EXPECT_EQ(shape, back.getShape());
  EXPECT_LT(maxDiff(vals, decrypted(back)), 1e-6);
  expectExactLayout(back);
  // Compressing and uncompressing together cost two levels.
  EXPECT_EQ(ctt.getChainIndex() - 2, back.getChainIndex());

  // A tensor that was never compressed does not carry the compressed layout.
  EXPECT_THROW(TTRemapOps::getUncompress(ctt, shape), assert_error);
}

TEST(TTRemapOpsCompressTest, StepChoiceAndShapesThatCannotCompress)
{
  const struct
  {
    const char* name;
    TTShape shape;
    bool ok;
    // The factor is the smaller of the destination's room (tile size divided by original size,
    // rounded down) and the source's external size. For {8, 1} in tiles of {4, 16} the room is 16
    // but only 2 tiles exist, so it is 2. Ties go to the lower dimension index.
    int s, d, f;
  } cases[] = {
      {"no multi-tile dim", completed(TTShape({16, 16}), {10, 3}), false, -1, -1, 0},
      {"no room", completed(TTShape({16, 16}), {40, 16}), false, -1, -1, 0},
      {"first of equal externals", completed(TTShape({4, 4, 4}), {8, 8, 1}), true, 0, 2, 2},
      {"first of equal rooms", completed(TTShape({4, 4, 4}), {2, 16, 2}), true, 1, 0, 2},
      {"room above external", completed(TTShape({4, 16}), {8, 1}), true, 0, 1, 2},
  };
  for (const auto& c : cases) {
    // The starting values differ from the expected results, so a successful call has to write its
    // outputs. They are compared only when a step exists.
    int s = 7, d = 7, f = 0;
    EXPECT_EQ(c.ok, TTRemapOps::getSingleIterationCompressDims(c.shape, s, d, f)) << c.name;
    EXPECT_EQ(c.ok, TTRemapOps::requiresCompress(c.shape)) << c.name;
    if (c.ok) {
      EXPECT_EQ(c.s, s) << c.name;
      EXPECT_EQ(c.d, d) << c.name;
      EXPECT_EQ(c.f, f) << c.name;
    }
  }

  auto he = mockup(256, 6);
  const TTShape flat = completed(TTShape({16, 16}), {10, 3});
  const CTileTensor ctt = encrypted(*he, flat, counting({10, 3}), 4);
  // The cache outlives this test, so only the difference counts. A shape that cannot be compressed
  // gets an entry as well, and the second call reuses it.
  const size_t before = TTRemapOps::getCompressionCacheSize();
  const CTileTensor same = TTRemapOps::getCompress(ctt);
  EXPECT_EQ(flat, same.getShape());
  // With nothing to fold the tensor keeps its level.
  EXPECT_EQ(4, same.getChainIndex());
  EXPECT_EQ(before + 1, TTRemapOps::getCompressionCacheSize());
  TTRemapOps::getCompress(ctt);
  EXPECT_EQ(before + 1, TTRemapOps::getCompressionCacheSize());

  // Room larger than the external size: the whole dimension folds into one tile.
  const TTShape wide = completed(TTShape({4, 16}), {8, 1});
  auto he64 = mockup(64, 6);
  const CTileTensor w = encrypted(*he64, wide, counting({8, 1}));
  const CTileTensor wc = TTRemapOps::getCompress(w);
  // Both tiles fit in the 16 slots of dimension 1, so the factor is 2, not 16.
  EXPECT_EQ(1, wc.getShape().getDim(0).getExternalSize());
  EXPECT_LT(maxDiff(counting({8, 1}), decrypted(TTRemapOps::getUncompress(wc, wide))), 1e-6);
}

TEST(TTRemapOpsCompressTest, DuplicationAndUnknownFlagsShareOnePlan)
{
  auto he = mockup(256, 6);
  TTShape plain = completed(TTShape({16, 16}), {48, 3});
  TTShape unknown = plain;
  unknown.getDim(1).setAreUnusedSlotsUnknown(true);
  CTileTensor withUnknowns = encrypted(*he, plain, counting({48, 3}));
  // The flag is set on the tensor, and the shape built by hand above confirms that nothing else in
  // the shape changed.
  withUnknowns.setDimUnknown(1);
  ASSERT_EQ(unknown, withUnknowns.getShape());
  TTShape single = completed(TTShape({16, 16}), {48, 1});
  TTShape duplicated = single;
  duplicated.getDim(1).setFullyDuplicated();

  const size_t before = TTRemapOps::getCompressionCacheSize();
  const DoubleTensor vals = counting({48, 3});
  const CTileTensor a = TTRemapOps::getCompress(encrypted(*he, plain, vals));
  const CTileTensor b = TTRemapOps::getCompress(withUnknowns);
  // Both tensors have the same sizes and differ only in the unknown flag, so the second call must
  // find the plan of the first. The compressed shape does not carry the flag either.
  EXPECT_EQ(before + 1, TTRemapOps::getCompressionCacheSize());
  EXPECT_EQ(a.getShape(), b.getShape());
  EXPECT_LT(maxDiff(vals, decrypted(TTRemapOps::getUncompress(b, unknown))), 1e-6);

  const DoubleTensor one = counting({48, 1});
  const CTileTensor c = TTRemapOps::getCompress(encrypted(*he, single, one));
  const CTileTensor dd = TTRemapOps::getCompress(encrypted(*he, duplicated, one));
  // The size-1 shape needs a plan of its own, which its duplicated twin shares.
  EXPECT_EQ(before + 2, TTRemapOps::getCompressionCacheSize());
  const CTileTensor back = TTRemapOps::getUncompress(dd, duplicated);
  // Uncompressing to a duplicated shape returns the plain one: the copies are not restored, and a
  // caller that needs them has to duplicate again.
  EXPECT_EQ(single, back.getShape());
  EXPECT_LT(maxDiff(one, decrypted(back)), 1e-6);
  expectExactLayout(back);
}

TEST(TTRemapOpsConcatTest, PlainConcatenationWithAndWithoutShift)
{
  auto he = mockup(16, 6);
  const struct
  {
    const char* name;
    TTShape tiles;
    // With n1 = 16 the first tensor ends on a tile boundary and no shift is needed. With n1 = 5 in
    // tiles of 8, the second tensor moves by 5 slots: its first 3 elements fill slots 5 to 7 of
    // tile 0 and the other 3 go to tile 1.
    int n1, n2;
    int rows;
    bool unknown1;
  } cases[] = {
      {"full last tile", TTShape({16, 1}), 16, 5, 1, false},
      {"c = 5", TTShape({8, 2}), 5, 6, 2, false},
      {"c = 5, unknown slots", TTShape({8, 2}), 5, 6, 2, true},
  };
  for (const auto& c : cases) {
    const TTShape s1 = completed(c.tiles, {c.n1, c.rows});
    const TTShape s2 = completed(c.tiles, {c.n2, c.rows});
    const DoubleTensor v1 = counting({c.n1, c.rows});
    const DoubleTensor v2 = counting({c.n2, c.rows}, 100);
    CTileTensor ctt1 = encrypted(*he, s1, v1);
    if (c.unknown1) {
      // Put garbage into the unknown slots.
      ctt1.setDimUnknown(0);
      ctt1.addScalar(50.0);
      // The additions must cancel in the used slots, which are still expected to equal v1, while a
      // leftover stays in the unknown ones. Concatenation has to remove it before elements of ctt2
      // land on those slots.
      ctt1.addScalar(-50.0, true);
    }
    const CTileTensor ctt2 = encrypted(*he, s2, v2);
    const CTileTensor res = TTRemapOps::getConcatenate(ctt1, ctt2, 0);
    EXPECT_EQ(c.n1 + c.n2, res.getShape().getDim(0).getOriginalSize()) << c.name;
    EXPECT_EQ(2, res.getShape().getDim(0).getExternalSize()) << c.name;
    const DoubleTensor got = decrypted(res);
    for (int j = 0; j < c.rows; ++j) {
      for (int i = 0; i < c.n1; ++i)
        EXPECT_NEAR(v1.at(i, j), got.at(i, j), 1e-6) << c.name;
      for (int i = 0; i < c.n2; ++i)
        EXPECT_NEAR(v2.at(i, j), got.at(c.n1 + i, j), 1e-6) << c.name;
    }
    if (c.n1 == 16) {
      // The second tile is ctt2's tile unchanged, at its chain index.
      expectNearSlots(tilesOf(ctt2)[0], tilesOf(res)[1], 0);
      EXPECT_EQ(ctt2.getChainIndex(), res.getChainIndex()) << c.name;
    }
  }
}

TEST(TTRemapOpsConcatTest, InterleavedConcatenationAndRefusals)
{
  auto he = mockup(16, 6);
  TTShape s1 = completed(TTShape({4, 4}), {6, 3});
  // Only the first tensor is interleaved. The result takes over its tiling, so the plainly tiled
  // second tensor has to be rearranged to match, yet logical indices still run 0 to 5 and then 6
  // to 10.
  s1.getDim(0).setInterleaved(true);
  const TTShape s2 = completed(TTShape({4, 4}), {5, 3});
  const DoubleTensor v1 = counting({6, 3});
  const DoubleTensor v2 = counting({5, 3}, 100);
  const CTileTensor ctt1 = encrypted(*he, s1, v1);
  const CTileTensor ctt2 = encrypted(*he, s2, v2);
  const CTileTensor res = TTRemapOps::getConcatenate(ctt1, ctt2, 0);
  EXPECT_TRUE(res.getShape().getDim(0).isInterleaved());
  const DoubleTensor got = decrypted(res);
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(v1.at(i, j), got.at(i, j), 1e-6);
    for (int i = 0; i < 5; ++i)
      EXPECT_NEAR(v2.at(i, j), got.at(6 + i, j), 1e-6);
  }

  // Duplication along the concatenation dimension is refused on either side, so the table has a
  // row for each.
  TTShape dup = completed(TTShape({4, 4}), {1, 3});
  dup.getDim(0).setFullyDuplicated();
  const TTShape three = completed(TTShape({4, 4, 1}), {5, 3, 1});
  const TTShape tiles = completed(TTShape({2, 8}), {5, 3});
  // Sizes may differ only along the concatenation dimension; here the other one has 9 elements
  // against 3.
  const TTShape wide = completed(TTShape({4, 4}), {5, 9});
  const struct
  {
    const char* name;
    TTShape a, b;
    int dim;
    std::string message;
  } cases[] = {
      {"orders", s2, three, 0, "Cannot concatenate, shapes have different number of dimensions"},
      {"missing dim", s2, s2, 2, "Cannot concatenate, dimension 2 does not exist in shape"},
      {"duplicated", dup, s2, 0, "Cannot concatenate, concatenation dimension cannot be duplicated"},
      {"duplicated second", s2, dup, 0, "Cannot concatenate, concatenation dimension cannot be duplicated"},
      {"tile sizes", s2, tiles, 0, "Cannot concatenate, shapes do not have the same tile size"},
      {"other dims", s2, wide, 0, "Cannot concatenate, shapes are not compatible"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.message, errorOf([&] { TTRemapOps::validateConcatenateShapes(c.a, c.b, c.dim); }))
        << c.name;

  // A second context with the same parameters is still a different one, and ciphertexts of the two
  // may not be combined.
  auto other = mockup(16, 6);
  EXPECT_THROW(TTRemapOps::getConcatenate(ctt2, encrypted(*other, s2, v2), 0),
               std::invalid_argument);
}

TEST(TTRemapOpsConcatTest, ComplexPackingConcatenationRoundTrip)
{
  auto he = mockup(16, 6);
  const TTShape shape = completed(TTShape({4, 4, 1}), {3, 4, 1});
  const DoubleTensor v1 = counting({3, 4, 1});
  const DoubleTensor v2 = counting({3, 4, 1}, 50);
  for (bool halve : {true, false}) {
    CTileTensor a = encrypted(*he, shape, v1);
    const CTileTensor b = encrypted(*he, shape, v2);
    // The result keeps a in the real part and b in the imaginary part, so dimension 2 counts 2
    // elements without using more slots.
    TTRemapOps::concatenateUsingComplexPacking(a, b, 2);
    EXPECT_TRUE(a.getShape().getDim(2).getIsComplexPacked());
    EXPECT_EQ(2, a.getShape().getDim(2).getOriginalSize());
    CTileTensor imag(*he);
    TTRemapOps::deconcatenateUsingComplexPacking(a, imag, 2, halve);
    EXPECT_EQ(shape, a.getShape());
    EXPECT_EQ(shape, imag.getShape());
    // Adding or subtracting the conjugate yields twice the real or imaginary part. Without
    // halving, the caller gets doubled values and has to account for the factor.
    const double k = halve ? 1 : 2;
    DoubleTensor e1 = v1, e2 = v2;
    for (int i = 0; i < e1.size(); ++i) {
      e1.at(i) *= k;
      e2.at(i) *= k;
    }
    EXPECT_LT(maxDiff(e1, decrypted(a)), 1e-6);
    EXPECT_LT(maxDiff(e2, decrypted(imag)), 1e-6);
  }

  CTileTensor a = encrypted(*he, shape, v1);
  const TTShape before = a.getShape();
  const CTileTensor other =
      encrypted(*he, completed(TTShape({4, 4, 1}), {2, 4, 1}), counting({2, 4, 1}));
  EXPECT_EQ("concatenateUsingComplexPacking() failed: shape1 and shape2 are not equal",
            errorOf([&] { TTRemapOps::concatenateUsingComplexPacking(a, other, 2); }));
  // The packed dimension needs tile size 1. Dimension 0 has tile size 4, and in the next case
  // dimension 2 has original size 1 but tile size 2, so both are refused.
  EXPECT_THROW(TTRemapOps::concatenateUsingComplexPacking(a, a, 0), std::invalid_argument);
  const TTShape wideTile = completed(TTShape({4, 2, 2}), {3, 2, 1});
  CTileTensor w = encrypted(*he, wideTile, counting({3, 2, 1}));
  EXPECT_THROW(TTRemapOps::concatenateUsingComplexPacking(w, w, 2), std::invalid_argument);
  EXPECT_EQ(wideTile, w.getShape());
  CTileTensor out(*he);
  EXPECT_EQ("deconcatenateUsingComplexPacking() failed: The given dimension is not complex packed",
            errorOf([&] { TTRemapOps::deconcatenateUsingComplexPacking(a, out, 2, true); }));
  // Neither the failed packing attempts nor the failed unpacking may have touched the shape of a.
  EXPECT_EQ(before, a.getShape());
}

TEST(TTRemapOpsComplexPackTest, PackAndUnpackADimension)
{
  auto he = mockup(16, 6);
  const TTShape shape = completed(TTShape({2, 8}), {6, 5}); // external size 3 along dim 0
  const DoubleTensor vals = counting({6, 5});
  for (bool negate : {false, true}) {
    CTileTensor ctt = encrypted(*he, shape, vals);
    const auto plainTiles = tilesOf(ctt);
    TTRemapOps::compressDimensionByComplexPacking(ctt, 0, negate);
    // Tiles 0 and 1 form one complex pair and tile 2 is left without a partner, so 3 tiles become
    // 2.
    EXPECT_EQ(2, ctt.getNumUsedTiles());
    EXPECT_TRUE(ctt.getShape().getDim(0).getIsComplexPacked());
    TTRemapOps::uncompressComplexPackedDimension(ctt, 0, true);
    EXPECT_EQ(shape, ctt.getShape());
    const auto tiles = tilesOf(ctt);
    for (int t = 0; t < 3; ++t) {
      std::vector<double> expected = plainTiles[t];
      // Negation applies to the tiles stored as imaginary parts, which are those with an odd
      // index, here only tile 1. Unpacking does not undo it.
      if (negate && t % 2 == 1)
        for (double& v : expected)
          v = -v;
      expectNearSlots(expected, tiles[t], 1e-6);
    }
  }
  // Without halving, the values come back doubled, as with deconcatenation.
  CTileTensor twice = encrypted(*he, shape, vals);
  TTRemapOps::compressDimensionByComplexPacking(twice, 0, false);
  TTRemapOps::uncompressComplexPackedDimension(twice, 0, false);
  DoubleTensor doubled = vals;
  for (int i = 0; i < doubled.size(); ++i)
    doubled.at(i) *= 2;
  EXPECT_LT(maxDiff(doubled, decrypted(twice)), 1e-6);

  CTileTensor packed = encrypted(*he, shape, vals);
  TTRemapOps::compressDimensionByComplexPacking(packed, 0, false);
  const TTShape packedShape = packed.getShape();
  // A tensor can be complex packed in one dimension at a time, so packing along dimension 1 fails
  // while dimension 0 is packed.
  EXPECT_EQ("compressDimensionByComplexPacking() failed: The tileTensor to be compressed is "
            "already complex packed in dimension 0",
            errorOf([&] { TTRemapOps::compressDimensionByComplexPacking(packed, 1, false); }));
  EXPECT_EQ("uncompressComplexPackedDimension() failed: dimension 1 is not complex packed",
            errorOf([&] { TTRemapOps::uncompressComplexPackedDimension(packed, 1, true); }));
  EXPECT_EQ(packedShape, packed.getShape());
}

TEST(TTRemapOpsCompressTest, ConcurrentMissesAgreeOnOnePlan)
{
  // A shape no other test uses, so every thread may miss the cache together.
  const TTShape shape = completed(TTShape({8, 32}), {56, 5});
  const int n = 8;
  std::vector<TTShape> shapes(n);
  std::vector<FlatPermutation> perms(n);
  // Threads write neighbouring elements at the same time. Distinct ints are separate objects,
  // whereas std::vector<bool> packs flags into shared words and would cause a data race.
  std::vector<int> ok(n, 0);
  const size_t before = TTRemapOps::getCompressionCacheSize();
#pragma omp parallel for
  for (int i = 0; i < n; ++i)
    ok[i] = TTRemapOps::getCompressInfo(shape, shapes[i], perms[i]);
  const size_t added = TTRemapOps::getCompressionCacheSize() - before;
  // The increase depends on timing: at least one thread must compute the plan, and at most all 8
  // do.
  EXPECT_GE(added, 1u);
  EXPECT_LE(added, static_cast<size_t>(n));
  // Results are compared after the parallel loop, with thread 0 as the reference, so threads that
  // computed the plan separately must still agree on it.
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(ok[i]);
    EXPECT_EQ(shapes[0], shapes[i]);
    EXPECT_EQ(perms[0], perms[i]);
  }
  TTShape again;
  FlatPermutation p;
  ASSERT_TRUE(TTRemapOps::getCompressInfo(shape, again, p));
  // The shape is cached by now, so one more call must not add anything.
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize() - before, added);
  EXPECT_EQ(perms[0], p);
}
