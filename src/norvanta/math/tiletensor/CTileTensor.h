#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/math/tiletensor/impl/TileArrayTensor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class PTileTensor;
class BootstrapEvaluator;
class BitwiseEvaluator;

/// The encrypted tensor: a tensor of any order packed into ciphertext tiles under a tile
/// shape, computed on tile by tile. Element-wise operations broadcast over dimensions in
/// which an operand has one tile; each in-place operation has a copying get... form.
/// Saved under the class name "CTileTensor".
///
/// Every operation checks its operands first (packing, shapes, contexts, chain
/// indices), so a refused call leaves both tensors as they were. Per-tile loops run with
/// OpenMP; the first exception of a loop is rethrown on the calling thread.
class CTileTensor : public TileArrayTensor<CTileTensor, CTile>
{
public:
  /// The per-tile work of a binary operation as a member of CTile.
  using TileMethod = void (CTile::*)(const Tile&);
  /// The per-tile work of a binary operation as a function.
  using TileFunction = std::function<void(CTile&, const Tile&)>;

  /// An empty, unpacked tensor of the context.
  explicit CTileTensor(const HeContext& he);
  /// An unpacked tensor with one empty tile per tile of the shape.
  /// @throws std::invalid_argument "Object must have a complete shape".
  CTileTensor(const HeContext& he, const TTShape& shape);
  CTileTensor(const CTileTensor& src);
  CTileTensor& operator=(const CTileTensor& src);
  /// Takes over the tiles; the source keeps its shape and flags and holds no tiles.
  CTileTensor(CTileTensor&& src) noexcept;
  CTileTensor& operator=(CTileTensor&& src) noexcept;
  ~CTileTensor() override;

  /// A packed tensor of one tile.
  /// @throws std::invalid_argument the errors of verifyAndCompleteTileShape.
  static CTileTensor createSingleTile(const HeContext& he, const TTShape& shape, const CTile& tile);
  /// Completes incomplete dimensions to their tile size and checks that the shape fits
  /// one tile with unknown unused slots.
  /// @throws std::invalid_argument "A shape without any duplicated slots is expected",
  ///         "The original size of the given shape must not be greater than its tile
  ///         size", "Unused slots must be unknown" (the shape is then unchanged).
  static void verifyAndCompleteTileShape(TTShape& shape);
  /// A packed tensor whose tile i is a copy of tiles[i].
  /// @throws std::invalid_argument "Number of tiles in the given shape doesn't match the
  ///         vector size. ..." or "Object must have a complete shape".
  static CTileTensor internalCreateFromCTileVector(const HeContext& he, const TTShape& shape,
                                                   const std::vector<CTile>& tiles);
  /// Marks freshly filled tiles as packed. @throws assert_error "!isPacked".
  void internalSetPacked();
  /// Replaces the shape, keeping the tiles.
  /// @throws std::invalid_argument when the new shape has another number of tiles.
  void internalChangeMetadata(const TTShape& newShape);

  /// @throws std::invalid_argument "Accessing tensor by an illegal flat index <i>".
  const CTile& getTileByFlatIndex(int flatIndex) const override;
  CTile& getTileByFlatIndexImpl(int flatIndex) override;
  CTile& getTileByFlatIndex(int flatIndex) { return getTileByFlatIndexImpl(flatIndex); }
  /// @throws std::runtime_error "This tile tensor has not been packed"; the index errors.
  CTile& getTileAt(const std::vector<int>& inds) override;
  std::string getClassNameImpl() const override { return "CTileTensor"; }
  bool isEncrypted() const override { return true; }
  /// @throws std::runtime_error "This tile tensor has not been packed".
  double getScale() const;
  /// @throws std::runtime_error "This tile tensor has not been packed".
  uint64_t getSize() const;

