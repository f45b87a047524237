/*
 * Holds the tiles of ciphertext and plaintext tile tensors in one flat vector and carries them
 * through copying, resizing, lazy sleep and wake-up, saving and loading. The vector and its
 * external sizes change together in most paths, while shape, packed flag and lazy state live in
 * the base class and are updated separately. Sleep writes the tiles out if asked and then frees
 * them; wake-up loads a temporary tensor, compares it with this one and only then takes its tiles.
 * Loading works the same way: tiles are read into locals first and swapped in by a step that
 * cannot throw. Parallel loops collect exceptions inside the region and rethrow them after it.
 */
#include "norvanta/math/tiletensor/impl/TileArrayTensor.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/TensorIterator.h"

#include <omp.h>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// The initialisers run for their side effect during static initialisation, tying each class name
// to the loader of that type; the bool exists only to give the call a place to run.
const bool registeredC = Saveable::registerLoader<CTileTensor>("CTileTensor");
const bool registeredP = Saveable::registerLoader<PTileTensor>("PTileTensor");

// Copies src into dst (of src's size) tile by tile in parallel: each thread allocates
// the tiles it assigns.
template <typename TileT>
void copyTilesInParallel(std::vector<TileT>& dst, const std::vector<TileT>& src)
{
  // dst must already have src's size, since the threads assign by index and a vector cannot grow
  // safely under concurrent access.
  const int n = static_cast<int>(src.size());
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (n > 1)
  // An exception may not leave an OpenMP region, or the program terminates, so each assignment
  // runs inside the catcher and a failure surfaces only at rethrow.
  for (int i = 0; i < n; ++i)
    catcher.run([&] { dst[i] = src[i]; });
  catcher.rethrow();
}

} // namespace

template <typename Derived, typename TileT>
TileArrayTensor<Derived, TileT>::TileArrayTensor(const HeContext& he) : TileTensor(he)
{
}

template <typename Derived, typename TileT>
TileArrayTensor<Derived, TileT>::TileArrayTensor(const HeContext& he, const TTShape& shape)
    : TileTensor(he)
{
  // Checked before any member is set or tile allocated, because the tile count is derived from the
  // shape.
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  this->shape = shape;
  resetTiles(shape);
}

template <typename Derived, typename TileT>
TileArrayTensor<Derived, TileT>::TileArrayTensor(const TileArrayTensor& src)
    : TileTensor(src), extents(src.extents)
{
  // On one thread a plain vector copy allocates each tile once; in parallel the tiles
  // are first made empty and then assigned by their own threads.
  if (src.tiles.size() < 2 || omp_get_max_threads() < 2) {
    tiles = src.tiles;
    return;
  }
  // Gives the vector its final size with cheap empty tiles, so that the parallel copy only assigns
  // to existing elements.
  tiles.assign(src.tiles.size(), TileT(*he));
  copyTilesInParallel(tiles, src.tiles);
}

template <typename Derived, typename TileT>
TileArrayTensor<Derived, TileT>::TileArrayTensor(TileArrayTensor&& src) noexcept
    : TileTensor(src), tiles(std::move(src.tiles)), extents(std::move(src.extents))
{
  // The base part is copied, not moved, so the source keeps its shape and flags; clearing makes
  // its lack of tiles explicit.
  src.tiles.clear();
  src.extents.clear();
}

template <typename Derived, typename TileT>
TileArrayTensor<Derived, TileT>&
TileArrayTensor<Derived, TileT>::operator=(TileArrayTensor&& src) noexcept
{
  if (this == &src)
    return *this;
  TileTensor::operator=(src);
  tiles = std::move(src.tiles);
  extents = std::move(src.extents);
  // A vector that was moved from by assignment is valid but unspecified, so clearing is what
  // guarantees the source ends up empty.
  src.tiles.clear();
  src.extents.clear();
  return *this;
}

template <typename Derived, typename TileT>
TileArrayTensor<Derived, TileT>::~TileArrayTensor() = default;

template <typename Derived, typename TileT>
Derived& TileArrayTensor<Derived, TileT>::assignCopyOf(const Derived& src)
{
  if (this != &src) {
    // Everything that can throw happens while building the copy; the move that follows is
    // noexcept.
    Derived copy(src);
    derived() = std::move(copy);
  }
  return derived();
}

template <typename Derived, typename TileT>
std::shared_ptr<TileTensor> TileArrayTensor<Derived, TileT>::cloneSharedPtr() const
{
  return std::make_shared<Derived>(static_cast<const Derived&>(*this));
}

