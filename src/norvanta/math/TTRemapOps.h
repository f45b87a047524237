#pragma once

#include "norvanta/math/CTileTensor.h"
#include "norvanta/math/TTPermutator.h"
#include "norvanta/math/TTShape.h"

#include <vector>

namespace norvanta {

class TensorDimensionMapping;

/// Static operations that change the tile layout of ciphertext tile tensors: folding
/// unused slots, concatenation, complex packing of a dimension, moving, reordering,
/// reshaping and slicing, and merging and splitting dimensions. A layout change either
/// runs as one slot permutation (TTPermutator, at most one chain index) or works on
/// whole tiles. Operations that return a new tensor leave their argument unchanged;
/// in-place operations replace their argument only once the new tensor is complete.
class TTRemapOps
{
public:
  TTRemapOps() = delete;

  // Merging and splitting dimensions; no multiplication, so no chain index is spent.

  /// Folds the tiles of srcDim (a multiple of its tile size) into dstDim (original size
  /// 1, known zeros): element i x T + s of srcDim ends at index s of srcDim and index i
  /// of dstDim. Nothing happens when srcDim fits one tile.
  /// @throws std::invalid_argument when either dimension is not plainly tiled;
  ///         assert_error "src dim must not have unused slots that are unknown", "Dst dim
  ///         must have original size 1", "Dst dim must not have unknown slots".
  static void splitDimensionExcessLogical(CTileTensor& ctt, int srcDim, int dstDim);
  /// Gathers srcDim's content into dstDim (no unused slots): element (s, d) ends at index
  /// s x (dstDim's original size) + d of dstDim; srcDim keeps original size 1, with
  /// unknown unused slots when it has any.
  /// @throws std::invalid_argument when either dimension is not plainly tiled;
  ///         assert_error "dst dim must not have unused slots".
  static void mergeLogicalDimensions(CTileTensor& ctt, int srcDim, int dstDim);
  /// Re-describes dim as one dimension per entry (the first most significant); only the
  /// first may have unused slots or span tiles. No ciphertext changes.
  /// @throws std::invalid_argument when dim is not plainly tiled, "Cannot split this
  ///         dimension to logical sizes ...", "Cannot split this dimension to tile sizes
  ///         ...", "New tile shape must equal new logical shape for all but first
  ///         dimension"; assert_error for vectors of different lengths or of length 1.
  static void splitDimensionTile(CTileTensor& ctt, int dim, const std::vector<int>& newLogicalShape,
                                 const std::vector<int>& newTileShape);
};

} // namespace norvanta
