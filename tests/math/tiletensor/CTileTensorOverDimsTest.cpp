/*
 * Checks the operations that collapse one dimension of an encrypted tile tensor: sums, products,
 * and multiply-then-sum with an encrypted or encoded operand, together with the filling, clearing
 * and duplicating of slots around them. The tests encrypt a small tensor on a mockup context, run
 * the operation, decrypt, and compare with a plain loop. They also pin the chain indices spent and
 * the shape flags left behind, since later operations depend on both. Refusals are checked by
 * comparing the tensor's bytes before and after the call.
 */
#include "norvanta/hebase/Encoder.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The 2-d tensor reduced along dim by f (starting from init), keeping size 1 there.
DoubleTensor reduce2d(const DoubleTensor& t, int dim, double init,
                      const std::function<double(double, double)>& f)
{
  // Along dim 0 the target stays in row 0 while j moves, so column j of t folds into res(0, j).
  // The kept size of 1 lets the result be reduced again along the other dimension.
  const int rows = t.getDimSize(0), cols = t.getDimSize(1);
  DoubleTensor res(std::vector<int>{dim == 0 ? 1 : rows, dim == 1 ? 1 : cols});
  // init enters the fold of each result element, so it has to be neutral for f: 0 for a sum, 1 for
  // a product.
  res.setVal(init);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      double& r = res.at(dim == 0 ? 0 : i, dim == 1 ? 0 : j);
      r = f(r, t.at(i, j));
    }
  return res;
}

DoubleTensor sum2d(const DoubleTensor& t, int dim)
{
  return reduce2d(t, dim, 0, std::plus<double>());
}

DoubleTensor near1(const std::vector<int>& sizes)
{
  // Values stay between 0.96 and 1.06, so a product of ten of them neither vanishes nor explodes
  // and an absolute tolerance still means something. For k = 5 the value is 1 + 0.05 - 0.04 =
  // 1.01.
  DoubleTensor t(sizes);
  for (int k = 0; k < t.size(); ++k)
    t.at(k) = 1 + 0.01 * (k % 7) - 0.02 * (k % 3);
  return t;
}

int relinearizations(const MockupContext& he)
{
  return he.getRunStats()->getOperationCount(RunStats::RELINEARIZE);
}

} // namespace

// Sums over each dimension and both, on basic and interleaved layouts, against the plain
// sums; the first dimension is rotatable (the sum is duplicated), the second is not.
TEST(CTileTensorOverDimsTest, SumsMatchThePlainSums)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  // Ten rows over tiles of four and three columns over tiles of two give 3 x 2 tiles. Summing over
  // dim 0 leaves 2 of them, over dim 1 leaves 3, and over both leaves 1.
  const DoubleTensor x = counting({10, 3});
  const struct
  {
    const char* name;
    TTShape shape;
    std::vector<int> dims;
    DoubleTensor expected;
    bool firstFullyDuplicated;
    int tiles;
  } cases[] = {
      {"basic dim 0", TTShape({4, 2}), {0}, sum2d(x, 0), true, 2},
      {"basic dim 1", TTShape({4, 2}), {1}, sum2d(x, 1), false, 3},
      {"interleaved dim 0", shapeOf({interleavedDim(4), TTDim(-1, 2)}), {0}, sum2d(x, 0), true, 2},
      {"interleaved dim 1", shapeOf({interleavedDim(4), interleavedDim(2)}), {1}, sum2d(x, 1), false, 3},
      {"both", TTShape({4, 2}), {1, 0}, sum2d(sum2d(x, 0), 1), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor t = encrypted(*he, c.shape, x);
    const int ci = t.getChainIndex();
    t.sumOverDim(c.dims);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), c.expected), 1e-6);
    EXPECT_EQ(t.getNumUsedTiles(), c.tiles);
    EXPECT_EQ(t.getShape().getDim(0).isFullyDuplicated(), c.firstFullyDuplicated);
    EXPECT_EQ(t.getChainIndex(), ci);
    EXPECT_LT(t.assertIntegrity(1e-6), 1e-6);
  }
}

