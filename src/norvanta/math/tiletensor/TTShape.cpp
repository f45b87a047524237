/*
 * Keeps an ordered list of tile tensor dimensions, plus a flag for a diagonalized pair in the
 * first two places, and derives sizes, counts and rotation offsets from it. The order of the list
 * sets how far apart neighbouring indices lie in a tile. The bulk setters edit a copy and move it
 * in at the end, so an exception leaves the shape unchanged. Many errors go through reportError,
 * which throws a short message with a description of the shape nested beneath it.
 */
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/impl/TTDiagUtils.h"
#include "norvanta/base/CallNames.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Throws std::invalid_argument(message) over a nested std::invalid_argument that
// describes the shape: a caller that matches the message sees it unchanged, and the
// Python module shows the description as the cause.
[[noreturn]] void throwShapeError(const std::string& message, const std::string& report)
{
  // std::throw_with_nested attaches the exception being handled, so the report has to be thrown
  // and caught first.
  try {
    throw std::invalid_argument(report);
  } catch (...) {
    std::throw_with_nested(std::invalid_argument(message));
  }
}

} // namespace

TTShape::TTShape(std::initializer_list<int> tileSizes) : TTShape(std::vector<int>(tileSizes)) {}

// Original sizes start as -1 and can be filled in with setOriginalSizes.
TTShape::TTShape(const std::vector<int>& tileSizes)
{
  for (int t : tileSizes)
    dims.emplace_back(-1, t);
}

const TTDim& TTShape::getDim(int i) const
{
  validateDimExists(i);
  return dims[i];
}

TTDim& TTShape::getDim(int i)
{
  validateDimExists(i);
  return dims[i];
}

bool TTShape::isIncomplete() const
{
  for (const TTDim& d : dims)
    if (d.isIncomplete())
      return true;
  return false;
}

bool TTShape::areAllDimsIncomplete() const
{
  for (const TTDim& d : dims)
    if (!d.isIncomplete())
      return false;
  return true;
}

int TTShape::getNumIncompleteDims() const
{
  int n = 0;
  for (const TTDim& d : dims)
    n += d.isIncomplete() ? 1 : 0;
  return n;
}

// With includeDuplications the larger of size and copy count is returned, so size 1 duplicated 8
// times reads as 8. TTRemapOps::findVacantDim relies on this to treat copies as occupied slots.
std::vector<int> TTShape::getOriginalSizes(bool includeDuplications) const
{
  std::vector<int> res;
  for (const TTDim& d : dims) {
    int v = d.getOriginalSize();
    if (includeDuplications && d.getNumDuplicated() > v)
      v = d.getNumDuplicated();
    res.push_back(v);
  }
  return res;
}

std::vector<int> TTShape::getTileSizes() const
{
  std::vector<int> res;
  for (const TTDim& d : dims)
    res.push_back(d.getTileSize());
  return res;
}

std::vector<int> TTShape::getExternalSizes() const
{
  std::vector<int> res;
  for (const TTDim& d : dims)
    res.push_back(d.getExternalSize());
  return res;
}

int TTShape::getNumUsedTiles() const
{
  int n = 1;
  for (const TTDim& d : dims)
    n *= d.getExternalSize();
  return n;
}

int TTShape::getNumSlotsInTile() const
{
  int n = 1;
  for (const TTDim& d : dims)
    n *= d.getTileSize();
  return n;
}

int TTShape::getNumOriginalSlots() const
{
  always_assert(!isIncomplete());
  int n = 1;
  for (const TTDim& d : dims)
    n *= d.getOriginalSize();
  return n;
}

bool TTShape::containsUnknownUnusedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getAreUnusedSlotsUnknown())
      return true;
  return false;
}

bool TTShape::includesDuplicatedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getNumDuplicated() > 1)
      return true;
  return false;
}

int TTShape::getNumComplexPackedDims() const
{
  int n = 0;
  for (const TTDim& d : dims)
    n += d.getIsComplexPacked() ? 1 : 0;
  return n;
}

int TTShape::getComplexPackedDim() const
{
  for (int i = 0; i < getNumDims(); ++i)
    if (dims[i].getIsComplexPacked())
      return i;
  return -1;
}

