#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta {

class TTShape;

/// The kind of element-wise operator a compatibility check is asked about. Unscoped, so
/// that bindings compare its members with ints. OTHER_ACTION_TYPE is the most
/// restrictive.
enum ActionType : int32_t
{
  ADDITIVE_ACTION_TYPE = 0,
  MULTIPLICATIVE_ACTION_TYPE = 1,
  OTHER_ACTION_TYPE = 2
};

/// The tiling methods an operation accepts (see TTDim::allowPacking).
enum TTDimTilingMethod : int32_t
{
  BASIC_TILING_METHOD = 0,
  INTERLEAVED_TILING_METHOD = 1
};

/// The dimension properties an operation accepts (see TTDim::allowPacking).
enum TTDimFlag : int32_t
{
  COMPLEX_PACKED_DIM_FLAG = 0,
  DIAGONALIZED_DIM_FLAG = 1,
  UNKNOWN_VALUES_DIM_FLAG = 2,
  FULLY_DUPLICATED_DIM_FLAG = 3,
  /// Duplicated fewer times than the tile size.
  CUSTOM_DUPLICATED_DIM_FLAG = 4
};

/// The tile layout of one tensor dimension: how many elements it has (original size),
/// how many slots it spans in every tile (tile size, a power of 2), over how many tiles
/// it spreads (external size), and the packings that change that picture: duplication,
/// interleaving, complex packing, diagonalisation, and whether unused slots are zero or
/// unknown.
///
/// A value type. Every setter checks a changed copy and only then stores it, so a
/// setter that throws leaves the dimension as it was.
class TTDim : public SaveableBasic
{
public:
  /// Sets the fields, no diagonalisation, the minimal external size, then validates.
  /// @throws std::invalid_argument with the validateValues messages (a tile size below
  ///         1 is refused before anything is derived from it).
  TTDim(int originalSize, int tileSize, int numDuplicated = 1, bool areUnusedSlotsUnknown = false,
        bool interleaved = false, bool isComplexPacked = false);
  TTDim(const TTDim&) = default;
  TTDim& operator=(const TTDim&) = default;
  ~TTDim() override = default;

  int getOriginalSize() const { return originalSize; }
  int getTileSize() const { return tileSize; }
  int getNumDuplicated() const { return numDuplicated; }
  bool getAreUnusedSlotsUnknown() const { return areUnusedSlotsUnknown; }
  bool getIsComplexPacked() const { return isComplexPacked; }
  bool isInterleaved() const { return interleaved; }
  bool isDiagonalized() const { return diagonalized; }
  int getDiagonalizedBlockSize() const { return diagonalizedBlockSize; }
  int getDiagonalizedDimIndex() const { return diagonalizedDimIndex; }
  /// Original size -1: the size is filled in later.
  bool isIncomplete() const { return originalSize == -1; }
  bool isDegenerateTile() const { return tileSize == 1; }

  /// Slots taken by the copies of a duplicated value (half of them when complex packed).
  /// @throws assert_error "numDuplicated % 2 == 0" or "originalSize < 0 ||
  ///         originalSize % 2 == 0" for complex-packed dimensions with odd counts.
  int getNumDuplicatedSlots() const;
  /// Original size 1 and every slot of the tile holding a copy.
  bool isFullyDuplicated() const;
  /// Slots needed for the original size (-1 when incomplete and not complex packed).
  /// @throws std::runtime_error for a complex-packed incomplete dimension or one of
  ///         original size 1 without duplication.
  int getOriginalSizeSlots() const;
  /// ceil(original size slots / tile size); -1 when incomplete.
  int getMinimalExternalSize() const;
  /// Tiles along the dimension (the stored value only for interleaved dimensions; the
  /// diagonalised block rule for the first diagonalised dimension).
  /// @throws std::invalid_argument for a first diagonalised dimension whose block size
  ///         is below 1; std::runtime_error for complex packing that the diagonalised
  ///         layout does not support.
  int getExternalSize() const;
  /// -1 when incomplete, else max(duplicated slots, original size slots).
  int getNumUsedSlots() const;
  /// -1 when incomplete, else tile size x external size - used slots.
  int getNumUnusedSlots() const;
  /// An upper bound on the used slots of this dimension in one tile.
  int getMaxUsedSlotsInTile() const;

  bool operator==(const TTDim& other) const;
  bool operator!=(const TTDim& other) const { return !(*this == other); }

  /// Whether this and other, at the same position of two operands of an element-wise
  /// operator of kind `at`, can be combined.
  bool isCompatible(const TTDim& other, ActionType at = OTHER_ACTION_TYPE) const;
  /// Both complete, equal original and tile sizes and interleaving (and equal stored
  /// external sizes when interleaved and compareExternalSize), neither diagonalised.
  bool isEqualOnOriginalSlots(const TTDim& other, bool compareExternalSize) const;
  /// Complete, original size 1, not or fully duplicated, not diagonalised, and known
  /// unused slots unless allowUnknown.
  bool canBecomeFullyDuplicated(bool allowUnknown) const;
  /// A new incomplete dimension of the same tile size and interleaving (and the same
  /// external size when it is not the minimal one).
  TTDim getAsIncompleteTileSizeAndInterleaved() const;