// A non-rotatable sum leaves unknown slots; clearing them makes the dimension usable
// again, and duplicating spreads the sum; a second sum on it is refused untouched.
TEST(CTileTensorOverDimsTest, UnknownSlotsAfterANonRotatableSumAreCleared)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  // One full tile with its slots in row order. Adding a copy shifted by one slot puts 1 + 2 in
  // slot 0, the sum of the first row, but 2 + 3 in slot 1, which mixes two rows. Hence the second
  // slot of a row counts as unknown, not as a duplicate.
  const DoubleTensor x = counting({4, 2});
  CTileTensor t = encrypted(*he, TTShape({4, 2}), x);
  t.sumInTilesOverDim(1);
  ASSERT_TRUE(t.getShape().getDim(1).getAreUnusedSlotsUnknown());
  EXPECT_EQ(t.getShape().getDim(1).getNumDuplicated(), 1);
  const std::string before = bytesOf(t);
  EXPECT_THROW(t.sumInTilesOverDim(1), std::invalid_argument);
  EXPECT_THROW(t.duplicateOverDim(1), std::invalid_argument);
  EXPECT_EQ(bytesOf(t), before);

  const int ci = t.getChainIndex();
  t.clearUnknowns();
  EXPECT_EQ(t.getChainIndex(), ci - 1);
  EXPECT_FALSE(t.getShape().containsUnknownUnusedSlots());
  // With nothing unknown left, a second clear has to be a no-op; equal bytes show that no further
  // level is spent.
  const CTileTensor cleared = t;
  t.clearUnknowns();
  EXPECT_EQ(bytesOf(t), bytesOf(cleared));

  t.duplicateOverDim(1);
  EXPECT_TRUE(t.getShape().getDim(1).isFullyDuplicated());
  // Every slot of the duplicated dimension holds its row's sum.
  PTileTensor p(*he);
  // Decoding the tile tensor would give one value per row and hide the copies, so the raw slots
  // are read. Copy j of row i sits in slot i * 2 + j.
  enc.decrypt(p, t);
  const std::vector<double> slots = enc.getEncoder().decodeDouble(p.getTileByFlatIndex(0));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(slots[i * 2 + j], x.at(i, 0) + x.at(i, 1), 1e-6) << i << "," << j;
}

// Covers sums where little is left to add, and calls that must be refused: duplicating more than
// one element, naming a dimension twice or one that does not exist, and working inside tiles on a
// dimension that spans several.
TEST(CTileTensorOverDimsTest, SumEdgeCasesAndRefusals)
{
  auto he = mockup(16);
  TTEncoder enc(*he);
  // Ten elements over three interleaved tiles of four fill at most four slots per tile.
  CTileTensor t = encrypted(*he, shapeOf({interleavedDim(4), TTDim(-1, 4)}), counting({10, 2}));
  ASSERT_EQ(t.getShape().getDim(0).getExternalSize(), 3);
  // This adds whole tiles together and leaves the slots inside the tile unsummed, so the size
  // drops from 10 to ceil(10 / 3) = 4 and not to 1.
  t.sumTilesOverDim(0);
  EXPECT_EQ(t.getShape().getDim(0).getOriginalSize(), 4);
  EXPECT_EQ(t.getNumUsedTiles(), 1);

  // Original size 1: duplicated over the tile when rotatable, untouched otherwise.
  CTileTensor one = encrypted(*he, TTShape({4, 4}), counting({1, 1}));
  const std::string before = bytesOf(one);
  // Dim 1 does not wrap around on its own within the tile, so its single value is left alone. Dim
  // 0 does wrap, so there the value can be spread into four copies with no unknown slots.
  one.sumInTilesOverDim(1);
  EXPECT_EQ(bytesOf(one), before);
  one.sumInTilesOverDim(0);
  EXPECT_TRUE(one.getShape().getDim(0).isFullyDuplicated());
  EXPECT_FALSE(one.getShape().getDim(0).getAreUnusedSlotsUnknown());

  CTileTensor two = encrypted(*he, TTShape({4, 4}), counting({2, 3}));
  const std::string twoBytes = bytesOf(two);
  // A null message means that just the exception type is checked. The calls share one tensor by
  // reference, so each refusal is held against the same starting bytes.
  const struct
  {
    const char* name;
    std::function<void()> call;
    const char* message;
  } refusals[] = {
      {"duplicate size 2", [&] { two.duplicateOverDim(0); },
       "Duplicate operator not allowed with original size larger than one"},
      {"dimension listed twice", [&] { two.sumInTilesOverDim(std::vector<int>{1, 1}); }, nullptr},
      {"sum over listed twice", [&] { two.sumOverDim(std::vector<int>{0, 0}); }, nullptr},
      {"missing dimension", [&] { two.sumOverDim(2); }, "Dimension 2 does not exist for this shape"},
      {"multiply in tiles", [&] { two.multiplyInTilesOverDim(5); }, nullptr},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      r.call();
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      if (r.message != nullptr) {
        EXPECT_EQ(std::string(e.what()), r.message);
      }
    }
    EXPECT_EQ(bytesOf(two), twoBytes);
  }
  // Six rows over tiles of two take three tiles. The in-tile operations insist on a single tile
  // along their dimension, so the tiles would have to be combined first.
  CTileTensor big = encrypted(*he, TTShape({2, 8}), counting({6, 3}));
  EXPECT_THROW(big.sumInTilesOverDim(0), std::invalid_argument);
  EXPECT_THROW(big.multiplyInTilesOverDim(0), std::invalid_argument);
}

