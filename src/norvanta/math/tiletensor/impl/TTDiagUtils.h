#pragma once

#include "norvanta/base/Printable.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <utility>
#include <vector>

namespace norvanta {
class CTile;
class CTileTensor;
class TileTensor;
}

namespace norvanta {

/// The diagonalised layout of one shape: its first two dimensions hold a matrix by
/// generalised diagonals, so that a matrix-vector product needs few rotations. With
/// tile sizes t0 and t1, a block of t0 x t1 rows by t1 columns is stored in t1 tiles,
/// tile k of a block holding the k-th generalised diagonal shifted by the giant-step
/// base of k.
class TTDiagUtils : public Printable
{
public:
  /// @throws std::invalid_argument (through the shape's error report) when the shape
  ///         is not a valid diagonalised shape.
  explicit TTDiagUtils(const TTShape& shape);
  ~TTDiagUtils() override = default;

  /// The shape must be diagonalised and its first two dimensions neither interleaved
  /// nor duplicated.
  /// @throws std::invalid_argument through TTShape::reportError.
  static void validateShape(const TTShape& shape);

  /// The matrix (row, column) held by slot (p0, p1) of the tile at tile coordinates
  /// (e0, e1) of the first two dimensions.
  std::pair<int, int> computeLogicalInTile(int e0, int e1, int p0, int p1) const;

  /// result = the product of the diagonalised matrix (of this object's shape) by the
  /// vector, summed over the matrix's first dimension: baby-step giant-step over the
  /// generalised diagonals, raw products, one relinearisation and rescale per result tile.
  /// @throws std::runtime_error when the matrix's shape is not this object's;
  ///         std::invalid_argument "Attempting to perform matrix-vector multiplication
  ///         using diagonal packing: ..." for a vector that does not fit.
  void computeMatrixVectorMultiplication(CTileTensor& result, const TileTensor& matrix,
                                         const CTileTensor& vector) const;

  /// The same product with the baby steps of one giant step grouped per matrix tile
  /// (computeMatVecBabySteps), chosen by the developer flag
  /// useGpuOptimizedDiagonalizedMatVecMul. result must already have the result shape;
  /// its tiles receive the unrelinearised sums.
  void computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& result,
                                                     const TileTensor& matrix,
                                                     const CTileTensor& vector) const;
  /// One giant step of row block rowBlock for the matrix position matrixCoords (first
  /// coordinate 0): the rotated vector tiles times the matrix tiles, into partial.
  void computeMatVecBabySteps(int giantStep, int rowBlock, const std::vector<int>& matrixCoords,
                              const TileTensor& matrix, const CTileTensor& vector,
                              const std::vector<std::vector<CTile>>& rotations,
                              CTileTensor& partial) const;

  const TTShape& getShape() const { return shape; }
  int getTileSize0() const { return tileSize0; }
  int getTileSize1() const { return tileSize1; }
  int getBlockSize0() const { return blockSize0; }
  int getBlockSize1() const { return blockSize1; }
  int getTilesInBlock() const { return tilesInBlock; }
  int getNumBabySteps() const { return numBabySteps; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  TTShape shape;
  int tileSize0;
  int tileSize1;
  int blockSize0;
  int blockSize1;
  int tilesInBlock;
  int numBabySteps;
};

} // namespace norvanta