template <typename Derived, typename TileT>
Derived TileArrayTensor<Derived, TileT>::fromTiles(const HeContext& he, const TTShape& shape,
                                                   const std::vector<TileT>& tiles)
{
  // The count must match exactly: a shape using 6 tiles refuses a vector of 5 or 7 before a result
  // is allocated.
  if (static_cast<int>(tiles.size()) != shape.getNumUsedTiles())
    shape.reportError("Number of tiles in the given shape doesn't match the vector size. The "
                      "given shape has " +
                          std::to_string(shape.getNumUsedTiles()) +
                          " tiles. While the given vector is of size " +
                          std::to_string(tiles.size()) + ".",
                      -1);
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  Derived res(he, shape);
  copyTilesInParallel(res.tiles, tiles);
  // Set only after all copies have succeeded, as the constructor leaves the tensor unpacked.
  res.isPacked = true;
  return res;
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::resetTiles(const TTShape& forShape)
{
  releaseTiles();
  if (forShape.getNumDims() == 0)
    return;
  extents = forShape.getExternalSizes();
  const size_t n = static_cast<size_t>(forShape.getNumUsedTiles());
  tiles.reserve(n);
  for (size_t i = 0; i < n; ++i)
    tiles.emplace_back(*he);
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::releaseTiles()
{
  // Swapping with a temporary gives the memory back, whereas clear() would keep the vector's
  // capacity.
  std::vector<TileT>().swap(tiles);
  extents.clear();
}

// With 5 tiles and n = 3 the last two are erased; with 2 tiles and n = 3 one empty tile is
// appended. n must not be negative. The extents are left alone, so a caller that changes the
// layout has to update them itself.
template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::resizeTiles(int n)
{
  if (static_cast<int>(tiles.size()) > n)
    tiles.erase(tiles.begin() + n, tiles.end());
  tiles.reserve(n);
  while (static_cast<int>(tiles.size()) < n)
    tiles.emplace_back(*he);
}

template <typename Derived, typename TileT>
TileT& TileArrayTensor<Derived, TileT>::tileAt(int flatIndex)
{
  // With 6 tiles the indices 0 to 5 pass, while -1 and 6 are reported.
  if (flatIndex < 0 || flatIndex >= static_cast<int>(tiles.size()))
    reportIllegalFlatIndex(flatIndex);
  return tiles[flatIndex];
}

template <typename Derived, typename TileT>
const TileT& TileArrayTensor<Derived, TileT>::tileAt(int flatIndex) const
{
  if (flatIndex < 0 || flatIndex >= static_cast<int>(tiles.size()))
    reportIllegalFlatIndex(flatIndex);
  return tiles[flatIndex];
}

template <typename Derived, typename TileT>
TileT& TileArrayTensor<Derived, TileT>::tileAtIndices(const std::vector<int>& inds)
{
  validatePacked();
  return tileAt(tileIndsToFlatInd(inds));
}

template <typename Derived, typename TileT>
std::vector<size_t> TileArrayTensor<Derived, TileT>::getImplTensorStrides() const
{
  // For extents {2, 3} the strides are {1, 2}, so tile (1, 2) lies at flat index 1 + 2*2 = 5.
  return stridesOf(extents);
}

template <typename Derived, typename TileT>
int32_t TileArrayTensor<Derived, TileT>::getContextId() const
{
  return he->getContextId();
}

template <typename Derived, typename TileT>
int TileArrayTensor<Derived, TileT>::getChainIndex() const
{
  // A sleeping tensor has no tiles to ask, so the recorded index answers for it, packed or not.
  if (lazyMode != NONE)
    return lazyChainIndex;
  validatePacked();
  // Tile 0 stands for the whole tensor; the other tiles are not compared with it.
  return tiles.at(0).getChainIndex();
}

template <typename Derived, typename TileT>
bool TileArrayTensor<Derived, TileT>::shouldParallelize() const
{
  if (getCurrentDevice().first == DEVICE_GPU)
    return false;
  return tiles.size() > 1;
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::setChainIndexOfTiles(int chainIndex, bool parallel)
{
  // An unpacked tensor is acceptable only in a lazy mode, where the index can be recorded for
  // later.
  if (lazyMode == NONE || isPacked)
    validatePacked();
  Encoder(*he).validateChainIndex(chainIndex);
  if (lazyMode != NONE) {
    lazyChainIndex = chainIndex;
    if (!isPacked)
      return;
  }
  // If a tile fails here, tiles already processed keep the new chain index.
  forEachTile([&](int i) { tiles[i].setChainIndex(chainIndex); }, parallel);
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::forEachTile(const std::function<void(int)>& body,
                                                  bool parallel) const
{
  // With parallel set, body is called concurrently for different indices, so it should touch only
  // the tile it is given or data it guards itself.
  const int n = static_cast<int>(tiles.size());
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < n; ++i)
    catcher.run([&] { body(i); });
  catcher.rethrow();
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::sleepTiles(bool persist)
{
  const bool dryRun = he->getTraits().isDebugEmpty();
  if (persist) {
    always_assert(lazyMode == LAZY_LOADING);
    always_assert(!lazyLoadFile.empty());
    if (dryRun) {
      fakeSaveToFile();
      return;
    }
    // Must come before the flag and tiles are touched: if writing throws, the tensor is still
    // packed and complete.
    saveToLazyFile();
  }
  isPacked = false;
  // The dry-run context has no file to read the tiles back from, so its wake-up finds
  // them where sleep left them.
  if (!dryRun)
    releaseTiles();
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::wakeFromLazyFile()
{
  always_assert(!lazyLoadFile.empty());
  if (he->getTraits().isDebugEmpty()) {
    fakeLoadFromFile();
    return;
  }
  // Loading into a temporary keeps this tensor asleep and unchanged if the read or one of the
  // checks below fails.
  Derived tmp(*he);
  loadFromLazyFile(tmp);
  always_assert(tmp.getShape() == shape);
  always_assert(tmp.getChainIndex() == getChainIndex());
  if (!tmp.isPacked)
    throw std::runtime_error("The lazy-load file " + lazyLoadFile + " holds no tiles");
  adoptTilesOf(tmp);
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::adoptTilesOf(Derived& packed)
{
  // Only tiles and extents are taken, not the shape, so the caller must have made sure that the
  // shapes agree.
  tiles = std::move(packed.tiles);
  extents = std::move(packed.extents);
  isPacked = true;
}

template <typename Derived, typename TileT>
std::unique_ptr<Tile> TileArrayTensor<Derived, TileT>::gpuCopyOfTile(
    int flatIndex, const std::vector<int>& mask) const
{
  always_assert(norvantaInternalFlags().lazyGpu());
  if (!mask.empty())
    throw std::invalid_argument("Masks not supported");
  // The tile is copied first and the copy is moved to the device, leaving the tensor's own tile
  // where it was.
  auto tile = std::make_unique<TileT>(tileAt(flatIndex));
  tile->toDevice(DEVICE_GPU, 0);
  return tile;
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::debugPrintHead(const std::string& kind,
                                                     const std::string& title,
                                                     std::ostream& out) const
{
  PrintUtils::printTitle(out, kind, title);
  out << " ";
  shape.debugPrint("", VERBOSITY_REGULAR, out);
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::debugPrintTiles(Verbosity verbosity,
                                                      std::ostream& out) const
{
  out << std::endl << "Tile Tensor Tiles:" << std::endl;
  const Verbosity tileVerbosity =
      verbosity == VERBOSITY_EXTRA_DETAILED ? VERBOSITY_EXTRA_DETAILED : VERBOSITY_REGULAR;
  // The loop prints before advancing, so it expects at least one tile; at() throws if the
  // iterator's position has no tile behind it.
  TensorIterator it = getExternalIterator();
  do {
    out << it.getIndices() << std::endl;
    tiles.at(it.getPos()).debugPrint("Tile index " + std::to_string(it.getPos()), tileVerbosity,
                                     out);
  } while (it.next());
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::saveTiles(std::ostream& out) const
{
  // No tile count is written: readTiles derives it from the saved shape, so a packed tensor must
  // hold exactly the shape's used tiles. An unpacked one writes nothing, matching the early return
  // there.
  if (isPacked)
    for (const TileT& t : tiles)
      t.save(out);
}

template <typename Derived, typename TileT>
typename TileArrayTensor<Derived, TileT>::LoadedTiles
TileArrayTensor<Derived, TileT>::readTiles(std::istream& in, const BaseBody& body) const
{
  LoadedTiles loaded;
  if (!body.isPacked)
    return loaded;
  if (body.shape.getNumDims() == 0)
    throw std::runtime_error("A saved packed tile tensor has no shape");
  const int n = body.shape.getNumUsedTiles();
  // Tile by tile: a truncated body fails at its first missing tile instead of after
  // allocating the tile array its shape claims.
  for (int i = 0; i < n; ++i) {
    TileT t(*he);
    t.load(in);
    loaded.tiles.push_back(std::move(t));
  }
  loaded.extents = body.shape.getExternalSizes();
  return loaded;
}

template <typename Derived, typename TileT>
void TileArrayTensor<Derived, TileT>::commitTiles(LoadedTiles&& loaded) noexcept
{
  // Swapping cannot throw, which lets a loader commit after all reads have succeeded; the old
  // tiles pass to the caller's object and are freed with it.
  tiles.swap(loaded.tiles);
  extents.swap(loaded.extents);
}

// The member definitions are visible only in this source file, so another tile kind needs its own
// instantiation here to link.
template class TileArrayTensor<CTileTensor, CTile>;
template class TileArrayTensor<PTileTensor, PTile>;

} // namespace norvanta
