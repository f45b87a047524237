/*
 * Holds what tile tensors have in common whatever their tiles contain: index checking, device and
 * size queries, diagnostics, and the saved form. Tile access goes through flat indices, which are
 * computed from per-dimension tile coordinates and the shape's external sizes. Loading parses into
 * a separate body and then commits it, and the commit also records that the lazy-file path came
 * from saved data. That flag later decides whether the path may be written or read. The packed
 * flag gates several queries, so the steps that change it are ordered around them.
 */
#include "norvanta/math/tiletensor/TileTensor.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/math/impl/FlatIndex.h"
#include "norvanta/math/tiletensor/impl/TTLazyFile.h"

#include <iomanip>
#include <stdexcept>

namespace norvanta {

// Keeps only the address of the context, so the context must outlive the tensor.
TileTensor::TileTensor(const HeContext& he) : he(&he) {}

TileTensor::~TileTensor() = default;

void TileTensor::validatePacked() const
{
  if (!isPacked)
    throw std::runtime_error("This tile tensor has not been packed");
  shape.validate();
}

TensorIterator TileTensor::getExternalIterator() const
{
  return TensorIterator(shape.getExternalSizes(), true);
}

// Accepts fewer indices than dimensions as long as every omitted trailing dimension has a single
// tile. With external sizes [3, 4, 1], the indices (1, 2) are accepted and completed to (1, 2, 0);
// with [3, 4, 2] they are reported against dimension 2. The checks count on reportError not
// returning, since nothing else stops the computation after a bad index.
int TileTensor::tileIndsToFlatInd(const std::vector<int>& inds) const
{
  const int n = static_cast<int>(inds.size());
  const int k = shape.getNumDims();
  if (n > k)
    shape.reportError("Accessing a tensor with too many indices: " + std::to_string(n), -1);
  for (int d = n; d < k; ++d) {
    shape.validateDimExists(d);
    if (shape.getDim(d).getExternalSize() > 1)
      shape.reportError("Accessing a tensor with " + std::to_string(n) +
                            " indices, but the tensor has additional non-trivial dimensions",
                        d);
  }
  // With one index, the loop above has shown that all later dimensions have one tile, so the index
  // is already the flat index.
  if (n == 1) {
    const int i = inds[0];
    if (i < 0 || i >= shape.getDim(0).getExternalSize())
      shape.reportError("Accessing order 1 tensor with illegal tile index " + std::to_string(i),
                        -1);
    return i;
  }
  for (int d = 0; d < n; ++d)
    if (inds[d] < 0 || inds[d] >= shape.getDim(d).getExternalSize())
      shape.reportError("Accessing a tensor with illegal tile index " + std::to_string(inds[d]), d);
  // The dimensions left out have one tile each: index 0.
  std::vector<int> coords(inds);
  coords.resize(k, 0);
  return flatindex::flatIndex(shape.getExternalSizes(), coords);
}

void TileTensor::reportIllegalFlatIndex(int flatIndex) const
{
  shape.reportError("Accessing tensor by an illegal flat index " + std::to_string(flatIndex), -1);
}

std::vector<size_t> TileTensor::stridesOf(const std::vector<int>& extents)
{
  return flatindex::stridesOf<size_t>(extents);
}

// In the non-lazy case the reference is to a tile this tensor holds and holder is left untouched.
// In the lazy case holder owns the tile, so the reference is valid only until holder is reset or
// destroyed.
const Tile& TileTensor::operandTile(int flatIndex, bool lazy, std::unique_ptr<Tile>& holder) const
{
  if (!lazy)
    return getTileByFlatIndex(flatIndex);
  holder = getTileByFlatIndexLazy(flatIndex, {});
  return *holder;
}

void TileTensor::toDevice(DeviceType type, int deviceId)
{
  const int n = getNumUsedTiles();
  for (int i = 0; i < n; ++i)
    getTileByFlatIndexImpl(i).toDevice(type, deviceId);
}

// Reports the device of tile 0 as that of the whole tensor. It throws when the tensor is not
// packed, so callers must check or set the packed flag first.
std::pair<DeviceType, int> TileTensor::getCurrentDevice() const
{
  validatePacked();
  return getTileByFlatIndex(0).getCurrentDevice();
}

// Extrapolates from the first tile: 10 tiles with a first tile of 2000 bytes give 20000. The
// result is -1 when the tensor is not packed or the tile gives a negative estimate, and 0 when
// there are no tiles.
int64_t TileTensor::getEstimatedMemoryUsageBytes() const
{
  if (!isPacked)
    return -1;
  const int n = getNumUsedTiles();
  if (n == 0)
    return 0;
  const int64_t one = getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  if (one < 0)
    return -1;
  return one * n;
}

// The path is checked before any member changes, so a throw from the check keeps the previous file
// setting.
void TileTensor::setLazyLoadFile(const std::string& path)
{
  FileUtils::checkPath(path);
  setLazyLoadFile(path, false);
}

void TileTensor::setLazyLoadFile(const std::string& path, bool fromSavedData)
{
  // The digest describes the file last written at the old path. Setting the same path again keeps
  // it; a different path, or one from saved data, drops it.
  if (path != lazyLoadFile || fromSavedData)
    lazyFileDigest.reset();
  lazyLoadFile = path;
  lazyLoadFileFromSavedData = fromSavedData && !path.empty();
}

void TileTensor::reinterpretOriginalSize(int dim, int newOriginalSize)
{
  validatePacked();
  if (dim < 0 || dim >= shape.getNumDims())
    shape.reportError("Given dim " + std::to_string(dim) + " doesn't exists", -1);
  shape.validateDimExists(dim);
  shape.getDim(dim).reinterpretOriginalSize(newOriginalSize);
}

void TileTensor::setDimUnknown(int dim)
{
  shape.validateDimExists(dim);
  shape.getDim(dim).setUnusedSlotsUnknown();
}

void TileTensor::printInfo(const std::string& title, std::ostream& out) const
{
  // The caller's number format is restored whole: a trace line must not change how the
  // next one prints.
  const std::ios_base::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  try {
    if (!title.empty())
      out << title << ": ";
    out << (isEncrypted() ? "[C]" : "[P]") << " ";
    if (isSleeping())
      out << "[sleep] ";
    shape.debugPrint("", VERBOSITY_REGULAR, out);
    out << " tiles=" << getNumUsedTiles();
    out << " ci=" << getChainIndex();
    // The divisor in 64 bits: tiles x slots overflows 32 bits for large tensors.
    const int64_t slots = static_cast<int64_t>(getNumUsedTiles()) * shape.getNumSlotsInTile();
    // Share of slots holding original elements: 12 original slots in 2 tiles of 8 print 75%.
    out << " utilization=" << (static_cast<double>(shape.getNumOriginalSlots()) * 100.0 / slots)
        << "%";
    out << " memory=" << std::fixed << std::setprecision(2)
        << static_cast<double>(getEstimatedMemoryUsageBytes()) / (1LL << 30) << " GB";
    // getCurrentDevice throws for an unpacked tensor, so the device is printed only in this
    // branch.
    if (isPacked) {
      const auto dev = getCurrentDevice();
      out << " dev=" << (dev.first == DEVICE_CPU ? "CPU" : "GPU") << dev.second;
    } else {
      out << "[not packed]";
    }
    out << std::endl;
  } catch (...) {
    out.flags(flags);
    out.precision(precision);
    throw;
  }
  out.flags(flags);
  out.precision(precision);
}

void TileTensor::printTtInfo(std::shared_ptr<const TileTensor> tt, const std::string& title,
                             std::ostream& out)
{
  if (tt) {
    tt->printInfo(title, out);
    return;
  }
  if (!title.empty())
    out << title << ": ";
  out << " not initialized" << std::endl;
}

// Counts a save of all used tiles without writing anything, then marks the tensor unpacked as if
// its tiles had gone to disk.
void TileTensor::fakeSaveToFile()
{
  always_assert(he->getTraits().isDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(isPacked);
  const OperationCounter* counter = he->getOperationCounter();
  always_assert(counter != nullptr);
  counter->increaseOpCounter(isEncrypted() ? heop::C_SAVE : heop::P_SAVE,
                             getChainIndex(), getCurrentDevice().first, getNumUsedTiles());
  // Cleared last because getCurrentDevice above requires a packed tensor.
  isPacked = false;
}

void TileTensor::fakeLoadFromFile()
{
  always_assert(he->getTraits().isDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!isPacked);
  const OperationCounter* counter = he->getOperationCounter();
  always_assert(counter != nullptr);
  // Set before counting, since getCurrentDevice throws while the tensor is unpacked.
  isPacked = true;
  counter->increaseOpCounter(isEncrypted() ? heop::C_LOAD : heop::P_LOAD,
                             getChainIndex(), getCurrentDevice().first, getNumUsedTiles());
}

// The field order is the format and must match readBaseBody. Neither the digest nor the flag
// telling where the path came from is written; commitBaseBody sets both afresh.
void TileTensor::saveImpl(std::ostream& out) const
{
  shape.save(out);
  BinIoUtils::writeBool(out, isPacked);
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeInt32(out, lazyChainIndex);
  BinIoUtils::writeString(out, lazyLoadFile);
}

TileTensor::BaseBody TileTensor::readBaseBody(std::istream& in) const
{
  BaseBody body;
  body.shape.load(in);
  body.isPacked = BinIoUtils::readBool(in);
  const int32_t mode = BinIoUtils::readInt32(in);
  // The range is checked on the raw integer, before the cast to the enum.
  if (mode < NONE || mode > LAZY_LOADING)
    throw std::runtime_error("Illegal lazy mode " + std::to_string(mode) +
                             " in a saved tile tensor");
  body.lazyMode = static_cast<LazyMode>(mode);
  body.lazyChainIndex = BinIoUtils::readInt32(in);
  body.lazyLoadFile = BinIoUtils::readString(in, maxLazyLoadFileLength + 1);
  // A shape without dimensions skips these checks.
  if (body.shape.getNumDims() > 0) {
    // The tile array is sized from the shape, so a shape that cannot belong to this
    // context is refused before anything is allocated.
    if (body.shape.isIncomplete())
      throw std::runtime_error("A saved tile tensor has an incomplete shape");
    const int slots = body.shape.getNumSlotsInTile();
    if (slots != he->slotCount())
      throw std::runtime_error("A saved tile tensor has tiles of " + std::to_string(slots) +
                               " slots, while the context has " +
                               std::to_string(he->slotCount()));
  }
  return body;
}

void TileTensor::commitBaseBody(BaseBody&& body)
{
  shape = std::move(body.shape);
  isPacked = body.isPacked;
  lazyMode = body.lazyMode;
  lazyChainIndex = body.lazyChainIndex;
  lazyLoadFile = std::move(body.lazyLoadFile);
  // Any non-empty path that arrives this way is treated as coming from saved data until
  // setLazyLoadFile replaces it.
  lazyLoadFileFromSavedData = !lazyLoadFile.empty();
  lazyFileDigest.reset();
}

// Reading finishes before the commit starts, so a short or refused stream leaves these members as
// they were.
void TileTensor::loadImpl(std::istream& in)
{
  commitBaseBody(readBaseBody(in));
}

const std::string& TileTensor::lazyPathForWriting() const
{
  always_assert(!lazyLoadFile.empty());
  if (lazyLoadFileFromSavedData)
    throw std::runtime_error("The lazy-load file " + lazyLoadFile +
                             " came from saved data and is never written; set a lazy-load "
                             "file first");
  return lazyLoadFile;
}

// Looser than the rule for writing: a path from saved data may still be read if it lies under the
// accepted directories.
std::string TileTensor::lazyPathForReading() const
{
  always_assert(!lazyLoadFile.empty());
  if (lazyLoadFileFromSavedData && !TTLazyFile::isUnderTrustedDir(lazyLoadFile))
    throw std::runtime_error("The lazy-load file " + lazyLoadFile +
                             " came from saved data and lies outside the temporary and cache "
                             "directories; set a lazy-load file first");
  return lazyLoadFile;
}

void TileTensor::saveToLazyFile()
{
  // The digest is replaced only once the write has returned, so a throw leaves the earlier one in
  // place.
  lazyFileDigest = TTLazyFile::write(lazyPathForWriting(), [this](std::ostream& out) { save(out); });
}

// This tensor supplies the path and the expected digest, while the content goes to the other one.
// The digest is unset if no write has been made since the path was last changed or loaded.
void TileTensor::loadFromLazyFile(TileTensor& into) const
{
  TTLazyFile::read(lazyPathForReading(), lazyFileDigest, [&into](std::istream& in) { into.load(in); });
}

// Compares addresses: two separate contexts with identical settings still count as different.
void TileTensor::checkSameContext(const TileTensor& other) const
{
  if (he != other.he)
    throw std::invalid_argument("The operands of a tile tensor operation belong to different "
                                "HE contexts");
}

} // namespace norvanta
