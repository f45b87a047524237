/*
 * Keeps tiles in maps in process memory, one by id and one by label, beside the raw values that
 * still wait for encryption. The setters by id share one insert step, which refuses a taken id and
 * updates the memory count while the cache's mutex is held. A read that misses asks the cache hub
 * to bring the tile and then looks again, so it returns only once the tile is in the id map. Tiles
 * stored by label become readable by id after translateLabelsToIds, and raw values after encrypt.
 */
#include "norvanta/circuit/CtxtCacheMem.h"

#include "norvanta/circuit/CacheHub.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <chrono>
#include <omp.h>
#include <thread>

namespace norvanta {
namespace circuit {

namespace {

// Runs during static initialization, so the loader is known before any load asks for it; the name
// has to equal what getClassNameImpl returns.
const bool registeredCtxtCacheMem = Saveable::registerLoader<CtxtCacheMem>("CtxtCacheMem");

constexpr int64_t MAX_LABEL_LENGTH = 10240;

// Only builds the error; the caller throws it. For example, kind "Ctxt" and key "7" give "Adding a
// Ctxt to cache but id 7 already exists in cache."
std::runtime_error duplicate(const char* kind, const std::string& key)
{
  return std::runtime_error(std::string("Adding a ") + kind + " to cache but id " + key +
                            " already exists in cache.");
}

} // namespace

CtxtCacheMem::CtxtCacheMem(const HeContext& he) : CtxtCache(he) {}

CtxtCacheMem::~CtxtCacheMem() = default;

CtxtCache::CacheInfo CtxtCacheMem::getById(std::shared_ptr<Tile>& out, const uint64_t& id)
{
  // This is the result for a hit and for a thread that merely waited; a thread that called the hub
  // returns the hub's CacheInfo instead.
  CacheInfo result{CACHE_MEM, 0};
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    const auto it = cacheById.find(id);
    if (it != cacheById.end()) {
      out = it->second;
      return result;
    }
    // The claim lives behind a unique_ptr in a map whose entries are not erased, so the reference
    // stays valid after the mutex is released below.
    std::mutex& claim = *idMutexes.try_emplace(id, std::make_unique<std::mutex>()).first->second;
    // The hub must be called without the cache's mutex: the setters of this class lock it, and a
    // std::mutex cannot be taken twice by one thread.
    lock.unlock();
    if (claim.try_lock()) {
      std::lock_guard<std::mutex> held(claim, std::adopt_lock);
      result = getCacheHub()->bringIdToCache(id, this);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Locked again before the loop looks the id up once more; leaving the loop by return releases
    // it.
    lock.lock();
  }
}

// A miss writes to idMutexes and lets the hub fill the cache, so even a const lookup needs the
// non-const version.
CtxtCache::CacheInfo CtxtCacheMem::getById(std::shared_ptr<Tile>& out, const uint64_t& id) const
{
  return const_cast<CtxtCacheMem*>(this)->getById(out, id);
}

std::shared_ptr<Tile> CtxtCacheMem::getAndDeleteById(const uint64_t& id)
{
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = cacheById.find(id);
  if (it == cacheById.end())
    return nullptr;
  std::shared_ptr<Tile> tile = it->second;
  // Counted out while the entry still exists; the local pointer keeps the tile alive past the
  // erase and hands it to the caller.
  updateMemoryUsedUnsafe(tile, false);
  cacheById.erase(it);
  return tile;
}

bool CtxtCacheMem::hasIdReady(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(mutex);
  return cacheById.count(id) != 0;
}

// The caller holds the mutex. The id is checked before the memory count changes, so a refused
// insert alters nothing, and the count is updated before the pointer is moved into the map.
void CtxtCacheMem::insertUnsafe(const uint64_t& id, std::shared_ptr<Tile> tile, const char* kind)
{
  if (cacheById.count(id))
    throw duplicate(kind, std::to_string(id));
  updateMemoryUsedUnsafe(tile, true);
  cacheById.emplace(id, std::move(tile));
}

void CtxtCacheMem::setByIdShare(const uint64_t& id, std::shared_ptr<Tile> c)
{
  // The tile is shared with the caller, so it is not moved between devices here; it has to be on
  // the CPU already.
  always_assert(c->getCurrentDevice().first == DEVICE_CPU);
  std::lock_guard<std::mutex> lock(mutex);
  insertUnsafe(id, std::move(c), "Ctxt");
}

void CtxtCacheMem::setByIdCopy(const uint64_t& id, const Tile& tile)
{
  // Cloning and moving to the CPU happen before the lock, so other threads wait only for the
  // insert, and the caller's tile stays on its own device.
  std::shared_ptr<Tile> copy = tile.cloneSharedPtr();
  copy->toDevice(DEVICE_CPU, 0);
  std::lock_guard<std::mutex> lock(mutex);
  insertUnsafe(id, std::move(copy), "Ctxt");
}

void CtxtCacheMem::setByIdMove(const uint64_t& id, Tile&& tile)
{
  // The concrete type is needed to move-construct the stored tile, since a Tile reference alone
  // does not tell which class to build.
  CTile* c = dynamic_cast<CTile*>(&tile);
  PTile* p = dynamic_cast<PTile*>(&tile);
  if (!c && !p)
    throw std::runtime_error("setByIdMove: Unknown tile type.");
  std::lock_guard<std::mutex> lock(mutex);
  // Checked before the argument is moved from, so a refused call changes nothing.
  if (cacheById.count(id))
    throw duplicate("Ctxt", std::to_string(id));
  std::shared_ptr<Tile> stored;
  if (c)
    stored = std::make_shared<CTile>(std::move(*c));
  else
    stored = std::make_shared<PTile>(std::move(*p));
  insertUnsafe(id, stored, "Ctxt");
  // The map shares this tile, so moving it also moves the cached one; the mutex is still held, so
  // no locked lookup sees it on another device.
  stored->toDevice(DEVICE_CPU, 0);
}

void CtxtCacheMem::setPtxtById(const uint64_t& id, PTile&& tile)
{
  std::lock_guard<std::mutex> lock(mutex);
  if (cacheById.count(id))
    throw duplicate("Ptxt", std::to_string(id));
  auto stored = std::make_shared<PTile>(std::move(tile));
  insertUnsafe(id, stored, "Ptxt");
  stored->toDevice(DEVICE_CPU, 0);
}

void CtxtCacheMem::setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile)
{
  // Moves the caller's shared tile itself, and does so before the label is checked, so the tile is
  // on the CPU even when the label is refused.
  tile->toDevice(DEVICE_CPU, 0);
  std::lock_guard<std::mutex> lock(mutex);
  if (cacheByLabel.count(label))
    throw duplicate("Ctxt", label);
  updateMemoryUsedUnsafe(tile, true);
  cacheByLabel.emplace(label, std::move(tile));
}

void CtxtCacheMem::removeById(const uint64_t& id)
{
  std::lock_guard<std::mutex> lock(mutex);
  // at() throws for an absent id before the memory count is touched.
  const std::shared_ptr<Tile> tile = cacheById.at(id);
  updateMemoryUsedUnsafe(tile, false);
  cacheById.erase(id);
}

void CtxtCacheMem::translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId)
{
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [label, tile] : cacheByLabel) {
    const auto it = labelToId.find(label);
    // The tile is shared, not copied. An id that is already cached keeps its tile, as emplace does
    // not overwrite.
    if (it != labelToId.end())
      cacheById.emplace(it->second, tile);
  }
  cacheByLabel.clear();
}