// Matrix-vector and matrix-matrix products by multiply-and-sum, one chain index lower,
// relinearised and rescaled once per result tile.
TEST(CTileTensorOverDimsTest, MatrixProductsByMultiplyAndSum)
{
  auto he = mockup(16);
  TTEncoder enc(*he);
  const DoubleTensor m = counting({6, 5});
  const DoubleTensor v0 = counting({6, 1}, 0.5);
  const DoubleTensor v1 = counting({1, 5}, 0.25);
  DoubleTensor mv0(std::vector<int>{1, 5}), mv1(std::vector<int>{6, 1});
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 5; ++j) {
      mv0.at(0, j) += m.at(i, j) * v0.at(i, 0);
      mv1.at(i, 0) += m.at(i, j) * v1.at(0, j);
    }
  // m takes 2 x 2 tiles, the vectors 2 x 1 or 1 x 2. The vector is duplicated inside its tile
  // along the dimension it lacks, so one vector tile fits a whole row or column of matrix tiles.
  const CTileTensor cm = encrypted(*he, TTShape({4, 4}), m);
  const struct
  {
    const char* name;
    CTileTensor vec;
    int dim;
    DoubleTensor expected;
  } cases[] = {
      {"[a, b] x [a, *] over 0", encrypted(*he, shapeOf({TTDim(-1, 4), duplicatedDim(4)}), v0), 0, mv0},
      {"[a, b] x [*, b] over 1", encrypted(*he, shapeOf({duplicatedDim(4), TTDim(-1, 4)}), v1), 1, mv1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    he->startOperationCountTrack();
    CTileTensor r = cm.getMatrixMultiplication(c.vec, c.dim);
    const int relins = relinearizations(*he);
    const int rescales = he->getRunStats()->getOperationCount(RunStats::RESCALE_RAW);
    he->stopOperationCountTrack();
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(r), c.expected), 1e-6);
    EXPECT_EQ(r.getChainIndex(), cm.getChainIndex() - 1);
    // Four tile products go into two result tiles. Adding the raw products first and then
    // relinearising and rescaling the sums takes 2 of each operation instead of 4.
    EXPECT_EQ(relins, r.getNumUsedTiles());
    EXPECT_EQ(rescales, r.getNumUsedTiles());
    EXPECT_EQ(r.getNumUsedTiles(), 2);
  }

  // [a, b, *] x [a, *, c] over 0 and [a, b, *] x [*, b, c] over 1.
  auto he3 = mockup(16, 4);
  TTEncoder enc3(*he3);
  // a depends on (k, i) and b on (k, j); each is duplicated along the dimension it lacks, so the
  // element-wise product broadcasts to (k, i, j). Summing over k gives a transposed times b, here
  // 3 x 5.
  const DoubleTensor a = counting({3, 3, 1});
  const DoubleTensor b = counting({3, 1, 5}, 1);
  const TTShape sa = shapeOf({TTDim(-1, 2), TTDim(-1, 2), duplicatedDim(4)});
  const TTShape sb = shapeOf({TTDim(-1, 2), duplicatedDim(2), TTDim(-1, 4)});
  CTileTensor ca = encrypted(*he3, sa, a);
  ca.multiplyAndSum(encrypted(*he3, sb, b), 0);
  DoubleTensor ab(std::vector<int>{1, 3, 5});
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 5; ++j)
        ab.at(0, i, j) += a.at(k, i, 0) * b.at(k, 0, j);
  EXPECT_LT(maxDiff(enc3.decryptDecodeDouble(ca), ab), 1e-6);

  // The target form leaves the source as it was.
  const CTileTensor vec = encrypted(*he, shapeOf({TTDim(-1, 4), duplicatedDim(4)}), v0);
  CTileTensor target = cm;
  const std::string vecBytes = bytesOf(vec);
  vec.multiplyAndSumTo(target, 0);
  EXPECT_EQ(bytesOf(vec), vecBytes);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(target), mv0), 1e-6);
}

