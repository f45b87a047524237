/*
 * Checks MatrixEvaluator from its building blocks up to whole products. A d by d matrix lies row
 * by row in a tile, and a permutation of it is described by diagonals: an index, meaning how far
 * ahead the source slot is, and a mask of the slots that take their value from there. The linear
 * transforms apply such lists to a tile, encoding the masks into caches tied to one chain index.
 * Products and transposes of tile tensors are then compared with plain loops, along with the
 * levels they use and the operands they refuse.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/MatrixEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace norvanta;
using testutil::assertionOf;
using testutil::errorOf;

namespace {

using Diags = std::vector<MatrixEvaluator::Diagonal>;

// Plain product of the matrices of a [r, k, nb] tensor and a [k, c, nb] tensor; a batch
// of 1 serves every batch position.
DoubleTensor plainProduct(const DoubleTensor& a, const DoubleTensor& b)
{
  const int r = a.getDimSize(0), k = a.getDimSize(1), c = b.getDimSize(1);
  // The batches must be equal or one of them 1. With na = 1 and nb = 2, n is 2 and both results
  // read slice 0 of a.
  const int na = a.getDimSize(2), nb = b.getDimSize(2), n = std::max(na, nb);
  DoubleTensor res({r, c, n});
  for (int s = 0; s < n; ++s)
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < c; ++j) {
        double sum = 0;
        for (int l = 0; l < k; ++l)
          sum += a.at(i, l, na == 1 ? 0 : s) * b.at(l, j, nb == 1 ? 0 : s);
        res.at(i, j, s) = sum;
      }
  return res;
}

// A seed repeats the same values within one standard library, but the standard does not fix the
// output of uniform_real_distribution, so expected results are computed from these tensors rather
// than written down.
DoubleTensor randomMatrices(const std::vector<int>& sizes, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1, 1);
  DoubleTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = dist(gen);
  return t;
}

void expectNear(const DoubleTensor& expected, const DoubleTensor& actual, double eps)
{
  // A fatal failure here leaves this helper, not the test that called it.
  ASSERT_EQ(expected.getShape(), actual.getShape());
  EXPECT_LE(testutil::maxDiff(expected, actual), eps);
}

// A missing index gives an empty mask, which cannot equal an expected one.
std::vector<double> maskOf(const Diags& diags, int index)
{
  for (const auto& d : diags)
    if (d.index == index)
      return d.values;
  return {};
}

class MatrixEvaluatorTest : public ::testing::Test
{
protected:
  // Sixteen slots hold exactly one 4 by 4 matrix.
  std::unique_ptr<MockupContext> he = testutil::mockup(16, 12);
  Encoder enc{*he};

  // A tile holding one 4 x 4 matrix in row-major order.
  CTile encryptMatrix(const std::vector<double>& rowMajor, int chainIndex = -1) const
  {
    CTile c(*he);
    enc.encodeEncrypt(c, rowMajor, chainIndex);
    return c;
  }
  std::vector<double> decrypt(const CTile& c) const { return enc.decryptDecodeDouble(c); }

  // The values rise strictly, by at least 0.05 per slot, so an element that lands in the wrong
  // slot cannot pass a tolerance of 1e-6.
  std::vector<double> sample() const
  {
    std::vector<double> v(16);
    for (int i = 0; i < 16; ++i)
      v[i] = 0.1 * (i + 1) - 0.05 * (i % 3);
    return v;
  }
};

} // namespace

TEST_F(MatrixEvaluatorTest, AcceptsOnlySquareThreeDimensionalTileShapes)
{
  EXPECT_NO_THROW(MatrixEvaluator(*he, {4, 4, 1}, true));
  // This shape needs 128 slots and the context has 16: the constructor does not compare the two.
  EXPECT_NO_THROW(MatrixEvaluator(*he, {8, 8, 2}, false));
  for (const std::vector<int>& shape : std::vector<std::vector<int>>{{4, 8, 2}, {4, 4}, {4, 4, 2, 2}})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { MatrixEvaluator(*he, shape, true); }),
              "MatrixEvaluator currently supports tile shapes [x,x,y] only, received " +
                  PrintUtils::toString(shape, false, true));
  EXPECT_EQ(PrintUtils::toString(std::vector<int>{4, 8, 2}, false, true), "[4,8,2]");
  // The shape is square, so it passes the first check and is refused by a separate one on the
  // matrix size.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { MatrixEvaluator(*he, {1, 1, 16}, true); }),
            "MatrixEvaluator needs matrices of at least 2 by 2, received [1,1,16]");
  EXPECT_TRUE(MatrixEvaluator::applicableTtShape(TTShape({2, 2, 8})));
  EXPECT_FALSE(MatrixEvaluator::applicableTtShape(TTShape({2, 4, 2})));
}

TEST_F(MatrixEvaluatorTest, BuildsTheWorkedDiagonalsForTwoByTwo)
{
  // Four slots hold one 2 by 2 matrix, so the masks can be followed by hand.
  auto he4 = testutil::mockup(4, 4);
  MatrixEvaluator me(*he4, 2);
  struct Expected
  {
    int index;
    std::vector<double> mask;
  };
  auto check = [](const Diags& got, const std::vector<Expected>& want, const char* family) {
    ASSERT_EQ(got.size(), want.size()) << family;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].index, want[i].index) << family << " " << i;
      EXPECT_EQ(got[i].values, want[i].mask) << family << " " << i;
    }
  };
  // Slot s of the result takes source slot s + index. Sigma rotates row i left by i, so row 1
  // swaps its two elements: slot 2 takes slot 3 (index 1) and slot 3 takes slot 2 (index -1).
  check(me.getSigmaDiags(), {{-1, {0, 0, 0, 1}}, {0, {1, 1, 0, 0}}, {1, {0, 0, 1, 0}}}, "sigma");
  // Tau rotates column j up by j. Slot 1 takes slot 3, and slot 3 takes slot 5, which wraps to 1,
  // so a single index 2 serves both.
  check(me.getTauDiags(), {{0, {1, 0, 1, 0}}, {2, {0, 1, 0, 1}}}, "tau");
  check(me.getTransposeDiags(), {{-1, {0, 0, 1, 0}}, {0, {1, 0, 0, 1}}, {1, {0, 1, 0, 0}}},
        "transpose");
  auto phi = me.buildPhiPowerDiags();
  ASSERT_EQ(phi.size(), 2u);
  // Power 0 would be the identity, so its place in the list stays empty and the power can be used
  // directly as the position.
  EXPECT_TRUE(phi[0].empty());
  // Shifting columns by 1 makes slot 0 take slot 1. The last column wraps within its row: slot 1
  // takes slot 1 + 3 = 4, which is slot 0 again, hence index 3.
  check(phi[1], {{1, {1, 0, 1, 0}}, {3, {0, 1, 0, 1}}}, "phi");

  // Tile sizes are powers of 2, so d = 3 is seen through the static form.
  Diags sigma = MatrixEvaluator::buildSigmaDiags(3);
  // Sigma has 2 * d - 1 diagonals, here with indices -2 to 2.
  ASSERT_EQ(sigma.size(), 5u);
  EXPECT_EQ(sigma.front().index, -2);
  EXPECT_EQ(sigma.back().index, 2);
  // Slot 5 is (1, 2) and takes (1, (1 + 2) % 3) = (1, 0), which is slot 3, two places back.
  EXPECT_EQ(maskOf(sigma, -2), (std::vector<double>{0, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(maskOf(sigma, -1), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 1, 1}));

  // The flag decides whether the transpose diagonals are built at all.
  MatrixEvaluator noTranspose(*he4, {2, 2, 1}, false);
  EXPECT_TRUE(noTranspose.getTransposeDiags().empty());
}

TEST_F(MatrixEvaluatorTest, TransformsPermuteTheMatrixAndBothFormsAgree)
{
  MatrixEvaluator me(*he, 4);
  const std::vector<double> a = sample();
  const CTile src = encryptMatrix(a);
  const int d = 4;
  // Pairs a list of diagonals with an independent formula for the same permutation, so the masks
  // are not checked against themselves.
  struct Family
  {
    const char* name;
    Diags diags;
    // The element of the source that lands at (i, j).
    std::function<int(int, int)> from;
  };
  const std::vector<Family> families = {
      {"sigma", me.getSigmaDiags(), [&](int i, int j) { return i * d + (i + j) % d; }},
      {"tau", me.getTauDiags(), [&](int i, int j) { return ((i + j) % d) * d + j; }},
      {"transpose", me.getTransposeDiags(), [&](int i, int j) { return j * d + i; }},
  };
  for (const Family& f : families) {
    CTile direct(*he), bsgs(*he);
    me.linearTransform(src, f.diags, direct);
    // The cache belongs to the caller here. It starts empty with chain index -1, and the call
    // fills it with one encoded mask per diagonal and records the level they were encoded for.
    MatrixEvaluator::PtileCache cache;
    int cacheChainIndex = -1;
    me.linearTransformBsgs(src, f.diags, cache, cacheChainIndex, bsgs);
    // Both forms spend a single level, however many diagonals there are.
    EXPECT_EQ(direct.getChainIndex(), src.getChainIndex() - 1) << f.name;
    EXPECT_EQ(bsgs.getChainIndex(), src.getChainIndex() - 1) << f.name;
    EXPECT_EQ(cache.size(), f.diags.size()) << f.name;
    EXPECT_EQ(cacheChainIndex, src.getChainIndex()) << f.name;
    const auto vd = decrypt(direct), vb = decrypt(bsgs);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) {
        // For sigma at (1, 3), from gives 1 * 4 + (1 + 3) % 4 = 4, so slot 7 must hold a[4].
        EXPECT_NEAR(vd[i * d + j], a[f.from(i, j)], 1e-6) << f.name << " " << i << "," << j;
        EXPECT_NEAR(vb[i * d + j], a[f.from(i, j)], 1e-6) << f.name << " " << i << "," << j;
      }
  }
}

TEST_F(MatrixEvaluatorTest, RefusesUnevenlySpacedDiagonals)
{
  MatrixEvaluator me(*he, 4);
  Diags diags = me.getSigmaDiags();
  // The gaps are 1 and 2, while linearTransformBsgs works with one step for the whole list.
  Diags uneven = {diags[3], diags[4], diags[6]}; // indices 0, 1, 3
  MatrixEvaluator::PtileCache cache;
  int ci = -1;
  CTile res(*he);
  EXPECT_EQ(assertionOf([&] {
              me.linearTransformBsgs(encryptMatrix(sample()), uneven, cache, ci, res);
            }),
            "diags[i + 1].index - diags[i].index == rangeScale");
  // The spacing is checked before any mask is encoded, so the caller's cache is still empty and
  // its chain index unset.
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(ci, -1);
}

TEST_F(MatrixEvaluatorTest, EncodesEachMaskOncePerChainIndex)
{
  MatrixEvaluator me(*he, 4);
  // A chain index of -1 means that the cache has not been filled yet.
  EXPECT_EQ(me.getSigmaCacheChainIndex(), -1);
  EXPECT_EQ(me.getTauCacheChainIndex(), -1);
  EXPECT_EQ(me.getTransposeCacheChainIndex(), -1);
  EXPECT_EQ(me.getPhiCacheChainIndex(), -1);

  const CTile src = encryptMatrix(sample());
  CTile res(*he);
  me.transpose(src, res);
  auto first = me.getTransposePtileCache();
  EXPECT_EQ(first.size(), me.getTransposeDiags().size());
  EXPECT_EQ(me.getTransposeCacheChainIndex(), src.getChainIndex());

  // Counting starts after the first transpose, so the encodings that filled the cache are left out
  // and the repeat must show none.
  he->startOperationCountTrack();
  me.transpose(src, res);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ENCODE), 0);
  auto second = me.getTransposePtileCache();
  for (const auto& [index, mask] : first)
    EXPECT_EQ(second.at(index).get(), mask.get()) << index;

  // An input two levels down needs masks at its own level. The cache is refilled rather than
  // extended: its size stays the same and its masks all carry the lower chain index.
  const CTile lower = encryptMatrix(sample(), src.getChainIndex() - 2);
  me.transpose(lower, res);
  EXPECT_EQ(me.getTransposeCacheChainIndex(), lower.getChainIndex());
  auto third = me.getTransposePtileCache();
  EXPECT_EQ(third.size(), first.size());
  for (const auto& [index, mask] : third)
    EXPECT_EQ(mask->getChainIndex(), lower.getChainIndex()) << index;
  he->stopOperationCountTrack();
}

TEST_F(MatrixEvaluatorTest, PhiShiftsColumnsAndRefusesPowersOutsideTheRange)
{
  MatrixEvaluator me(*he, 4);
  const std::vector<double> a = sample();
  const CTile src = encryptMatrix(a);
  // The transform takes the tile twice, at its own level and one level lower, which is the level
  // of the result.
  CTile lowered = src;
  lowered.setChainIndex(src.getChainIndex() - 1);
  for (int k = 1; k < 4; ++k) {
    CTile res(*he);
    me.linearTransformPhi(src, lowered, k, res);
    // Row i is rotated left by k: for k = 1, position (0, 3) holds a[(3 + 1) % 4] = a[0].
    const auto v = decrypt(res);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(v[i * 4 + j], a[i * 4 + (j + k) % 4], 1e-6) << k << ": " << i << "," << j;
  }
  EXPECT_EQ(me.getPhiCacheChainIndex(), src.getChainIndex());

  // A shift one level lower never reuses a mask of the level above.
  const CTile low = encryptMatrix(a, src.getChainIndex() - 1);
  CTile lowLowered = low;
  lowLowered.setChainIndex(low.getChainIndex() - 1);
  CTile res(*he);
  me.linearTransformPhi(low, lowLowered, 1, res);
  EXPECT_EQ(me.getPhiCacheChainIndex(), low.getChainIndex());
  EXPECT_EQ(res.getChainIndex(), low.getChainIndex() - 1);

  // These lie just outside the valid range 1 to 3 on both sides, plus a negative one.
  for (int k : {0, 4, -1}) {
    CTile untouched = src;
    EXPECT_EQ(errorOf<std::out_of_range>([&] { me.linearTransformPhi(src, lowered, k, untouched); }),
              "linearTransformPhi needs 1 <= k < 4, received " + std::to_string(k));
    // src is one level above the cached masks, so a call that got as far as the cache would have
    // moved this index. It must stay, which places the range check first.
    EXPECT_EQ(me.getPhiCacheChainIndex(), low.getChainIndex());
  }
}

TEST_F(MatrixEvaluatorTest, TileTransposeNeedsTheTransposeDiagonals)
{
  MatrixEvaluator me(*he, {4, 4, 1}, false);
  CTile res(*he);
  EXPECT_EQ(assertionOf([&] { me.transpose(encryptMatrix(sample()), res); }),
            "transposeDiags.size() != 0");
}

// ---- Products and transposes of tile tensors ----

namespace {

// Sizes for one product: the tile sizes multiply to slots, aSizes is rows, inner size and batch,
// and bSizes is inner size, columns and batch.
struct ProductCase
{
  const char* name;
  int slots;
  std::vector<int> tile;
  std::vector<int> aSizes;
  std::vector<int> bSizes;
};

} // namespace

TEST(MatrixEvaluatorProductTest, MatchesThePlainProduct)
{
  // The 8 by 8 operands split into four tiles. In the last case 5 by 6 takes ceil(5 / 4) = 2 by
  // ceil(6 / 4) = 2 tiles, with some slots unused.
  const std::vector<ProductCase> cases = {
      {"one tile", 16, {4, 4, 1}, {4, 4, 1}, {4, 4, 1}},
      {"two matrices per tile", 32, {4, 4, 2}, {4, 4, 2}, {4, 4, 2}},
      {"two by two blocks", 16, {4, 4, 1}, {8, 8, 1}, {8, 8, 1}},
      {"batch of 1 times batch of 2", 16, {4, 4, 1}, {4, 4, 1}, {4, 4, 2}},
      {"partial blocks", 16, {4, 4, 1}, {5, 6, 1}, {6, 3, 1}},
  };
  for (const ProductCase& c : cases) {
    auto he = testutil::mockup(c.slots, 12);
    TTEncoder enc(*he);
    // The product does not need the transpose diagonals, so they are left out.
    MatrixEvaluator me(*he, c.tile, false);
    const DoubleTensor pa = randomMatrices(c.aSizes, 1), pb = randomMatrices(c.bSizes, 2);
    CTileTensor a(*he), b(*he), res(*he);
    enc.encodeEncrypt(a, TTShape(c.tile), pa);
    enc.encodeEncrypt(b, TTShape(c.tile), pb);
    me.mult(a, b, res);
    SCOPED_TRACE(c.name);
    expectNear(plainProduct(pa, pb), enc.decryptDecodeDouble(res), 1e-3);
    // Sigma and tau act on separate operands and together cost one level, the column shift costs
    // another, and multiplying the ciphertexts a third.
    EXPECT_EQ(res.getChainIndex(), a.getChainIndex() - 3);
    EXPECT_EQ(res.getShape().getDim(0), a.getShape().getDim(0));
    EXPECT_EQ(res.getShape().getDim(1), b.getShape().getDim(1));
    // The batch comes from the right operand, which is why a left batch of 1 can serve a right
    // batch of 2.
    EXPECT_EQ(res.getShape().getDim(2), b.getShape().getDim(2));
  }
}

TEST(MatrixEvaluatorProductTest, ClearsUnknownUnusedSlotsOfTheInnerDimension)
{
  auto he = testutil::mockup(16, 12);
  TTEncoder enc(*he);
  MatrixEvaluator me(*he, 4);
  // Matrices of 3 by 3 in 4 by 4 tiles leave the last inner index unused.
  DoubleTensor pa = randomMatrices({3, 3, 1}, 3), pb = randomMatrices({3, 3, 1}, 4);
  CTileTensor a(*he), b(*he), res(*he);
  enc.encodeEncrypt(a, TTShape({4, 4, 1}), pa);
  enc.encodeEncrypt(b, TTShape({4, 4, 1}), pb);
  // Adding to every slot leaves 1 in the unused slots and flags them unknown.
  a.addScalar(1.0);
  b.addScalar(1.0);
  ASSERT_TRUE(a.getShape().getDim(1).getAreUnusedSlotsUnknown());
  // The plain tensors get the same scalar in their real elements. Without clearing, the unused
  // inner index would add 1 * 1 = 1 to the result's elements.
  pa.addScalar(1.0);
  pb.addScalar(1.0);
  me.mult(a, b, res);
  expectNear(plainProduct(pa, pb), enc.decryptDecodeDouble(res), 1e-3);
  // One level more than an ordinary product, spent on clearing the unused slots.
  EXPECT_EQ(res.getChainIndex(), a.getChainIndex() - 4);
}

TEST(MatrixEvaluatorProductTest, RefusesMismatchedOperandsBeforeAnyWork)
{
  auto he = testutil::mockup(16, 12);
  // Built with the same parameters, so nothing but the identity of the context sets the foreign
  // operand apart.
  auto other = testutil::mockup(16, 12);
  TTEncoder enc(*he), otherEnc(*other);
  MatrixEvaluator me(*he, 4);
  auto encrypt = [&](const std::vector<int>& sizes, const TTEncoder& e, const HeContext& ctx) {
    CTileTensor t(ctx);
    e.encodeEncrypt(t, TTShape({4, 4, 1}), randomMatrices(sizes, 5));
    return t;
  };
  // Inner sizes 6 and 8 both take two tiles, so comparing tile counts would not notice the
  // mismatch; the dimensions themselves must be compared.
  const CTileTensor a6 = encrypt({4, 6, 1}, enc, *he), b8 = encrypt({8, 4, 1}, enc, *he);
  const CTileTensor a2 = encrypt({4, 4, 2}, enc, *he), b1 = encrypt({4, 4, 1}, enc, *he);
  const CTileTensor foreign = encrypt({4, 4, 1}, otherEnc, *other);
  // The output starts with real content so that the exact comparison below can show that the
  // refused calls did not write to it.
  CTileTensor res = encrypt({4, 4, 1}, enc, *he);
  const DoubleTensor before = enc.decryptDecodeDouble(res);
  EXPECT_EQ(assertionOf([&] { me.mult(a6, b8, res); }), "shape1.getDim(1) == shape2.getDim(0)");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { me.mult(a2, b1, res); }),
            "MatrixEvaluator::mult: the batch of the left operand must have one block or as "
            "many as the right operand's (1), received 2");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { me.mult(b1, foreign, res); }),
            "MatrixEvaluator: the right operand belongs to another HE context");
  // Still -1: the refusals came before the sigma and tau masks were encoded.
  EXPECT_EQ(me.getSigmaCacheChainIndex(), -1);
  EXPECT_EQ(me.getTauCacheChainIndex(), -1);
  expectNear(before, enc.decryptDecodeDouble(res), 0);
  MatrixEvaluator me8(*he, {8, 8, 1}, false);
  EXPECT_EQ(assertionOf([&] { me8.mult(b1, b1, res); }), "shape1.getTileSizes() == tileShape");
}

TEST(MatrixEvaluatorProductTest, TransposesTileTensors)
{
  auto he = testutil::mockup(16, 12);
  TTEncoder enc(*he);
  MatrixEvaluator me(*he, 4);
  const DoubleTensor p = randomMatrices({5, 3, 1}, 6);
  CTileTensor src(*he), res(*he);
  enc.encodeEncrypt(src, TTShape({4, 4, 1}), p);
  me.transpose(src, res);
  EXPECT_EQ(res.getShape().getOriginalSizes(), (std::vector<int>{3, 5, 1}));
  // A grid of 2 by 1 tiles becomes 1 by 2. Element (4, 2) sits in tile (1, 0) at (0, 2) and must
  // end in tile (0, 1) at (2, 0), so the tiles swap places as well as being transposed inside.
  EXPECT_EQ(res.getShape().getExternalSizes(), (std::vector<int>{1, 2, 1}));
  DoubleTensor expected({3, 5, 1});
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j)
      expected.at(j, i, 0) = p.at(i, j, 0);
  expectNear(expected, enc.decryptDecodeDouble(res), 1e-6);
  EXPECT_EQ(res.getChainIndex(), src.getChainIndex() - 1);

  // Its tiles also hold 16 slots, but the tensor lacks the batch dimension that transpose
  // requires.
  CTileTensor flat(*he);
  enc.encodeEncrypt(flat, TTShape({4, 4}), randomMatrices({4, 4}, 7));
  EXPECT_EQ(assertionOf([&] { me.transpose(flat, res); }), "shape.getNumDims() == 3");
}
