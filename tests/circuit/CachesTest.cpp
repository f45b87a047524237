/*
 * Exercises the memory and disk tile caches and the hub that moves tiles between them, on one
 * shared simulated context with eight slots. A test tile holds the same number in every slot, so
 * its first slot tells which tile came back. Disk writes run in the background, so tests wait for
 * them, or call encrypt, before they look at files and listings. The disk tests work in scratch
 * folders, where some also swap, damage or forge files and listings to check that these are
 * refused.
 */
#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/CacheHub.h"
#include "norvanta/circuit/CtxtCacheDisk.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/FileUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace norvanta;
using namespace norvanta::circuit;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

const HeContext& simulator()
{
  // Built on first use and kept until the program ends, because the caches and tiles made by the
  // tests are constructed with a reference to it.
  static std::shared_ptr<MockupContext> he = [] {
    auto h = std::make_shared<MockupContext>();
    h->init(HeConfigRequirement::insecure(8, 6, 40, 10));
    return h;
  }();
  return *he;
}

std::shared_ptr<CTile> encrypted(double v)
{
  auto t = std::make_shared<CTile>(simulator());
  Encoder(simulator()).encodeEncrypt(*t, std::vector<double>(8, v));
  return t;
}

double first(const Tile& t) { return Encoder(simulator()).decryptDecodeTileDouble(t).at(0); }

int64_t fileSize(const std::string& path)
{
  struct stat st;
  // A missing file gives -1, which sets it apart from an empty file of size 0.
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A disk cache whose slots a test can occupy, to stand for accesses in progress.
class SlotDiskCache : public CtxtCacheDisk
{
public:
  using CtxtCacheDisk::CtxtCacheDisk;
  // Makes a slot look busy without starting a thread. A non-empty identifier marks the slot as
  // taken, and isWriting tells a write from a read. Ids are matched in decimal text, so "8" stands
  // for id 8. The cache's own mutex is held because its worker threads use the same table.
  void occupy(int slot, const std::string& id, std::shared_ptr<Tile> tile, bool writing)
  {
    std::lock_guard<std::mutex> lock(mutex);
    threadInfos[slot].identifier = id;
    threadInfos[slot].writeToCacheById = true;
    threadInfos[slot].isWriting = writing;
    threadInfos[slot].tile = std::move(tile);
  }
  void release(int slot)
  {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty identifier marks the slot as free again.
    threadInfos[slot].identifier.clear();
    threadInfos[slot].tile.reset();
  }
};

// Counts its reads and makes each last a while, so that readers overlap.
class CountingDiskCache : public CtxtCacheDisk
{
public:
  using CtxtCacheDisk::CtxtCacheDisk;
  CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) override
  {
    // Counted before the sleep, so a second fetch would show up in the count even if it overlapped
    // the first. The counter is atomic because two threads may get here.
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return CtxtCacheDisk::getById(out, id);
  }
  std::atomic<int> reads{0};
};

} // namespace

