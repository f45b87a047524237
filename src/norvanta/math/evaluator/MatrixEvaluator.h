#pragma once

#include "norvanta/math/tiletensor/TTShape.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace norvanta {

class HeContext;
class CTile;
class PTile;
class CTileTensor;

/// Products and transposes of encrypted square matrices packed in ciphertext tiles.
///
/// A tile of shape [x, x, y] holds y independent x-by-x matrices in row-major order,
/// interleaved with stride y: slot (i * x + j) * y + s holds element (i, j) of matrix s.
/// Every step of the product is a linear transformation of a tile's slots, written as a
/// sum of rotated copies multiplied by 0/1 plaintext masks (diagonals). The masks are
/// encoded lazily, once per chain index, and cached; an evaluator therefore serves one
/// thread at a time. The context must outlive the evaluator.
class MatrixEvaluator
{
public:
  /// One diagonal of a transformation: the rotation offset (in matrix positions) to
  /// which the mask belongs and the d * d mask values (0 or 1), by matrix position.
  struct Diagonal
  {
    int32_t index = 0;
    std::vector<double> values;

    /// "index=<index> : v0,v1,...," and a line break, to the standard output.
    void debugPrint() const;
  };

  /// Encoded masks by diagonal index, shared between copies of a cache.
  using PtileCache = std::map<int32_t, std::shared_ptr<PTile>>;

  /// The evaluator for tiles of shape tileShape = [x, x, y]; the transpose diagonals are
  /// built when withTranspose is true.
  /// @throws std::invalid_argument "MatrixEvaluator currently supports tile shapes [x,x,y]
  ///         only, received [..]" for any other shape, and "MatrixEvaluator needs matrices
  ///         of at least 2 by 2, received [..]" for x = 1.
  MatrixEvaluator(const HeContext& he, const std::vector<int>& tileShape, bool withTranspose);
  /// The evaluator for tiles [x, x, 1], with the transpose diagonals.
  MatrixEvaluator(const HeContext& he, int x);

  /// True exactly when the shape has three dimensions whose first two tile sizes agree.
  static bool applicableTtShape(const TTShape& shape);

  /// The diagonal families for this evaluator's matrix dimension d.
  std::vector<Diagonal> buildSigmaDiags() const { return buildSigmaDiags(matrixDim); }
  std::vector<Diagonal> buildTauDiags() const { return buildTauDiags(matrixDim); }
  std::vector<Diagonal> buildTransposeDiags() const { return buildTransposeDiags(matrixDim); }
  std::vector<std::vector<Diagonal>> buildPhiPowerDiags() const
  {
    return buildPhiPowerDiags(matrixDim);
  }
  /// The same families for any d >= 1.
  static std::vector<Diagonal> buildSigmaDiags(int d);
  static std::vector<Diagonal> buildTauDiags(int d);
  static std::vector<Diagonal> buildTransposeDiags(int d);
  static std::vector<std::vector<Diagonal>> buildPhiPowerDiags(int d);

  std::vector<Diagonal> getSigmaDiags() const { return sigmaDiags; }
  std::vector<Diagonal> getTauDiags() const { return tauDiags; }
  std::vector<Diagonal> getTransposeDiags() const { return transposeDiags; }
  /// Copies sharing the encoded plaintexts.
  PtileCache getSigmaPtileCache() const { return sigmaPtileCache; }
  PtileCache getTauPtileCache() const { return tauPtileCache; }
  PtileCache getTransposePtileCache() const { return transposePtileCache; }
  /// The chain index at which a cache's masks were encoded; -1 before its first use.
  int getSigmaCacheChainIndex() const { return sigmaCacheChainIndex; }
  int getTauCacheChainIndex() const { return tauCacheChainIndex; }
  int getTransposeCacheChainIndex() const { return transposeCacheChainIndex; }
  int getPhiCacheChainIndex() const { return phiCacheChainIndex; }
  int getMatrixDim() const { return matrixDim; }
  const std::vector<int>& getTileShape() const { return tileShape; }

  /// res = the transformation given by diags applied to src: for each diagonal a
  /// rotation, a fresh mask encoding and a plaintext product. One level is consumed.
  /// @throws std::invalid_argument for a tile of another context or an empty list.
  void linearTransform(const CTile& src, const std::vector<Diagonal>& diags, CTile& res) const;