bool CtxtCacheMem::hasByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(mutex);
  return cacheByLabel.count(label) != 0;
}

bool CtxtCacheMem::isReadyByLabel(const std::string& label) const { return hasByLabel(label); }

std::vector<uint64_t> CtxtCacheMem::getCtxtIdsInMemory() const
{
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<uint64_t> ids;
  ids.reserve(cacheById.size());
  for (const auto& entry : cacheById)
    ids.push_back(entry.first);
  return ids;
}

// Works in three steps under the mutex: list the raw values, encrypt them in parallel into a
// separate vector, then replace the id map in one go.
void CtxtCacheMem::encrypt()
{
  std::lock_guard<std::mutex> lock(mutex);
  const Encoder encoder(*he);
  // The loop below needs entries by index, which a map does not offer. The pointers stay valid
  // because the raw values are not changed until the end.
  std::vector<std::pair<uint64_t, const LeveledRawValues*>> entries;
  for (const auto& [id, values] : plaintextCacheById)
    entries.emplace_back(id, &values);
  std::vector<std::shared_ptr<Tile>> tiles(entries.size());
  OmpExceptionCatcher catcher;
  const int n = static_cast<int>(entries.size());
  // Contiguous chunks in id order, one per thread; each thread fills its own slots.
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      auto tile = std::make_shared<CTile>(*he);
      encoder.encodeEncrypt(*tile, entries[i].second->getSlotValues(),
                            entries[i].second->getChainIndex());
      tiles[i] = std::move(tile);
    });
  // An exception may not leave an OpenMP region, so the catcher keeps it until here. Throwing
  // before the id map is replaced and the raw values are cleared leaves both as they were.
  catcher.rethrow();
  std::map<uint64_t, std::shared_ptr<Tile>> table;
  for (int i = 0; i < n; ++i)
    table.emplace(entries[i].first, std::move(tiles[i]));
  cacheById = std::move(table);
  plaintextCacheById.clear();
}