TEST(CtxtCacheMemTest, StoresRefuseDuplicatesAndLeaveTheCacheAsItWas)
{
  CtxtCacheMem cache(simulator());
  cache.setByIdCopy(7, *encrypted(1));
  const int64_t used = cache.getMemoryUsed();
  EXPECT_EQ(used, encrypted(1)->getEstimatedMemoryUsageBytes());
  std::shared_ptr<Tile> before;
  cache.getById(before, 7);
  // Ciphertexts and plaintexts share one id space, so storing a plaintext under 7 is refused too.
  // The last case passes a PTile that was given no content, and the error is still the one about
  // the duplicate id.
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"Adding a Ctxt to cache but id 7 already exists in cache.",
       [&] { cache.setByIdCopy(7, *encrypted(2)); }},
      {"Adding a Ctxt to cache but id 7 already exists in cache.",
       [&] { cache.setByIdShare(7, encrypted(2)); }},
      {"Adding a Ctxt to cache but id 7 already exists in cache.",
       [&] { cache.setByIdMove(7, CTile(*encrypted(2))); }},
      {"Adding a Ptxt to cache but id 7 already exists in cache.",
       [&] { cache.setPtxtById(7, PTile(simulator())); }},
  };
  for (const auto& [message, call] : cases)
    EXPECT_EQ(errorOf<std::runtime_error>(call), message);
  std::shared_ptr<Tile> after;
  cache.getById(after, 7);
  // Compares pointers: the cache hands out the stored object itself, and the refused stores did
  // not replace it.
  EXPECT_EQ(after, before);
  EXPECT_EQ(cache.getMemoryUsed(), used);

  auto onGpu = encrypted(3);
  // A tile that is on the GPU may not be shared into the memory cache. The check comes before the
  // store, so id 8 stays absent.
  onGpu->toDevice(DEVICE_GPU, 0);
  EXPECT_EQ(assertionOf([&] { cache.setByIdShare(8, onGpu); }),
            "c->getCurrentDevice().first == DEVICE_CPU");
  EXPECT_FALSE(cache.hasIdReady(8));
  // An unknown id has three outcomes: null from getAndDeleteById, out_of_range from removeById,
  // and a failed assertion from getById, which would turn to the hub but has none here.
  EXPECT_EQ(cache.getAndDeleteById(9), nullptr);
  EXPECT_THROW(cache.removeById(9), std::out_of_range);
  EXPECT_EQ(assertionOf([&] { cache.getById(after, 9); }), "cacheHub != nullptr");

  cache.removeById(7);
  EXPECT_EQ(cache.getMemoryUsed(), 0);
}

TEST(CtxtCacheMemTest, EncryptLabelsMergeAndSavedForm)
{
  CtxtCacheMem cache(simulator());
  // setById keeps raw values with their chain index until encrypt turns them into tiles. Until
  // then the id is not ready.
  cache.setById(3, std::vector<std::complex<double>>(8, {0.5, 0}), 2);
  cache.setById(1, std::vector<std::complex<double>>(8, {-1, 0}), 4);
  cache.setByIdCopy(9, *encrypted(9));
  EXPECT_FALSE(cache.hasIdReady(3));
  const int64_t used = cache.getMemoryUsed();
  cache.encrypt();
  // After encrypt the listed ids are those that had raw values, in ascending order. Id 9, stored
  // as a tile beforehand, is not among them, and the memory count keeps its earlier value.
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(cache.getPlaintextCache().empty());
  EXPECT_EQ(cache.getMemoryUsed(), used);
  std::shared_ptr<CTile> c;
  cache.getCtxtById(c, 3);
  EXPECT_EQ(c->getChainIndex(), 2);
  EXPECT_EQ(first(*c), 0.5);

  cache.setByLabelCopy("a", *encrypted(5));
  cache.setByLabelCopy("b", *encrypted(6));
  cache.setByLabelCopy("c", *encrypted(7));
  EXPECT_TRUE(cache.hasByLabel("a"));
  EXPECT_TRUE(cache.isReadyByLabel("b"));
  // Label a moves to the free id 20. Label b maps to id 3, which is taken, and the tile already
  // there wins: it still reads 0.5, not 6. Label c has no id in the map and must not end up under
  // id 0.
  cache.translateLabelsToIds({{"a", 20}, {"b", 3}});
  EXPECT_FALSE(cache.hasByLabel("a"));
  cache.getCtxtById(c, 20);
  EXPECT_EQ(first(*c), 5);
  cache.getCtxtById(c, 3);
  EXPECT_EQ(first(*c), 0.5);
  EXPECT_FALSE(cache.hasIdReady(0));

  std::ostringstream printed;
  cache.debugPrint("", VERBOSITY_NONE, printed);
  int lines = 0;
  for (char ch : printed.str())
    lines += ch == '\n';
  EXPECT_EQ(lines, 3);

  cache.setByLabelCopy("z", *encrypted(8));
  cache.setById(50, std::vector<std::complex<double>>(8, {1, 0}), 1);
  std::stringstream buf;
  // At this point the cache holds tiles by id, a tile by label and a raw value, so the round trip
  // covers all three kinds.
  cache.save(buf);
  auto loaded = std::dynamic_pointer_cast<CtxtCacheMem>(Saveable::load(simulator(), buf));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getCtxtIdsInMemory(), cache.getCtxtIdsInMemory());
  EXPECT_TRUE(loaded->hasByLabel("z"));
  EXPECT_EQ(loaded->getPlaintextCache().size(), 1u);
  // The memory count is not carried over: a loaded cache starts at 0 although it holds tiles.
  EXPECT_EQ(loaded->getMemoryUsed(), 0);

  CtxtCacheMem other(simulator());
  other.setByIdCopy(3, *encrypted(-3));
  other.setByIdCopy(4, *encrypted(4));
  // Id 3 is in both caches and the receiver keeps its own 0.5 instead of -3. Id 4 moves over, and
  // the other cache ends up empty, the rejected duplicate included.
  cache.merge(other);
  cache.getCtxtById(c, 3);
  EXPECT_EQ(first(*c), 0.5);
  EXPECT_TRUE(cache.hasIdReady(4));
  EXPECT_TRUE(other.getCtxtIdsInMemory().empty());
  CtxtCacheDisk disk(simulator());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.merge(disk); }),
            "Trying to add a cache that is not CtxtCacheMem into CtxtCacheMem.");
}

