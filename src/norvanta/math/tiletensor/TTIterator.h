#pragma once

#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/TensorIterator.h"

#include <memory>
#include <ostream>
#include <vector>

namespace norvanta {

class TTDiagUtils;

/// Walks the slots of the tiles of a complete tile shape and tells which tensor element
/// the current slot holds and whether it holds one at all. It is the one executable form
/// of the shape's placement rules (plain and interleaved tiling, duplication, complex
/// packing, diagonalisation, unused and unknown slots).
///
/// Validity is kept as counts and only the coordinate that changed is recomputed, so
/// stepping and the used test cost constant time per changed dimension. The iterator
/// refers to its shape, which must outlive it and stay unchanged. One iterator per
/// thread.
class TTIterator : private TensorIteratorTarget
{
public:
  /// Stands at slot 0 of tile 0.
  /// @throws assert_error "!shape.isIncomplete()" for an incomplete shape.
  explicit TTIterator(const TTShape& shape);
  TTIterator(const TTIterator& other);
  TTIterator& operator=(const TTIterator&) = delete;
  ~TTIterator() override;

  /// Next slot of the tile (last dimension fastest); false after the last slot (the
  /// iterator is then back at slot 0).
  bool nextInTile();
  /// Next used slot of the tile, starting from a used slot; false when none is left.
  bool nextUsedInTile();
  /// Next tile (first dimension fastest), at its slot 0; false after the last tile.
  bool nextTile();
  /// Moves to a flat tile index, at its slot 0.
  /// @throws std::out_of_range for an index outside the tile array.
  void setTile(int tile);
  /// Sets one tile coordinate, at slot 0 of the new tile.
  /// @throws std::out_of_range for a dimension or value outside the tile array.
  void setExternalIndex(int dim, int value);

  /// Slot index inside the tile.
  int getInternalPos() const { return slotIt.getPos(); }
  /// Flat tile index.
  int getExternalPos() const { return tileIt.getPos(); }
  /// Element index in the tensor's storage order (meaningful at used slots).
  int getOriginalPos() const { return origIt.getPos(); }
  bool isUsed() const { return numInvalidDims == 0; }
  /// An unused slot that may hold any value.
  bool isUnknown() const { return numUnknownDims > 0; }
  const std::vector<int>& getLogicalCurrent() const { return logicalCurrent; }
  const TensorIterator& getExternalIterator() const { return tileIt; }
  /// The element that shares the current slot as imaginary part.
  int getOriginalComplexPackedImaginaryPos() const { return imaginaryOffset + getOriginalPos(); }

  /// Writes the iterator's state.
  void debugPrint(std::ostream& out) const;

  /// Compares the state with the expected values.
  /// @throws assert_error when the stored counts disagree with a recount;
  ///         std::runtime_error "TTIterator assertion failed: " + the differences.
  void assertEquals(int internalPos, int externalPos, int originalPos, bool used,
                    bool unknown) const;

private:
  void set(int dim, int value) override;
  void storeLogical(int dim, int b, bool force);
  void resetTile();

  TensorIterator slotIt;
  TensorIterator tileIt;
  std::vector<int> logicalSize;
  std::vector<int> logicalAtTileStart;
  std::vector<int> logicalCurrent;
  std::vector<bool> logicalValid;
  int numInvalidDims = 0;
  int numUnknownDims = 0;
  int imaginaryOffset = 0;
  bool diagonalizedMode = false;
  TensorIterator origIt;
  const TTShape& shape;
  std::shared_ptr<const TTDiagUtils> diag;
  // Per-dimension copies of the shape's fields, read on every step.
  std::vector<int> tileSizes;
  std::vector<int> externalSizes;
  std::vector<int> originalSizes;
  std::vector<char> interleaved;
  std::vector<char> complexPacked;
  std::vector<char> unknownFlag;
};

std::ostream& operator<<(std::ostream& out, const TTIterator& it);

} // namespace norvanta