void CtxtCacheMem::merge(CtxtCache& other)
{
  auto* o = dynamic_cast<CtxtCacheMem*>(&other);
  if (o == nullptr)
    throw std::runtime_error("Trying to add a cache that is not CtxtCacheMem into CtxtCacheMem.");
  // Without this return, merging a cache into itself would end with the clears below emptying it.
  if (o == this)
    return;
  // map::merge moves just the entries whose key is absent here. With ids {1, 2} here and {2, 3}
  // there, this cache keeps its own 2 and gains 3; the other 2 is dropped by the clear.
  cacheById.merge(o->cacheById);
  o->cacheById.clear();
  cacheByLabel.merge(o->cacheByLabel);
  o->cacheByLabel.clear();
  plaintextCacheById.merge(o->plaintextCacheById);
  o->plaintextCacheById.clear();
}

void CtxtCacheMem::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(mutex);
  unsafeDebugPrint(title, verbosity, out);
}

// Takes no lock, for callers that already hold the mutex; debugPrint is the locking form.
void CtxtCacheMem::unsafeDebugPrint(const std::string&, Verbosity verbosity, std::ostream& out) const
{
  printContents(cacheById, cacheByLabel, verbosity, out);
}

// The order is a format that loadImpl relies on: the base part, the number of ids, each id with
// its tile, then the number of labels and each label with its tile.
void CtxtCacheMem::saveImpl(std::ostream& out) const
{
  CtxtCache::saveImpl(out);
  BinIoUtils::writeUint64(out, cacheById.size());
  for (const auto& [id, tile] : cacheById) {
    BinIoUtils::writeUint64(out, id);
    tile->save(out);
  }
  BinIoUtils::writeUint64(out, cacheByLabel.size());
  for (const auto& [label, tile] : cacheByLabel) {
    BinIoUtils::writeString(out, label);
    tile->save(out);
  }
}

void CtxtCacheMem::loadImpl(std::istream& in)
{
  // Everything is read into a fresh cache first and taken over only at the end.
  CtxtCacheMem loaded(*he);
  loaded.CtxtCache::loadImpl(in);
  const uint64_t numById = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (uint64_t i = 0; i < numById; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    loaded.cacheById[id] = Saveable::loadAndVerifyClass<Tile>(*he, in, "Tile");
  }
  const uint64_t numByLabel = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (uint64_t i = 0; i < numByLabel; ++i) {
    const std::string label = BinIoUtils::readString(in, MAX_LABEL_LENGTH);
    loaded.cacheByLabel[label] = Saveable::loadAndVerifyClass<CTile>(*he, in, "CTile");
  }
  // Loaded entries join those already present: an equal key is overwritten, other keys stay.
  for (auto& [id, values] : loaded.plaintextCacheById)
    plaintextCacheById[id] = std::move(values);
  for (auto& [id, tile] : loaded.cacheById)
    cacheById[id] = std::move(tile);
  for (auto& [label, tile] : loaded.cacheByLabel)
    cacheByLabel[label] = std::move(tile);
}

} // namespace circuit
} // namespace norvanta
