#include "norvanta/circuit/CtxtCacheDisk.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/Blake2b.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/SafeFileWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <omp.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace norvanta {
namespace circuit {

namespace {

const bool registeredCtxtCacheDisk = Saveable::registerLoader<CtxtCacheDisk>("CtxtCacheDisk");

constexpr int64_t MAX_CACHE_STRING_LENGTH = 10240;

// A loaded listing names only files this cache writes ("tile" and the index in
// decimal, as the writer spells it), so no saved cache can make a later read leave
// the directory. Returns the index, or nothing for any other name.
std::optional<uint64_t> tileFileIndex(const std::string& name)
{
  if (name.size() <= 4 || name.size() > 24 || name.compare(0, 4, "tile") != 0 ||
      (name[4] == '0' && name.size() > 5))
    return std::nullopt;
  uint64_t index = 0;
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9')
      return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    if (index > (UINT64_MAX - digit) / 10)
      return std::nullopt;
    index = index * 10 + digit;
  }
  // The next index must lie above every listed one.
  if (index == UINT64_MAX)
    return std::nullopt;
  return index;
}

// What opens every tile file, before the name of the file and the digest of the tile.
constexpr char TILE_FILE_MARK[8] = {'N', 'V', 'C', 'T', 'I', 'L', 'E', '1'};

// A tile file names itself: a file listed under one id and replaced by another's
// valid file (or copied in from another cache's folder) still names the file it was
// written as. The digest covers the tile's bytes. Returns the bytes written.
int64_t writeTileFile(std::ostream& out, const std::string& name, const Tile& tile, std::string& digest)
{
  std::ostringstream body;
  tile.save(body);
  const std::string bytes = body.str();
  Blake2b hash;
  hash.update(bytes.data(), bytes.size());
  digest = hash.finish();
  const auto start = out.tellp();
  out.write(TILE_FILE_MARK, sizeof(TILE_FILE_MARK));
  BinIoUtils::writeString(out, name);
  out.write(digest.data(), static_cast<std::streamsize>(digest.size()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  BinIoUtils::checkStream(out, "CtxtCacheDisk: writing tile file " + name);
  return static_cast<int64_t>(out.tellp() - start);
}

// The tile of a file written by writeTileFile as `name`, checked against the digest in
// the file and, when this cache wrote the file, the one it kept.
std::shared_ptr<Tile> readTileFile(const HeContext& he, std::istream& in, const std::string& name,
                                   const std::string* kept)
{
  const std::string what = "CtxtCacheDisk: the tile file " + name;
  char mark[sizeof(TILE_FILE_MARK)];
  in.read(mark, sizeof(mark));
  if (!in || !std::equal(mark, mark + sizeof(mark), TILE_FILE_MARK))
    throw std::runtime_error(what + " is not a tile file of a disk cache");
  const std::string named = BinIoUtils::readString(in, MAX_CACHE_STRING_LENGTH);
  if (named != name)
    throw std::runtime_error(what + " holds the tile written as " + named);
  std::string stored(Blake2b::DIGEST_SIZE, '\0');
  in.read(&stored[0], static_cast<std::streamsize>(stored.size()));
  BinIoUtils::checkStream(in, what);
  if (kept && *kept != stored)
    throw std::runtime_error(what + " does not hold the tile this cache wrote to it");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Blake2b hash;
  hash.update(bytes.data(), bytes.size());
  if (hash.finish() != stored)
    throw std::runtime_error(what + " is corrupt: its tile does not match its digest");
  std::istringstream body(bytes);
  auto tile = Saveable::loadAndVerifyClass<Tile>(he, body, "Tile");
  FileUtils::refuseBytesAfterObject(body, "tile file " + name);
  return tile;
}

// Tiles are written to a folder of the caller's choosing: a link there would send
// them wherever it points.
void refuseLinkAsDir(const std::string& dir)
{
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw std::runtime_error("Refusing to use " + dir +
                             " as the folder of a disk cache: it is a symbolic link");
}

} // namespace

void CtxtCacheDisk::ThreadInfo::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  out << "Identifier= " << identifier << ", filename= " << filename
      << ", writeToCacheById= " << writeToCacheById;
}

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he, const std::string& dir) : CtxtCache(he), dir(dir)
{
  FileUtils::checkPath(dir);
  refuseLinkAsDir(dir);
  FileUtils::createDir(dir);
  refuseLinkAsDir(dir);
}

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he) : CtxtCache(he) {}

