/*
 * Lays out plain filters and biases in tile tensor shapes, encodes or encrypts them, and supplies
 * the filter tile for each step of a convolution. The constructor or loadImpl fills the state.
 * After that a convolution opens the cache with initCache, asks getFiltersExternalIterator which
 * filter tiles meet an input tile, fetches each through getMaskedFilterTile, and ends with
 * clearCache. Filter tiles are either stored ready-made in the filter tensor or made on demand,
 * and tilesMadeOnDemand decides which path the cache, sleep and wakeup follow. Tile requests may
 * come from several threads, so the shared cache is guarded by a mutex.
 */
#include "norvanta/math/tiletensor/TTConvFilters.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/GeneralRemapIteratorTarget.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTInterleavedTileMask.h"

#include <complex>
#include <stdexcept>

namespace norvanta {

namespace {

// Registration runs during static initialization. The string has to equal what getClassNameImpl
// returns, since saved objects are matched to their loader by that name.
const bool registeredTTConvFilters = Saveable::registerLoader<TTConvFilters>("TTConvFilters");

} // namespace

TTConvFilters::TTConvFilters(const HeContext& he) : config(he) {}

TTConvFilters::TTConvFilters(const TTConvConfig& configIn,
                             const std::shared_ptr<const DoubleTensor>& plainFilters,
                             const std::shared_ptr<const DoubleTensor>& plainBiases)
    : config(configIn)
{
  // Finalizing comes first because the shapes, chain indices and modes read below are taken from
  // the finalized copy, not from configIn.
  config.finalize();
  // These two checks make the later dereferences of filterShape and biasShape valid: a plain
  // tensor is present exactly when its shape is.
  always_assert((plainFilters != nullptr) == config.filterShape.has_value());
  always_assert((plainBiases != nullptr) == config.biasShape.has_value());
  if (plainFilters) {
    // Entry i lists the target dims of plain dim i. The filter shape starts with the window rows
    // and columns, so input dim d sits at d + 2. With channelDims {2} and filtersDim 3 the mapping
    // becomes {{0}, {1}, {4}, {5}}. A negative filtersDim leaves the last entry empty.
    std::vector<std::vector<int>> mapping{{0}, {1}, {}, {}};
    for (int c : config.channelDims)
      mapping[2].push_back(c + 2);
    if (config.filtersDim >= 0)
      mapping[3].push_back(config.filtersDim + 2);
    recordFilterTiles =
        config.he.getTraits().isCircuit() && !config.encrypted && config.lazyMode != LAZY_LOADING;
    if (recordFilterTiles) {
      // The laid-out values are kept beside the tensor because maskedRecordedTile later reads
      // single tiles from them.
      auto values = std::make_shared<DoubleTensor>(layOut(*config.filterShape, *plainFilters, mapping));
      auto p = std::make_shared<PTileTensor>(config.he);
      // LAZY_ENCODING is used here whatever config.lazyMode says. loadImpl relies on this mode to
      // recognize a recorded filter tensor, so changing it here means changing the test there too.
      TTEncoder(config.he, LAZY_ENCODING).encode(*p, *config.filterShape, *values,
                                                 config.filtersChainIndex);
      filters = p;
      filterValues = values;
    } else {
      filters = encodeMappedConditionalEncrypt(config.encrypted, *config.filterShape,
                                               *plainFilters, mapping, config.filtersChainIndex,
                                               config.filtersLazyFile);
    }
    allOnesMask.assign(config.he.slotCount(), 1);
  }
  if (plainBiases) {
    // The split works on a copy, so config.biasShape keeps its form. Dim numbers can shift in the
    // split, which is why the mapping goes through dimMap: if dim 2 became dim 3, channelDims {2}
    // gives {{3}}. The at() calls throw if a dim has no entry.
    TTShape split = *config.biasShape;
    const std::map<int, int> dimMap = config.splitShapeDueToInternalStrides(split);
    std::vector<std::vector<int>> mapping(1);
    // Plain biases have a single dim. It runs over the filters when channels are summed, and over
    // the channels otherwise.
    if (config.sumOverChannels) {
      if (config.filtersDim >= 0)
        mapping[0].push_back(dimMap.at(config.filtersDim));
    } else {
      for (int c : config.channelDims)
        mapping[0].push_back(dimMap.at(c));
    }
    biases = encodeMappedConditionalEncrypt(config.encrypted, split, *plainBiases, mapping,
                                            config.biasesChainIndex, config.biasesLazyFile);
  }
}

TTConvFilters::~TTConvFilters()
{
  // The convolution clears the cache after its loop; this covers an early exit.
  for (PTile* t : filterTileCache)
    delete t;
}

std::shared_ptr<TileTensor> TTConvFilters::encodeMappedConditionalEncrypt(
    bool encrypt, const TTShape& shape, const DoubleTensor& plain,
    const std::vector<std::vector<int>>& mapping, int chainIndex, const std::string& lazyFile) const
{
  return encodeConditionalEncrypt(encrypt, shape, layOut(shape, plain, mapping), chainIndex,
                                  lazyFile);
}

// Walks plain with src while the remap target moves dst to the matching position in the laid-out
// tensor, so one src.next() advances both. The result has the original sizes of shape, before any
// division into tiles.
DoubleTensor TTConvFilters::layOut(const TTShape& shape, const DoubleTensor& plain,
                                   const std::vector<std::vector<int>>& mapping) const
{
  const std::vector<int> sizes = shape.getOriginalSizes(false);
  DoubleTensor laidOut(sizes);
  TensorIterator dst(sizes);
  GeneralRemapIteratorTarget remap(dst, mapping);
  const std::vector<int> srcShape = plain.getShape();
  // The mapping is checked against the source shape before the walk, because the copy loop below
  // writes through raw pointers with no bounds check of its own.
  remap.validate(srcShape);
  TensorIterator src(srcShape);
  src.setTarget(remap);
  const double* in = plain.data();
  double* out = laidOut.data();
  do
    out[dst.getPos()] = in[src.getPos()];
  while (src.next());
  return laidOut;
}

std::shared_ptr<TileTensor> TTConvFilters::encodeConditionalEncrypt(bool encrypt,
                                                                    const TTShape& shape,
                                                                    const DoubleTensor& plain,
                                                                    int chainIndex,
                                                                    const std::string& lazyFile) const
{
  const HeContext& he = config.he;
  TTEncoder enc(he, config.lazyMode);
  // With the lazyGpu flag the encoder is pointed at the CPU device, so the encoding done here does
  // not go to the default device.
  if (norvantaInternalFlags().lazyGpu())
    enc.getEncoder().setDefaultDevice(DEVICE_CPU, 0);
  // File names that came with a loaded configuration are untrusted paths.
  const bool fromSavedData = config.lazyFilesFromSavedData();
  if (!encrypt) {
    auto res = std::make_shared<PTileTensor>(he);
    // The lazy file is attached before encoding, so the encoder already finds it on the tensor;
    // the encrypted branch keeps the same order.
    res->setLazyLoadFile(lazyFile, fromSavedData);
    enc.encode(*res, shape, plain, chainIndex);
    return res;
  }
  auto res = std::make_shared<CTileTensor>(he);
  res->setLazyLoadFile(lazyFile, fromSavedData);
  enc.encodeEncrypt(*res, shape, plain, chainIndex);
  return res;
}

// Input dim i corresponds to filter dim i + 2. Clamping fixes a filter dim to the input tile's
// coordinate, which leaves the window dims and the filters dim to iterate. For example, with
// filtersDim 3 and an input tile at index 1 of dim 2, filter dim 4 is held at 1.
TensorIterator TTConvFilters::getFiltersExternalIterator(const TensorIterator& inputIterator) const
{
  if (!filters)
    return TensorIterator({config.imageDims[0].filterSize, config.imageDims[1].filterSize}, false);
  const TTShape& fs = *config.filterShape;
  TensorIterator it(fs.getExternalSizes(), true);
  for (int i = 0; i < inputIterator.getNumDims(); ++i) {
    if (i == config.filtersDim || i + 2 >= fs.getNumDims())
      continue;
    // A filter dim with a single external tile serves every input coordinate. Clamping it to an
    // input index above 0 would point past its end, so it is left alone.
    if (fs.getDim(i + 2).getExternalSize() != 1)
      it.clamp(i + 2, inputIterator.getIndex(i));
  }
  return it;
}

std::unique_ptr<PTile> TTConvFilters::encodeMask(const std::vector<int>& values, int chainIndex) const
{
  Encoder enc(config.he);
  auto res = std::make_unique<PTile>(config.he);
  enc.encode(*res, values, chainIndex);
  return res;
}

// Makes one filter tile from the lazily held tensor; an empty mask asks for the unmasked tile. The
// caller owns the result.
std::unique_ptr<PTile> TTConvFilters::lazyTile(int filterTileIndex, const std::vector<int>& mask) const
{
  std::unique_ptr<Tile> t = filters->getTileByFlatIndexLazy(filterTileIndex, mask);
  PTile* p = dynamic_cast<PTile*>(t.get());
  // The check precedes release(), so on a wrong tile type the exception still lets t free the
  // tile.
  if (p == nullptr)
    throw std::runtime_error("TTConvFilters: a filter tile encoded on the fly must be a PTile");
  t.release();
  return std::unique_ptr<PTile>(p);
}

// Looks in the cache, makes the tile on a miss and tries to store it. If the index is at or above
// filterCacheSize, or the cache is not open, the caller receives the tile with owned set to true
// and must delete it. With a size of 1000, index 999 can be cached and index 1000 cannot.
Tile* TTConvFilters::cachedLazyTile(bool& owned, int filterTileIndex) const
{
  const bool cacheable = filterTileIndex >= 0 && filterTileIndex < filterCacheSize;
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // The vector is empty while the cache is closed, so this size test also serves as the test for
    // an open cache.
    const bool inCache = static_cast<size_t>(filterTileIndex) < filterTileCache.size();
    if (inCache && filterTileCache[filterTileIndex] != nullptr) {
      owned = false;
      return filterTileCache[filterTileIndex];
    }
    if (inCache && recordFilterTiles) {
      // A recorded tile costs no encoding, and a second recording of it by a thread that
      // lost the race would stay in the circuit: it is made under the lock.
      PTile*& slot = filterTileCache[filterTileIndex];
      slot = lazyTile(filterTileIndex, {}).release();
      owned = false;
      return slot;
    }
  }
  // Encoded without the lock, so threads missing different slots work at once.
  std::unique_ptr<PTile> fresh = lazyTile(filterTileIndex, {});
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // The size is tested again because the lock was dropped during the encoding and the earlier
    // answer may no longer hold.
    if (static_cast<size_t>(filterTileIndex) < filterTileCache.size()) {
      // A thread that lost the race keeps nothing: the stored tile serves every caller
      // until clearCache().
      PTile*& slot = filterTileCache[filterTileIndex];
      if (slot == nullptr)
        slot = fresh.release();
      owned = false;
      return slot;
    }
  }
  owned = true;
  return fresh.release();
}

