/*
 * Provides the part of the tile store that does not depend on where tiles are kept: refusing
 * defaults for optional operations, typed lookups, the raw input values and the memory total. The
 * label-storing helpers and typed lookups end in virtual calls, so a concrete cache supplies the
 * storage by overriding those. One mutex guards the shared state, but only some methods take it;
 * the others rely on the caller holding it.
 */
#include "norvanta/circuit/CtxtCache.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <stdexcept>

namespace norvanta {
namespace circuit {

namespace {

// Being noreturn lets the stubs below with a return type end without a return statement.
[[noreturn]] void notImplemented(const std::string& what)
{
  throw std::runtime_error(what + " not implemented");
}

} // namespace

std::string CtxtCache::CacheInfo::toString() const
{
  // There is no default case: a value outside the enum, such as one made by a cast, falls through
  // to the throw.
  switch (type) {
  case CACHE_MEM:
    return "RAM";
  case CACHE_DISK:
    return "Disk";
  case CACHE_GPU:
    return "GPU" + std::to_string(deviceId) + "-Memory";
  }
  throw std::runtime_error("CacheInfo::toString - invalid cache type.");
}

// Only the address is kept, so the context must outlive the cache.
CtxtCache::CtxtCache(const HeContext& he) : he(&he) {}
CtxtCache::~CtxtCache() = default;

int32_t CtxtCache::getContextId() const { return he->getContextId(); }

std::shared_ptr<Tile> CtxtCache::getAndDeleteById(const uint64_t&) { notImplemented("getAndDeleteById"); }
void CtxtCache::encrypt() { notImplemented("CtxtCache::encrypt"); }
// The const and non-const forms are separate virtuals; overriding one leaves the other throwing.
CtxtCache::CacheInfo CtxtCache::getById(std::shared_ptr<Tile>&, const uint64_t&) { notImplemented("getById"); }
CtxtCache::CacheInfo CtxtCache::getById(std::shared_ptr<Tile>&, const uint64_t&) const { notImplemented("getById"); }
void CtxtCache::merge(CtxtCache&) { notImplemented("merge"); }
void CtxtCache::setByIdCopy(const uint64_t&, const Tile&) { notImplemented("setByIdCopy"); }
void CtxtCache::setByIdMove(const uint64_t&, Tile&&) { notImplemented("setByIdMove"); }
void CtxtCache::setPtxtById(const uint64_t&, PTile&&) { notImplemented("setPtxtById"); }
void CtxtCache::removeById(const uint64_t&) { notImplemented("removeById"); }
bool CtxtCache::hasByLabel(const std::string&) const { notImplemented("hasByLabel"); }
bool CtxtCache::isReadyByLabel(const std::string&) const { notImplemented("isReadyByLabel"); }
void CtxtCache::setByLabelShare(const std::string&, std::shared_ptr<CTile>) { notImplemented("setByLabelShare"); }

void CtxtCache::setByLabelCopy(const std::string& label, const CTile& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(tile));
}

void CtxtCache::setByLabelCopy(const std::string& label, const CTileTensor& tensor)
{
  tensor.validatePacked();
  TensorIterator it = tensor.getExternalIterator();
  int k = 1;
  do {
    // Goes through the virtual single-tile overload, so an override of that decides how the tiles
    // are stored. If it throws midway, the tiles stored before stay.
    setByLabelCopy(label + "-tensor-" + std::to_string(k), tensor.getTileByFlatIndex(it.getPos()));
    ++k;
  } while (it.next());
}

void CtxtCache::setByLabelMove(const std::string& label, CTile& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(std::move(tile)));
}

int64_t CtxtCache::getMemoryUsed() const
{
  // The mutex is not recursive, so this must not be called by code that already holds it.
  std::lock_guard<std::mutex> lock(mutex);
  return memoryUsed;
}

CacheHub* CtxtCache::getCacheHub()
{
  always_assert(cacheHub != nullptr);
  return cacheHub;
}

CtxtCache::CacheInfo CtxtCache::getCtxtById(std::shared_ptr<CTile>& out, const uint64_t& id)
{
  std::shared_ptr<Tile> tile;
  const CacheInfo info = getById(tile, id);
  // The cast of an empty pointer is empty, so a null tile ends in the same error as one of the
  // wrong kind. Working on a local pointer keeps the caller's untouched until the check has
  // passed.
  auto c = std::dynamic_pointer_cast<CTile>(tile);
  if (!c)
    throw std::runtime_error("Expecting CTile but found something else");
  out = std::move(c);
  return info;
}

CtxtCache::CacheInfo CtxtCache::getPtxtById(std::shared_ptr<PTile>& out, const uint64_t& id)
{
  std::shared_ptr<Tile> tile;
  const CacheInfo info = getById(tile, id);
  auto p = std::dynamic_pointer_cast<PTile>(tile);
  if (!p)
    throw std::runtime_error("Expecting PTile but found something else");
  out = std::move(p);
  return info;
}

void CtxtCache::setById(const uint64_t& id, const std::vector<std::complex<double>>& values,
                        int chainIndex)
{
  std::lock_guard<std::mutex> lock(mutex);
  // Checked first so that a repeated id does not build a copy of the values for nothing.
  if (plaintextCacheById.count(id))
    return;
  plaintextCacheById.emplace(id, LeveledRawValues(values, chainIndex));
}

void CtxtCache::updateMemoryUsedUnsafe(std::shared_ptr<Tile> tile, bool add)
{
  // The size is estimated anew on each call, so the total returns to its old value only if the
  // tile gives the same estimate when added and when subtracted. The tile must not be null.
  const int64_t tileMem = tile->getEstimatedMemoryUsageBytes();
  always_assert(tileMem > 0 || he->getTraits().isMockup());
  memoryUsed += add ? tileMem : -tileMem;
}

// Writes only the raw values, not the tiles. It takes no lock, because the disk cache calls it
// with the mutex already held.
void CtxtCache::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, plaintextCacheById.size());
  for (const auto& [id, values] : plaintextCacheById) {
    BinIoUtils::writeUint64(out, id);
    values.save(out);
  }
}

void CtxtCache::loadImpl(std::istream& in)
{
  const uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  std::map<uint64_t, LeveledRawValues> loaded;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    loaded[id].load(in);
  }
  // Unlike setById, a loaded entry replaces the values already kept under its id; ids the stream
  // does not name stay.
  for (auto& [id, values] : loaded)
    plaintextCacheById[id] = std::move(values);
}

void CtxtCache::printContentsOf(const std::vector<uint64_t>& ids,
                                const std::vector<std::string>& labels, Verbosity verbosity,
                                std::ostream& out) const
{
  // The address tells apart the listings of several caches printed to the same stream.
  const void* self = this;
  out << self << "->cacheById has " << ids.size() << " ctiles" << std::endl;
  out << self << "->cacheByLabel has " << labels.size() << " ctiles" << std::endl;
  out << self << "->plaintextCacheById has " << plaintextCacheById.size() << " raw values"
      << std::endl;
  if (verbosity >= VERBOSITY_LOW) {
    out << "Ids I know:" << std::endl;
    for (uint64_t id : ids)
      out << "\t" << id << std::endl;
    out << "Labels I know:" << std::endl;
    for (const std::string& label : labels)
      out << "\t" << label << std::endl;
  }
  if (verbosity >= VERBOSITY_DETAILED)
    for (const auto& [id, values] : plaintextCacheById) {
      out << "SET " << id;
      values.print(out);
    }
}

} // namespace circuit
} // namespace norvanta