bool TTShape::isDegenerateTileDim(int d) const
{
  if (d < 0 || d >= getNumDims())
    throw std::out_of_range("Dimension " + std::to_string(d) +
                            " does not exist for this shape: expected 0 to " +
                            std::to_string(getNumDims() - 1));
  return dims[d].isDegenerateTile();
}

// Returns how many slots apart two neighbouring indices of dimension d lie: the product of the
// tile sizes behind it. Tile sizes {2, 8, 16} give 128, 16 and 1 for d = 0, 1 and 2. The value -1
// is allowed and gives the whole tile, 256.
int TTShape::getRotateOffsetOfDim(int d) const
{
  if (d < -1)
    validateDimExists(d);
  int res = 1;
  for (int i = getNumDims() - 1; i > d; --i)
    res *= dims[i].getTileSize();
  return res;
}

// A rotation carries values over the border between indices of the dimensions in front. With tile
// sizes {4, 8}, rotating dimension 1 by one place brings the value of (1, 0) to (0, 7), where (0,
// 0) is wanted. The two agree if dimension 0 is fully duplicated, and there is no such border if
// its tile size is 1.
bool TTShape::isRotatable(int d) const
{
  validateDimExists(d);
  if (dims[d].getTileSize() == 1)
    return false;
  for (int i = 0; i < d; ++i)
    if (dims[i].getTileSize() > 1 && !dims[i].isFullyDuplicated())
      return false;
  return true;
}

// True when the dimensions before the last have tile size 1, so the last one fills the tile;
// shapes of zero or one dimension qualify at once. A negative numDims skips the check on the
// count.
bool TTShape::isBatchPacking(int numDims) const
{
  if (numDims >= 0 && numDims != getNumDims())
    return false;
  if (getNumDims() <= 1)
    return true;
  for (int i = 0; i + 1 < getNumDims(); ++i)
    if (dims[i].getTileSize() != 1)
      return false;
  return true;
}

// A diagonalized shape is compatible with nothing here, not even with an equal one.
bool TTShape::isCompatible(const TTShape& other, ActionType at) const
{
  if (getNumDims() != other.getNumDims() || diagonalized || other.diagonalized)
    return false;
  for (int i = 0; i < getNumDims(); ++i)
    if (!dims[i].isCompatible(other.dims[i], at))
      return false;
  return true;
}

bool TTShape::operator==(const TTShape& other) const
{
  return diagonalized == other.diagonalized && dims == other.dims;
}

std::string TTShape::tileLayoutToString() const
{
  std::string res = "( ";
  for (int i = 0; i < getNumDims(); ++i) {
    if (i > 0)
      res += " x ";
    res += std::to_string(dims[i].getTileSize());
  }
  return res + " )";
}

// Takes the half-open range [first, last). The first two dimensions of a diagonalized shape can be
// taken together or left out together, and a range that starts with both keeps the flag.
TTShape TTShape::getSubShape(int first, int last) const
{
  if (first >= last)
    reportError("Can't return an empty sub shape", -1);
  validateDimExists(first);
  validateDimExists(last - 1);
  if (diagonalized && (first == 1 || (first == 0 && last == 1)))
    reportError("Cannot return a subshape of a diagonalized shape with just one of the two "
                "diagonalized dimensions. first=" +
                    std::to_string(first) + " last=" + std::to_string(last),
                -1);
  TTShape res;
  res.dims.assign(dims.begin() + first, dims.begin() + last);
  if (diagonalized && first == 0)
    res.diagonalized = true;
  return res;
}

TTShape TTShape::getWithDuplicatedDim(int d) const { return getWithDuplicatedDims({d}); }

TTShape TTShape::getWithDuplicatedDims(std::initializer_list<int> ds) const
{
  return getWithDuplicatedDims(std::vector<int>(ds));
}

TTShape TTShape::getWithDuplicatedDims(const std::vector<int>& ds) const
{
  TTShape res(*this);
  for (int d : ds) {
    if (d < 0 || d >= getNumDims())
      throw std::out_of_range("Dimension " + std::to_string(d) +
                              " does not exist for this shape");
    res.dims[d].duplicate(-1);
  }
  return res;
}

TTShape TTShape::getIncompleteTileSizesAndInterleaved() const
{
  TTShape res;
  for (const TTDim& d : dims)
    res.dims.push_back(d.getAsIncompleteTileSizeAndInterleaved());
  return res;
}