// Picks one of three sources: no filters (the mask itself is the tile), ready-made filter tiles,
// or tiles made on demand. A null result has two meanings that allZero separates: with allZero
// false the input needs no multiplication, and with allZero true the contribution is zero and is
// skipped. chainIndex is used just for masks without filters, since filter tiles bring their own.
Tile* TTConvFilters::getMaskedFilterTile(bool& allZero, bool& owned, int chainIndex,
                                         int filterTileIndex, const TTInterleavedTileMask& mask,
                                         int rowOffset, int colOffset, bool applyMask,
                                         int tileIndex) const
{
  allZero = false;
  owned = false;
  const bool dryRun = config.he.getTraits().isDebugEmpty();
  if (!filters) {
    if (!applyMask)
      return nullptr;
    if (dryRun) {
      std::unique_ptr<PTile> t = encodeMask(allOnesMask, chainIndex);
      owned = true;
      return t.release();
    }
    std::vector<int> m;
    mask.genMask(m, rowOffset, colOffset, tileIndex);
    if (allZeroes(m)) {
      allZero = true;
      return nullptr;
    }
    std::unique_ptr<PTile> t = encodeMask(m, chainIndex);
    owned = true;
    return t.release();
  }
  if (!tilesMadeOnDemand()) {
    const Tile& t = filters->getTileByFlatIndex(filterTileIndex);
    // This is the tile inside the filter tensor, not a copy. The const_cast serves the return
    // type; the caller must neither change nor delete it.
    if (!applyMask)
      return const_cast<Tile*>(&t);
    // The mask is multiplied in place, so it is applied to a clone; otherwise the stored tile
    // would stay masked for later positions.
    std::unique_ptr<Tile> clone = t.clone();
    if (dryRun) {
      multiplyFilterWithMask(*clone, allOnesMask);
      owned = true;
      return clone.release();
    }
    std::vector<int> m;
    if (!mask.genMask(m, rowOffset, colOffset, tileIndex)) {
      // Nothing to mask; the tile still goes one chain index down, like a masked one.
      clone->reduceChainIndex();
      owned = true;
      return clone.release();
    }
    if (allZeroes(m)) {
      allZero = true;
      return nullptr;
    }
    multiplyFilterWithMask(*clone, m);
    owned = true;
    return clone.release();
  }
  if (!applyMask)
    return cachedLazyTile(owned, filterTileIndex);
  std::vector<int> m;
  // allZeroes is also true for an empty vector, so the result of genMask is tested first. A tile
  // that needs no mask must not be taken for one that contributes nothing.
  if (mask.genMask(m, rowOffset, colOffset, tileIndex) && allZeroes(m)) {
    allZero = true;
    return nullptr;
  }
  // Masked tiles bypass the cache, whose slots are keyed by filter tile index alone and could not
  // tell one mask from another.
  std::unique_ptr<PTile> t =
      recordFilterTiles ? maskedRecordedTile(filterTileIndex, m) : lazyTile(filterTileIndex, m);
  owned = true;
  return t.release();
}