TEST(CTileTensorOverDimsTest, PlainMultiplyAndSumAndItsRefusals)
{
  auto he = mockup(16);
  TTEncoder enc(*he);
  const DoubleTensor m = counting({6, 5});
  const CTileTensor cm = encrypted(*he, TTShape({4, 4}), m);
  PTileTensor pv(*he);
  enc.encode(pv, shapeOf({TTDim(-1, 4), duplicatedDim(4)}), counting({6, 1}));
  const CTileTensor viaPlain = cm.getMatrixMultiplication(pv, 0);
  const CTileTensor viaCipher =
      cm.getMatrixMultiplication(encrypted(*he, shapeOf({TTDim(-1, 4), duplicatedDim(4)}), counting({6, 1})), 0);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(viaPlain), enc.decryptDecodeDouble(viaCipher)), 1e-6);
  EXPECT_EQ(viaPlain.getChainIndex(), cm.getChainIndex() - 1);

  // Skipped zero plaintexts still leave encrypted zeros, one per result tile.
  PTileTensor zeros(*he);
  enc.encode(zeros, shapeOf({TTDim(-1, 4), duplicatedDim(4)}), DoubleTensor(std::vector<int>{6, 1}));
  // The flag is global and has to be switched back before other tests run. EXPECT_NO_THROW keeps
  // an exception in the call from skipping that step.
  norvantaInternalFlags().setBool("pruneZeroPTiles", true);
  CTileTensor pruned = cm;
  EXPECT_NO_THROW(pruned.multiplyPlainAndSum(zeros, 0));
  norvantaInternalFlags().setBool("pruneZeroPTiles", false);
  EXPECT_EQ(pruned.getNumUsedTiles(), 2);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(pruned), DoubleTensor(std::vector<int>{1, 5})), 1e-9);

  // Refusals change nothing.
  CTileTensor diag(*he, shapeOf({TTDim(16, 4), TTDim(6, 4)}, true));
  CTileTensor x = cm;
  const std::string xBytes = bytesOf(x);
  // diag has a shape but no content, so getting this message, and not one about an unpacked
  // tensor, shows that the shape is checked first.
  try {
    (void)x.getMatrixMultiplication(diag, 1);
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "'other' has diagonalized shape: sumDim must be 0. Instead found 1");
  }
  // A duplicated summed dimension is refused before the products.
  CTileTensor dupRows = encrypted(*he, shapeOf({duplicatedDim(4), TTDim(-1, 4)}), counting({1, 5}));
  const std::string dupBytes = bytesOf(dupRows);
  EXPECT_THROW(dupRows.multiplyAndSum(dupRows, 0), std::invalid_argument);
  EXPECT_EQ(bytesOf(dupRows), dupBytes);
  // Exactly one of the tile method and the function has to be given: the first call passes
  // neither, the second both.
  EXPECT_THROW(x.binaryOperationAndSum(cm, MULTIPLICATIVE_ACTION_TYPE, nullptr, nullptr, 0),
               std::invalid_argument);
  EXPECT_THROW(x.binaryOperationAndSum(cm, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw,
                                       [](CTile&, const Tile&) {}, 0),
               std::invalid_argument);
  auto other = mockup(16);
  EXPECT_THROW(x.multiplyAndSum(encrypted(*other, TTShape({4, 4}), m), 0), std::invalid_argument);
  EXPECT_EQ(bytesOf(x), xBytes);
}