void TTShape::setOriginalSizes(std::initializer_list<int> orgSizes, bool keep)
{
  setOriginalSizes(std::vector<int>(orgSizes), keep);
}

void TTShape::setOriginalSizes(const std::vector<int>& orgSizes, bool keep)
{
  if (orgSizes.size() != dims.size())
    throw std::invalid_argument(callName("TTShape::setOriginalSizes") + ": " +
                                std::to_string(orgSizes.size()) + " sizes were given for a shape of " +
                                std::to_string(dims.size()) + " dimensions; give one size a dimension");
  std::vector<TTDim> res(dims);
  for (std::size_t i = 0; i < res.size(); ++i)
    res[i].setOriginalSize(orgSizes[i], keep);
  dims = std::move(res);
}

void TTShape::setAllUnusedSlotsUnknown()
{
  std::vector<TTDim> res(dims);
  for (TTDim& d : res)
    d.setUnusedSlotsUnknown();
  dims = std::move(res);
}

// This changes flags in the shape alone; no slot values are touched.
void TTShape::clearUnknowns()
{
  std::vector<TTDim> res(dims);
  for (TTDim& d : res)
    d.setAreUnusedSlotsUnknown(false);
  dims = std::move(res);
}

void TTShape::removeDuplications()
{
  std::vector<TTDim> res(dims);
  for (TTDim& d : res)
    d.setNumDuplicated(1);
  dims = std::move(res);
}

void TTShape::setAllInterleaved()
{
  std::vector<TTDim> res(dims);
  // Dimensions that are interleaved already keep their own settings.
  for (TTDim& d : res)
    if (!d.isInterleaved())
      d.setInterleaved(true, 1);
  dims = std::move(res);
}

// Both dimensions store the same block size, the product of their tile sizes (32 for 4 and 8), and
// their place in the pair; load checks for the same values. Turning the flag off is allowed with
// fewer than two dimensions too. The result is validated before it replaces this shape.
void TTShape::setDiagonalized(bool val)
{
  TTShape res(*this);
  res.diagonalized = val;
  if (val) {
    if (getNumDims() < 2)
      reportError("To turn on diagonlization at least two dimensions must be present", -1);
    const int blockSize = dims[0].getTileSize() * dims[1].getTileSize();
    res.dims[0].setDiagonalized(true, blockSize, 0);
    res.dims[1].setDiagonalized(true, blockSize, 1);
  } else {
    if (getNumDims() > 0)
      res.dims[0].setDiagonalized(false, -1, -1);
    if (getNumDims() > 1)
      res.dims[1].setDiagonalized(false, -1, -1);
  }
  res.validate();
  *this = std::move(res);
}

// Appends when pos is negative or past the end. The first two places of a diagonalized shape
// belong to its pair, so insertion there is refused.
void TTShape::addDim(const TTDim& dim, int pos)
{
  if (dim.isDiagonalized())
    reportError("Can't add a diagonalized dim. To specify diagonalization, first add ordinary "
                "dims, then use " + callName("TTShape::setDiagonalized") + "().",
                -1);
  if (diagonalized && (pos == 0 || pos == 1))
    reportError("Can't add dimensions in the first or second positions of a diagonalized shape.",
                -1);
  if (pos >= 0 && pos < getNumDims())
    dims.insert(dims.begin() + pos, dim);
  else
    dims.push_back(dim);
}

// Stricter than addDim about the position: pos may equal the number of dimensions, which appends,
// but other values outside the range are refused.
void TTShape::insertDimAt(const TTDim& dim, int pos)
{
  if (pos != getNumDims())
    validateDimExists(pos);
  dims.insert(dims.begin() + pos, dim);
}

// At least two dimensions must remain, so a caller that replaces one in a small shape has to
// insert the new ones first.
void TTShape::removeDim(int d)
{
  if (d < 0 || d >= getNumDims())
    throw std::runtime_error("Given dim doesn't exists");
  if (diagonalized && (d == 0 || d == 1))
    reportError("Cannot remove any of the first two dims of a diagonalized shape", -1);
  if (getNumDims() <= 2)
    throw std::runtime_error("Number of dims is less than 3");
  dims.erase(dims.begin() + d);
}

