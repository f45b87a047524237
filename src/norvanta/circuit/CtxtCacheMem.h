#pragma once

#include "norvanta/circuit/CtxtCache.h"
#include "norvanta/base/Verbosity.h"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>

namespace norvanta {
namespace circuit {

/// The ciphertext cache of a run that keeps every tile in process memory (on the
/// CPU). A missing id is fetched through the cache hub by one thread while other
/// readers of that id wait. Saved under "CtxtCacheMem".
class CtxtCacheMem : public CtxtCache
{
public:
  explicit CtxtCacheMem(const HeContext& he);
  ~CtxtCacheMem() override;

  std::string getClassNameImpl() const override { return "CtxtCacheMem"; }
  CacheType getCacheType() const override { return CACHE_MEM; }

  /// The stored tile itself; a missing id is brought by the hub (one thread per id,
  /// the others poll every 100 ms).
  /// @throws assert_error "cacheHub != nullptr" for a missing id without a hub; the
  ///         hub's "not found" error.
  CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) override;
  CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) const override;
  /// Removes and returns the tile; null when absent.
  std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id) override;
  bool hasIdReady(const uint64_t& id) const override;
  /// @throws assert_error "c->getCurrentDevice().first == DEVICE_CPU"; the duplicate
  ///         error "Adding a Ctxt to cache but id <id> already exists in cache.".
  void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) override;
  void setByIdCopy(const uint64_t& id, const Tile& tile) override;
  /// @throws std::runtime_error "setByIdMove: Unknown tile type."; the duplicate
  ///         error (the argument is then not moved from).
  void setByIdMove(const uint64_t& id, Tile&& tile) override;
  /// @throws "Adding a Ptxt to cache but id <id> already exists in cache.".
  void setPtxtById(const uint64_t& id, PTile&& tile) override;
  using CtxtCache::setByLabelCopy;
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile) override;
  /// @throws std::out_of_range "map::at" for an absent id.
  void removeById(const uint64_t& id) override;
  void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) override;
  bool hasByLabel(const std::string& label) const override;
  bool isReadyByLabel(const std::string& label) const override;
  std::vector<uint64_t> getCtxtIdsInMemory() const override;
  /// Encrypts every raw value (OpenMP) into the id table, which it replaces; the
  /// raw values are emptied. A failure leaves the cache as it was.
  void encrypt() override;
  /// Takes over the entries of another memory cache that this one lacks.
  /// @throws std::runtime_error "Trying to add a cache that is not CtxtCacheMem into
  ///         CtxtCacheMem.".
  void merge(CtxtCache& other) override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  void unsafeDebugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads the whole body first; a refused load leaves the cache as it was.
  void loadImpl(std::istream& in) override;

private:
  void insertUnsafe(const uint64_t& id, std::shared_ptr<Tile> tile, const char* kind);

  std::map<uint64_t, std::unique_ptr<std::mutex>> idMutexes;
};

} // namespace circuit
} // namespace norvanta