TEST(CacheHubTest, RegistrationCostsAndFetching)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  CtxtCacheDisk disk(simulator(), dir + "/tiles");
  CtxtCacheMem mem(simulator()), mem2(simulator());
  CacheHub hub;
  EXPECT_THROW(hub.registerCache(nullptr), std::invalid_argument);
  // The hub takes one cache of each type, which is why the second memory cache is refused below.
  hub.registerCache(&disk);
  hub.registerCache(&mem);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { hub.registerCache(&mem2); }),
            "CacheHub::registerCache - cache of type CtxtCacheMem already set.");

  // The pointer is preset to a cache that is not registered, so the checks can tell that a search
  // without a source leaves it unchanged.
  CtxtCache* out = &mem2;
  EXPECT_EQ(hub.getCost(5, CtxtCache::CACHE_MEM, &out), CacheHub::NO_SOURCE);
  EXPECT_EQ(out, &mem2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { hub.bringIdToCache(5, &mem); }),
            "CacheHub::bringIdToCache - the given ID was not found in the cache hub. ID: 5");

  // An id only on disk is read into memory; the disk keeps listing it.
  auto tile = encrypted(4);
  disk.setByIdShare(5, tile);
  disk.waitAllWritesFinish();
  std::shared_ptr<Tile> got;
  // The id is missing in memory, so getById goes through the hub. The returned type names where
  // the tile was found, not where it is now stored.
  const auto info = mem.getById(got, 5);
  EXPECT_EQ(info.type, CtxtCache::CACHE_DISK);
  EXPECT_EQ(first(*got), 4);
  EXPECT_TRUE(disk.hasIdReady(5));
  EXPECT_TRUE(mem.hasIdReady(5));
  // With the id in both, a GPU target would take it from memory (10 < 110).
  EXPECT_EQ(hub.getCost(5, CtxtCache::CACHE_GPU, &out), 10);
  EXPECT_EQ(out, &mem);
  // A target that holds the id needs no fetch.
  EXPECT_EQ(hub.bringIdToCache(5, &mem).type, CtxtCache::CACHE_MEM);

  // Eviction hands the same tile object to the disk cache.
  mem.setByIdShare(6, tile);
  hub.cacheNode(6, &mem);
  EXPECT_FALSE(mem.hasIdReady(6));
  // No wait is needed here: an id counts as ready on disk while its write is still in progress.
  EXPECT_TRUE(disk.hasIdReady(6));
  // An id that the memory cache does not hold is passed over in silence, while a null node throws.
  hub.cacheNode(99, &mem);
  EXPECT_THROW(hub.cacheNode(std::shared_ptr<Node>(), &mem), std::runtime_error);

  // A raw value that is not yet encrypted makes a cache not ready; encrypting it clears the
  // complaint.
  mem.setById(30, std::vector<std::complex<double>>(8, {1, 0}), 1);
  EXPECT_THROW(hub.verifyAllCachesReady(), std::runtime_error);
  mem.encrypt();
  hub.verifyAllCachesReady();

  // Without a disk cache nothing is taken out of a cache.
  hub.removeCache(&disk);
  mem.setByIdCopy(7, *tile);
  // The missing disk cache is noticed before the tile is taken out of memory; in the other order
  // the only copy would be lost.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { hub.cacheNode(7, &mem); }),
            "CacheHub::cacheNode - disk cache is not set.");
  EXPECT_TRUE(mem.hasIdReady(7));
}