// Products along a dimension: over tiles by a balanced tree, then inside tiles.
TEST(CTileTensorOverDimsTest, ProductsOverADimension)
{
  auto he = mockup(8, 8);
  TTEncoder enc(*he);
  const DoubleTensor x = near1({10, 3});
  const DoubleTensor prod0 = reduce2d(x, 0, 1, std::multiplies<double>());
  // levels counts multiplications in sequence. Pairing needs ceil(log2(tiles)) of them, so five
  // tiles take 3 where a running product would take 4; a tile of s slots then adds log2(s).
  const struct
  {
    const char* name;
    TTShape shape;
    int levels;
  } cases[] = {
      // Five tiles of two: three tree levels, then one inside the tile.
      {"basic", TTShape({2, 4}), 4},
      // Ten over five interleaved tiles of two.
      {"interleaved", shapeOf({interleavedDim(2), TTDim(-1, 4)}), 4},
      // Three tiles of four: two tree levels, then two inside.
      {"basic 4", shapeOf({TTDim(-1, 4), TTDim(-1, 2)}), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor t = encrypted(*he, c.shape, x);
    const int ci = t.getChainIndex();
    // Ten rows in three tiles of four leave two slots unused. As zeros they would wipe out the
    // product, so they have to count as ones for the result to match prod0.
    t.multiplyOverDim(0);
    EXPECT_EQ(t.getChainIndex(), ci - c.levels);
    EXPECT_EQ(t.getShape().getDim(0).getOriginalSize(), 1);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), prod0), 1e-6);
  }

  // Inside one tile: span 4 for original size 3 leaves one duplicate and unknown slots;
  // span 8 for original size 5 fills the tile.
  for (int size : {3, 5}) {
    SCOPED_TRACE(size);
    CTileTensor t = encrypted(*he, TTShape({8}), near1({size}));
    t.fillUnusedSlotsWithOnes(0);
    EXPECT_EQ(t.getShape().getDim(0).getOriginalSize(), 8);
    CTileTensor in = encrypted(*he, TTShape({8}), near1({size}));
    const int ci = in.getChainIndex();
    in.multiplyInTilesOverDim(0);
    // The span doubles with each level: 2, 4 covers three elements in 2 levels, and 2, 4, 8 covers
    // five in 3. Span 4 in a tile of 8 stops before the wrap is complete, which leaves unknown
    // slots; span 8 puts the full product in every slot.
    EXPECT_EQ(in.getChainIndex(), ci - (size == 3 ? 2 : 3));
    EXPECT_EQ(in.getShape().getDim(0).isFullyDuplicated(), size == 5);
    EXPECT_EQ(in.getShape().getDim(0).getAreUnusedSlotsUnknown(), size == 3);
    t.multiplyOverDim(0);
    double p = 1;
    for (int k = 0; k < size; ++k)
      p *= near1({size}).at(k);
    EXPECT_NEAR(enc.decryptDecodeDouble(t).at(0), p, 1e-9);
  }
  CTileTensor four = encrypted(*he, TTShape({8}), near1({4}));
  const std::string fourBytes = bytesOf(four);
  four.multiplyTilesOverDim(0);
  EXPECT_EQ(bytesOf(four), fourBytes);
}

TEST(CTileTensorOverDimsTest, FillingUnusedSlots)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  CTileTensor t = encrypted(*he, shapeOf({interleavedDim(4), TTDim(-1, 2)}), counting({10, 2}));
  ASSERT_EQ(t.getShape().getDim(0).getExternalSize(), 3);
  const int ci = t.getChainIndex();
  t.fillUnusedSlotsWithVal(0, -7);
  EXPECT_EQ(t.getShape().getDim(0).getOriginalSize(), 12);
  // No level is spent: the unused slots are known to be zero, so the value can be added in without
  // masking first.
  EXPECT_EQ(t.getChainIndex(), ci);
  DoubleTensor expected(std::vector<int>{12, 2});
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 2; ++j)
      expected.at(i, j) = i < 10 ? counting({10, 2}).at(i, j) : -7;
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), expected), 1e-6);

  // A refused fill changes nothing: an unknown dimension, or unknown slots elsewhere.
  CTileTensor u = encrypted(*he, TTShape({4, 2}), counting({3, 2}));
  // The sum leaves unknown slots in dim 1. Dim 0 has ordinary padding in row 3, yet filling it is
  // refused too, as the unknown slots lie in the same tile.
  u.sumInTilesOverDim(1);
  const std::string before = bytesOf(u);
  try {
    u.fillUnusedSlotsWithOnes(1);
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("sumInTilesOverDim"), std::string::npos) << e.what();
  }
  EXPECT_THROW(u.fillUnusedSlotsWithOnes(0), std::invalid_argument);
  EXPECT_EQ(bytesOf(u), before);
}

TEST(CTileTensorOverDimsTest, DuplicateAndMaskASingleValueTile)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const CTileTensor t = encrypted(*he, TTShape({4, 2}), counting({3, 2}));
  PTile plain(*he);
  enc.getEncoder().encode(plain, 2.5);
  CTile tile(*he);
  enc.getEncoder().encrypt(tile, plain);
  // t lends just its shape. The tile has 2.5 in all 8 slots while 3 x 2 elements use 6, so the two
  // slots of row 3 have to be masked.
  const CTileTensor r = t.internalDuplicateAndMaskTile(tile);
  DoubleTensor expected(std::vector<int>{3, 2});
  expected.setVal(2.5);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(r), expected), 1e-6);
  EXPECT_LT(r.assertIntegrity(1e-6), 1e-6);
}
