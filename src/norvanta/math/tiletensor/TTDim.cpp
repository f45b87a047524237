/*
 * Models one dimension of a tile tensor's shape: how many elements it has, how they spread over
 * tiles of a fixed slot count, and what is known of the other slots. The external size, which is
 * the number of tiles along the dimension, is derived on demand, except that an interleaved dim
 * uses its stored value, which may exceed the minimum. An original size of -1 marks a dim whose
 * size is still open. Setters change a copy, validate it and only then assign, so a refused change
 * leaves the object as it was.
 */
#include "norvanta/math/tiletensor/TTDim.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/TTComplexPackUtils.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

bool isPowerOf2(int v) { return v > 0 && (v & (v - 1)) == 0; }

// The sum is formed in 64 bits, so a size near the int limit does not overflow. 5 over 4 gives 2.
int ceilDiv(int64_t a, int64_t b) { return static_cast<int>((a + b - 1) / b); }

std::string blockSizeBelowOneMessage(int blockSize)
{
  return "Diagonalized dim must have a positive diagonalized block size. Current block size=" +
         std::to_string(blockSize);
}

// The block-size rules of validation, also checked before the external size of the
// first diagonalised dimension is derived from the block size.
void checkBlockSize(int blockSize, int tileSize)
{
  // Zero must stop here: it passes the remainder test below and would then be a divisor in
  // getExternalSize.
  if (blockSize < 1)
    throw std::invalid_argument(blockSizeBelowOneMessage(blockSize));
  if (blockSize % tileSize != 0)
    throw std::invalid_argument(
        "Diagonalized dim must have a block size that is a multiple of its tile size. "
        "Current block size=" +
        std::to_string(blockSize) + ", tile size=" + std::to_string(tileSize));
}

} // namespace

TTDim::TTDim(int originalSize, int tileSize, int numDuplicated, bool areUnusedSlotsUnknown,
             bool interleaved, bool isComplexPacked)
    : originalSize(originalSize), tileSize(tileSize), numDuplicated(numDuplicated),
      areUnusedSlotsUnknown(areUnusedSlotsUnknown), interleaved(interleaved),
      isComplexPacked(isComplexPacked)
{
  // The minimal external size divides by the tile size, and a complex-packed size
  // by two.
  if (tileSize < 1)
    throw std::invalid_argument("Tile size must be a positive number");
  if (isComplexPacked)
    TTComplexPackUtils::validateDimValues(*this);
  externalSize = getMinimalExternalSize();
  validateValues();
}

// Complex packing puts two values in a slot, so 16 copies fill 8 slots. Without duplication the
// answer is 1, but the original size must be even or open: a single complex-packed element without
// copies fails the assertion.
int TTDim::getNumDuplicatedSlots() const
{
  if (!isComplexPacked)
    return numDuplicated;
  if (numDuplicated != 1) {
    always_assert(numDuplicated % 2 == 0);
    return numDuplicated / 2;
  }
  always_assert(originalSize < 0 || originalSize % 2 == 0);
  return 1;
}

// A complex-packed tile of 8 is full at 16 copies. With a tile size of 1, a plain dim of size 1
// counts as fully duplicated although numDuplicated is 1.
bool TTDim::isFullyDuplicated() const
{
  return originalSize == 1 && getNumDuplicatedSlots() == tileSize;
}

int TTDim::getOriginalSizeSlots() const
{
  if (!isComplexPacked)
    return originalSize;
  if (originalSize == 1) {
    if (numDuplicated > 1)
      return 1;
    // The text here avoids the derived sizes, which would land back in this function.
    throw std::runtime_error("Dimension " + std::to_string(originalSize) + "(c)/" +
                             std::to_string(tileSize) +
                             " is complex packed with original size 1 and num duplications " +
                             std::to_string(numDuplicated));
  }
  if (originalSize == -1)
    throw std::runtime_error("Can't compute original size slots for incomplete dims");
  always_assert(originalSize % 2 == 0);
  // Twice a tile size near the int limit (a loaded one) does not fit an int.
  const int64_t r = originalSize % (2 * static_cast<int64_t>(tileSize));
  // A full tile holds 2 * tileSize values; the remaining r values take a slot each until the last
  // tile has no free slot. With tile size 8, 20 values give r = 4 and 8 + 4 = 12 slots, and 28
  // values give r = 12 and 8 + 8 = 16.
  return static_cast<int>((originalSize - r) / 2 + std::min<int64_t>(tileSize, r));
}

