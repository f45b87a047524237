/*
 * Multiplies a diagonally packed matrix by an encrypted vector with the baby-step giant-step
 * method, and maps tile slots to the matrix entries they hold. The constructor fixes the block
 * geometry from the matrix shape, and the slot mapping and both multiplication paths rely on it.
 * Each path rotates the vector tiles by small steps, multiplies them by matrix tiles and adds the
 * raw products, then rotates each partial sum by its giant step. The shared ending relinearises,
 * rescales and sums inside the tiles over dimension 0. The layout already shifts each diagonal by
 * its giant step, so layout and multiplication must change together.
 */
#include "norvanta/math/tiletensor/impl/TTDiagUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/ParallelIteration.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/impl/FlatIndex.h"

#include <memory>
#include <stdexcept>

#include <cmath>

namespace norvanta {

namespace {

// Remainder in 0..m-1 for a positive m. The % operator keeps the sign of a, so -2 % 4 is -2 and
// becomes 2 here.
int positiveMod(int a, int m)
{
  const int r = a % m;
  return r < 0 ? r + m : r;
}

} // namespace

TTDiagUtils::TTDiagUtils(const TTShape& shape) : shape(shape)
{
  // Runs before any tile size is read, since the geometry below only makes sense for a
  // diagonalized shape.
  validateShape(shape);
  tileSize0 = shape.getDim(0).getTileSize();
  tileSize1 = shape.getDim(1).getTileSize();
  // A block spans blockSize0 rows by blockSize1 columns and takes one tile per diagonal. With tile
  // sizes 2 and 4 it has 8 x 4 = 32 entries, which fill 4 tiles of 8 slots.
  blockSize0 = tileSize1 * tileSize0;
  blockSize1 = tileSize1;
  tilesInBlock = tileSize1;
  // Rounding up makes numBabySteps squared at least tilesInBlock, so the two step loops reach
  // every diagonal. For tileSize1 = 8 this gives 3, and the loops stop early at k = 8.
  numBabySteps = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(tileSize1))));
  always_assert(numBabySteps >= 1);
}

void TTDiagUtils::validateShape(const TTShape& shape)
{
  if (!shape.isDiagonalized())
    shape.reportError("Internal error: TTDiagUtils::validate called on shape without diag", -1);
  const TTDim& d0 = shape.getDim(0);
  const TTDim& d1 = shape.getDim(1);
  // The slot mapping assumes consecutive, unduplicated elements along both dimensions, so these
  // layouts are refused.
  if (d0.isInterleaved() || d1.isInterleaved())
    shape.reportError("Diagonal shapes must not have interleaved flags in their first two dimensions",
                      -1);
  if (d0.getNumDuplicated() > 1 || d1.getNumDuplicated() > 1)
    shape.reportError("Diagonal shaped must not have duplications in the first two dimensions", -1);
}

// Returns the matrix row and column held by slot (p0, p1) of tile (e0, e1). With tile sizes 2 and
// 4 (2 baby steps), tile (3, 0) and slot (1, 0) give s = 4, k = 3, g = 2, hence row 5 and column
// 2, which lie on diagonal 3.
std::pair<int, int> TTDiagUtils::computeLogicalInTile(int e0, int e1, int p0, int p1) const
{
  const int s = p0 * tileSize1 + p1;
  const int q = e0 / tilesInBlock;
  const int k = e0 % tilesInBlock;
  // The giant-step part of k. Storing the diagonal shifted by g lets the multiplication rotate a
  // whole sum of products once instead of rotating each matrix tile.
  const int g = numBabySteps * (k / numBabySteps);
  const int row = q * blockSize0 + positiveMod(s + k - g, blockSize0);
  // s - g can be negative: s = 0 and g = 2 with tileSize1 = 4 wrap to column 2 of the block.
  const int col = e1 * tileSize1 + positiveMod(s - g, tileSize1);
  return {row, col};
}

void TTDiagUtils::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "TTDiagUtils", title);
  out << std::endl;
  out << "Diagonalized matrix shape: " << shape << std::endl;
  out << "On dims 0,1:"
      << " tile sizes [" << tileSize0 << "," << tileSize1 << "], "
      << " block size [" << blockSize0 << "," << tileSize1 << "], "
      << " tiles in block: " << tilesInBlock << std::endl;
}

namespace {

using flatindex::broadcastFlatIndex;
using flatindex::coordsOf;

} // namespace