TEST(CacheHubTest, TwoReadersOfAMissingIdMakeOneHubCall)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  CountingDiskCache disk(simulator(), dir + "/tiles");
  CtxtCacheMem mem(simulator());
  CacheHub hub;
  hub.registerCache(&disk);
  hub.registerCache(&mem);
  disk.setByIdShare(11, encrypted(11));
  disk.waitAllWritesFinish();
  std::shared_ptr<Tile> a, b;
  // Both threads miss in memory. The slow read keeps the first fetch open while the second reader
  // arrives, and that reader has to wait for its result instead of asking the disk again.
  std::thread t1([&] { mem.getById(a, 11); });
  std::thread t2([&] { mem.getById(b, 11); });
  t1.join();
  t2.join();
  // One fetch: both readers hold the one tile the memory cache stored.
  EXPECT_EQ(disk.reads.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(first(*a), 11);
}

// More writes than writers, stored from several threads at once: each gets its own
// file, every tile reads back, and a cache destroyed with writes queued finishes them.
TEST(CtxtCacheDiskTest, WritesQueuedBeyondThePoolAllComplete)
{
  const testutil::ScratchDir scratch(false);
  const std::string dir = scratch.path() + "/tiles";
  // Ten times the number of writers, so most writes have to queue.
  constexpr int WRITES = 10 * CtxtCacheDisk::MAX_WRITERS;
  {
    CtxtCacheDisk disk(simulator(), dir);
    std::vector<std::thread> threads;
    // Thread t stores ids t, t + 4, t + 8 and so on. The sets are disjoint, so no store is dropped
    // as a duplicate.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int id = t; id < WRITES; id += 4)
          disk.setByIdShare(static_cast<uint64_t>(id), encrypted(id));
      });
    for (std::thread& t : threads)
      t.join();
    disk.waitAllWritesFinish();
    // An error in a background write has no caller to throw to, so it is asked for here, after the
    // wait.
    disk.rethrowWriteFailure();
    ASSERT_EQ(disk.getFilesById().size(), static_cast<size_t>(WRITES));
    // Two ids that shared a file would make this set smaller than the number of writes.
    std::set<std::string> files;
    for (const auto& [id, file] : disk.getFilesById()) {
      files.insert(file);
      std::shared_ptr<Tile> t;
      disk.getById(t, id);
      EXPECT_EQ(first(*t), static_cast<double>(id));
    }
    EXPECT_EQ(files.size(), static_cast<size_t>(WRITES));
    // This second batch is not waited for. The block ends with writes still queued, and the
    // destructor has to complete them.
    for (int id = WRITES; id < 2 * WRITES; ++id)
      disk.setByIdShare(static_cast<uint64_t>(id), encrypted(id));
  }
  // File numbers go on counting over both batches, from 0 to 2 * WRITES - 1. The files outlive the
  // cache, so they can be checked after it is gone.
  for (int i = 0; i < 2 * WRITES; ++i)
    EXPECT_GT(fileSize(dir + "/tile" + std::to_string(i)), 0) << i;
}

