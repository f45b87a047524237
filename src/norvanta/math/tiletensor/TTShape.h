#pragma once

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/tiletensor/LazyMode.h"
#include "norvanta/math/tiletensor/TTDim.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace norvanta {

/// The packing description of a tile tensor: an ordered list of dimensions (TTDim) and
/// whether the first two hold a diagonalised matrix.
///
/// Layout of a complete shape: inside a tile the last dimension runs fastest (slot
/// distance of dimension d is getRotateOffsetOfDim(d)); tiles are numbered with the first
/// dimension fastest; along dimension d, tile e and slot s hold logical index
/// e x tileSize + s, or e + s x externalSize when interleaved; tensor elements are
/// numbered with the first dimension fastest. TTIterator is the executable form of
/// these rules.
///
/// Errors about a shape go through reportError, which throws std::invalid_argument
/// carrying the message, over a nested std::invalid_argument that describes the shape
/// (nothing is written to the error stream). Operations that can refuse check first, so
/// a refused call leaves the shape as it was.
class TTShape : public SaveableBasic
{
public:
  /// No dimensions, not diagonalised.
  TTShape() = default;
  /// One incomplete dimension TTDim(-1, t) per tile size.
  /// @throws std::invalid_argument for a tile size that is not a positive power of 2.
  TTShape(std::initializer_list<int> tileSizes);
  explicit TTShape(const std::vector<int>& tileSizes);
  TTShape(const TTShape&) = default;
  TTShape& operator=(const TTShape&) = default;
  ~TTShape() override = default;

  int getNumDims() const { return static_cast<int>(dims.size()); }
  /// @throws std::invalid_argument "Dimension <i> does not exist for this shape".
  const TTDim& getDim(int i) const;
  /// @throws std::invalid_argument "Dimension <i> does not exist for this shape".
  TTDim& getDim(int i);
  bool isDiagonalized() const { return diagonalized; }

  bool isIncomplete() const;
  bool areAllDimsIncomplete() const;
  int getNumIncompleteDims() const;
  /// With includeDuplications, the number of duplications where it is larger.
  std::vector<int> getOriginalSizes(bool includeDuplications = false) const;
  std::vector<int> getTileSizes() const;
  std::vector<int> getExternalSizes() const;
  /// Product of the external sizes.
  int getNumUsedTiles() const;
  /// Product of the tile sizes.
  int getNumSlotsInTile() const;
  /// Product of the original sizes. @throws assert_error "!isIncomplete()".
  int getNumOriginalSlots() const;
  bool containsUnknownUnusedSlots() const;
  bool includesDuplicatedSlots() const;
  int getNumComplexPackedDims() const;
  /// The first complex-packed dimension, -1 when none.
  int getComplexPackedDim() const;
  /// @throws std::out_of_range for an index outside the shape.
  bool isDegenerateTileDim(int d) const;
  /// Slot distance of dimension d (product of the later tile sizes): 1 for the last
  /// dimension and any d past it, the product of all tile sizes for d = -1.
  /// @throws std::invalid_argument "Dimension <d> does not exist for this shape" for d < -1.
  int getRotateOffsetOfDim(int d) const;
  /// False for tile size 1 or when an earlier dimension of tile size above 1 is not
  /// fully duplicated. @throws std::invalid_argument for a dimension outside the shape.
  bool isRotatable(int d) const;
  /// Whether every dimension but the last has tile size 1 (numDims -1: any order).
  bool isBatchPacking(int numDims = -1) const;
  /// Same order, neither diagonalised, every pair of dimensions compatible.
  bool isCompatible(const TTShape& other, ActionType at = OTHER_ACTION_TYPE) const;
  bool operator==(const TTShape& other) const;
  bool operator!=(const TTShape& other) const { return !(*this == other); }
  /// "( t0 x t1 x ... )".
  std::string tileLayoutToString() const;

  /// The dimensions [first, last), diagonalised again when the source is and first is 0.
  /// @throws std::invalid_argument "Can't return an empty sub shape", the diagonalised
  ///         sub-shape message, or "Dimension <d> does not exist for this shape".
  TTShape getSubShape(int first, int last) const;
  /// @throws std::out_of_range for an index outside the shape; the duplicate() errors.
  TTShape getWithDuplicatedDim(int d) const;
  TTShape getWithDuplicatedDims(std::initializer_list<int> ds) const;
  TTShape getWithDuplicatedDims(const std::vector<int>& ds) const;
  /// The dimensions' getAsIncompleteTileSizeAndInterleaved copies; not diagonalised.
  TTShape getIncompleteTileSizesAndInterleaved() const;