CtxtCacheDisk::~CtxtCacheDisk()
{
  waitAllWritesFinish();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  writeQueued.notify_all();
  for (std::thread& w : writers)
    w.join();
}

template <typename Pred>
void CtxtCacheDisk::waitForSlots(std::unique_lock<std::mutex>& lock, Pred pred) const
{
  while (!pred())
    slotFreed.wait_for(lock, std::chrono::milliseconds(10));
}

void CtxtCacheDisk::freeSlot(int index)
{
  ThreadInfo& info = threadInfos[index];
  info.identifier.clear();
  info.filename.clear();
  info.tile.reset();
  slotFreed.notify_all();
}

void CtxtCacheDisk::runWriter()
{
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    writeQueued.wait(lock, [&] { return stopping || !pendingWrites.empty(); });
    if (pendingWrites.empty())
      return;
    const int index = pendingWrites.front();
    pendingWrites.pop_front();
    const std::string identifier = threadInfos[index].identifier;
    lock.unlock();
    writeTileToDisk(this, identifier, index);
    lock.lock();
  }
}

int CtxtCacheDisk::findCachingThread(const std::string& identifier, bool byId) const
{
  for (int i = 0; i < NUM_SLOTS; ++i) {
    const ThreadInfo& t = threadInfos[i];
    if (t.identifier == identifier && (identifier.empty() || t.writeToCacheById == byId))
      return i;
  }
  return -1;
}

void CtxtCacheDisk::performWriteToDisk(const std::string& identifier, std::shared_ptr<Tile> tile,
                                       bool byId)
{
  if (findCachingThread(identifier, byId) != -1)
    return;
  const int slot = findCachingThread("", byId);
  if (slot == -1)
    throw std::runtime_error("Cannot start another disk access.");
  ThreadInfo& info = threadInfos[slot];
  info.identifier = identifier;
  info.filename = "tile" + std::to_string(nextFileIndex);
  info.tile = std::move(tile);
  info.isWriting = true;
  info.writeToCacheById = byId;
  // One more writer while the pool is not full and every writer has work queued.
  if (writers.size() < static_cast<size_t>(MAX_WRITERS) && pendingWrites.size() >= writers.size()) {
    try {
      writers.emplace_back(&CtxtCacheDisk::runWriter, this);
    } catch (...) {
      // Without any writer the write would never run; with some, it waits its turn.
      if (writers.empty()) {
        info = ThreadInfo();
        throw;
      }
    }
  }
  pendingWrites.push_back(slot);
  ++nextFileIndex;
  writeQueued.notify_one();
}

void CtxtCacheDisk::writeTileToDisk(CtxtCacheDisk* that, std::string identifier, int index)
{
  std::string filename;
  std::shared_ptr<Tile> tileShare;
  bool byId = false;
  {
    std::lock_guard<std::mutex> lock(that->mutex);
    const ThreadInfo& info = that->threadInfos[index];
    filename = info.filename;
    tileShare = info.tile;
    byId = info.writeToCacheById;
  }
  try {
    always_assert(!(that->dir.empty()));
    always_assert(tileShare != nullptr);
    // Tile files are scratch data of one run: not synced to the disk. A link planted
    // at the name is refused, never written through, and a failed write leaves nothing.
    SafeFileWriter file(that->dir + "/" + filename, false, false);
    std::string digest;
    const int64_t bytes = writeTileFile(file.out(), filename, *tileShare, digest);
    file.commit();
    std::lock_guard<std::mutex> lock(that->mutex);
    that->memoryUsed += bytes;
    that->digests[filename] = std::move(digest);
    if (byId)
      that->filesById.emplace(std::stoull(identifier), filename);
    else
      that->filesByLabel.emplace(identifier, filename);
  } catch (...) {
    // Kept when it is the first; later writes still run.
    const std::exception_ptr e = std::current_exception();
    that->writeFailures.run([&] { std::rethrow_exception(e); });
  }
  std::lock_guard<std::mutex> lock(that->mutex);
  that->freeSlot(index);
}

