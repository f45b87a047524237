/*
 * Tracks three coupled positions: the slot in a tile, the tile, and the tensor element they name.
 * A slot step makes slotIt call back into set(), which turns the slot coordinate into a logical
 * one and hands it to storeLogical(). That updates the validity counts and, for valid coordinates,
 * the element iterator. Tile moves bypass the callbacks and rebuild the state through resetTile().
 * The counts must stay in step with logicalValid, since isUsed() and isUnknown() read nothing
 * else.
 */
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/impl/TTDiagUtils.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Called from the initializer of slotIt, the first member declared, so an incomplete shape is
// rejected before the other members read sizes from it.
const TTShape& checkedComplete(const TTShape& shape)
{
  always_assert(!shape.isIncomplete());
  return shape;
}

void printVector(std::ostream& out, const std::vector<int>& v)
{
  for (std::size_t i = 0; i < v.size(); ++i)
    out << (i > 0 ? "," : "") << v[i];
}

} // namespace

TTIterator::TTIterator(const TTShape& shape)
    : slotIt(checkedComplete(shape).getTileSizes(), false), tileIt(shape.getExternalSizes(), true),
      origIt(shape.getOriginalSizes(false), true), shape(shape)
{
  const int n = shape.getNumDims();
  tileSizes = shape.getTileSizes();
  externalSizes = shape.getExternalSizes();
  originalSizes = shape.getOriginalSizes(false);
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = shape.getDim(d);
    // A duplicated dimension is bounded by its number of copies, not its original size. With
    // original size 1 and 8 copies, coordinates 0 to 7 are valid.
    logicalSize.push_back(dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : dim.getOriginalSize());
    interleaved.push_back(dim.isInterleaved());
    complexPacked.push_back(dim.getIsComplexPacked());
    unknownFlag.push_back(dim.getAreUnusedSlotsUnknown());
  }
  logicalAtTileStart.assign(n, 0);
  logicalCurrent.assign(n, 0);
  logicalValid.assign(n, true);
  const int complexDim = shape.getComplexPackedDim();
  if (complexDim >= 0) {
    // Distance in storage order between neighbours along the complex-packed dimension: the product
    // of the sizes before it. For sizes 3,4,5 packed along dimension 2 it is 12.
    imaginaryOffset = 1;
    for (int d = 0; d < complexDim; ++d)
      imaginaryOffset *= originalSizes[d];
  }
  if (shape.isDiagonalized()) {
    diag = std::make_shared<TTDiagUtils>(shape);
    diagonalizedMode = true;
  }
  // The tile state must be in place before the target is attached, because set() computes from the
  // tile starts.
  resetTile();
  slotIt.setTarget(*this);
}

TTIterator::TTIterator(const TTIterator& o)
    : TensorIteratorTarget(o), slotIt(o.slotIt), tileIt(o.tileIt), logicalSize(o.logicalSize),
      logicalAtTileStart(o.logicalAtTileStart), logicalCurrent(o.logicalCurrent),
      logicalValid(o.logicalValid), numInvalidDims(o.numInvalidDims),
      numUnknownDims(o.numUnknownDims), imaginaryOffset(o.imaginaryOffset),
      diagonalizedMode(o.diagonalizedMode), origIt(o.origIt), shape(o.shape), diag(o.diag),
      tileSizes(o.tileSizes), externalSizes(o.externalSizes), originalSizes(o.originalSizes),
      interleaved(o.interleaved), complexPacked(o.complexPacked), unknownFlag(o.unknownFlag)
{
  // The state is already that of the current slot, so the re-announced coordinates
  // change nothing; they only point the slot iterator at the copy.
  slotIt.setTarget(*this);
}

TTIterator::~TTIterator() = default;

void TTIterator::storeLogical(int dim, int b, bool force)
{
  // A complex-packed slot covers two elements, so its coordinate is that of the real one. With
  // original size 5, slot 2 gives 4 and is valid, while slot 3 gives 6 and is not.
  if (complexPacked[dim])
    b *= 2;
  if (!force && b == logicalCurrent[dim])
    return;
  logicalCurrent[dim] = b;
  const bool valid = b < logicalSize[dim];
  if (valid != static_cast<bool>(logicalValid[dim])) {
    logicalValid[dim] = valid;
    const int delta = valid ? -1 : 1;
    numInvalidDims += delta;
    if (unknownFlag[dim])
      numUnknownDims += delta;
  }
  // A duplicated dimension (original size 1) keeps coordinate 0: all its copies name
  // the same element.
  if (valid && originalSizes[dim] > 1)
    origIt.set(dim, b);
}

void TTIterator::set(int dim, int value)
{
  // The first two dimensions are coupled here: a step in either can move both logical coordinates,
  // so both are recomputed. storeLogical() ignores one that did not change.
  if (diagonalizedMode && dim < 2) {
    const auto rc = diag->computeLogicalInTile(tileIt.getIndex(0), tileIt.getIndex(1),
                                               slotIt.getIndex(0), slotIt.getIndex(1));
    storeLogical(0, rc.first, false);
    storeLogical(1, rc.second, false);
    return;
  }
  // For 3 external tiles, slot 4 of tile 2 is 2 + 4 * 3 = 14 when interleaved. In plain tiling
  // with tile size 8 it is 16 + 4 = 20.
  const int step = interleaved[dim] ? value * externalSizes[dim] : value;
  storeLogical(dim, logicalAtTileStart[dim] + step, false);
}