  /// @throws std::invalid_argument for a count of sizes other than the number of
  ///         dimensions; the TTDim setter errors (the shape is then unchanged).
  void setOriginalSizes(std::initializer_list<int> orgSizes, bool keepInterleavedExternalSizes = false);
  void setOriginalSizes(const std::vector<int>& orgSizes, bool keepInterleavedExternalSizes = false);
  void setAllUnusedSlotsUnknown();
  void clearUnknowns();
  void removeDuplications();
  void setAllInterleaved();
  /// Turning it on diagonalises dimensions 0 and 1 with block size t0 x t1.
  /// @throws std::invalid_argument (through reportError) for fewer than two dimensions or
  ///         a shape the diagonalised layout refuses.
  void setDiagonalized(bool val = true);
  /// Inserts before pos when 0 <= pos < number of dims, else appends.
  /// @throws std::invalid_argument for a diagonalised dim, or pos 0 or 1 of a
  ///         diagonalised shape.
  void addDim(const TTDim& dim, int pos = -1);
  /// Inserts before pos (pos = number of dims appends).
  /// @throws std::invalid_argument "Dimension <pos> does not exist for this shape" for
  ///         any other pos.
  void insertDimAt(const TTDim& dim, int pos);
  /// @throws std::runtime_error "Given dim doesn't exists" or "Number of dims is less than
  ///         3"; std::invalid_argument for dimension 0 or 1 of a diagonalised shape.
  void removeDim(int d);
  /// New dimension k is old dimension order[k].
  /// @throws std::invalid_argument for a diagonalised shape or an index outside the shape.
  void reorderDims(const std::vector<int>& order);
  /// Replaces dimension d (tile size t1 x t2) by 1/t1 followed by the dimension with tile
  /// size t2.
  /// @throws std::invalid_argument when dimension d's packing is not basic;
  ///         std::runtime_error "Tile sizes do not match when splitting dimension" or
  ///         "Original size is too big to be splitted".
  void splitDimTile(int d, int tileSize1, int tileSize2);
  /// Every dimension becomes the result dimension of an element-wise operator.
  /// @throws std::out_of_range when other has fewer dimensions; the TTDim errors.
  void applyCompatibilityAdjustments(const TTShape& other, ActionType at);

  /// The diagonalised layout's shape rules (nothing for other shapes).
  void validate() const;
  /// @throws std::invalid_argument "Dimension <d> does not exist for this shape".
  void validateDimExists(int d) const;
  /// @throws std::invalid_argument "Mismatching order: a vs b" or "Dimension i mismatches:
  ///         x vs. y", over a nested one naming both shapes and extraMessage.
  void assertCompatible(const TTShape& other, ActionType at = OTHER_ACTION_TYPE,
                        const std::string& extraMessage = "") const;
  /// A 0 accepts any size. @throws std::invalid_argument through reportError.
  void assertOriginalSizes(const std::vector<int>& sizes) const;
  /// @throws std::invalid_argument for a missing dimension or a refused packing.
  void allowDimPacking(int d, const std::vector<TTDimTilingMethod>& methods,
                       const std::vector<TTDimFlag>& flags, const std::string& operationName) const;

  /// "In this shape: <shape>" and, for d >= 0, "; in dimension <d>: <dimension>".
  /// @throws std::invalid_argument for a d that does not exist.
  std::string errorReport(int d) const;
  /// Throws std::invalid_argument(message) with std::invalid_argument(errorReport(d))
  /// nested inside; the other forms add the expected shape or dimension to the report.
  [[noreturn]] void reportError(const std::string& message, int d = -1) const;
  [[noreturn]] void reportError(const std::string& message, const TTShape& expected) const;
  [[noreturn]] void reportError(const std::string& message, int d, const TTDim& expected) const;

  /// The tile tensor shape notation, e.g. [5/8, */4] or [ (d)16/4, 6/4].
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the dimension count, the diagonalised flag and each dimension.
  std::streamoff save(std::ostream& out) const override;
  /// Reads a saved shape. Saved data is untrusted: more than maxLoadDims dimensions, a
  /// dimension that fails its own checks, a tile or slot count beyond int32 and a
  /// diagonalisation that breaks the shape's rules are refused.
  /// @throws std::runtime_error on a short read or a refused form (the shape is then
  ///         unchanged).
  std::streamoff load(std::istream& in) override;

  /// The largest number of dimensions load accepts.
  static constexpr int maxLoadDims = 100;

private:
  bool diagonalized = false;
  std::vector<TTDim> dims;
};

} // namespace norvanta
