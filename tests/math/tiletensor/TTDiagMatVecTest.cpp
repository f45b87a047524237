/*
 * Checks the product of an encrypted vector with a matrix packed along its diagonals against sums
 * computed directly on plain numbers. The numeric tests encode and encrypt through TTEncoder, call
 * getMatrixMultiplication on the vector, then decrypt and compare by largest difference. The flag
 * that selects the order of work is shared state, so the tests that set it put it back to false
 * afterwards. The remaining checks count rotations and compare the messages given for operands
 * that do not fit the matrix.
 */
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/impl/TTDiagUtils.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The vector multiplies from the left: result j is the sum over i of m(i, j) v(i), so 16 x 6
// values and 16 values give a 1 x 6 result. The += relies on a new DoubleTensor holding zeros.
DoubleTensor matVec(const DoubleTensor& m, const DoubleTensor& v)
{
  DoubleTensor r(std::vector<int>{1, m.getDimSize(1)});
  for (int i = 0; i < m.getDimSize(0); ++i)
    for (int j = 0; j < m.getDimSize(1); ++j)
      r.at(0, j) += m.at(i, j) * v.at(i);
  return r;
}

} // namespace

// Products of diagonalised matrices by vectors against the plain product, for one and
// several baby steps and row blocks, with a plaintext or ciphertext matrix, in both
// orders of work.
TEST(TTDiagMatVecTest, MatchesThePlainProduct)
{
  // t0 * t1 equals the slot count in each case, because the vector is packed in one dimension with
  // that tile size. With 32 rows and 2 * 8 = 16 slots the vector takes two tiles, hence the two
  // row blocks.
  const struct
  {
    const char* name;
    int slots, rows, cols, t0, t1;
    bool plainMatrix;
  } cases[] = {
      {"t1 = 4", 16, 16, 6, 4, 4, false},
      {"t1 = 8, two row blocks", 16, 32, 8, 2, 8, true},
      {"t1 = 1", 8, 8, 3, 8, 1, false},
  };
  for (const bool grouped : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (grouped ? ", grouped per matrix tile" : ""));
    norvantaInternalFlags().setBool("useGpuOptimizedDiagonalizedMatVecMul", grouped);
    auto he = mockup(c.slots);
    TTEncoder enc(*he);
    const DoubleTensor m = counting({c.rows, c.cols}, 0.5);
    const DoubleTensor v = counting({c.rows}, -3);
    const TTShape ms = shapeOf({TTDim(-1, c.t0), TTDim(-1, c.t1)}, true);
    CTileTensor cv(*he);
    enc.encodeEncrypt(cv, TTShape({c.t0 * c.t1}), v);
    CTileTensor r(*he);
    if (c.plainMatrix) {
      PTileTensor pm(*he);
      enc.encode(pm, ms, m);
      r = cv.getMatrixMultiplication(pm, 0);
    } else {
      CTileTensor cm(*he);
      enc.encodeEncrypt(cm, ms, m);
      r = cv.getMatrixMultiplication(cm, 0);
    }
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(r), matVec(m, v)), 1e-6);
    // The product uses up one level of the chain, whether the matrix is a plaintext or a
    // ciphertext.
    EXPECT_EQ(r.getChainIndex(), cv.getChainIndex() - 1);
    norvantaInternalFlags().setBool("useGpuOptimizedDiagonalizedMatVecMul", false);
  }
}

// A third dimension over two tiles pairs vector tiles with result tiles, in both orders of
// work: r(0, j, l) = sum over i of m(i, j, l) v(i, l).
TEST(TTDiagMatVecTest, ATrailingDimensionOverSeveralTiles)
{
  const DoubleTensor m = counting({16, 6, 4}, 0.5);
  const DoubleTensor v = counting({16, 4}, -2);
  DoubleTensor expected(std::vector<int>{1, 6, 4});
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 6; ++j)
      for (int l = 0; l < 4; ++l)
        expected.at(0, j, l) += m.at(i, j, l) * v.at(i, l);
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped);
    norvantaInternalFlags().setBool("useGpuOptimizedDiagonalizedMatVecMul", grouped);
    auto he = mockup(16);
    TTEncoder enc(*he);
    CTileTensor cm(*he), cv(*he);
    // Tiles of 2 x 4 x 2 fill the 16 slots, and the vector's tile size 8 is the product of the
    // matrix's first two.
    enc.encodeEncrypt(cm, shapeOf({TTDim(-1, 2), TTDim(-1, 4), TTDim(-1, 2)}, true), m);
    enc.encodeEncrypt(cv, TTShape({8, 2}), v);
    const CTileTensor r = cv.getMatrixMultiplication(cm, 0);
    norvantaInternalFlags().setBool("useGpuOptimizedDiagonalizedMatVecMul", false);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(r), expected), 1e-6);
  }
}

// Baby steps and giant steps: with 64 diagonals, 7 + 7 rotations rather than 63.
TEST(TTDiagMatVecTest, BabyStepGiantStepRotations)
{
  auto he = mockup(64);
  TTEncoder enc(*he);
  const DoubleTensor m = counting({64, 64});
  const DoubleTensor v = counting({64}, 1);
  CTileTensor cm(*he), cv(*he);
  enc.encodeEncrypt(cm, shapeOf({TTDim(-1, 1), TTDim(-1, 64)}, true), m);
  enc.encodeEncrypt(cv, TTShape({64}), v);
  // Counting starts after encryption, so that only the multiplication is recorded. The 64
  // diagonals split as 8 * 8, and step zero of each kind needs no rotation.
  he->startOperationCountTrack();
  const CTileTensor r = cv.getMatrixMultiplication(cm, 0);
  const std::vector<int> offsets = he->getRunStats()->getRotations();
  he->stopOperationCountTrack();
  EXPECT_EQ(offsets.size(), 14u);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(r), matVec(m, v)), 1e-6 * 64 * 64 * 64 * 64);
}

TEST(TTDiagMatVecTest, RefusesAVectorThatDoesNotFit)
{
  auto he = mockup(16);
  TTEncoder enc(*he);
  CTileTensor cm(*he), wrongTile(*he), wrongSize(*he);
  const TTShape ms = shapeOf({TTDim(-1, 4), TTDim(-1, 4)}, true);
  enc.encodeEncrypt(cm, ms, counting({16, 6}));
  enc.encodeEncrypt(wrongTile, TTShape({4, 4}), counting({16, 1}));
  enc.encodeEncrypt(wrongSize, TTShape({16}), counting({12}));
  const std::string prefix =
      "Attempting to perform matrix-vector multiplication using diagonal packing: ";
  // The first vector has two dimensions where a two-dimensional matrix expects one. The second
  // fills the same single tile of 16 slots as a valid vector would, so only its original size, 12
  // against 16, gives it away.
  const struct
  {
    const CTileTensor* vector;
    std::string message;
  } cases[] = {
      {&wrongTile, prefix + "Vector's shape is expected to have one less dimensions than the "
                            "matrix. Expecting 1 dims."},
      {&wrongSize, prefix + "Original size vector's first dimension is expected to match "
                            "matrice's first dimension original size: 16"},
  };
  for (const auto& c : cases) {
    try {
      (void)c.vector->getMatrixMultiplication(cm, 0);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Calling the utility directly must refuse too: both operands are one-dimensional here, while ms
  // has two dimensions.
  CTileTensor result(*he);
  EXPECT_THROW(TTDiagUtils(ms).computeMatrixVectorMultiplication(result, wrongSize, wrongSize),
               std::exception);
}