void CtxtCacheDisk::setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile)
{
  std::lock_guard<std::mutex> lock(mutex);
  if (filesById.count(id))
    return;
  performWriteToDisk(std::to_string(id), std::move(tile), true);
}

void CtxtCacheDisk::setByLabelCopy(const std::string& label, const CTile& tile)
{
  auto copy = std::make_shared<CTile>(tile);
  std::lock_guard<std::mutex> lock(mutex);
  if (filesByLabel.count(label))
    return;
  performWriteToDisk(label, std::move(copy), false);
}

CtxtCache::CacheInfo CtxtCacheDisk::getById(std::shared_ptr<Tile>& out, const uint64_t& id)
{
  const std::string s = std::to_string(id);
  std::string file;
  std::string kept;
  int slot;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const int busy = findCachingThread(s, true);
    if (busy != -1) {
      if (!threadInfos[busy].isWriting)
        throw std::runtime_error(
            "CtxtCacheDisk::getById - getById was already been called for the given ID. ID: " + s);
      out = threadInfos[busy].tile->clone();
      return {CACHE_DISK, 0};
    }
    const auto it = filesById.find(id);
    if (it == filesById.end())
      throw std::runtime_error("CtxtCacheDisk::getById - no tile is cached under the ID " + s);
    slot = findCachingThread("", true);
    if (slot == -1)
      throw std::runtime_error("Cannot start another disk access.");
    ThreadInfo& info = threadInfos[slot];
    info.identifier = s;
    info.writeToCacheById = true;
    info.isWriting = false;
    file = it->second;
    const auto d = digests.find(file);
    if (d != digests.end())
      kept = d->second;
  }
  std::shared_ptr<Tile> loaded;
  try {
    always_assert(!(dir.empty()));
    loaded = FileUtils::loadWholeFile(dir + "/" + file, [&](std::istream& in) {
      return readTileFile(*he, in, file, kept.empty() ? nullptr : &kept);
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    freeSlot(slot);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    freeSlot(slot);
  }
  out = std::move(loaded);
  return {CACHE_DISK, 0};
}

bool CtxtCacheDisk::hasIdReady(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(mutex);
  return filesById.count(id) || findCachingThread(std::to_string(id), true) != -1;
}

bool CtxtCacheDisk::isReadingId(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(mutex);
  const int slot = findCachingThread(std::to_string(id), true);
  return slot != -1 && !threadInfos[slot].isWriting;
}

bool CtxtCacheDisk::hasByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(mutex);
  return filesByLabel.count(label) != 0;
}

void CtxtCacheDisk::waitAllWritesFinish() const
{
  std::unique_lock<std::mutex> lock(mutex);
  waitForSlots(lock, [&] {
    return std::all_of(threadInfos.begin(), threadInfos.end(),
                       [](const ThreadInfo& t) { return t.identifier.empty(); });
  });
}

void CtxtCacheDisk::rethrowWriteFailure() { writeFailures.rethrowAndReset(); }

void CtxtCacheDisk::encrypt()
{
  const Encoder encoder(*he);
  std::vector<std::pair<uint64_t, const LeveledRawValues*>> entries;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [id, values] : plaintextCacheById)
      entries.emplace_back(id, &values);
  }
  const int n = static_cast<int>(entries.size());
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      auto tile = std::make_shared<CTile>(*he);
      encoder.encodeEncrypt(*tile, entries[i].second->getSlotValues(),
                            entries[i].second->getChainIndex());
      // More raw values than slots: wait for a write to end instead of failing.
      std::unique_lock<std::mutex> lock(mutex);
      waitForSlots(lock, [&] {
        return filesById.count(entries[i].first) != 0 || findCachingThread("", true) != -1;
      });
      if (!filesById.count(entries[i].first))
        performWriteToDisk(std::to_string(entries[i].first), tile, true);
    });
  waitAllWritesFinish();
  catcher.rethrow();
  rethrowWriteFailure();
  std::lock_guard<std::mutex> lock(mutex);
  plaintextCacheById.clear();
}

