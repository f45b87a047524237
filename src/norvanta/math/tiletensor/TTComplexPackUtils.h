#pragma once

#include "norvanta/math/tiletensor/TTDim.h"

#include <memory>

namespace norvanta {

class TTShape;
class DoubleTensor;
class ComplexTensor;
class PTileTensor;
class Encoder;
class TTTileMapping;

/// The rules of complex packing (two values per slot, real and imaginary part) that a
/// single dimension and a pair of dimensions must meet.
class TTComplexPackUtils
{
public:
  TTComplexPackUtils() = delete;

  /// @throws std::invalid_argument "complex-packing currently does not support the
  ///         interleaved mode", "... supports only even number of values" or "... only
  ///         even number of duplicated values".
  static void validateDimValues(const TTDim& dim);
  /// Neither complex packed: compatible. Otherwise additive: both complex packed;
  /// multiplicative: one complex packed and not duplicated, the other not complex
  /// packed and fully duplicated; other operators: never.
  static bool isCompatible(const TTDim& a, const TTDim& b, ActionType at);

  /// The shape counted in complex slots: the complex-packed dimension gets half its
  /// duplication count, loses the flag and gets getOriginalSizeSlots() as its original
  /// size, all at once (so a count D with D/2 odd is accepted).
  /// @throws std::invalid_argument when the shape has no complex-packed dimension or the
  ///         dimension breaks its rules; std::runtime_error "Original shape ... has
  ///         mismatching tile numbers: ...".
  static TTShape createPreprocessedShapeForComplexPacking(const TTShape& shape);
  /// The block size with which a tensor of the shape is paired: the tile size of the
  /// complex-packed dimension, or the product of the first two tile sizes when that
  /// dimension is the first of a diagonalised shape.
  /// @throws std::invalid_argument (through reportError) when there is no complex-packed
  ///         dimension or the diagonalised layout does not support it.
  static int getBlockSize(const TTShape& shape);
  /// Writes the preprocessed shape and the block-paired complex tensor.
  /// @throws as getBlockSize and createPreprocessedShapeForComplexPacking (the outputs are
  ///         then unchanged).
  static void complexPackingPreprocessing(const TTShape& shape, const DoubleTensor& tensor,
                                          TTShape& outShape, ComplexTensor& outTensor);
  /// Encodes every tile of shape (the preprocessed shape) from values into the target's
  /// tile array, which must hold that many tiles; with fill false the value vectors stay
  /// empty (the dry-run context). The chain index must already be valid.
  /// @throws what the basic encoder throws (rethrown on the calling thread).
  static void encodeComplex(PTileTensor& target, const TTShape& shape, const Encoder& encoder,
                            const ComplexTensor& values, int chainIndex,
                            const std::shared_ptr<const TTTileMapping>& mapping, bool fill);
  /// Encodes with adjacent pairing: the slot at logical index l along the complex-packed
  /// dimension holds (element 2l, element 2l + 1). The target's shape and tiles must be
  /// set. @throws assert_error "cdim >= 0" without a complex-packed dimension.
  static void encode(PTileTensor& target, const DoubleTensor& tensor, const Encoder& encoder,
                     int chainIndex, bool fill);
  /// Reverses encode into result, which has the original sizes.
  /// @throws assert_error "cdim >= 0" without a complex-packed dimension.
  static void decode(DoubleTensor& result, const PTileTensor& source, const Encoder& encoder);
};

} // namespace norvanta