// An encrypted tile is multiplied by the mask encoded at the tile's own chain index. A plaintext
// tile is decoded, multiplied slot by slot and encoded again one index lower: values {2, 3} with
// mask {1, 0} at index 5 become {2, 0} at index 4.
void TTConvFilters::multiplyFilterWithMask(Tile& tile, const std::vector<int>& mask) const
{
  if (auto* c = dynamic_cast<CTile*>(&tile)) {
    std::unique_ptr<PTile> m = encodeMask(mask, c->getChainIndex());
    c->multiplyPlain(*m);
    return;
  }
  auto* p = dynamic_cast<PTile*>(&tile);
  if (p == nullptr)
    throw std::runtime_error("Filter must be PTile ot CTile");
  // In a dry run the plaintext's values are not touched. The chain index still drops and the
  // decoding is still counted, so later steps and the operation counts follow the real path.
  if (config.he.getTraits().isDebugEmpty()) {
    p->reduceChainIndex();
    if (const OperationCounter* counter = config.he.getOperationCounter())
      counter->increaseOpCounter(heop::DECODE_DOUBLE, p->getChainIndex(),
                                 p->getCurrentDevice().first);
    return;
  }
  Encoder enc(config.he);
  // Decoding as complex keeps imaginary parts that a real decoding would lose.
  std::vector<std::complex<double>> vals = enc.decodeComplex(*p);
  if (vals.size() != mask.size())
    throw std::runtime_error("InterleavedConvolution: sizes of mask (" +
                             std::to_string(mask.size()) + ") and filter tile (" +
                             std::to_string(vals.size()) + ") are different");
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] *= static_cast<double>(mask[i]);
  enc.encode(*p, vals, p->getChainIndex() - 1);
}