  // Element-wise arithmetic. Each refuses, before anything changes, an unpacked tensor
  // (std::runtime_error "This tile tensor has not been packed"), an operand that is
  // neither packed nor lazy (std::invalid_argument "Other has not been encoded yet"), an
  // operand of another context, and an incompatible shape (std::invalid_argument
  // "Attempting action with an incompatible shape: <shape>"). Tile errors propagate.
  /// @throws as above.
  void validateActionValidity(const TileTensor& other, ActionType action) const;
  /// Applies the per-tile work (exactly one of method and function) to every result
  /// tile, broadcasting dimensions in which one operand has one tile; the adjusted shape
  /// is committed after the loop. @throws as above, and std::invalid_argument
  /// "Internal error: ..." for a wrong supply of per-tile work.
  void binaryOperation(const TileTensor& other, ActionType action, TileMethod method,
                       const TileFunction& function = nullptr);
  /// value in every used slot, 0 elsewhere, at this tensor's chain index.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  PTileTensor getPlainScalarMask(double value) const;

  void add(const CTileTensor& other);
  void addRaw(const CTileTensor& other);
  void sub(const CTileTensor& other);
  void subRaw(const CTileTensor& other);
  void addPlain(const PTileTensor& other);
  void addPlainRaw(const PTileTensor& other);
  void subPlain(const PTileTensor& other);
  void subPlainRaw(const PTileTensor& other);
  /// Bootstraps first (this tensor, and a copy of other) when automatic bootstrapping
  /// asks for it.
  void multiply(const CTileTensor& other);
  void multiplyRaw(const CTileTensor& other);
  void multiplyPlain(const PTileTensor& other);
  void multiplyPlainRaw(const PTileTensor& other);
  /// Operand of either kind, through its double dispatch.
  void addTileTensor(const TileTensor& other);
  void addTileTensorRaw(const TileTensor& other);
  void subTileTensor(const TileTensor& other);
  void subTileTensorRaw(const TileTensor& other);
  void multiplyTileTensor(const TileTensor& other);
  void multiplyTileTensorRaw(const TileTensor& other);

  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  CTileTensor getSub(const CTileTensor& other) const;
  CTileTensor getSubRaw(const CTileTensor& other) const;
  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getAddPlain(const PTileTensor& other) const;
  CTileTensor getAddPlainRaw(const PTileTensor& other) const;
  CTileTensor getSubPlain(const PTileTensor& other) const;
  CTileTensor getSubPlainRaw(const PTileTensor& other) const;
  CTileTensor getMultiplyPlain(const PTileTensor& other) const;
  CTileTensor getMultiplyPlainRaw(const PTileTensor& other) const;
  CTileTensor getAddTileTensor(const TileTensor& other) const;
  CTileTensor getAddTileTensorRaw(const TileTensor& other) const;
  CTileTensor getSubTileTensor(const TileTensor& other) const;
  CTileTensor getSubTileTensorRaw(const TileTensor& other) const;
  CTileTensor getMultiplyTileTensor(const TileTensor& other) const;
  CTileTensor getMultiplyTileTensorRaw(const TileTensor& other) const;

  void addTo(CTileTensor& other) const override;
  void subFrom(CTileTensor& other) const override;
  void multiplyTo(CTileTensor& other) const override;
  void addToRaw(CTileTensor& other) const override;
  void subFromRaw(CTileTensor& other) const override;
  void multiplyToRaw(CTileTensor& other) const override;

  // Per-tile operations; each refuses an unpacked tensor first.
  void conjugate();
  void negate();
  void relinearize();
  void rescale();
  void relinearizeAndRescale();
  void multiplyImaginaryUnit();
  void square();
  void squareRaw();
  void nullifyImaginaryPart();
  void multiplyScalar(int value);
  void multiplyScalar(long value);
  void multiplyScalarRaw(double value);
  /// Through a mask of the value (unused slots become 0), or tile by tile for a shape
  /// with a complex-packed dimension.
  void multiplyScalar(double value);
  /// With keepUnknownsClear through a mask (unused slots keep their content); otherwise
  /// to every slot, flagging unused slots unknown.
  void addScalar(double value, bool keepUnknownsClear = false);
  CTileTensor getSquare() const;
  CTileTensor getSquareRaw() const;
  CTileTensor getConjugate() const;
  CTileTensor getRelinearize() const;
  CTileTensor getRescale() const;
  CTileTensor getMultiplyImaginaryUnit() const;
  CTileTensor getAddScalar(double value) const;
  CTileTensor getMultiplyScalar(double value) const;