  /// Checks every invariant, in a fixed order; last, that an interleaved dimension has at
  /// least its minimal external size, so every element has a slot.
  /// @throws std::invalid_argument with the first broken rule's message.
  void validateValues() const;

  /// @throws std::out_of_range for a method above 1 or a flag above 4;
  ///         std::invalid_argument "Operation <name> is not applicable to <what>" for the
  ///         first property of this dimension that the lists do not allow.
  void allowPacking(const std::vector<TTDimTilingMethod>& methods,
                    const std::vector<TTDimFlag>& flags, const std::string& operationName) const;
  /// As allowPacking; a refusal is reported through `shape` (when not null) at dimIndex.
  void allowPackingImpl(const std::vector<TTDimTilingMethod>& methods,
                        const std::vector<TTDimFlag>& flags, const std::string& operationName,
                        const TTShape* shape, int dimIndex) const;
  /// Throws std::invalid_argument "Operation <name> is not applicable to <what>", through
  /// the shape's error report when a shape is given.
  [[noreturn]] void reportPackingError(const std::string& what, const std::string& operationName,
                                       const TTShape* shape, int dimIndex) const;

  // Setters: each checks the changed dimension and throws std::invalid_argument (the
  // validateValues messages) leaving this dimension unchanged.
  TTDim& setOriginalSize(int size, bool keepInterleavedExternalSize = false);
  TTDim& setTileSize(int tileSize);
  TTDim& setNumDuplicated(int numDuplicated);
  TTDim& setIsComplexPacked(bool val);
  TTDim& setAreUnusedSlotsUnknown(bool val);
  /// Sets the unknown flag only when there is at least one unused slot.
  TTDim& setUnusedSlotsUnknown();
  /// Duplicated over the whole tile.
  TTDim& setFullyDuplicated();
  /// Makes the single value repeat `count` times (-1: the whole tile).
  /// @throws std::invalid_argument "Illegaul value to duplicate: <count>" (count neither -1
  ///         nor positive), "Dimension already duplicated", "Dimension has size larger
  ///         than 1 and cannot be duplicated", or a validation message.
  TTDim& duplicate(int count = -1);
  /// Sets interleaving with the minimal external size, rounded up to a multiple of
  /// externalSizeDivisor when interleaved and the divisor is above 1.
  /// @throws std::invalid_argument for a divisor below 1, or a validation message.
  TTDim& setInterleaved(bool interleaved, int externalSizeDivisor = 1);
  /// @throws std::invalid_argument for a dimension that is not interleaved;
  ///         std::invalid_argument when n is below the minimal external size.
  TTDim& setInterleavedExternalSize(int n);
  /// Original size -1, no duplication, no unknown flag; the stored external size stays.
  void setIncomplete();
  /// @throws std::invalid_argument with the validation messages of diagonalisation.
  void setDiagonalized(bool diagonalized, int blockSize, int dimIndex);
  /// @throws std::invalid_argument "Can't reduce original size on a diagonalized dim";
  ///         std::runtime_error when newOriginalSize is above the current size.
  TTDim& reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize = 0);
  /// Reads the same slots as a dimension of another original size and the same external
  /// size (no duplication, no complex packing).
  /// @throws std::runtime_error "Cannot reinterpret an incomplete dimension", "New
  ///         original size must be positive", "Cannot reinterpret a diagonalized
  ///         dimension" or "Cannot reinterpret a dimension into a different external size".
  void reinterpretOriginalSize(int newOriginalSize);
  /// Turns this dimension into the result dimension of an element-wise operator.
  /// @throws std::runtime_error "Internal: can't apply compatibility adjustments on
  ///         diagonalized dims"; std::invalid_argument when the result is invalid.
  void applyCompatibilityAdjustments(const TTDim& other, ActionType at);

  /// The dimension's part of the tile tensor shape notation (e.g. 5/8, *2/8, 10~5/4).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the 16 to 28 byte saved form; returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Reads a saved form. Saved data is untrusted: the whole record is read and checked
  /// aside (tile size and block size at least 1, then validateValues) and only a valid
  /// dimension replaces this one.
  /// @throws std::runtime_error on a short read or an invalid record (this dimension is
  ///         then unchanged).
  std::streamoff load(std::istream& in) override;

private:
  TTDim() = default;
  friend class TTShape;

  int originalSize = -1;
  int externalSize = -1;
  int tileSize = 1;
  int numDuplicated = 1;
  bool areUnusedSlotsUnknown = false;
  bool interleaved = false;
  bool isComplexPacked = false;
  bool diagonalized = false;
  int diagonalizedBlockSize = -1;
  int diagonalizedDimIndex = -1;
};

} // namespace norvanta