int TTDim::getMinimalExternalSize() const
{
  if (isIncomplete())
    return -1;
  return ceilDiv(getOriginalSizeSlots(), tileSize);
}

// A dim diagonalized with index 0 is first padded to whole blocks: size 10 with block size 8 and
// tile size 4 becomes 16, so 4 tiles where the plain minimum is 3. The block size is checked here
// because validateValues calls this method before it reaches its own block-size rule.
int TTDim::getExternalSize() const
{
  if (diagonalized && diagonalizedDimIndex == 0) {
    checkBlockSize(diagonalizedBlockSize, tileSize);
    if (isIncomplete())
      return -1;
    int64_t os = originalSize;
    if (isComplexPacked) {
      if (tileSize != 1)
        throw std::runtime_error(
            "Complex packing with diagonalized dim and tile size>1 not yet supported");
      if (os % 2 != 0)
        throw std::runtime_error(
            "Complex packing with diagonalized dim and odd original size  not yet supported");
      os /= 2;
    }
    os = ceilDiv(os, diagonalizedBlockSize) * static_cast<int64_t>(diagonalizedBlockSize);
    always_assert(os % tileSize == 0);
    return static_cast<int>(os / tileSize);
  }
  return interleaved ? externalSize : getMinimalExternalSize();
}

int TTDim::getNumUsedSlots() const
{
  if (isIncomplete())
    return -1;
  return std::max(getNumDuplicatedSlots(), getOriginalSizeSlots());
}

// Counts over all tiles: 5 elements in tiles of 4 take 2 tiles and leave 3 slots; interleaved over
// 3 tiles they leave 7.
int TTDim::getNumUnusedSlots() const
{
  if (isIncomplete())
    return -1;
  return static_cast<int>(static_cast<int64_t>(tileSize) * getExternalSize() - getNumUsedSlots());
}

// Looks at the fullest tile. 10 elements in tiles of 8 fill the first one with 8; interleaved over
// 4 tiles, the first two get 3 and the others 2, so the answer is 3.
int TTDim::getMaxUsedSlotsInTile() const
{
  if (tileSize == 1)
    return 1;
  if (numDuplicated > 1)
    return numDuplicated;
  const int e = getExternalSize();
  if (e == 1)
    return originalSize;
  if (interleaved)
    return ceilDiv(originalSize, e);
  return tileSize;
}

// The external size goes through the getter, since the stored field can be out of date in a dim
// that is not interleaved, for example after setTileSize.
bool TTDim::operator==(const TTDim& o) const
{
  return originalSize == o.originalSize && tileSize == o.tileSize &&
         numDuplicated == o.numDuplicated && areUnusedSlotsUnknown == o.areUnusedSlotsUnknown &&
         interleaved == o.interleaved && isComplexPacked == o.isComplexPacked &&
         getExternalSize() == o.getExternalSize() && diagonalized == o.diagonalized &&
         diagonalizedDimIndex == o.diagonalizedDimIndex;
}

bool TTDim::isCompatible(const TTDim& other, ActionType at) const
{
  if (tileSize != other.tileSize)
    return false;
  if (isIncomplete() || other.isIncomplete() || diagonalized || other.diagonalized)
    return false;
  if (!isFullyDuplicated() && !other.isFullyDuplicated()) {
    if (interleaved != other.interleaved)
      return false;
    if (interleaved && externalSize != other.externalSize)
      return false;
    if (originalSize != other.originalSize)
      return false;
  }
  return TTComplexPackUtils::isCompatible(*this, other, at);
}