  // Chain indices and bootstrapping.
  /// Every tile to the lowest chain index among the tiles.
  void internalAlignChainIndexes();
  void reduceChainIndex();
  /// In a lazy mode sets the lazy chain index (and, when packed, every tile).
  /// @throws std::invalid_argument for an illegal chain index (nothing changes).
  void setChainIndex(int chainIndex);
  void setChainIndex(const CTileTensor& other);
  /// Re-encrypts first when the tensor is below chainIndex; ends exactly at chainIndex.
  void adjustChainIndex(int chainIndex);
  /// Decrypts and encrypts every tile back at the top chain index; complex values are
  /// kept. Needs the secret key.
  void reEncrypt();
  /// reEncrypt(): the top chain index without a bootstrap evaluator.
  void fakeBootstrap();
  CTileTensor getReduceChainIndex() const;
  CTileTensor getSetChainIndex(int chainIndex) const;
  CTileTensor getSetChainIndex(const CTileTensor& other) const;
  /// Whether automatic bootstrapping must run now.
  /// @throws assert_error "getChainIndex() == he->getMinChainIndexForBootstrapping()" when
  ///         the tensor has passed below the bootstrapping minimum.
  bool shouldBootstrap() const;
  void handleAutomaticBs();
  /// handleAutomaticBs(), and a bootstrapped copy of other when other needs it.
  std::shared_ptr<CTileTensor> handleAutomaticBs(const CTileTensor& other);
  /// Bootstraps every tile, in pairs when the context allows bootstrapping two real
  /// tiles at once. A null evaluator means the context's.
  /// @throws std::runtime_error when the context is not bootstrappable.
  void bootstrap(const BootstrapEvaluator* evaluator = nullptr);

  // Lazy tiles.
  /// Releases the tiles of a packed LAZY_LOADING tensor, writing them to the lazy-load
  /// file first when save is set. Does nothing in lazy mode NONE or when not packed.
  /// @throws assert_error "lazyMode == LAZY_LOADING" or "!lazyLoadFile.empty()";
  ///         std::runtime_error when the file cannot be written or its path came from
  ///         saved data (the tensor is then unchanged).
  void sleep(bool save) override;
  /// Reads the tiles of a sleeping tensor back from the lazy-load file.
  /// @throws assert_error "tmp.getShape() == shape", "tmp.getChainIndex() ==
  ///         getChainIndex()"; std::runtime_error when the file cannot be read or its path
  ///         is refused (the tensor stays asleep).
  void wakeup() override;
  /// A GPU copy of a tile, owned by the caller.
  /// @throws assert_error "!isSleeping()", "norvantaInternalFlags().lazyGpu()";
  ///         std::invalid_argument "Masks not supported" or an illegal flat index.
  std::unique_ptr<Tile> getTileByFlatIndexLazy(int flatIndex,
                                               const std::vector<int>& mask) const override;

  // Sums over dimensions. Each refuses, before anything changes, an unpacked tensor, a
  // dimension outside the shape and a dimension whose packing the operation does not
  // accept (std::invalid_argument "Operation <name> is not applicable to <what>").
  /// Adds the slots of a dimension of external size 1 inside every tile by rotate-and-add.
  /// The sum stands in every slot of a rotatable dimension, else at position 0 (the
  /// other slots become unknown).
  /// @throws std::invalid_argument "Dimension has external size larger than one. Sum over
  ///         tiles first."
  void sumInTilesOverDim(int dim);
  /// In ascending order; every dimension is checked before any tile changes.
  void sumInTilesOverDim(std::vector<int> dims);
  CTileTensor getSumInTilesOverDim(int dim) const;
  /// Copies position 0 of a dimension of original size 1 over its whole tile.
  /// @throws std::invalid_argument "Duplicate operator not allowed with original size
  ///         larger than one".
  void duplicateOverDim(int dim);
  CTileTensor getDuplicateOverDim(int dim) const;
  /// Adds the tiles along the dimensions, leaving one tile along each.
  void sumTilesOverDim(const std::vector<int>& dims);
  void sumTilesOverDim(int dim);
  CTileTensor getSumTilesOverDim(int dim) const;
  /// sumTilesOverDim, then sumInTilesOverDim: original size 1 in every listed dimension.
  void sumOverDim(const std::vector<int>& dims);
  void sumOverDim(int dim);
  CTileTensor getSumOverDim(int dim) const;
  /// The rotate-and-add engine over span positions of dim (span < 0: the whole tile;
  /// otherwise rounded up to a power of 2), backwards when duplicate. Returns the span.
  int sumOrDuplicateOverDim(int dim, int span, bool duplicate);