TEST(CtxtCacheDiskTest, WritesReadsAndSlots)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  {
    SlotDiskCache disk(simulator(), dir + "/tiles");
    for (uint64_t id = 1; id <= 3; ++id)
      disk.setByIdShare(id, encrypted(static_cast<double>(id)));
    // Unlike the memory cache, the disk cache ignores a second store of the same id without an
    // error. No fourth file appears, and the memory figure is the sum of the three file sizes.
    disk.setByIdShare(1, encrypted(100));
    disk.waitAllWritesFinish();
    int64_t total = 0;
    for (int i = 0; i < 3; ++i)
      total += fileSize(dir + "/tiles/tile" + std::to_string(i));
    EXPECT_EQ(disk.getMemoryUsed(), total);
    EXPECT_EQ(fileSize(dir + "/tiles/tile3"), -1);
    EXPECT_EQ(disk.getFilesById().size(), 3u);
    std::shared_ptr<Tile> t;
    EXPECT_EQ(disk.getById(t, 2).type, CtxtCache::CACHE_DISK);
    EXPECT_EQ(first(*t), 2);
    // Removing an id does not take it out of the disk cache: it stays ready. The list of ids in
    // memory is empty because the tiles are in files.
    disk.removeById(2);
    EXPECT_TRUE(disk.hasIdReady(2));
    EXPECT_TRUE(disk.getCtxtIdsInMemory().empty());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { disk.getById(t, 9); }),
              "CtxtCacheDisk::getById - no tile is cached under the ID 9");

    // A read during a write is served by a clone of the tile being written.
    auto writing = encrypted(8);
    disk.occupy(0, "8", writing, true);
    EXPECT_TRUE(disk.hasIdReady(8));
    disk.getById(t, 8);
    EXPECT_NE(t, writing);
    EXPECT_EQ(first(*t), 8);
    disk.setByIdShare(8, encrypted(80)); // same id in progress: nothing starts
    disk.release(0);
    // A second read of an id being read is refused.
    disk.occupy(0, "3", nullptr, false);
    EXPECT_TRUE(disk.isReadingId(3));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { disk.getById(t, 3); }),
              "CtxtCacheDisk::getById - getById was already been called for the given ID. ID: 3");
    disk.release(0);

    // Every slot busy: a single store fails, encrypt waits for a slot.
    for (int i = 0; i < CtxtCacheDisk::NUM_SLOTS; ++i)
      disk.occupy(i, "x" + std::to_string(i), nullptr, true);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { disk.setByIdShare(50, encrypted(1)); }),
              "Cannot start another disk access.");
    EXPECT_FALSE(disk.hasIdReady(50));
    for (int i = 0; i < CtxtCacheDisk::NUM_SLOTS; ++i)
      disk.release(i);

    disk.setByLabelCopy("lab", *encrypted(6));
    disk.setByLabelCopy("gone", *encrypted(7));
    disk.waitAllWritesFinish();
    EXPECT_TRUE(disk.hasByLabel("lab"));
    // Moving a tile in by label is refused by this cache, while copying one in works.
    EXPECT_THROW(disk.setByLabelMove("m", *encrypted(1)), std::runtime_error);
    disk.translateLabelsToIds({{"lab", 60}});
    EXPECT_FALSE(disk.hasByLabel("lab"));
    disk.getById(t, 60);
    EXPECT_EQ(first(*t), 6);

    std::stringstream buf;
    disk.save(buf);
    auto loaded = std::dynamic_pointer_cast<CtxtCacheDisk>(Saveable::load(simulator(), buf));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getFilesById(), disk.getFilesById());
    EXPECT_EQ(loaded->getNextFileIndex(), disk.getNextFileIndex());
    // The saved listing names the files but not their folder. A cache loaded from it alone has the
    // entries and the next index, but cannot read a tile.
    EXPECT_EQ(assertionOf([&] { loaded->getById(t, 60); }), "!(dir.empty())");

    // A saved listing may only name tile files of the cache's own directory.
    std::string bytes = buf.str();
    const std::string file = disk.getFilesById().begin()->second;
    const size_t at = bytes.find(file);
    ASSERT_NE(at, std::string::npos);
    // Turns the name tile... into t.le..., which has the same length, so the listing stays well
    // formed and just the name is wrong.
    bytes[at + 1] = '.';
    std::istringstream forged(bytes);
    EXPECT_THROW(Saveable::load(simulator(), forged), std::runtime_error);
  }
  // The files stay after the cache is gone.
  EXPECT_GT(fileSize(dir + "/tiles/tile0"), 0);
}

