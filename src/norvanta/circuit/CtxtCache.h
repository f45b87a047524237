#pragma once

#include "norvanta/circuit/LeveledRawValues.h"
#include "norvanta/base/Saveable.h"

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class Tile;
class CTile;
class PTile;
class CTileTensor;

namespace circuit {

class CacheHub;

/// The abstract store of tiles of a circuit run: ciphertext and plaintext tiles by
/// node id, ciphertext tiles by label, and the raw values of the circuit's
/// unlabeled inputs until they are encrypted. The concrete caches (memory, disk)
/// belong to circuit execution; an operation they do not provide throws
/// std::runtime_error "<operation> not implemented" and changes nothing.
class CtxtCache : public Saveable
{
public:
  /// Cache kinds.
  enum CacheType : int32_t
  {
    CACHE_MEM = 0,
    CACHE_DISK = 1,
    CACHE_GPU = 2,
  };

  /// The kind and device of the cache a tile came from.
  struct CacheInfo
  {
    CacheType type = CACHE_MEM;
    int32_t deviceId = 0;

    /// "RAM", "Disk", or "GPU<id>-Memory".
    /// @throws std::runtime_error "CacheInfo::toString - invalid cache type." for
    ///         another kind.
    std::string toString() const;
  };

  explicit CtxtCache(const HeContext& he);
  ~CtxtCache() override;

  /// The context id of the run's context.
  int32_t getContextId() const override;

  virtual std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id);
  virtual void encrypt();
  virtual bool hasIdReady(const uint64_t& id) const = 0;
  virtual CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id);
  virtual CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) const;
  virtual void merge(CtxtCache& other);
  virtual void setByIdCopy(const uint64_t& id, const Tile& tile);
  virtual void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) = 0;
  virtual void setByIdMove(const uint64_t& id, Tile&& tile);
  virtual void setPtxtById(const uint64_t& id, PTile&& tile);
  virtual void removeById(const uint64_t& id);
  virtual bool hasByLabel(const std::string& label) const;
  virtual bool isReadyByLabel(const std::string& label) const;
  /// Shares a new copy of the tile through setByLabelShare.
  virtual void setByLabelCopy(const std::string& label, const CTile& tile);
  /// Stores a copy of every tile of the packed tensor through the single-tile form,
  /// the k-th tile of the external iterator (k from 1) under label + "-tensor-" + k.
  /// @throws std::runtime_error "This tile tensor has not been packed" before
  ///         anything is stored; as the single-tile form.
  virtual void setByLabelCopy(const std::string& label, const CTileTensor& tensor);
  /// Moves the tile's contents into a new shared tile and passes it to setByLabelShare.
  virtual void setByLabelMove(const std::string& label, CTile& tile);
  virtual void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile);
  virtual void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) = 0;
  /// The bytes held in memory by the tiles counted so far, read under the lock.
  virtual int64_t getMemoryUsed() const;
  virtual std::vector<uint64_t> getCtxtIdsInMemory() const = 0;
  virtual CacheType getCacheType() const = 0;

  void setCacheHub(CacheHub* hub) { cacheHub = hub; }
  /// @throws assert_error "cacheHub != nullptr" when no hub is set.
  CacheHub* getCacheHub();

  /// Fills `out` with the ciphertext tile of the id.
  /// @throws std::runtime_error "Expecting CTile but found something else" when the
  ///         tile is missing or a plaintext; `out` is then unchanged.
  CacheInfo getCtxtById(std::shared_ptr<CTile>& out, const uint64_t& id);
  /// As getCtxtById, for a plaintext tile ("Expecting PTile but found something else").
  CacheInfo getPtxtById(std::shared_ptr<PTile>& out, const uint64_t& id);

  /// Keeps the raw values of an unlabeled input until encrypt; an id already
  /// present keeps its first values.
  void setById(const uint64_t& id, const std::vector<std::complex<double>>& values,
               int chainIndex);

  /// Adds (or subtracts) the tile's estimated size to the memory total. The caller
  /// holds the cache mutex.
  /// @throws assert_error "tileMem > 0 || he->getTraits().isMockup()" for a
  ///         non-positive size outside a mockup context; the total is unchanged.
  void updateMemoryUsedUnsafe(std::shared_ptr<Tile> tile, bool add);

  /// The raw values waiting for encrypt, by node id.
  const std::map<uint64_t, LeveledRawValues>& getPlaintextCache() const
  {
    return plaintextCacheById;
  }

protected:
  /// size_t count, then per entry (ascending id): uint64 id and the saved raw values.
  void saveImpl(std::ostream& out) const override;
  /// Reads what saveImpl wrote; entries are merged only after the whole part was
  /// read, so a refused load leaves the cache as it was.
  /// @throws std::runtime_error on a short read, a count above MAX_LOADED_ENTRIES or
  ///         a bad raw-values header.
  void loadImpl(std::istream& in) override;

  /// Largest number of raw-value entries a load accepts.
  static constexpr uint64_t MAX_LOADED_ENTRIES = 10000000;

  /// The listing every kind of cache prints: how many tiles it knows by id and by
  /// label and how many raw values wait, then (by verbosity) the ids and labels and
  /// the values. The caller holds the cache mutex.
  template <typename ById, typename ByLabel>
  void printContents(const ById& byId, const ByLabel& byLabel, Verbosity verbosity,
                     std::ostream& out) const
  {
    std::vector<uint64_t> ids;
    std::vector<std::string> labels;
    for (const auto& entry : byId)
      ids.push_back(entry.first);
    for (const auto& entry : byLabel)
      labels.push_back(entry.first);
    printContentsOf(ids, labels, verbosity, out);
  }

private:
  void printContentsOf(const std::vector<uint64_t>& ids, const std::vector<std::string>& labels,
                       Verbosity verbosity, std::ostream& out) const;

protected:

  const HeContext* he;
  mutable std::mutex mutex;
  std::map<uint64_t, LeveledRawValues> plaintextCacheById;
  std::map<uint64_t, std::shared_ptr<Tile>> cacheById;
  std::map<std::string, std::shared_ptr<Tile>> cacheByLabel;
  int64_t memoryUsed = 0;
  CacheHub* cacheHub = nullptr;
};

} // namespace circuit
} // namespace norvanta