// Sums over dimension 0, which the matrix and the vector share; dimension 1 of the matrix stays in
// the result. Vector dimension l pairs with matrix dimension l + 1 for l >= 1. The matrix need not
// be packed, because a sleeping one supplies its tiles through operandTile.
void TTDiagUtils::computeMatrixVectorMultiplication(CTileTensor& result, const TileTensor& matrix,
                                                    const CTileTensor& vector) const
{
  vector.validatePacked();
  const TTShape& ms = matrix.getShape();
  const TTShape& vs = vector.getShape();
  if (ms != shape)
    throw std::runtime_error("Internal error: TTDiagUtils should be initialized with the matrix's "
                             "shape. It was initialized with shape " +
                             shape.toString(VERBOSITY_REGULAR) + " and the matrix has shape " +
                             ms.toString(VERBOSITY_REGULAR));
  const std::string prefix =
      "Attempting to perform matrix-vector multiplication using diagonal packing: ";
  if (vs.isDiagonalized())
    vs.reportError(prefix + "Vector is expected to be not diagonalized", -1);
  if (vs.getNumDims() != ms.getNumDims() - 1)
    vs.reportError(prefix + "Vector's shape is expected to have one less dimensions than the "
                            "matrix. Expecting " +
                       std::to_string(ms.getNumDims() - 1) + " dims.",
                   -1);
  // The vector's dimension 0 must fill the slots that the matrix spreads over its first two
  // dimensions, so that slot s means the same position in both.
  if (vs.getDim(0).getTileSize() != tileSize0 * tileSize1)
    vs.reportError(prefix + "Tile size of vector's first dimension is expected to be matrix "
                            "tileSize[0]*tileSize[1], " +
                       std::to_string(tileSize0 * tileSize1),
                   0);
  if (vs.getDim(0).getOriginalSize() != ms.getDim(0).getOriginalSize())
    vs.reportError(prefix + "Original size vector's first dimension is expected to match "
                            "matrice's first dimension original size: " +
                       std::to_string(ms.getDim(0).getOriginalSize()),
                   0);
  const int cv = vs.getComplexPackedDim();
  const int cm = ms.getComplexPackedDim();
  // Complex packing along the summed dimension must be in both operands or in neither; along other
  // dimensions at most one operand may have it.
  const bool complexOk = (cv == -1 && cm == -1) || (cv == 0 && cm == 0) ||
                         (cv >= 1 && cm == -1) || (cv == -1 && cm >= 1);
  if (!complexOk)
    vs.reportError(prefix + "Mismatched complex packing in matrix " +
                       ms.toString(VERBOSITY_REGULAR) +
                       " and vector. We allow to complex pack dimension 0 in both, or any other "
                       "dimension in one of them",
                   -1);
  if (ms.getNumDims() > 2)
    ms.getSubShape(2, ms.getNumDims())
        .assertCompatible(vs.getSubShape(1, vs.getNumDims()), MULTIPLICATIVE_ACTION_TYPE,
                          "Dimension 2..end of matrix vs. dimensions 1..end of vector");
  if (&matrix.getHeContext() != &vector.getHeContext())
    throw std::invalid_argument(prefix + "the matrix and the vector belong to different HE "
                                         "contexts");

  // The result shape starts as the matrix shape, then loses the diagonal layout and takes on the
  // vector's effect on the trailing dimensions.
  TTShape rs = ms;
  rs.setDiagonalized(false);
  if (cv == 0)
    rs.getDim(0).setIsComplexPacked(false);
  else if (cv >= 1)
    rs.getDim(cv + 1).setIsComplexPacked(true);
  // Shrinks dimension 0 to a single tile: the blocks of rows are added together tile by tile, and
  // the rest of the sum happens inside the tile at the end.
  rs.getDim(0).setOriginalSize(rs.getDim(0).getTileSize(), false);
  for (int d = 1; d < vs.getNumDims(); ++d)
    rs.getDim(d + 1).applyCompatibilityAdjustments(vs.getDim(d), MULTIPLICATIVE_ACTION_TYPE);
  CTileTensor res(vector.getHeContext(), rs);

  const int rho = vs.getRotateOffsetOfDim(0);
  const int numSteps = numBabySteps;
  const int numDiags = tilesInBlock;
  const std::vector<int> vExt = vs.getExternalSizes();
  const std::vector<int> mExt = ms.getExternalSizes();
  const std::vector<int> rExt = rs.getExternalSizes();
  const bool lazyMatrix =
      (!matrix.isPackedTensor() && matrix.getLazyMode() != NONE) || norvantaInternalFlags().lazyGpu();
  if (norvantaInternalFlags().useGpuOptimizedDiagonalizedMatVecMul()) {
    computeMatrixVectorMultiplicationGpuOptimized(res, matrix, vector);
  } else {
    const int nv = vs.getNumUsedTiles();
    for (int i = 0; i < vExt[0]; ++i)
      for (int vi = 0; vi < nv; ++vi) {
        const std::vector<int> vc = coordsOf(vi, vExt);
        if (vc[0] != i)
          continue;
        const CTile& v = vector.getTileByFlatIndex(vi);
        // Entry 0 stays unrotated, so the loop below starts at 1. With 16 diagonals this costs 3
        // rotations here and 3 giant-step rotations per result tile, rather than 15 of the vector
        // tile.
        std::vector<CTile> rotations(numSteps, v);
        // An exception must not leave an OpenMP region, so the catcher holds it until the loop has
        // ended and rethrows it there.
        OmpExceptionCatcher catcher;
  #pragma omp parallel for schedule(static)
        for (int b = 1; b < numSteps; ++b)
          catcher.run([&] {
            // Each thread that rotates holds a key switch's workspace.
            const ParallelIteration iteration(numSteps - 1);
            rotations[b].rotate(b * rho);
          });
        catcher.rethrow();
        for (int q = 0; q < rs.getNumUsedTiles(); ++q) {
          const std::vector<int> qc = coordsOf(q, rExt);
          // Only the result tiles that this vector tile feeds.
          bool feeds = true;
          // Column index qc[1] is not compared, because one vector tile contributes to all column
          // tiles. A dimension with one tile on either side matches any index.
          for (int l = 2; l - 1 < vs.getNumDims(); ++l)
            if (vExt[l - 1] > 1 && rExt[l] > 1 && qc[l] != vc[l - 1])
              feeds = false;
          if (!feeds)
            continue;
          const int mFlat = broadcastFlatIndex(mExt, qc);
          for (int j = 0; j < numSteps; ++j) {
            CTile acc(vector.getHeContext());
            for (int b = 0; b < numSteps; ++b) {
              const int k = numSteps * j + b;
              if (k >= numDiags)
                break;
              // Dimension 0 has stride 1 in the tile array, so the diagonal and block offsets add
              // directly. With 4 diagonals, block i = 1 and k = 2 give tile index 6 along
              // dimension 0.
              const int index = k + i * numDiags + mFlat;
              std::unique_ptr<Tile> lazyTile;
              CTile p = rotations[b];
              p.multiplyTileRaw(matrix.operandTile(index, lazyMatrix, lazyTile));
              if (acc.isEmpty())
                acc = std::move(p);
              else
                acc.add(p);
            }
            // Rounding up the step count can leave a giant step with no diagonals: 2 diagonals
            // give 2 baby steps, and j = 1 would start at k = 2.
            if (acc.isEmpty())
              continue;
            if (j > 0) {
              // Products by an encrypted matrix must be relinearised before they rotate.
              if (matrix.isEncrypted())
                acc.relinearize();
              acc.rotate(j * numSteps * rho);
            }
            CTile& target = res.getTileByFlatIndex(q);
            if (target.isEmpty())
              target = std::move(acc);
            else
              target.add(acc);
          }
        }
      }
  }
  // The tiles were filled one by one, so the tensor must be marked packed before the whole-tensor
  // operations below.
  res.internalSetPacked();
  // The products were accumulated raw, so one relinearisation and rescale serves the whole sum. It
  // comes before the in-tile sum, which needs rotations.
  res.relinearizeAndRescale();
  res.sumInTilesOverDim(0);
  // Adding the conjugate cancels the imaginary parts and leaves twice the real part, matching the
  // result shape, where dimension 0 is no longer complex packed.
  if (cv == 0)
    res.add(res.getConjugate());
  // The result is assigned only at the end, so a failure above leaves it unchanged and it may be
  // the same object as the vector.
  result = std::move(res);
}

