#pragma once

#include "norvanta/circuit/CtxtCache.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace norvanta {
namespace circuit {

class Node;

/// Joins the ciphertext caches of one run (at most one memory cache and one disk
/// cache): a cache missing an id gets it from the registered cache that is cheapest
/// to bring it from, and an id can be evicted one level down. The hub owns no cache;
/// registration happens before the run's threads start.
class CacheHub
{
public:
  /// No source for an id.
  static constexpr int32_t NO_SOURCE = 2147483647;

  /// Cost of bringing a tile from a cache kind (first) to a cache kind (second).
  static const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>, int32_t>& costsMap();

  /// @throws std::invalid_argument "CacheHub::registerCache - given cache is
  ///         nullptr."; std::runtime_error "CacheHub::registerCache - cache of type
  ///         CtxtCacheMem already set." (or CtxtCacheDisk); nothing changes then.
  void registerCache(CtxtCache* cache);
  /// @throws std::invalid_argument "CacheHub::removeCache - given cache is nullptr.".
  void removeCache(CtxtCache* cache);
  std::set<CtxtCache*> getCachesById(uint64_t id) const;
  /// The lowest cost of bringing id to a cache of the target kind and, through out,
  /// the cache it would come from (out unchanged when none holds it).
  /// @throws std::out_of_range "map::at" for a kind outside the table.
  int32_t getCost(uint64_t id, CtxtCache::CacheType target, CtxtCache** out) const;
  /// Copies (or, from disk, moves) the id's tile into target; returns what the
  /// source's getById returned. At once {target kind, 0} when target holds the id.
  /// @throws std::runtime_error "CacheHub::bringIdToCache - the given ID was not found
  ///         in the cache hub. ID: <id>".
  CtxtCache::CacheInfo bringIdToCache(uint64_t id, CtxtCache* target) const;
  /// Evicts id from cache one level down (GPU to memory, otherwise to disk). Nothing
  /// when the cache lacks the id.
  /// @throws std::runtime_error "CacheHub::cacheNode - disk cache is not set." before
  ///         the tile is taken out.
  void cacheNode(uint64_t id, CtxtCache* cache) const;
  /// @throws std::runtime_error "handle this...".
  void cacheNode(std::shared_ptr<Node> node, CtxtCache* cache) const;
  /// @throws std::runtime_error "CacheHub::verifyAllCachesReady - all caches with
  ///         unlabeled inputs should be encrypted before circuit run.".
  void verifyAllCachesReady() const;
  void retireInputs(const std::shared_ptr<Node>& node) {}

private:
  std::set<CtxtCache*> caches;
  CtxtCache* diskCache = nullptr;
  CtxtCache* memCache = nullptr;
};

} // namespace circuit
} // namespace norvanta