// Each tile file is bound to its entry: a file replaced by another id's valid tile, or
// changed, is refused, also by a cache that loaded the listing and so kept no digests.
TEST(CtxtCacheDiskTest, AReplacedOrChangedTileFileIsRefused)
{
  const testutil::ScratchDir scratch(false);
  const std::string tiles = scratch.path() + "/tiles";
  CtxtCacheDisk disk(simulator(), tiles);
  for (uint64_t id = 1; id <= 3; ++id)
    disk.setByIdShare(id, encrypted(static_cast<double>(id)));
  disk.waitAllWritesFinish();
  std::stringstream listing;
  disk.save(listing);
  // A second cache over the same folder. It gets its entries from the listing and wrote none of
  // the files itself.
  CtxtCacheDisk reader(simulator(), tiles);
  reader.load(listing);

  const auto path = [&](uint64_t id) { return tiles + "/" + disk.getFilesById().at(id); };
  const auto put = [](const std::string& p, const std::string& bytes) {
    // The old file is removed and a new one created. The temporary stream closes at the end of its
    // statement, so the bytes are on file before the next read.
    std::filesystem::remove(p);
    std::ofstream(p, std::ios::binary) << bytes;
  };
  std::shared_ptr<Tile> t;
  for (CtxtCacheDisk* cache : {&disk, &reader}) {
    cache->getById(t, 2);
    EXPECT_EQ(first(*t), 2);
  }
  const std::string two = norvanta::testutil::fileContent(path(2));
  // The tile of id 3 is valid in itself. It is refused because it sits in the file listed for id
  // 2.
  put(path(2), norvanta::testutil::fileContent(path(3)));
  for (CtxtCacheDisk* cache : {&disk, &reader})
    EXPECT_THROW(cache->getById(t, 2), std::runtime_error);
  std::string changed = two;
  // Flips one bit near the end of the file, which leaves the length unchanged.
  changed[changed.size() - 20] ^= 1;
  put(path(2), changed);
  for (CtxtCacheDisk* cache : {&disk, &reader})
    EXPECT_THROW(cache->getById(t, 2), std::runtime_error);
  // With the original bytes back, both caches read the tile again, so the failed reads left no id
  // blocked.
  put(path(2), two);
  for (CtxtCacheDisk* cache : {&disk, &reader}) {
    cache->getById(t, 2);
    EXPECT_EQ(first(*t), 2);
  }
}

TEST(CtxtCacheDiskTest, EncryptWritesMoreValuesThanSlots)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  CtxtCacheDisk disk(simulator(), dir + "/tiles");
  // setById takes no slot: the 3000 raw values pile up in memory, and encrypt starts their writes
  // as slots come free.
  for (uint64_t id = 0; id < 3000; ++id)
    disk.setById(id, std::vector<std::complex<double>>(8, {static_cast<double>(id), 0}), 1);
  disk.encrypt();
  EXPECT_EQ(disk.getFilesById().size(), 3000u);
  EXPECT_TRUE(disk.getPlaintextCache().empty());
  std::shared_ptr<Tile> t;
  disk.getById(t, 2999);
  EXPECT_EQ(first(*t), 2999);
}

TEST(CtxtCacheDiskTest, AFailedWriteListsNothingAndIsReported)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  CtxtCacheDisk disk(simulator(), dir + "/tiles");
  // A directory in the way of the tile file makes the write fail.
  mkdir((dir + "/tiles/tile0").c_str(), 0700);
  disk.setById(1, std::vector<std::complex<double>>(8, {1, 0}), 1);
  EXPECT_THROW(disk.encrypt(), std::runtime_error);
  EXPECT_FALSE(disk.hasIdReady(1));
  // The raw value is kept when its write fails, so nothing is lost and encrypt can be called
  // again.
  EXPECT_EQ(disk.getPlaintextCache().size(), 1u);
  EXPECT_EQ(disk.getMemoryUsed(), 0);
  // The retry succeeds although the directory is still in the way, because the failed attempt used
  // up its index and the tile goes to a later file name.
  disk.encrypt();
  EXPECT_TRUE(disk.hasIdReady(1));
  // What stood in the way is not the cache's to remove.
  struct stat st;
  EXPECT_EQ(stat((dir + "/tiles/tile0").c_str(), &st), 0);
}