void TTIterator::resetTile()
{
  const int n = static_cast<int>(logicalSize.size());
  // Return the slot iterator to slot 0 without announcing each coordinate: every
  // dimension is recomputed below from its tile start.
  slotIt.reset();
  numInvalidDims = 0;
  numUnknownDims = 0;
  logicalValid.assign(n, true);
  for (int d = 0; d < n; ++d) {
    const int e = tileIt.getIndex(d);
    logicalAtTileStart[d] = interleaved[d] ? e : e * tileSizes[d];
  }
  if (diagonalizedMode) {
    const auto rc = diag->computeLogicalInTile(tileIt.getIndex(0), tileIt.getIndex(1), 0, 0);
    logicalAtTileStart[0] = rc.first;
    logicalAtTileStart[1] = rc.second;
  }
  // Forced, because the counts were just cleared: an unchanged coordinate would otherwise return
  // early and leave an invalid dimension marked valid.
  for (int d = 0; d < n; ++d)
    storeLogical(d, logicalAtTileStart[d], true);
}

bool TTIterator::nextInTile() { return slotIt.next(); }

bool TTIterator::nextUsedInTile()
{
  if (diagonalizedMode) {
    while (slotIt.next())
      if (isUsed())
        return true;
    return false;
  }
  // Starting from a used slot, the other dimensions are valid, so checking the stepped one is
  // enough. Logical coordinates grow with the slot coordinate, so the first invalid one ends its
  // dimension: with size 5 in a tile of 8, stepping from 4 to 5 returns to 0 and carries to the
  // dimension before. Coordinate 0 must be valid, being no larger than the valid starting one.
  for (int d = static_cast<int>(logicalSize.size()) - 1; d >= 0; --d) {
    if (!slotIt.nextDim(d))
      continue;
    if (logicalValid[d])
      return true;
    slotIt.set(d, 0);
    always_assert(logicalValid[d]);
  }
  return false;
}

bool TTIterator::nextTile()
{
  // The reset also runs when no tile is left, keeping the logical state matched to wherever tileIt
  // then stands.
  const bool res = tileIt.next();
  resetTile();
  return res;
}

void TTIterator::setTile(int tile)
{
  if (tile < 0 || tile >= tileIt.getTotalSize())
    throw std::out_of_range("TTIterator::setTile: tile " + std::to_string(tile) +
                            " is outside the " + std::to_string(tileIt.getTotalSize()) +
                            " tiles of the shape");
  tileIt.setPos(tile);
  resetTile();
}

void TTIterator::setExternalIndex(int dim, int value)
{
  if (dim < 0 || dim >= tileIt.getNumDims() || value < 0 || value >= externalSizes[dim])
    throw std::out_of_range("TTIterator::setExternalIndex: tile coordinate " +
                            std::to_string(value) + " of dimension " + std::to_string(dim) +
                            " is outside the shape");
  tileIt.set(dim, value);
  resetTile();
}

void TTIterator::debugPrint(std::ostream& out) const
{
  out << "Tile tensor iterator: Shape=" << shape << std::endl;
  out << "    Internal: " << slotIt << std::endl;
  out << "    External: " << tileIt << std::endl;
  // At an unused slot this can still show an earlier element, since invalid coordinates are not
  // passed to origIt.
  out << "    Original: " << origIt << std::endl;
  out << "    logical at tile start:";
  printVector(out, logicalAtTileStart);
  out << std::endl << "    logical current: ";
  printVector(out, logicalCurrent);
  out << std::endl << "    logical valid:";
  for (bool v : logicalValid)
    out << (v ? " T" : " F");
  out << std::endl;
  out << "    invalid/unknowns: " << numInvalidDims << " / " << numUnknownDims << std::endl;
}

void TTIterator::assertEquals(int internalPos, int externalPos, int originalPos, bool used,
                              bool unknown) const
{
  // Recounts from the flags to catch drift in the incrementally kept counts before they are used
  // for the comparisons below.
  int inv = 0;
  int unk = 0;
  for (std::size_t d = 0; d < logicalValid.size(); ++d) {
    if (!logicalValid[d]) {
      ++inv;
      if (unknownFlag[d])
        ++unk;
    }
  }
  always_assert_msg(numInvalidDims == inv, "Internal: num invalid");
  always_assert_msg(numUnknownDims == unk, "Internal: num unknowns");
  std::ostringstream text;
  if (internalPos != getInternalPos())
    text << "Expecting internal pos=" << internalPos << "\n";
  if (externalPos != getExternalPos())
    text << "Expecting external pos=" << externalPos << "\n";
  if (used != isUsed())
    text << "Expecting used=" << (used ? 1 : 0) << "\n";
  if (unknown != isUnknown())
    text << "Expecting unknown=" << (unknown ? 1 : 0) << "\n";
  // The element position is compared for used slots alone, as it has no meaning elsewhere.
  // Differences are gathered first so that one failure reports them together.
  if (used && originalPos != getOriginalPos())
    text << "Expecting original pos=" << originalPos << "\n";
  if (text.str().empty())
    return;
  debugPrint(std::cout);
  std::cout << std::endl << "ERROR: " << text.str() << std::endl;
  throw std::runtime_error("TTIterator assertion failed: " + text.str());
}

std::ostream& operator<<(std::ostream& out, const TTIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace norvanta