  // Products over dimensions.
  /// The product of the slots of a dimension of external size 1 inside every tile; the
  /// positions from the original size to the next power of 2 must hold 1.
  /// @throws std::invalid_argument "Dimension has external size larger than one.
  ///         Multiply over tiles first."
  void multiplyInTilesOverDim(int dim);
  /// The product of the tiles along a dimension by a balanced tree; unused slots are
  /// first filled with 1.
  void multiplyTilesOverDim(int dim);
  /// multiplyTilesOverDim, then multiplyInTilesOverDim.
  void multiplyOverDim(int dim);

  // Unused and unknown slots.
  /// Zeroes unknown unused slots through a mask (one multiplication level); a tensor
  /// without unknown slots is unchanged.
  void clearUnknowns();
  CTileTensor getClearUnknowns() const;
  /// Writes value into the unused slots of dim, whose original size becomes tile size x
  /// external size. Refused (under the name "sumInTilesOverDim") for duplicated,
  /// complex-packed, diagonalised or unknown dimensions, and when another dimension has
  /// unknown unused slots; nothing changes then.
  void fillUnusedSlotsWithVal(int dim, double value);
  void fillUnusedSlotsWithOnes(int dim);
  /// The value of a tile whose every slot holds it, in every used slot of this layout.
  CTileTensor internalDuplicateAndMaskTile(const CTile& tile) const;