namespace {

// A saved disk-cache listing written field by field, to forge what a save never
// produces.
std::string listing(const std::vector<std::pair<uint64_t, std::string>>& byId,
                    const std::vector<std::pair<std::string, std::string>>& byLabel,
                    uint64_t next)
{
  std::stringstream empty;
  CtxtCacheDisk(simulator()).save(empty);
  std::string bytes = empty.str();
  // The save of an empty cache ends in four 8-byte numbers: the counts of raw values, ids and
  // labels, and the next file index. Cutting these 32 bytes leaves the header, and the caller's
  // entries are then written in the same order.
  bytes.resize(bytes.size() - 4 * 8); // header only: no raw values, ids, labels, index
  std::ostringstream out;
  out << bytes;
  BinIoUtils::writeUint64(out, 0);
  BinIoUtils::writeUint64(out, byId.size());
  for (const auto& [id, file] : byId) {
    BinIoUtils::writeUint64(out, id);
    BinIoUtils::writeString(out, file);
  }
  BinIoUtils::writeUint64(out, byLabel.size());
  for (const auto& [label, file] : byLabel) {
    BinIoUtils::writeString(out, label);
    BinIoUtils::writeString(out, file);
  }
  BinIoUtils::writeUint64(out, next);
  return out.str();
}

} // namespace

TEST(CtxtCacheDiskTest, ALinkIsRefusedAsTheFolderAndNeverWrittenThrough)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  FileUtils::createDir(dir + "/target");
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/tiles").c_str()), 0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { CtxtCacheDisk disk(simulator(), dir + "/tiles"); }),
            "Refusing to use " + dir + "/tiles as the folder of a disk cache: it is a symbolic link");
  // The explicit length of 7 keeps the zero byte inside the string. Passed on as a C string the
  // name would end at "tiles", so the cache refuses it instead of opening a different folder.
  EXPECT_THROW(CtxtCacheDisk(simulator(), std::string("tiles\0x", 7)), std::invalid_argument);

  // A link planted at the next tile's name is refused; its target keeps its content.
  CtxtCacheDisk disk(simulator(), dir + "/real");
  const std::string victim = dir + "/target/victim";
  { std::ofstream(victim) << "keep"; }
  // A new cache starts at file index 0, so tile0 is the name its first write will use.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/real/tile0").c_str()), 0);
  disk.setById(1, std::vector<std::complex<double>>(8, {1, 0}), 1);
  EXPECT_THROW(disk.encrypt(), std::runtime_error);
  EXPECT_FALSE(disk.hasIdReady(1));
  // The four bytes of "keep": nothing was written through the link.
  EXPECT_EQ(fileSize(victim), 4);
  disk.encrypt();
  std::shared_ptr<Tile> t;
  disk.getById(t, 1);
  EXPECT_EQ(first(*t), 1);
  // Only finished tiles are left: no temporary file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/real"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  FileUtils::removeDir(dir);
}