// Does the same sum with the loops turned around: each matrix tile is fetched once per block and
// baby step and applied to all matching result tiles. It leaves result unmarked and its products
// raw; the caller finishes both.
void TTDiagUtils::computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& result,
                                                                const TileTensor& matrix,
                                                                const CTileTensor& vector) const
{
  const TTShape& vs = vector.getShape();
  const int rho = vs.getRotateOffsetOfDim(0);
  const std::vector<int> vExt = vs.getExternalSizes();
  const std::vector<int> mExt = matrix.getShape().getExternalSizes();
  // Vector tiles per index of dimension 0. As dimension 0 runs fastest, counting the tiles of one
  // block in flat order makes h the flat index over the remaining dimensions.
  const int groups = vs.getNumUsedTiles() / vExt[0];
  std::vector<std::vector<CTile>> rotations(
      groups, std::vector<CTile>(numBabySteps, CTile(vector.getHeContext())));
  for (int i = 0; i < vExt[0]; ++i) {
    int h = 0;
    for (int vi = 0; vi < vs.getNumUsedTiles(); ++vi) {
      if (coordsOf(vi, vExt)[0] != i)
        continue;
      const CTile& v = vector.getTileByFlatIndex(vi);
      OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
      for (int b = 0; b < numBabySteps; ++b)
        catcher.run([&] {
          rotations.at(h).at(b) = v;
          // Each thread that rotates holds a key switch's workspace; the copy is kept.
          const ParallelIteration iteration(numBabySteps);
          if (b > 0)
            rotations[h][b].rotate(b * rho);
        });
      catcher.rethrow();
      ++h;
    }
    for (int mi = 0; mi < matrix.getShape().getNumUsedTiles(); ++mi) {
      const std::vector<int> mc = coordsOf(mi, mExt);
      // Visits one representative per combination of the other coordinates; the diagonals along
      // dimension 0 are walked by the baby and giant steps.
      if (mc[0] != 0)
        continue;
      for (int j = 0; j < numBabySteps; ++j) {
        // A fresh tensor for each giant step, since its tiles must be rotated by this step's
        // amount before they join the result.
        CTileTensor partial(vector.getHeContext(), result.getShape());
        computeMatVecBabySteps(j, i, mc, matrix, vector, rotations, partial);
        for (int q = 0; q < partial.getNumUsedTiles(); ++q) {
          CTile& t = partial.getTileByFlatIndex(q);
          if (t.isEmpty())
            continue;
          if (j > 0) {
            if (matrix.isEncrypted())
              t.relinearize();
            t.rotate(j * numBabySteps * rho);
          }
          CTile& target = result.getTileByFlatIndex(q);
          if (target.isEmpty())
            target = std::move(t);
          else
            target.add(t);
        }
      }
    }
  }
}