void CtxtCacheDisk::translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId)
{
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [label, file] : filesByLabel) {
    const auto it = labelToId.find(label);
    if (it != labelToId.end())
      filesById.emplace(it->second, file);
  }
  filesByLabel.clear();
}

void CtxtCacheDisk::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(mutex);
  unsafeDebugPrint(title, verbosity, out);
}

void CtxtCacheDisk::unsafeDebugPrint(const std::string&, Verbosity verbosity, std::ostream& out) const
{
  printContents(filesById, filesByLabel, verbosity, out);
}

void CtxtCacheDisk::saveImpl(std::ostream& out) const
{
  waitAllWritesFinish();
  std::lock_guard<std::mutex> lock(mutex);
  CtxtCache::saveImpl(out);
  BinIoUtils::writeUint64(out, filesById.size());
  for (const auto& [id, file] : filesById) {
    BinIoUtils::writeUint64(out, id);
    BinIoUtils::writeString(out, file);
  }
  BinIoUtils::writeUint64(out, filesByLabel.size());
  for (const auto& [label, file] : filesByLabel) {
    BinIoUtils::writeString(out, label);
    BinIoUtils::writeString(out, file);
  }
  BinIoUtils::writeUint64(out, nextFileIndex);
}

void CtxtCacheDisk::loadImpl(std::istream& in)
{
  CtxtCacheDisk loaded(*he);
  loaded.CtxtCache::loadImpl(in);
  // Each file is listed once and below the saved next index, so that neither two
  // entries nor a later write share a file.
  std::set<std::string> files;
  uint64_t endOfListed = 0;
  auto readFile = [&] {
    std::string file = BinIoUtils::readString(in, MAX_CACHE_STRING_LENGTH);
    const std::optional<uint64_t> index = tileFileIndex(file);
    if (!index)
      throw std::runtime_error("CtxtCacheDisk::loadImpl - bad tile file name " + file);
    if (!files.insert(file).second)
      throw std::runtime_error("CtxtCacheDisk::loadImpl - the tile file " + file +
                               " is listed twice");
    endOfListed = std::max(endOfListed, *index + 1);
    return file;
  };
  const uint64_t numById = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (uint64_t i = 0; i < numById; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    if (loaded.filesById.count(id))
      throw std::runtime_error("CtxtCacheDisk::loadImpl - the id " + std::to_string(id) +
                               " is listed twice");
    loaded.filesById[id] = readFile();
  }
  const uint64_t numByLabel = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (uint64_t i = 0; i < numByLabel; ++i) {
    const std::string label = BinIoUtils::readString(in, MAX_CACHE_STRING_LENGTH);
    if (loaded.filesByLabel.count(label))
      throw std::runtime_error("CtxtCacheDisk::loadImpl - the label " + label +
                               " is listed twice");
    loaded.filesByLabel[label] = readFile();
  }
  const uint64_t next = BinIoUtils::readUint64(in);
  if (next < endOfListed)
    throw std::runtime_error("CtxtCacheDisk::loadImpl - the next file index " +
                             std::to_string(next) + " is not above the listed file tile" +
                             std::to_string(endOfListed - 1));
  // A write in progress would list its tile into the listing being replaced.
  waitAllWritesFinish();
  std::lock_guard<std::mutex> lock(mutex);
  const bool busy = std::any_of(threadInfos.begin(), threadInfos.end(),
                                [](const ThreadInfo& t) { return !t.identifier.empty(); });
  if (busy)
    throw std::runtime_error("CtxtCacheDisk::loadImpl - cannot load while disk accesses are in "
                             "progress");
  // The listing is replaced whole; the files this cache wrote before stay on disk,
  // so the next index never goes back to one of them.
  plaintextCacheById = std::move(loaded.plaintextCacheById);
  filesById = std::move(loaded.filesById);
  filesByLabel = std::move(loaded.filesByLabel);
  nextFileIndex = std::max(nextFileIndex, next);
}

} // namespace circuit
} // namespace norvanta
