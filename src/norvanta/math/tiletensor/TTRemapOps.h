#pragma once

#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTPermutator.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <mutex>
#include <string>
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

  // Compression of unused slots. The plan is a pure function of the tile shape, computed
  // once per shape (duplications and unknown flags aside) and cached for the process.

  /// Chooses one compression step: srcDim, the dimension with the largest external size
  /// above 1, is folded factor tiles at a time into dstDim, the single-tile dimension with
  /// the most room (floor(tile size / original size), at least 2). Ties go to the first.
  static bool getSingleIterationCompressDims(const TTShape& shape, int& srcDim, int& dstDim,
                                             int& factor);
  static bool requiresCompress(const TTShape& shape);
  /// One step: on true, the compressed shape and the flat permutation into it.
  static bool getSingleIterationCompressInfo(const TTShape& shape, TTShape& compressedShape,
                                             FlatPermutation& permutation);
  /// Steps until none is left, composed into one permutation.
  static bool getMultiIterationsCompressInfo(const TTShape& shape, TTShape& compressedShape,
                                             FlatPermutation& permutation);
  /// getMultiIterationsCompressInfo through the process-wide cache.
  static bool getCompressInfo(const TTShape& shape, TTShape& compressedShape,
                              FlatPermutation& permutation);
  /// The compressed tensor, or a copy when the shape cannot be compressed. The compressed
  /// shape's original sizes describe slots, not the tensor: only getUncompress with the
  /// original shape gives the tensor back.
  /// @throws std::runtime_error for an unpacked tensor; the permutation engine's errors.
  static CTileTensor getCompress(const CTileTensor& ctt);
  /// ctt moved back into the layout of uncompressedShape (without duplications or unknown
  /// slots), or a copy when that shape cannot be compressed.
  /// @throws assert_error when ctt does not carry the compressed layout of
  ///         uncompressedShape.
  static CTileTensor getUncompress(const CTileTensor& ctt, const TTShape& uncompressedShape);
  /// The number of cached compression plans (one per distinct normalised shape).
  static size_t getCompressionCacheSize();

  // Concatenation along a dimension, and packing of two tensors into one.

  /// @throws std::invalid_argument (through TTShape::reportError) when the shapes cannot
  ///         be concatenated along dim: different orders, a missing or duplicated
  ///         concatenation dimension, a diagonalised shape, different tile sizes along
  ///         dim, or other dimensions that are incompatible or differ in external size.
  static void validateConcatenateShapes(const TTShape& shape1, const TTShape& shape2, int dim);
  static TTShape getConcatenateResultShape(const TTShape& shape1, const TTShape& shape2, int dim,
                                           int newOriginalSize);
  /// The result assembled from whole tiles: ctt1's tiles along dim, then ctt2's; with
  /// separateLastTile false ctt1's last tile and ctt2's first share one tile (added).
  static CTileTensor buildConcatenateResult(const CTileTensor& ctt1, const CTileTensor& ctt2,
                                            int dim, bool separateLastTile, int newOriginalSize);
  /// ctt1 followed by ctt2 along dim.
  /// @throws std::runtime_error for an unpacked operand; std::invalid_argument for
  ///         operands of different contexts and the shape errors above.
  static CTileTensor getConcatenate(const CTileTensor& ctt1, const CTileTensor& ctt2, int dim);
  /// As getConcatenate, by two permutations and an addition.
  static CTileTensor getConcatenateInterleaved(const CTileTensor& ctt1, const CTileTensor& ctt2,
                                               int dim);
  /// ctt1 becomes ctt1 + i ctt2, dim (original size 1, tile size 1) becoming a
  /// complex-packed dimension of original size 2.
  /// @throws std::invalid_argument for different shapes or contexts, an already
  ///         complex-packed shape, or a dim of original or tile size other than 1.
  static void concatenateUsingComplexPacking(CTileTensor& ctt1, const CTileTensor& ctt2, int dim);
  /// Splits a complex-packed dim of original size 2: ctt1 takes the real parts, ctt2 the
  /// imaginary parts, both doubled unless halve.
  /// @throws std::invalid_argument when dim is not complex packed or not of size 2.
  static void deconcatenateUsingComplexPacking(CTileTensor& ctt1, CTileTensor& ctt2, int dim,
                                               bool halve);

  // Complex packing of a dimension.

  /// Tiles 2k and 2k + 1 along dim share one tile, the second in the imaginary parts
  /// (negated when negate).
  /// @throws std::invalid_argument when the shape is already complex packed, or when dim
  ///         cannot be complex packed.
  static void compressDimensionByComplexPacking(CTileTensor& ctt, int dim, bool negate);
  /// The plain layout back; every value doubled unless halve.
  /// @throws std::invalid_argument when dim is not complex packed.
  static void uncompressComplexPackedDimension(CTileTensor& ctt, int dim, bool halve);

  // Moving dimensions.

  /// Whether srcDim's content can move into dstDim: srcDim not duplicated, dstDim of
  /// original size 1, not or fully duplicated, with known unused slots.
  /// @throws std::invalid_argument for a dimension outside the shape.
  static bool isShapeValidForMoveDim(const TTShape& shape, int srcDim, int dstDim);
  /// Whether reaching newTileLayout under dimOrder (entry k: the dimension whose content
  /// goes to k; -1 open) is a single move of one dimension into an empty one, or no
  /// move; src and dst name the move (-1 for none).
  static bool reorderFitsMoveDim(const TTShape& shape, const std::vector<int>& dimOrder,
                                 const TTShape& newTileLayout, int& src, int& dst);
  /// The move by duplication, one mask (carrying scale) and a summation, without the
  /// permutation engine.
  /// @throws assert_error when reorderFitsMoveDim does not hold.
  static CTileTensor getMoveDim(const CTileTensor& ctt, const std::vector<int>& dimOrder,
                                const TTShape& newTileLayout, double scale);
  /// The dimensions with an entry other than -1 become interleaved with that external
  /// size, by one permutation.
  /// @throws std::invalid_argument for a diagonalised shape or a wrong number of entries.
  static CTileTensor getModifyInterleavedDims(const CTileTensor& ctt,
                                              const std::vector<int>& externalSizes, double scale);

  // Reordering, reshaping and slicing. elementOrder true pairs elements with the first
  // dimension fastest, false with the last dimension fastest.

  /// Whether a tensor must be remapped: sizes or tile layouts differ, or the mappings
  /// differ beyond where size-1 dimensions sit.
  static bool shouldModifyMappingAndShape(const TensorDimensionMapping& currentMapping,
                                          const TensorDimensionMapping& targetMapping,
                                          const TTShape& currentShape, const TTShape& targetShape);
  /// ctt in targetShape (completed from the model shape when incomplete) under
  /// targetMapping, every value times scale: a copy when nothing must move, a move of one
  /// dimension when possible (unless noMove), else one permutation.
  static CTileTensor getModifyMappingAndShape(const CTileTensor& ctt,
                                              const TensorDimensionMapping& currentMapping,
                                              const TensorDimensionMapping& targetMapping,
                                              const TTShape& targetShape, bool elementOrder,
                                              double scale, bool noMove);
  /// Packed dimension k takes the content of dimension order[k]; tile sizes stay by
  /// position.
  /// @throws std::invalid_argument "New order of dimensions must include all the
  ///         dimensions of the tile tensor".
  static CTileTensor getReorderDims(const CTileTensor& ctt, const std::vector<int>& order,
                                    double scale);
  /// The tile shape that getReshape gives a tensor of shape reshaped to newShape and laid
  /// out by newMapping: shape's tile sizes, with their interleaving.
  /// @throws std::invalid_argument for diagonalised or complex-packed shapes, or when the
  ///         new layout cannot hold newShape in those tiles.
  static TTShape getReshapeTarget(const TTShape& shape, const std::vector<int>& newShape,
                                  const TensorDimensionMapping& newMapping);
  /// The model tensor reshaped to newShape, laid out by newMapping with ctt's tile sizes.
  /// @throws std::invalid_argument as getReshapeTarget.
  static CTileTensor getReshape(const CTileTensor& ctt, const std::vector<int>& newShape,
                                const TensorDimensionMapping& currentMapping,
                                const TensorDimensionMapping& newMapping, bool elementOrder,
                                double scale);
  /// getReshape to (product of sizes before axis, product from axis on).
  /// @throws std::runtime_error "Illegal flatten axis ..." for a negative axis or one
  ///         above the model order.
  static CTileTensor getFlatten(const CTileTensor& ctt, int axis,
                                const TensorDimensionMapping& currentMapping,
                                const TensorDimensionMapping& newMapping, bool elementOrder,
                                double scale);
  /// Positions starts[d] .. ends[d] - 1 of dimension axes[d], for every d.
  /// @throws std::invalid_argument for vectors of different lengths or bounds outside
  ///         the dimension (checked before anything is built).
  static CTileTensor getSlice(const CTileTensor& ctt, const std::vector<int>& starts,
                              const std::vector<int>& ends, const std::vector<int>& axes);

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

  // Compression to a valid shape: multi-tile dimensions fold into vacant dimensions by
  // whole-tile rotations and additions, and the mapping records each fold as a split.

  /// A dimension of original size 1 that can receive the tiles of dim, splitting a
  /// dimension with spare slots to make one when needed (ctt's metadata and mapping then
  /// change); -1 when there is none.
  static int findVacantDim(CTileTensor& ctt, int dim, TensorDimensionMapping& mapping);
  /// Folds multi-tile dimensions into vacant dimensions until none is left; duplicated
  /// dimensions give up their copies first when the other room does not suffice.
  static void compressWithValidShapeInPlace(CTileTensor& ctt, TensorDimensionMapping& mapping);
  static CTileTensor getCompressWithValidShape(const CTileTensor& ctt,
                                               TensorDimensionMapping& mapping);
  /// Back to the tile layout of targetShape under targetMapping. The target is checked
  /// to be reachable before anything changes.
  /// @throws std::runtime_error "TTRO1193: A current dimension is split between 2 target
  ///         dimensions.", "TTRO1226: DecompressWithValidShape got a target it cannot
  ///         reach"; assert_error when the dimensions do not pair up.
  static void decompressWithValidShapeInPlace(CTileTensor& ctt,
                                              const TensorDimensionMapping& curMapping,
                                              const TTShape& targetShape,
                                              const TensorDimensionMapping& targetMapping);

private:
  struct CompressionCacheItem
  {
    TTShape shape;
    TTShape compressedShape;
    FlatPermutation permutation;
    bool isCompressible = false;
  };

  static std::vector<CompressionCacheItem> compressionCache;
  static std::mutex cacheMutex;
};

} // namespace norvanta