// Adds the products of one giant step and one block of rows into partial, without rotating them.
// Tiles of partial that receive no product stay empty, and the caller skips them.
void TTDiagUtils::computeMatVecBabySteps(int giantStep, int rowBlock,
                                         const std::vector<int>& matrixCoords,
                                         const TileTensor& matrix, const CTileTensor& vector,
                                         const std::vector<std::vector<CTile>>& rotations,
                                         CTileTensor& partial) const
{
  const std::vector<int> vExt = vector.getShape().getExternalSizes();
  const std::vector<int> mExt = matrix.getShape().getExternalSizes();
  const std::vector<int> qExt = partial.getShape().getExternalSizes();
  std::vector<int> hExt(vExt.begin() + 1, vExt.end());
  const bool lazyMatrix = (!matrix.isPackedTensor() && matrix.getLazyMode() != NONE) ||
                          (!matrix.isEncrypted() && norvantaInternalFlags().lazyGpu());
  const int mFlat = broadcastFlatIndex(mExt, matrixCoords);
  for (int b = 0; b < numBabySteps; ++b) {
    const int k = numBabySteps * giantStep + b;
    if (k >= tilesInBlock)
      break;
    const int index = k + rowBlock * tilesInBlock + mFlat;
    std::unique_ptr<Tile> lazyTile;
    // Fetched outside the loop over result tiles, so a lazily made tile is built once and lazyTile
    // keeps it alive for all its uses.
    const Tile* m = &matrix.operandTile(index, lazyMatrix, lazyTile);
    for (int q = 0; q < partial.getNumUsedTiles(); ++q) {
      const std::vector<int> qc = coordsOf(q, qExt);
      bool matches = true;
      // A matrix dimension with a single tile is broadcast over all result tiles. Dimension 0
      // never excludes a tile, as the result has one tile there.
      for (size_t d = 0; d < qc.size(); ++d)
        if (mExt[d] > 1 && qExt[d] > 1 && qc[d] != matrixCoords[d])
          matches = false;
      if (!matches)
        continue;
      std::vector<int> hc(hExt.size());
      // Result dimension l + 2 corresponds to vector dimension l + 1, which is entry l once the
      // vector's dimension 0 is dropped.
      for (size_t l = 0; l < hc.size(); ++l)
        hc[l] = qc[l + 2];
      // Works on a copy, because the same rotated vector tile is used again for other matrix tiles
      // and giant steps.
      CTile p = rotations.at(broadcastFlatIndex(hExt, hc)).at(b);
      p.multiplyTileRaw(*m);
      CTile& t = partial.getTileByFlatIndex(q);
      if (t.isEmpty())
        t = std::move(p);
      else
        t.add(p);
    }
  }
}

} // namespace norvanta