// Ignores duplication, unknown slots and complex packing. The external size matters only when
// interleaved, where it decides the tile and slot of an element.
bool TTDim::isEqualOnOriginalSlots(const TTDim& other, bool compareExternalSize) const
{
  if (isIncomplete() || other.isIncomplete() || diagonalized || other.diagonalized)
    return false;
  if (originalSize != other.originalSize || tileSize != other.tileSize ||
      interleaved != other.interleaved)
    return false;
  return !(interleaved && compareExternalSize && externalSize != other.externalSize);
}

// A partly duplicated dim, such as 2 copies in a tile of 8, does not qualify.
bool TTDim::canBecomeFullyDuplicated(bool allowUnknown) const
{
  return !isIncomplete() && originalSize == 1 &&
         (numDuplicated == 1 || numDuplicated == tileSize) && !diagonalized &&
         (!areUnusedSlotsUnknown || allowUnknown);
}

// A surplus of tiles is carried over, but a minimal external size becomes -1, to be derived again
// when a size is set. With size 10 and tile size 4, 3 tiles give -1 and 4 tiles stay 4.
TTDim TTDim::getAsIncompleteTileSizeAndInterleaved() const
{
  TTDim res(-1, tileSize);
  if (interleaved) {
    res.setInterleaved(true);
    if (getExternalSize() != getMinimalExternalSize())
      res.externalSize = getExternalSize();
  }
  return res;
}

// The order matters: the tile size is known to be positive before later rules divide by it, and a
// complex-packed size is checked before its slots are counted.
void TTDim::validateValues() const
{
  // 1
  if (originalSize == -1 && (numDuplicated > 1 || areUnusedSlotsUnknown))
    throw std::invalid_argument("Incomplete shape must not have duplicated or unknown values");
  if (originalSize < 1 && originalSize != -1)
    throw std::invalid_argument(
        "Original size must be a positive number (or -1 to mark an incomplete dimension)");
  // 2
  if (tileSize < 1)
    throw std::invalid_argument("Tile size must be a positive number");
  if (!isPowerOf2(tileSize))
    throw std::invalid_argument("Tile size must be a power of 2");
  // 3
  if (numDuplicated < 1)
    throw std::invalid_argument("Number of duplicated values must be a positive number");
  // 8, ahead of the rules that count slots, which halve a complex-packed size
  if (isComplexPacked)
    TTComplexPackUtils::validateDimValues(*this);
  // 4
  if (getNumDuplicatedSlots() > tileSize)
    throw std::invalid_argument("Number of duplicated values must not exceed the size of the tile");
  // 5
  if (originalSize > 1 && numDuplicated > 1)
    throw std::invalid_argument("Cannot have duplicated values when original size is greater than 1");
  // 6
  if (getExternalSize() > 1 && numDuplicated > 1)
    throw std::invalid_argument("Cannot have duplicated values when external size is greater than 1");
  // 7
  if (areUnusedSlotsUnknown) {
    // Interleaving can leave gaps even when the size is a multiple of the tile size: 8 elements
    // over 4 tiles of 4 use half the slots.
    if (getOriginalSizeSlots() % tileSize == 0 && !interleaved)
      throw std::invalid_argument("Cannot have unknown values: dimension sizes leave no unused slots");
    // This also refuses the flag for a tile size of 1, where the count of duplicated slots is 1 as
    // well.
    if (getNumDuplicatedSlots() == tileSize)
      throw std::invalid_argument(
          "Cannot have unknown values: dimension duplicated values leave no unused slots ");
  }
  // 9
  if (diagonalized) {
    checkBlockSize(diagonalizedBlockSize, tileSize);
    if (interleaved || numDuplicated > 1)
      throw std::invalid_argument("Diagonalized dim can't be interleaved, complex packed, or duplicated");
    if (diagonalizedDimIndex != 0 && diagonalizedDimIndex != 1)
      throw std::invalid_argument(
          "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=" +
          std::to_string(diagonalizedDimIndex));
  } else {
    // 10
    if (diagonalizedBlockSize != -1)
      throw std::invalid_argument(
          "A non-diagonalized dim must have an unset diagonalized block size. Current block size=" +
          std::to_string(diagonalizedBlockSize));
    if (diagonalizedDimIndex != -1)
      throw std::invalid_argument("A non-diagonalized dim must have an unset diagonalized dim "
                                  "index. Current diagonalized dim index=" +
                                  std::to_string(diagonalizedDimIndex));
  }
  // An interleaved dimension deals its elements over its external size; fewer tiles than
  // the minimal external size would leave elements without a slot. Setters that keep a
  // stored external size (setOriginalSize with keepInterleavedExternalSize,
  // reduceOriginalSize) are held to it here.
  if (interleaved && !isIncomplete() && externalSize < getMinimalExternalSize())
    throw std::invalid_argument("Trying to set to dim [" + toString(VERBOSITY_REGULAR) +
                                "] an external size " + std::to_string(externalSize) +
                                " smaller than the minimum " +
                                std::to_string(getMinimalExternalSize()));
}