std::unique_ptr<PTile> TTConvFilters::maskedRecordedTile(int filterTileIndex,
                                                        const std::vector<int>& mask) const
{
  // The recorded extraction of a tile cannot carry a mask, so the masked values are
  // encoded as an ordinary plaintext, at the chain index a masked filter tile has.
  std::vector<double> values;
  TTEncoder::extractTileValues(values, *filterValues, *config.filterShape, filterTileIndex, nullptr);
  // An empty mask leaves the values unchanged, yet the tile is still encoded one chain index down,
  // so masked and unmasked tiles of one convolution end at the same level.
  for (size_t i = 0; i < values.size() && i < mask.size(); ++i)
    values[i] *= mask[i];
  auto res = std::make_unique<PTile>(config.he);
  Encoder(config.he).encode(*res, values, filters->getChainIndex() - 1);
  return res;
}

bool TTConvFilters::allZeroes(const std::vector<int>& mask)
{
  for (int v : mask)
    if (v != 0)
      return false;
  return true;
}

bool TTConvFilters::requiresMultiplication(const TTShape& shape) const
{
  return config.needMasks(shape) || filters != nullptr;
}

void TTConvFilters::initCache() const
{
  if (filterCacheSize == 0 || !tilesMadeOnDemand())
    return;
  // clearCache runs before the lock is taken because it locks the same non-recursive mutex. It
  // frees tiles left from an earlier convolution, whose pointers assign would otherwise overwrite.
  clearCache();
  std::lock_guard<std::mutex> lock(cacheMutex);
  filterTileCache.assign(filterCacheSize, nullptr);
}

