/*
 * Moves tiles between the registered memory, disk and GPU caches, choosing each source by a fixed
 * cost table. A fetch finds the caches that hold the id ready, prices each against the target's
 * kind, reads from the cheapest and stores the tile in the target. An eviction takes the tile out
 * of its cache and hands it to the memory or disk cache. The registered set and the two cache
 * pointers are read without a lock, so registration must not overlap with fetches or evictions.
 */
#include "norvanta/circuit/CacheHub.h"

#include "norvanta/circuit/CtxtCacheDisk.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/base/AlwaysAssert.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace norvanta {
namespace circuit {

const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>, int32_t>& CacheHub::costsMap()
{
  using C = CtxtCache;
  // Keys are source kind, then target kind. Routes between GPUs or between disk and GPU cost the
  // sum of their legs through memory: disk to GPU is 100 + 10 = 110, GPU to GPU 10 + 10 = 20.
  static const std::map<std::pair<C::CacheType, C::CacheType>, int32_t> costs{
      {{C::CACHE_MEM, C::CACHE_MEM}, 1},    {{C::CACHE_MEM, C::CACHE_DISK}, 100},
      {{C::CACHE_MEM, C::CACHE_GPU}, 10},   {{C::CACHE_DISK, C::CACHE_MEM}, 100},
      {{C::CACHE_DISK, C::CACHE_DISK}, 50}, {{C::CACHE_DISK, C::CACHE_GPU}, 110},
      {{C::CACHE_GPU, C::CACHE_MEM}, 10},   {{C::CACHE_GPU, C::CACHE_DISK}, 110},
      {{C::CACHE_GPU, C::CACHE_GPU}, 20}};
  return costs;
}

void CacheHub::registerCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument("CacheHub::registerCache - given cache is nullptr.");
  const CtxtCache::CacheType type = cache->getCacheType();
  if (type == CtxtCache::CACHE_MEM) {
    // Registering the same cache again is accepted; a different second one is refused before any
    // field changes.
    if (memCache != nullptr && memCache != cache)
      throw std::runtime_error("CacheHub::registerCache - cache of type CtxtCacheMem already set.");
    memCache = cache;
  } else if (type == CtxtCache::CACHE_DISK) {
    if (diskCache != nullptr && diskCache != cache)
      throw std::runtime_error("CacheHub::registerCache - cache of type CtxtCacheDisk already set.");
    diskCache = cache;
  }
  // GPU caches have no slot of their own, so several can be registered.
  caches.insert(cache);
  cache->setCacheHub(this);
}

void CacheHub::removeCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument("CacheHub::removeCache - given cache is nullptr.");
  if (caches.erase(cache) == 0)
    return;
  if (memCache == cache)
    memCache = nullptr;
  if (diskCache == cache)
    diskCache = nullptr;
}

std::set<CtxtCache*> CacheHub::getCachesById(uint64_t id) const
{
  std::set<CtxtCache*> res;
  for (CtxtCache* c : caches)
    if (c->hasIdReady(id))
      res.insert(c);
  return res;
}

int32_t CacheHub::getCost(uint64_t id, CtxtCache::CacheType target, CtxtCache** out) const
{
  int32_t best = NO_SOURCE;
  for (CtxtCache* c : getCachesById(id)) {
    const int32_t cost = costsMap().at({c->getCacheType(), target});
    // Strictly smaller, so on a tie the first cache in set order stays. With a GPU target and the
    // id in memory and on disk, 10 beats 110.
    if (cost < best) {
      best = cost;
      if (out != nullptr)
        *out = c;
    }
  }
  return best;
}

CtxtCache::CacheInfo CacheHub::bringIdToCache(uint64_t id, CtxtCache* target) const
{
  const CtxtCache::CacheType targetType = target->getCacheType();
  // A target that already holds the id needs nothing; fetching it again would only
  // fail as a duplicate.
  if (target->hasIdReady(id))
    return {targetType, 0};
  CtxtCache* source = nullptr;
  std::shared_ptr<Tile> tile;
  CtxtCache::CacheInfo result;
  while (true) {
    const int32_t cost = getCost(id, targetType, &source);
    // Tested before the missing-id check, so a tile already fetched is still stored when no cache
    // holds the id any more.
    if (tile)
      break;
    if (cost == NO_SOURCE)
      throw std::runtime_error(
          "CacheHub::bringIdToCache - the given ID was not found in the cache hub. ID: " +
          std::to_string(id));
    always_assert(source != nullptr);
    if (source->getCacheType() == CtxtCache::CACHE_DISK) {
      auto& disk = dynamic_cast<CtxtCacheDisk&>(*source);
      // While the disk cache is reading this id, wait and price the sources again; a cheaper cache
      // that has gained the id meanwhile then wins.
      if (disk.isReadingId(id)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
    }
    // A GPU source wins only when memory lacks the id, since memory's 10 would beat 20. With a
    // disk cache registered, the tile is then requested through the memory cache.
    if (targetType == CtxtCache::CACHE_GPU && source->getCacheType() == CtxtCache::CACHE_GPU &&
        diskCache != nullptr) {
      always_assert(memCache != nullptr);
      result = memCache->getById(tile, id);
      break;
    }
    result = source->getById(tile, id);
  }
  if (source != nullptr && source->getCacheType() == CtxtCache::CACHE_DISK)
    target->setByIdMove(id, std::move(*tile));
  else
    target->setByIdCopy(id, *tile);
  return result;
}

void CacheHub::cacheNode(uint64_t id, CtxtCache* cache) const
{
  // Checked before the tile is taken out, so a refused eviction loses nothing.
  if (!cache->hasIdReady(id))
    return;
  // Needed for a GPU eviction too, although that tile goes to memory.
  if (diskCache == nullptr)
    throw std::runtime_error("CacheHub::cacheNode - disk cache is not set.");
  if (cache->getCacheType() == CtxtCache::CACHE_GPU)
    always_assert(memCache != nullptr);
  std::shared_ptr<Tile> tile = cache->getAndDeleteById(id);
  if (!tile)
    return;
  if (cache->getCacheType() == CtxtCache::CACHE_GPU)
    memCache->setByIdMove(id, std::move(*tile));
  else
    diskCache->setByIdShare(id, tile);
}

void CacheHub::cacheNode(std::shared_ptr<Node>, CtxtCache*) const
{
  throw std::runtime_error("handle this...");
}

void CacheHub::verifyAllCachesReady() const
{
  for (CtxtCache* c : caches)
    if (!c->getPlaintextCache().empty())
      throw std::runtime_error("CacheHub::verifyAllCachesReady - all caches with unlabeled inputs "
                               "should be encrypted before circuit run.");
}

} // namespace circuit
} // namespace norvanta