void TTDim::allowPacking(const std::vector<TTDimTilingMethod>& methods,
                         const std::vector<TTDimFlag>& flags, const std::string& operationName) const
{
  allowPackingImpl(methods, flags, operationName, nullptr, -1);
}

// Turns both lists into tables indexed by enum value, after a range check that protects the index,
// and reports the first property of the dim that is not allowed.
void TTDim::allowPackingImpl(const std::vector<TTDimTilingMethod>& methods,
                             const std::vector<TTDimFlag>& flags, const std::string& operationName,
                             const TTShape* shape, int dimIndex) const
{
  bool methodOk[2] = {false, false};
  bool flagOk[5] = {false, false, false, false, false};
  for (TTDimTilingMethod m : methods) {
    if (m < 0 || m > 1)
      throw std::out_of_range("Unknown tiling method " + std::to_string(m));
    methodOk[m] = true;
  }
  for (TTDimFlag f : flags) {
    if (f < 0 || f > 4)
      throw std::out_of_range("Unknown dimension flag " + std::to_string(f));
    flagOk[f] = true;
  }
  if (interleaved && !methodOk[INTERLEAVED_TILING_METHOD])
    reportPackingError("interleaved tiling", operationName, shape, dimIndex);
  if (!interleaved && !methodOk[BASIC_TILING_METHOD])
    reportPackingError("basic tiling", operationName, shape, dimIndex);
  if (diagonalized && !flagOk[DIAGONALIZED_DIM_FLAG])
    reportPackingError("diagonalized dimension", operationName, shape, dimIndex);
  // Neither duplication flag implies the other: 8 copies in a tile of 8 need the full one, 4
  // copies the custom one. A single copy needs neither, even with a tile size of 1.
  if (numDuplicated > 1) {
    if (isFullyDuplicated()) {
      if (!flagOk[FULLY_DUPLICATED_DIM_FLAG])
        reportPackingError("fully duplicated dimension", operationName, shape, dimIndex);
    } else if (!flagOk[CUSTOM_DUPLICATED_DIM_FLAG]) {
      reportPackingError("custom duplicated dimension", operationName, shape, dimIndex);
    }
  }
  if (isComplexPacked && !flagOk[COMPLEX_PACKED_DIM_FLAG])
    reportPackingError("complex packed dimension", operationName, shape, dimIndex);
  if (areUnusedSlotsUnknown && !flagOk[UNKNOWN_VALUES_DIM_FLAG])
    reportPackingError("a dimension with unknown values in unused slots", operationName, shape,
                       dimIndex);
}

void TTDim::reportPackingError(const std::string& what, const std::string& operationName,
                               const TTShape* shape, int dimIndex) const
{
  const std::string message = "Operation " + operationName + " is not applicable to " + what;
  if (shape != nullptr)
    shape->reportError(message, dimIndex);
  throw std::invalid_argument(message);
}