// Entry k of order is the old number of the dimension that ends up at k: {2, 0, 1} turns tile
// sizes {2, 8, 16} into {16, 2, 8}.
void TTShape::reorderDims(const std::vector<int>& order)
{
  if (diagonalized)
    reportError("Cannot reorder a diagonalized shape", -1);
  for (int o : order)
    validateDimExists(o);
  std::vector<TTDim> res;
  res.reserve(order.size());
  for (int o : order)
    res.push_back(dims[o]);
  dims = std::move(res);
}

// Cuts a dimension into a vacant front part and a back part that keeps the data. Size 3 in tile
// size 16, split 4 by 4, gives a front of size 1 and a back of size 3. The size has to fit in
// tileSize2, so the used indices all lie at front index 0 and no slot has to move.
void TTShape::splitDimTile(int d, int tileSize1, int tileSize2)
{
  allowDimPacking(d, {BASIC_TILING_METHOD}, {}, "splitDimTile");
  const TTDim& dim = dims[d];
  // Multiplied in 64 bits so that large factors cannot overflow into a false match.
  if (static_cast<int64_t>(tileSize1) * tileSize2 != dim.getTileSize())
    throw std::runtime_error("Tile sizes do not match when splitting dimension");
  if (tileSize2 < dim.getOriginalSize())
    throw std::runtime_error("Original size is too big to be splitted");
  // Both copies are taken before dims changes, since dim refers into that vector.
  TTDim second(dim);
  second.setTileSize(tileSize2);
  TTDim first(dim);
  first.setTileSize(tileSize1);
  first.setOriginalSize(1);
  dims[d] = first;
  dims.insert(dims.begin() + d + 1, second);
}

void TTShape::applyCompatibilityAdjustments(const TTShape& other, ActionType at)
{
  if (other.getNumDims() < getNumDims())
    throw std::out_of_range("applyCompatibilityAdjustments: the other shape has fewer dimensions");
  std::vector<TTDim> res(dims);
  for (std::size_t i = 0; i < res.size(); ++i)
    res[i].applyCompatibilityAdjustments(other.dims[i], at);
  dims = std::move(res);
}

void TTShape::validate() const
{
  if (diagonalized)
    TTDiagUtils::validateShape(*this);
}

void TTShape::validateDimExists(int d) const
{
  // Passes -1 instead of d: errorReport calls back into this method for a d of 0 or more, so an
  // index past the end would recurse without end.
  if (d < 0 || d >= getNumDims())
    reportError("Dimension " + std::to_string(d) + " does not exist for this shape", -1);
}

// The first mismatch found becomes the message of the exception, while both full shapes and
// extraMessage go into the nested report.
void TTShape::assertCompatible(const TTShape& other, ActionType at,
                               const std::string& extraMessage) const
{
  std::string mismatch;
  if (getNumDims() != other.getNumDims()) {
    mismatch = "Mismatching order: " + std::to_string(getNumDims()) + " vs " +
               std::to_string(other.getNumDims());
  } else {
    for (int i = 0; i < getNumDims(); ++i) {
      if (!dims[i].isCompatible(other.dims[i], at)) {
        mismatch = "Dimension " + std::to_string(i) + " mismatches: " +
                   dims[i].toString(VERBOSITY_REGULAR) + " vs. " +
                   other.dims[i].toString(VERBOSITY_REGULAR);
        break;
      }
    }
  }
  if (mismatch.empty())
    return;
  std::ostringstream report;
  report << "Mismatching tile tensor shapes: first " << *this << ", second " << other;
  if (!extraMessage.empty())
    report << "; " << extraMessage;
  throwShapeError(mismatch, report.str());
}

// A size of 0 in the list matches any original size.
void TTShape::assertOriginalSizes(const std::vector<int>& sizes) const
{
  if (static_cast<int>(sizes.size()) != getNumDims())
    reportError("expected shape with " + std::to_string(sizes.size()) + " dims", -1);
  for (int i = 0; i < getNumDims(); ++i)
    if (sizes[i] != 0 && sizes[i] != dims[i].getOriginalSize())
      reportError("expected shape with original size of " + std::to_string(sizes[i]), i);
}

void TTShape::allowDimPacking(int d, const std::vector<TTDimTilingMethod>& methods,
                              const std::vector<TTDimFlag>& flags,
                              const std::string& operationName) const
{
  validateDimExists(d);
  dims[d].allowPackingImpl(methods, flags, operationName, this, d);
}