  /// The same result by baby-step giant-step over evenly spaced diagonal indices, with
  /// the masks taken from (or stored into) cache, which is emptied first when
  /// cacheChainIndex differs from src's chain index.
  /// @throws assert_error "diags[i + 1].index - diags[i].index == rangeScale" for
  ///         unevenly spaced indices; std::invalid_argument for fewer than two diagonals,
  ///         indices not increasing, or a tile of another context. Nothing changes then.
  void linearTransformBsgs(const CTile& src, const std::vector<Diagonal>& diags,
                           PtileCache& cache, int& cacheChainIndex, CTile& res) const;

  /// The mask of the diagonal with this index rotated right by rotateBy positions and
  /// encoded at chainIndex, from or into cache.
  /// @throws std::invalid_argument when diags has no diagonal of that index.
  std::shared_ptr<PTile> rotateDiagonal(int index, int rotateBy, const std::vector<Diagonal>& diags,
                                        int chainIndex, PtileCache& cache,
                                        int& cacheChainIndex) const;

  /// res = the column shift phi^k of a (1 <= k < d); aLowered holds a's values one
  /// level lower. One plaintext product and two rotations.
  /// @throws std::out_of_range "linearTransformPhi needs 1 <= k < <d>, received <k>"
  ///         before anything changes.
  void linearTransformPhi(const CTile& a, const CTile& aLowered, int k, CTile& res);

  /// res = the y products of the sigma-transformed a and the tau-transformed b (steps 2
  /// and 3 of the method); two levels are consumed.
  /// @throws std::invalid_argument for tiles of another context.
  void mult(const CTile& a, const CTile& b, CTile& res);

  /// res = a * b for (batches of) encrypted matrices in tile tensors of tile shape
  /// tileShape, rows, columns and batch. The block products run over the tiles; a batch
  /// of 1 on a's side serves every batch position of b. Operands whose unused slots along
  /// a's columns or b's rows are unknown are cleared on a copy first (one more level);
  /// clean operands cost three levels.
  /// @throws assert_error from validateMatrices; std::invalid_argument for operands of
  ///         another context, unpacked operands, or batch sizes that are neither equal
  ///         nor 1 on a's side. res is unchanged then.
  void mult(const CTileTensor& a, const CTileTensor& b, CTileTensor& res);

  /// The checks of the tile-tensor product, on copies of the shapes without unknown
  /// flags. @throws assert_error "shape1.getTileSizes() == tileShape",
  ///         "shape2.getTileSizes() == tileShape", "shape1.getDim(1) == shape2.getDim(0)",
  ///         "shape1.getNumDims() == 3", "shape2.getNumDims() == 3".
  void validateMatrices(const CTileTensor& a, const CTileTensor& b) const;

  /// res = the y matrices of src transposed; one level.
  /// @throws assert_error "transposeDiags.size() != 0" without transpose diagonals.
  void transpose(const CTile& src, CTile& res);

  /// res = the transposes of the matrices of src (dimensions 1, 0, 2 of its shape).
  /// @throws assert_error "shape.getNumDims() == 3"; std::invalid_argument for an
  ///         unpacked tensor or another context. res is unchanged then.
  void transpose(const CTileTensor& src, CTileTensor& res);

private:
  const HeContext& he;
  int32_t matrixDim = 0;
  std::vector<int> tileShape;
  TTShape diagonalShape;
  int32_t elementStride = 1;
  std::vector<std::vector<Diagonal>> phiPowerDiags;
  std::vector<Diagonal> sigmaDiags;
  std::vector<Diagonal> tauDiags;
  std::vector<Diagonal> transposeDiags;
  int32_t sigmaCacheChainIndex = -1;
  int32_t phiCacheChainIndex = -1;
  int32_t transposeCacheChainIndex = -1;
  int32_t tauCacheChainIndex = -1;
  PtileCache sigmaPtileCache;
  std::map<int32_t, PtileCache> phiPtileCache;
  PtileCache transposePtileCache;
  PtileCache tauPtileCache;

  void checkContext(const CTile& t) const;
  std::shared_ptr<PTile> encodeMask(const std::vector<double>& values, int chainIndex) const;
};

} // namespace norvanta