// Without the keep flag an interleaved dim drops to its minimal external size. With it the tile
// count stays, capped at the new size: 4 tiles become 3 for size 3. The count never grows to fit,
// so 20 elements on 4 kept tiles of 4 are refused by validation.
TTDim& TTDim::setOriginalSize(int size, bool keepInterleavedExternalSize)
{
  TTDim d(*this);
  d.originalSize = size;
  // The slots of a complex-packed size are counted in pairs: an odd size is refused
  // before they are.
  if (d.isComplexPacked)
    TTComplexPackUtils::validateDimValues(d);
  if (keepInterleavedExternalSize && d.interleaved && d.externalSize != -1)
    d.externalSize = std::min(d.externalSize, size);
  else
    d.externalSize = d.getMinimalExternalSize();
  d.validateValues();
  return *this = d;
}

// An interleaved dim keeps its external size, so a smaller tile may no longer fit: 10 elements
// over 3 tiles of 4 cannot go to tile size 2, which needs 5 tiles.
TTDim& TTDim::setTileSize(int v)
{
  TTDim d(*this);
  d.tileSize = v;
  d.validateValues();
  return *this = d;
}

TTDim& TTDim::setNumDuplicated(int v)
{
  TTDim d(*this);
  d.numDuplicated = v;
  d.validateValues();
  return *this = d;
}

TTDim& TTDim::setIsComplexPacked(bool v)
{
  TTDim d(*this);
  d.isComplexPacked = v;
  d.validateValues();
  return *this = d;
}

TTDim& TTDim::setAreUnusedSlotsUnknown(bool v)
{
  TTDim d(*this);
  d.areUnusedSlotsUnknown = v;
  d.validateValues();
  return *this = d;
}

// Unlike the plain setter, this is a no-op when no slot is unused, and on an incomplete dim, whose
// count is -1.
TTDim& TTDim::setUnusedSlotsUnknown()
{
  if (getNumUnusedSlots() > 0)
    setAreUnusedSlotsUnknown(true);
  return *this;
}

TTDim& TTDim::setFullyDuplicated() { return setNumDuplicated(tileSize); }

// Takes size 1 or an open size, which becomes 1. An interleaved dim shrinks to one tile, since
// copies over several tiles are invalid. A count of -1 fills the tile: 8 copies for tile size 8,
// or 16 when complex packed.
TTDim& TTDim::duplicate(int count)
{
  if (count != -1 && count < 1)
    throw std::invalid_argument("Illegaul value to duplicate: " + std::to_string(count));
  if (numDuplicated > 1)
    throw std::invalid_argument("Dimension already duplicated");
  if (originalSize > 1)
    throw std::invalid_argument("Dimension has size larger than 1 and cannot be duplicated");
  TTDim d(*this);
  d.originalSize = 1;
  if (d.interleaved)
    d.externalSize = 1;
  if (count == -1)
    count = d.isComplexPacked ? 2 * d.tileSize : d.tileSize;
  d.setNumDuplicated(count);
  return *this = d;
}

// Starts again from the minimal external size, even if the dim is already interleaved, and rounds
// up to a multiple of the divisor: a minimum of 5 with divisor 4 gives 8. An incomplete dim ends
// at -1.
TTDim& TTDim::setInterleaved(bool val, int externalSizeDivisor)
{
  if (externalSizeDivisor < 1)
    throw std::invalid_argument(callName("setInterleaved") + ": the external size divisor is " +
                                std::to_string(externalSizeDivisor) +
                                ", and an external size is divisible by 1 or more");
  TTDim d(*this);
  d.interleaved = val;
  d.externalSize = d.getMinimalExternalSize();
  if (val && externalSizeDivisor > 1 && d.externalSize > 0)
    d.externalSize = ceilDiv(d.externalSize, externalSizeDivisor) * externalSizeDivisor;
  d.validateValues();
  return *this = d;
}