std::string TTShape::errorReport(int d) const
{
  std::ostringstream out;
  out << "In this shape: " << toString(VERBOSITY_REGULAR);
  if (d >= 0) {
    validateDimExists(d);
    out << "; in dimension " << d << ": " << dims[d].toString(VERBOSITY_REGULAR);
  }
  return out.str();
}

void TTShape::reportError(const std::string& message, int d) const
{
  throwShapeError(message, errorReport(d));
}

void TTShape::reportError(const std::string& message, const TTShape& expected) const
{
  std::ostringstream report;
  report << errorReport(-1) << "; expected shape: " << expected;
  throwShapeError(message, report.str());
}

void TTShape::reportError(const std::string& message, int d, const TTDim& expected) const
{
  std::ostringstream report;
  report << errorReport(d) << "; expected dimension: " << expected;
  throwShapeError(message, report.str());
}

void TTShape::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << " ";
  out << "[";
  if (diagonalized)
    out << " (d)";
  for (int i = 0; i < getNumDims(); ++i) {
    if (i > 0)
      out << ", ";
    dims[i].debugPrint("", verbosity, out);
  }
  out << "]";
}

// Writes the count, the flag and then the dimensions, the order in which load reads them, and
// returns the distance the stream position moved.
std::streamoff TTShape::save(std::ostream& out) const
{
  const auto start = out.tellp();
  BinIoUtils::writeInt32(out, getNumDims());
  BinIoUtils::writeBool(out, diagonalized);
  for (const TTDim& d : dims)
    d.save(out);
  BinIoUtils::checkStream(out, "TTShape::save");
  return out.tellp() - start;
}

// Reads into a local shape and takes it over after the last check, so bad input leaves this object
// unchanged. The count is checked against maxLoadDims before the vector is resized, so a corrupt
// count cannot set the size of the allocation.
std::streamoff TTShape::load(std::istream& in)
{
  const auto start = in.tellg();
  const int n = BinIoUtils::readInt32Checked(in, 0, maxLoadDims);
  TTShape res;
  res.diagonalized = BinIoUtils::readBool(in);
  res.dims.resize(n, TTDim());
  for (TTDim& d : res.dims)
    d.load(in);
  // Tile and slot counts are products over the dimensions; refuse forms whose products
  // leave int32 before anything multiplies them.
  int64_t tiles = 1;
  int64_t slots = 1;
  const int64_t limit = std::numeric_limits<int32_t>::max();
  for (const TTDim& d : res.dims) {
    const int64_t e = d.getExternalSize();
    if (e >= 0)
      tiles = std::min(tiles * e, limit + 1);
    // Capping at limit + 1 after each step keeps the next product within 64 bits. Tile sizes 65536
    // and 65536 would give 2^32, are capped at 2^31 and then refused, as the limit is 2^31 - 1.
    slots = std::min(slots * d.getTileSize(), limit + 1);
  }
  if (tiles > limit || slots > limit)
    throw std::runtime_error("TTShape::load: the saved shape has more tiles or slots per tile "
                             "than an int32 can count");
  // The dimensions carry the diagonalisation too; the flag and the dimensions must agree.
  bool consistent = true;
  for (int i = 0; i < n; ++i) {
    const TTDim& d = res.dims[i];
    const bool shouldBe = res.diagonalized && i < 2;
    if (d.isDiagonalized() != shouldBe || (shouldBe && d.getDiagonalizedDimIndex() != i))
      consistent = false;
  }
  // Testing n < 2 first keeps the accesses to dims[0] and dims[1] in range.
  if (res.diagonalized &&
      (n < 2 || res.dims[0].getDiagonalizedBlockSize() !=
                    res.dims[0].getTileSize() * res.dims[1].getTileSize() ||
       res.dims[1].getDiagonalizedBlockSize() != res.dims[0].getDiagonalizedBlockSize()))
    consistent = false;
  if (!consistent)
    throw std::runtime_error("TTShape::load: the saved diagonalization flags are inconsistent");
  // A standard exception from validate() is turned into std::runtime_error, like the other
  // refusals here, with the first one nested as the cause.
  try {
    res.validate();
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(
        std::string("TTShape::load: invalid saved shape: ") + e.what()));
  }
  *this = std::move(res);
  return in.tellg() - start;
}

} // namespace norvanta