  // Multiply-and-sum: products summed over dimensions, relinearised and rescaled once
  // per result tile. Every check runs before any tile changes.
  /// An element-wise operation whose result tiles are summed over tiles along dims.
  /// @throws std::invalid_argument "Internal error: ..." for a wrong supply of per-tile
  ///         work, and the errors of validateActionValidity.
  void binaryOperationAndSum(const TileTensor& other, ActionType action, TileMethod method,
                             const TileFunction& function, const std::vector<int>& dims);
  void binaryOperationAndSum(const TileTensor& other, ActionType action, TileMethod method,
                             const TileFunction& function, int dim);
  void multiplyAndSum(const CTileTensor& other, const std::vector<int>& dims);
  void multiplyAndSum(const CTileTensor& other, int dim);
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int dim) const override;
  CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                const std::vector<int>& dims) const override;
  void multiplyAndSumTo(CTileTensor& other, int dim) const override;
  void multiplyAndSumTo(CTileTensor& other, const std::vector<int>& dims) const override;
  virtual CTileTensor getMultiplyPlainAndSum(const PTileTensor& other, int dim) const;
  void multiplyPlainAndSum(const PTileTensor& other, int dim);
  void multiplyPlainAndSum(const PTileTensor& other, const std::vector<int>& dims);
  /// other multiplied by this tensor and summed over sumDim.
  /// @throws std::invalid_argument "'other' has diagonalized shape: sumDim must be 0.
  ///         Instead found <sumDim>"; for a diagonalised other, the errors of
  ///         TTDiagUtils::computeMatrixVectorMultiplication.
  CTileTensor getMatrixMultiplication(const TileTensor& other, int sumDim) const;
  /// Two-dimensional convolution of this image by filters (see TTConvolution).
  /// @throws std::invalid_argument "This convolution method currently doesn't work with a
  ///         diagonal shape"; the errors of TTConvolution::validateConvolution.
  CTileTensor getConvolution(const CTileTensor& filters, const CTileTensor* biases,
                             int strideRows, int strideCols) const;

  /// A two-operand operation of a bitwise evaluator on bit-encoded tiles.
  using BitwiseMethod = CTile (BitwiseEvaluator::*)(const CTile&, const CTile&) const;
  /// Replaces every tile by (evaluator.*method)(tile, the corresponding tile of other),
  /// broadcasting as binaryOperation does for actionType.
  /// @throws as binaryOperation, before any change; std::invalid_argument for a null
  ///         method. The backend's errors propagate (tiles already done keep their values).
  void applyBitwiseMethod(const CTileTensor& other, const BitwiseEvaluator& evaluator,
                          BitwiseMethod method, ActionType actionType);

  // Rotations along a dimension: position i receives the element at i + rot, cyclically
  // over the original size (a positive rot moves left). Checks run before any tile
  // changes.
  /// The exact rotation. Tile permutations only, for tile size 1 or a multiple of the
  /// tile size; otherwise a mask for the wrapping slots costs one chain index unless the
  /// dimension is rotatable and has one tile.
  /// @throws std::invalid_argument "Can not rotate along a dimension with unused slots",
  ///         "Rotations along an interleaved dimension are only supported if ...", or the
  ///         packing error for "rotateAlongDim".
  void rotateAlongDim(int dim, int rot);
  CTileTensor getRotateAlongDim(int dim, int rot) const;
  /// Rotates slots inside tiles by whole strides and permutes tiles, without masks: the
  /// positions whose source lies beyond their block receive the neighbouring block's
  /// values. Sets the unknown flag of a dimension with unused slots.
  /// @throws std::invalid_argument "pseudo-rotation failed: When the rotated dimension is
  ///         not interleaved, it must have an external size of 1", or the packing error
  ///         for "pseudoRotateAlongDim".
  void pseudoRotateAlongDim(int dim, int rot);
  CTileTensor getPseudoRotateAlongDim(int dim, int rot) const;
  void rotateAlongFirstDim(int dim, int rot);
  void rotateAlongNonFirstDim(int dim, int rot);
  void rotateAlongInterleavedDim(int dim, int rot);
  void pseudoRotateAlongInterleavedDim(int dim, int rot);
  /// The tile at index i along dim moves to (i - rot) mod external size.
  void rotateExternalTensor(int dim, int rot);
  /// Every tile rotated by rot strides of dim (nothing for a multiple of its tile size).
  void rotateTilesAlongDim(int dim, int rot);
  /// The per-tile plan of an interleaved rotation, in tile storage order.
  void prepareRotateOffsets(std::vector<int>& targets, std::vector<int>& rotations, int dim,
                            int rot) const;
  /// Moves tile i to targets[i] and rotates it there by rotations[i].
  void doRotations(const std::vector<int>& targets, const std::vector<int>& rotations);
  /// The tile at storage index i moves to permutation[i] (a bijection of the indices).
  /// @throws std::invalid_argument when permutation is not a bijection (nothing changes).
  void permuteTiles(const std::vector<int>& permutation);
  /// A one-tile mask of the slots that wrap around in a rotation by rot along dim: the
  /// last rot mod t positions of a rotatable dimension, the first ones otherwise.
  PTileTensor createMaskForRotate(int dim, int rot) const;
  /// Moves the wrapping slots of a rotation into a new tensor (one chain index lower).
  CTileTensor extractCyclingSlots(int dim, int rot);

  // Dimension changes. Metadata only, except reorderDims, which moves whole tiles; a
  // refused call leaves the tensor as it was.
  /// Inserts a dimension of original size 1 and tile size 1 before position (appends for
  /// a position outside the shape).
  void addDim(int position = -1);
  /// @throws std::invalid_argument "Cannot remove dimension: it must have original size 1
  ///         and tile size 1."; the errors of TTShape::removeDim.
  void removeDim(int dim);
  /// Merges dimensions [startDim, endDim) into one in place of startDim.
  /// @throws std::runtime_error "In flatten, startDim must be < endDim";
  ///         std::invalid_argument "The given dimensions cannot be flatten" when the slots
  ///         of the range are not laid out as one dimension, or the packing error for
  ///         "flatten".
  void flatten(int startDim, int endDim);
  CTileTensor getFlatten(int startDim, int endDim) const;
  /// As flatten for basic dimensions where every dimension after the first has one tile
  /// and no unused slots.
  void flattenFullDims(int startDim, int endDim);
  /// For a dimension of original size 1. @throws std::runtime_error
  ///         "setDimInterleaved - dim tile size must be 1." for another original size.
  void setDimInterleaved(int dim, bool interleaved);
  /// New dimension i is old dimension dimOrder[i]; dimensions of tile size above 1 keep
  /// their relative order. @throws std::runtime_error "dimOrder size doesn't match
  ///         number of dims." or "The relative order of dimensions with tile size > 1 is
  ///         not the same as in dimOrder."
  void reorderDims(const std::vector<int>& dimOrder);

  // Slicing, resizing and combining by whole tiles.
  /// Positions startIndex .. startIndex + sliceDepth - 1 along dim (negative: from the end).
  /// @throws std::invalid_argument "Slice depth must be positive. Received: <d>",
  ///         "getSlice: Invalid startIndex <s>", "getSlice: Invalid sliceDepth <d> when
  ///         startIndex is <s>", "getSlice: for a non-interleaved dimension, startIndex
  ///         <s> must be a multiple of the current dimension's tile size".
  CTileTensor getSlice(int dim, int startIndex, int sliceDepth = 1) const;
  static bool computeUnknownFlagAfterSlice(int startIndex, int sliceDepth, const TTDim& source);
  /// Shrinks (the cut elements stay as unknown slots) or grows (new tiles are encrypted
  /// zeros at the tensor's chain index) a basic dimension.
  /// @throws std::runtime_error "Size cannot be non-positive when resizing.";
  ///         std::invalid_argument when growing a dimension with unknown unused slots.
  void resizeOriginalDim(int dim, int newSize);
  /// Concatenation along dim, in vector order.
  /// @throws std::invalid_argument "Empty vector is given. Can not combine.", "CTileTensors
  ///         with different shapes are given. Can not combine", "... different chain
  ///         indexes ...", "Combining along a dimension with unused slots is not
  ///         supported", and for tensors of different contexts.
  static CTileTensor combineAlongDim(const std::vector<CTileTensor>& cts, int dim);
  /// A grid cts[i][j][k] of equally shaped tensors as one tensor with three leading
  /// dimensions of tile size 1.
  static CTileTensor combine(const std::vector<std::vector<std::vector<CTileTensor>>>& cts);

  /// The summary line and, at VERBOSITY_REGULAR and above, the decrypted content to the
  /// key holder ("NO SECRET KEY - content hidden" otherwise).
  /// @throws std::runtime_error "This tile tensor has not been packed".
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// 1.0 when not packed; otherwise checks the tile array against the shape and the
  /// decrypted slots against the shape's rules, returning the largest deviation.
  /// @throws std::runtime_error "External tensor extents ..." or "Tile tensor integrity
  ///         check failed.".
  double assertIntegrity(double epsilon) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into a fresh object first, so a refused load leaves this one as it
  /// was. @throws std::runtime_error on a short read or a refused field.
  void loadImpl(std::istream& in) override;

private:
  friend class TTEncoder;

  /// binaryOperationAndSum of this tensor's tiles, with the result in target (which may
  /// be this tensor).
  void operationAndSumInto(CTileTensor& target, const TileTensor& other, ActionType action,
                           TileMethod method, const TileFunction& function,
                           const std::vector<int>& dims) const;
  /// multiplyAndSum of this tensor, with the result in target (which may be this tensor).
  void multiplyAndSumInto(CTileTensor& target, const CTileTensor& other,
                          const std::vector<int>& dims) const;
  /// As forEachTile, over n result positions.
  void forEachTileOf(int n, const std::function<void(int)>& body, bool parallel) const;
  /// @throws std::invalid_argument unless exactly one of method and function is given.
  static void validateOneOperator(TileMethod method, const TileFunction& function);
};

extern template class TileArrayTensor<CTileTensor, CTile>;

} // namespace norvanta