// Deletes tiles that were handed out with owned set to false, so no thread may still be using one
// when this is called.
void TTConvFilters::clearCache() const
{
  if (filterCacheSize == 0 || !tilesMadeOnDemand())
    return;
  std::lock_guard<std::mutex> lock(cacheMutex);
  for (PTile* t : filterTileCache)
    delete t;
  filterTileCache.clear();
}

void TTConvFilters::sleep()
{
  // A filter tensor that serves tiles on demand is left as it is, here and in wakeup, so the two
  // calls stay a matching pair.
  if (filters && !tilesMadeOnDemand())
    filters->sleep(false);
  if (biases)
    biases->sleep(false);
}

void TTConvFilters::wakeup()
{
  if (filters && !tilesMadeOnDemand())
    filters->wakeup();
  if (biases)
    biases->wakeup();
}

void TTConvFilters::debugPrint(const std::string& title, Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "", title);
  if (filters)
    filters->debugPrint("Filters", verbosity, out);
  else
    out << "No filters" << std::endl;
  if (biases)
    biases->debugPrint("Biases", verbosity, out);
  else
    out << "No Biases" << std::endl;
}

int32_t TTConvFilters::getContextId() const
{
  return config.he.getContextId();
}

// Each tensor is preceded by a presence flag, in the order loadImpl reads them. recordFilterTiles
// and filterValues are not written; loadImpl derives them from the loaded tensor and the context.
void TTConvFilters::saveImpl(std::ostream& out) const
{
  config.save(out);
  BinIoUtils::writeBool(out, filters != nullptr);
  if (filters)
    filters->save(out);
  BinIoUtils::writeBool(out, biases != nullptr);
  if (biases)
    biases->save(out);
}

namespace {

std::shared_ptr<TileTensor> loadTileTensor(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<TileTensor>(he, in, "TileTensor");
}

} // namespace

// Everything that reads or decodes works on locals, and the members change after the last of these
// steps. An exception while reading therefore leaves the object untouched.
void TTConvFilters::loadImpl(std::istream& in)
{
  TTConvConfig c(config.he);
  c.load(in);
  std::shared_ptr<TileTensor> f;
  std::shared_ptr<TileTensor> b;
  if (BinIoUtils::readBool(in))
    f = loadTileTensor(config.he, in);
  if (BinIoUtils::readBool(in))
    b = loadTileTensor(config.he, in);
  // Filters recorded tile by tile keep their values lazily; they are recorded so again.
  const auto lazyFilters = std::dynamic_pointer_cast<PTileTensor>(f);
  const bool record = config.he.getTraits().isCircuit() && lazyFilters && c.filterShape &&
                      lazyFilters->getLazyMode() == LAZY_ENCODING && lazyFilters->isSleeping();
  std::shared_ptr<const DoubleTensor> values;
  if (record)
    values = std::make_shared<DoubleTensor>(TTEncoder(config.he).decodeDouble(*lazyFilters));
  // The old cache must be cleared before config and recordFilterTiles are replaced, because
  // clearCache uses both to decide whether there is anything to free.
  clearCache();
  config = c;
  filters = std::move(f);
  biases = std::move(b);
  allOnesMask.clear();
  recordFilterTiles = record;
  filterValues = std::move(values);
}

} // namespace norvanta