TTDim& TTDim::setInterleavedExternalSize(int n)
{
  if (!interleaved)
    throw std::invalid_argument(callName("TTDim::setInterleavedExternalSize") + ": dim [" +
                                toString(VERBOSITY_REGULAR) + "] is not interleaved");
  // This is -1 for an incomplete dim, so a tile count can be stored before the original size is
  // known.
  const int minimal = getMinimalExternalSize();
  if (n < minimal)
    throw std::invalid_argument("Trying to set to dim [" + toString(VERBOSITY_REGULAR) +
                                "] an external size " + std::to_string(n) +
                                " smaller than the minimum " + std::to_string(minimal));
  TTDim d(*this);
  d.externalSize = n;
  d.validateValues();
  return *this = d;
}

// Copies and unknown slots are reset because validation refuses them here. An interleaved dim
// keeps its stored external size, which a later setOriginalSize can retain.
void TTDim::setIncomplete()
{
  TTDim d(*this);
  d.originalSize = -1;
  d.numDuplicated = 1;
  d.areUnusedSlotsUnknown = false;
  d.validateValues();
  *this = d;
}

// To switch diagonalization off, blockSize and dimIndex must both be -1, or validation throws.
void TTDim::setDiagonalized(bool val, int blockSize, int dimIndex)
{
  TTDim d(*this);
  d.diagonalized = val;
  d.diagonalizedBlockSize = blockSize;
  d.diagonalizedDimIndex = dimIndex;
  d.validateValues();
  *this = d;
}

// Keeps the interleaved tile count unless a positive one is given, and does not cap it at the new
// size as setOriginalSize does: 10 elements on 4 tiles, reduced to 3, still span 4 tiles.
TTDim& TTDim::reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize)
{
  if (diagonalized)
    throw std::invalid_argument("Can't reduce original size on a diagonalized dim");
  if (newOriginalSize > originalSize)
    throw std::runtime_error("reduceOriginalSize: cannot increase original size. In dim " +
                             toString(VERBOSITY_REGULAR) +
                             ", newOriginalSize=" + std::to_string(newOriginalSize));
  TTDim d(*this);
  d.originalSize = newOriginalSize;
  if (newInterleavedExternalSize > 0)
    d.externalSize = newInterleavedExternalSize;
  d.validateValues();
  return *this = d;
}

// Reads the same tiles as if they held n elements, so the tile count must not change: with tile
// size 4, 5 elements can become 8 but not 9. A changed size drops duplication and complex packing.
// An interleaved dim is compared with the minimum for n, so 10 elements on 4 tiles of 4 can become
// 13 to 16.
void TTDim::reinterpretOriginalSize(int n)
{
  if (isIncomplete())
    throw std::runtime_error("Cannot reinterpret an incomplete dimension");
  if (n < 1)
    throw std::runtime_error("New original size must be positive");
  if (diagonalized)
    throw std::runtime_error("Cannot reinterpret a diagonalized dimension");
  if (n == originalSize)
    return;
  TTDim d(n, tileSize, 1, false, interleaved, false);
  if (d.getExternalSize() != getExternalSize())
    throw std::runtime_error("Cannot reinterpret a dimension into a different external size");
  // Going from 8 to 5 elements leaves three slots with old values, so they become unknown. Going
  // from 5 to 7 uncovers no data and keeps the flag as it was.
  if (d.getNumUnusedSlots() > 0 && (areUnusedSlotsUnknown || n < getNumUsedSlots()))
    d.areUnusedSlotsUnknown = true;
  d.validateValues();
  *this = d;
}

void TTDim::applyCompatibilityAdjustments(const TTDim& other, ActionType at)
{
  if (diagonalized || other.diagonalized)
    throw std::runtime_error("Internal: can't apply compatibility adjustments on diagonalized dims");
  const int u1 = getNumUnusedSlots();
  const int u2 = other.getNumUnusedSlots();
  TTDim d(*this);
  if (isFullyDuplicated()) {
    d.externalSize = other.externalSize;
    d.interleaved = other.interleaved;
  }
  d.originalSize = std::max(originalSize, other.originalSize);
  d.numDuplicated = std::min(numDuplicated, other.numDuplicated);
  d.isComplexPacked = isComplexPacked || other.isComplexPacked;
  if (at == MULTIPLICATIVE_ACTION_TYPE) {
    if (u1 == u2)
      d.areUnusedSlotsUnknown = areUnusedSlotsUnknown && other.areUnusedSlotsUnknown;
    else
      d.areUnusedSlotsUnknown = u1 > u2 ? areUnusedSlotsUnknown : other.areUnusedSlotsUnknown;
  } else {
    d.areUnusedSlotsUnknown = u1 != u2 || areUnusedSlotsUnknown || other.areUnusedSlotsUnknown;
  }
  d.validateValues();
  *this = d;
}