TEST(CtxtCacheDiskTest, ALoadedListingReplacesTheLiveOneAndNeverReusesItsFiles)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  CtxtCacheDisk disk(simulator(), dir + "/tiles");
  std::stringstream early;
  disk.save(early); // empty listing, next file index 0
  disk.setByIdShare(10, encrypted(10));
  disk.setByLabelCopy("lab", *encrypted(5));
  disk.setById(20, std::vector<std::complex<double>>(8, {2, 0}), 1);
  disk.waitAllWritesFinish();
  // Id 10 went to tile0 and the label to tile1. The raw value for id 20 has no file yet, so the
  // next index is 2.
  const uint64_t live = disk.getNextFileIndex();

  // Loading drops the current ids, labels and raw values. The next index does not go back to the
  // saved 0, since the files of this run still exist.
  disk.load(early);
  EXPECT_TRUE(disk.getFilesById().empty());
  EXPECT_FALSE(disk.hasIdReady(10));
  EXPECT_FALSE(disk.hasByLabel("lab"));
  EXPECT_TRUE(disk.getPlaintextCache().empty());
  EXPECT_EQ(disk.getNextFileIndex(), live);

  // The listing of another run names id 12 in a file this cache wrote for id 10:
  // the next write goes to a fresh file, so id 12 still reads its own tile.
  std::istringstream other(listing({{12, "tile0"}}, {}, 1));
  disk.load(other);
  disk.setByIdShare(13, encrypted(13));
  disk.waitAllWritesFinish();
  EXPECT_EQ(disk.getFilesById().at(13), "tile" + std::to_string(live));
  std::shared_ptr<Tile> t;
  disk.getById(t, 12);
  EXPECT_EQ(first(*t), 10);
  FileUtils::removeDir(dir);
}

TEST(CtxtCacheDiskTest, ForgedListingsAreRefusedAndChangeNothing)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  CtxtCacheDisk disk(simulator(), dir + "/tiles");
  disk.setByIdShare(1, encrypted(1));
  disk.waitAllWritesFinish();
  // A file may be listed once over ids and labels together, and the next index must be above every
  // listed number, so 3 is too low for tile3. A leading zero is refused. Of the large numbers,
  // 18446744073709551616 does not fit 64 bits, and 18446744073709551615 fits but leaves no index
  // above it. One less is an acceptable name and fails just because 9 is not above it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {listing({{1, "tile0"}, {2, "tile0"}}, {}, 5), "the tile file tile0 is listed twice"},
      {listing({{1, "tile0"}}, {{"a", "tile0"}}, 5), "the tile file tile0 is listed twice"},
      {listing({{1, "tile3"}}, {}, 3), "the next file index 3 is not above the listed file tile3"},
      {listing({{1, "tile07"}}, {}, 9), "bad tile file name tile07"},
      {listing({{1, "tile18446744073709551616"}}, {}, 9), "bad tile file name"},
      {listing({{1, "tile18446744073709551615"}}, {}, 9), "bad tile file name"},
      {listing({{1, "tile18446744073709551614"}}, {}, 9),
       "is not above the listed file tile18446744073709551614"},
  };
  for (const auto& [bytes, message] : cases) {
    std::istringstream in(bytes);
    const std::string err = errorOf<std::runtime_error>([&] { disk.load(in); });
    // The expected texts are fragments, so each is searched for in the message. The full error is
    // printed when it is missing.
    EXPECT_NE(err.find(message), std::string::npos) << message << ": " << err;
  }
  // The seven refused loads left the entry and the next index alone, so a listing has to be
  // checked in full before it replaces the current one.
  EXPECT_EQ(disk.getFilesById(), (std::map<uint64_t, std::string>{{1, "tile0"}}));
  EXPECT_EQ(disk.getNextFileIndex(), 1u);
  FileUtils::removeDir(dir);
}

TEST(CtxtCacheDiskTest, ATileFileWithBytesAfterTheTileIsRefused)
{
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  CtxtCacheDisk disk(simulator(), dir + "/tiles");
  disk.setByIdShare(4, encrypted(4));
  disk.waitAllWritesFinish();
  const std::string file = dir + "/tiles/tile0";
  { std::ofstream(file, std::ios::app | std::ios::binary) << "ab"; }
  std::shared_ptr<Tile> t;
  // The digest covers everything after the tile's name.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { disk.getById(t, 4); }),
            "CtxtCacheDisk: the tile file tile0 is corrupt: its tile does not match its digest (file " + file + ")");
  // The failed read has to give its slot back. If it did not, later reads of id 4 would be refused
  // as already in progress.
  EXPECT_FALSE(disk.isReadingId(4));
  FileUtils::removeDir(dir);
}
