#pragma once

#include "norvanta/circuit/CtxtCache.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/Printable.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace norvanta {
namespace circuit {

/// The ciphertext cache of a run that keeps its tiles in files "tile<n>" of one
/// directory. A store claims a slot, hands it to a small pool of writer threads and
/// returns at once; a read loads the file (or, while the file is being written,
/// clones the tile being written). At most 1024 disk accesses are in progress at a
/// time. Saved under "CtxtCacheDisk" without the directory.
class CtxtCacheDisk : public CtxtCache
{
public:
  static constexpr int NUM_SLOTS = 1024;
  /// The most writer threads one cache runs: starting a thread per write costs more
  /// than the write of a small tile, and a few writers keep the disk busy.
  static constexpr int MAX_WRITERS = 4;

  /// One disk access in progress; an empty identifier marks a free slot.
  struct ThreadInfo : public Printable
  {
    /// Stays empty: the writes of a slot run on the cache's pool of writers.
    std::thread thread;
    std::string identifier;
    std::string filename;
    std::shared_ptr<Tile> tile;
    bool writeToCacheById = false;
    bool isWriting = false;

    void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = std::cout) const override;
  };

  /// A cache over dir, which is created (one level) when missing. Tiles are written
  /// through SafeFileWriter, unsynced: a link planted at a tile's name is refused.
  /// @throws std::invalid_argument when dir holds a NUL.
  /// @throws std::runtime_error when dir is a symbolic link (nothing is created).
  /// @throws boost::filesystem::filesystem_error when dir cannot be created.
  CtxtCacheDisk(const HeContext& he, const std::string& dir);
  /// A cache without a directory (what a load gives).
  explicit CtxtCacheDisk(const HeContext& he);
  /// Waits until every access has ended and stops the writers; the files stay.
  ~CtxtCacheDisk() override;

  std::string getClassNameImpl() const override { return "CtxtCacheDisk"; }
  CacheType getCacheType() const override { return CACHE_DISK; }
  const std::string& getDir() const { return dir; }

  /// Starts the write of the tile unless the id is listed or being written.
  /// @throws std::runtime_error "Cannot start another disk access." when every slot
  ///         is busy; nothing started.
  void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) override;
  using CtxtCache::setByLabelCopy;
  /// As setByIdShare, for a copy of the tile under a label.
  void setByLabelCopy(const std::string& label, const CTile& tile) override;
  /// The tile of the id, loaded from its file, or a clone of the tile being written.
  /// A tile file names the file it was written as and carries the digest of its tile;
  /// a file of another entry or a changed one is refused.
  /// @throws std::runtime_error "CtxtCacheDisk::getById - getById was already been
  ///         called for the given ID. ID: <id>"; "CtxtCacheDisk::getById - no tile is
  ///         cached under the ID <id>"; a file that names another file, does not match
  ///         its digest or the one this cache kept when it wrote it; the load errors
  ///         (bytes after the tile in its file included); assert_error "!(dir.empty())"
  ///         for a cache without a directory.
  CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) override;
  bool hasIdReady(const uint64_t& id) const override;
  bool isReadingId(const uint64_t& id) const;
  bool hasByLabel(const std::string& label) const override;
  /// Encrypts every raw value and writes it, waiting for free slots; returns once
  /// every write has ended.
  /// @throws the first encryption or write failure; raw values stay then.
  void encrypt() override;
  void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) override;
  /// Does nothing: the listing and the file stay.
  void removeById(const uint64_t& id) override {}
  std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }

  /// The first slot with this identifier and kind (any kind for the empty
  /// identifier, which finds the first free slot); -1 when none.
  int findCachingThread(const std::string& identifier, bool byId) const;
  /// Returns once every slot is free.
  void waitAllWritesFinish() const;
  /// Throws the first failure of a writer thread since the last call, if any.
  void rethrowWriteFailure();

  const std::map<uint64_t, std::string>& getFilesById() const { return filesById; }
  const std::map<std::string, std::string>& getFilesByLabel() const { return filesByLabel; }
  uint64_t getNextFileIndex() const { return nextFileIndex; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  void unsafeDebugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const;

protected:
  /// Waits for every access first.
  void saveImpl(std::ostream& out) const override;
  /// Replaces the listing (ids, labels, raw values) whole once every access has ended;
  /// the next file index stays above every file this cache wrote before. Accepts only
  /// file names "tile" followed by an index in decimal, each file and key listed once
  /// and every index below the saved next index; a refused load leaves the cache as
  /// it was.
  void loadImpl(std::istream& in) override;

  /// Starts one write; the lock is held by the caller.
  /// @throws std::runtime_error "Cannot start another disk access."; or, when no
  ///         writer runs and none can be started, the error of starting a thread
  ///         (nothing started).
  void performWriteToDisk(const std::string& identifier, std::shared_ptr<Tile> tile, bool byId);
  /// Writes the tile of one slot, lists its file and frees the slot.
  static void writeTileToDisk(CtxtCacheDisk* that, std::string identifier, int index);

  std::array<ThreadInfo, NUM_SLOTS> threadInfos;

private:
  std::string dir;
  uint64_t nextFileIndex = 0;
  std::map<uint64_t, std::string> filesById;
  std::map<std::string, std::string> filesByLabel;
  // The digest of each file this cache wrote, checked when it reads the file back.
  std::map<std::string, std::string> digests;
  // The first failure of a writer thread not yet reported.
  OmpExceptionCatcher writeFailures;

  // Frees the slot and wakes whoever waits for one; the lock is held by the caller.
  void freeSlot(int index);
  // Waits, under the lock, until pred holds; a slot freed by a subclass without a
  // wake-up is still seen within 10 ms.
  template <typename Pred>
  void waitForSlots(std::unique_lock<std::mutex>& lock, Pred pred) const;
  // The body of each writer thread: takes the slots of pending writes in order.
  void runWriter();

  // The pool, its queue of slots to write and the stop flag, guarded by the mutex.
  std::vector<std::thread> writers;
  std::deque<int> pendingWrites;
  bool stopping = false;
  std::condition_variable writeQueued;
  mutable std::condition_variable slotFreed;
};

} // namespace circuit
} // namespace norvanta