void TTDim::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "TTDim", title);
    out << std::endl;
  }
  if (numDuplicated > 1) {
    out << "*";
    if (!isFullyDuplicated())
      out << numDuplicated;
  } else {
    out << originalSize;
  }
  if (areUnusedSlotsUnknown)
    out << "?";
  if (interleaved) {
    out << "~";
    if (getExternalSize() != getMinimalExternalSize())
      out << getExternalSize();
  }
  if (isComplexPacked)
    out << "(c)";
  if (tileSize != 1)
    out << "/" << tileSize;
}

// The order of the fields, and the flags written ahead of the optional ones, must match load. Only
// an interleaved dim stores its external size; load derives the others.
std::streamoff TTDim::save(std::ostream& out) const
{
  const auto start = out.tellp();
  BinIoUtils::writeInt32(out, originalSize);
  BinIoUtils::writeInt32(out, tileSize);
  BinIoUtils::writeInt32(out, numDuplicated);
  BinIoUtils::writeBool(out, areUnusedSlotsUnknown);
  BinIoUtils::writeBool(out, isComplexPacked);
  BinIoUtils::writeBool(out, interleaved);
  if (interleaved)
    BinIoUtils::writeInt32(out, externalSize);
  BinIoUtils::writeBool(out, diagonalized);
  if (diagonalized) {
    BinIoUtils::writeInt32(out, diagonalizedBlockSize);
    BinIoUtils::writeInt32(out, diagonalizedDimIndex);
  }
  BinIoUtils::checkStream(out, "TTDim::save");
  return out.tellp() - start;
}

std::streamoff TTDim::load(std::istream& in)
{
  const auto start = in.tellg();
  TTDim d;
  d.originalSize = BinIoUtils::readInt32(in);
  d.tileSize = BinIoUtils::readInt32(in);
  d.numDuplicated = BinIoUtils::readInt32(in);
  d.areUnusedSlotsUnknown = BinIoUtils::readBool(in);
  d.isComplexPacked = BinIoUtils::readBool(in);
  d.interleaved = BinIoUtils::readBool(in);
  if (d.interleaved)
    d.externalSize = BinIoUtils::readInt32(in);
  d.diagonalized = BinIoUtils::readBool(in);
  if (d.diagonalized) {
    d.diagonalizedBlockSize = BinIoUtils::readInt32(in);
    d.diagonalizedDimIndex = BinIoUtils::readInt32(in);
  }
  // Checked ahead of validateValues because getMinimalExternalSize divides by the tile size before
  // that.
  if (d.tileSize < 1)
    throw std::runtime_error("TTDim::load: the saved tile size " + std::to_string(d.tileSize) +
                             " is not positive");
  if (d.diagonalized && d.diagonalizedBlockSize < 1)
    throw std::runtime_error("TTDim::load: the saved diagonalized block size " +
                             std::to_string(d.diagonalizedBlockSize) + " is not positive");
  try {
    // A complex-packed size is halved to count its tiles: it must be even first.
    if (d.isComplexPacked)
      TTComplexPackUtils::validateDimValues(d);
    if (!d.interleaved)
      d.externalSize = d.getMinimalExternalSize();
    d.validateValues();
  } catch (const std::exception& e) {
    // Callers get a runtime_error for bad data, with the original validation error nested inside
    // it.
    std::throw_with_nested(std::runtime_error(
        std::string("TTDim::load: invalid saved dimension: ") + e.what()));
  }
  *this = d;
  return in.tellg() - start;
}

} // namespace norvanta
