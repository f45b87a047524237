/*
 * Checks encrypted and plaintext tile tensors on a mockup context of 8 slots, with a dry-run
 * context for counting operations. The tests cover tile indexing, the summary line, saving and
 * loading, and the sleep and wakeup cycle, in which the tiles move to a lazy-load file and come
 * back. For that cycle the lazy mode, the chain index and the file path are set before sleep is
 * called. Many tests feed in forged or damaged data and then check that the tensor kept its
 * earlier state.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <omp.h>
#include <random>
#include <sstream>
#include <unistd.h>
#include <sys/stat.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A packed [8/4, 6/2] tensor of 6 tiles on 8 slots.
CTileTensor sixTiles(const HeContext& he, double offset = 0)
{
  CTileTensor c(he);
  TTEncoder(he).encodeEncrypt(c, TTShape({4, 2}), counting({8, 6}, offset));
  return c;
}

} // namespace

TEST(TileTensorTest, TileIndicesGiveFlatIndicesFirstDimensionFastest)
{
  auto he = mockup(8);
  const CTileTensor c = sixTiles(*he);
  ASSERT_EQ(c.getShape().getExternalSizes(), (std::vector<int>{2, 3}));
  // The stride of dimension 1 is the external size of dimension 0, so tile {1, 2} is 1 x 1 + 2 x 2
  // = 5, the last of the six.
  EXPECT_EQ(c.getImplTensorStrides(), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(c.tileIndsToFlatInd({1, 2}), 5);
  // Trailing indices may be left out only where the remaining dimensions have a single tile.
  // Dimension 1 has three tiles here, so {1} is refused, while the column below accepts {3}.
  const struct
  {
    std::vector<int> inds;
    std::string error;
  } refused[] = {
      {{1},
       "Accessing a tensor with 1 indices, but the tensor has additional non-trivial dimensions"},
      {{0, 3}, "Accessing a tensor with illegal tile index 3"},
      {{-1, 0}, "Accessing a tensor with illegal tile index -1"},
      {{0, 0, 0}, "Accessing a tensor with too many indices: 3"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.tileIndsToFlatInd(r.inds); }), r.error);

  CTileTensor column(*he);
  TTEncoder(*he).encodeEncrypt(column, TTShape({2, 4}), counting({8, 3}));
  EXPECT_EQ(column.tileIndsToFlatInd({3}), 3);
  EXPECT_EQ(column.tileIndsToFlatInd({3, 0}), 3);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { column.tileIndsToFlatInd({4}); }),
            "Accessing order 1 tensor with illegal tile index 4");
  // With one tile in total, even an empty list of indices is enough.
  CTileTensor single(*he);
  TTEncoder(*he).encodeEncrypt(single, TTShape({2, 4}), counting({2, 3}));
  EXPECT_EQ(single.tileIndsToFlatInd({}), 0);

  // The valid range is 0 to 5, so these are the nearest values outside it.
  for (int bad : {-1, 6})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.getTileByFlatIndex(bad); }),
              "Accessing tensor by an illegal flat index " + std::to_string(bad));
  // A tensor made from a shape alone knows its external sizes but has no tiles to return.
  CTileTensor unpacked(*he, c.getShape());
  EXPECT_EQ(errorOf([&] { unpacked.getTileAt({0, 0}); }), "This tile tensor has not been packed");
}

TEST(TileTensorTest, SummaryLineAndMemoryEstimate)
{
  auto he = mockup(8);
  PTileTensor p(*he);
  // Before anything is packed the estimate is unknown, which is reported as -1.
  EXPECT_EQ(p.getEstimatedMemoryUsageBytes(), -1);
  TTEncoder(*he).encode(p, TTShape({4, 2}), counting({3, 2}));
  const int64_t tile = p.getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  EXPECT_EQ(p.getEstimatedMemoryUsageBytes(), tile);
  const CTileTensor c = sixTiles(*he);
  const int64_t one = c.getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  // If the estimate for one tile is unknown, the total must be -1 too, not six times a negative
  // number.
  EXPECT_EQ(c.getEstimatedMemoryUsageBytes(), one < 0 ? -1 : 6 * one);

  std::ostringstream out;
  p.printInfo("t", out);
  const std::string line = out.str();
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(line.rfind("t: [P] ", 0), 0u) << line;
  EXPECT_NE(line.find(" tiles=1 "), std::string::npos) << line;
  // 3 x 2 elements fill 6 of the 8 slots of the single tile.
  EXPECT_NE(line.find(" utilization=75%"), std::string::npos) << line;
  EXPECT_NE(line.find(" dev=CPU0\n"), std::string::npos) << line;

  std::ostringstream none;
  TileTensor::printTtInfo(nullptr, "x", none);
  EXPECT_EQ(none.str(), "x:  not initialized\n");

  TempDirs dirs;
  p.setLazyMode(LAZY_LOADING);
  // The chain index is read from a tile, so it has to be taken before sleep drops the tiles.
  p.setLazyChainIndex(p.getTileByFlatIndex(0).getChainIndex());
  p.setLazyLoadFile(dirs.temp("p.bin"));
  p.sleep(true);
  std::ostringstream sleeping;
  p.printInfo("", sleeping);
  EXPECT_EQ(sleeping.str().rfind("[P] [sleep] ", 0), 0u) << sleeping.str();
  EXPECT_NE(sleeping.str().find(" GB[not packed]\n"), std::string::npos) << sleeping.str();
}

TEST(TileTensorTest, SavedTensorLoadsItsTilesInOrder)
{
  auto he = mockup(8);
  const CTileTensor c = sixTiles(*he);
  std::stringstream buf;
  c.save(buf);
  CTileTensor back(*he);
  back.load(buf);
  EXPECT_EQ(back.getShape(), c.getShape());
  EXPECT_TRUE(back.isPackedTensor());
  Encoder enc(*he);
  // Comparing tile by tile, not just the whole content, shows that the order of the tiles
  // survives.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(enc.decryptDecodeDouble(back.getTileByFlatIndex(i)),
              enc.decryptDecodeDouble(c.getTileByFlatIndex(i)));

  // Both kinds load through the registry of saved classes.
  std::istringstream anyC(bytesOf(c));
  // Saveable::load picks the class from the stream, and the cast shows which one it built.
  EXPECT_NE(std::dynamic_pointer_cast<CTileTensor>(Saveable::load(*he, anyC)), nullptr);
  PTileTensor p(*he);
  TTEncoder(*he).encode(p, TTShape({4, 2}), counting({8, 6}));
  std::istringstream anyP(bytesOf(p));
  EXPECT_NE(std::dynamic_pointer_cast<PTileTensor>(Saveable::load(*he, anyP)), nullptr);

  // A tensor without tiles can be saved as well. With no tile to ask, getChainIndex answers with
  // the lazy chain index, which has to survive the round trip.
  CTileTensor unpacked(*he, c.getShape());
  unpacked.setLazyMode(LAZY_LOADING);
  unpacked.setLazyChainIndex(4);
  std::stringstream ubuf;
  unpacked.save(ubuf);
  CTileTensor uback(*he);
  uback.load(ubuf);
  EXPECT_FALSE(uback.isPackedTensor());
  EXPECT_EQ(uback.getLazyMode(), LAZY_LOADING);
  EXPECT_EQ(uback.getChainIndex(), 4);
}

// The header of a saved tensor of the context, then a hand-made base body.
std::string forged(const HeContext& he, const TTShape& shape, bool packed, int32_t mode,
                   const std::string& path, const std::string& tail = "")
{
  auto body = [](const TTShape& sh, bool pk, int32_t md, const std::string& pt) {
    std::ostringstream out;
    sh.save(out);
    BinIoUtils::writeBool(out, pk);
    BinIoUtils::writeInt32(out, md);
    BinIoUtils::writeInt32(out, 2);
    BinIoUtils::writeString(out, pt);
    return out.str();
  };
  const std::string empty = bytesOf(CTileTensor(he));
  // An empty tensor saves as the header followed by an empty body, so cutting off the length of
  // such a body leaves the header. Only the length counts here, not the values written.
  const std::string header = empty.substr(0, empty.size() - body(TTShape(), false, 0, "").size());
  return header + body(shape, packed, mode, path) + tail;
}

// Saved data is untrusted: each refused body leaves the target as it was.
TEST(TileTensorTest, ARefusedLoadLeavesTheTensorAsItWas)
{
  auto he = mockup(8);
  const std::string good = bytesOf(sixTiles(*he));
  // The tile sizes multiply to 8, the slot count of the context. The second shape has 16 slots per
  // tile and must be refused for that.
  TTShape eightBySix({4, 2});
  eightBySix.setOriginalSizes({8, 6});
  TTShape sixteenSlots({4, 4});
  sixteenSlots.setOriginalSizes({8, 6});

  // The offset makes the target differ from the data being loaded, so a partly applied load would
  // show up in its bytes.
  CTileTensor target = sixTiles(*he, 100);
  const std::string before = bytesOf(target);
  const struct
  {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated tiles", good.substr(0, good.size() - 7)},
      {"lazy mode 3", forged(*he, eightBySix, false, 3, "")},
      {"another slot count", forged(*he, sixteenSlots, false, 0, "")},
      {"packed without tiles", forged(*he, eightBySix, true, 0, "")},
      {"path of 10240 characters", forged(*he, eightBySix, false, 2, std::string(10240, 'a'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    const std::string err = errorOf<std::runtime_error>([&] { target.load(in); });
    EXPECT_NE(err, "<no throw>");
    EXPECT_EQ(bytesOf(target), before);
  }
  // One character less than the refused path: 10239 is the longest length accepted. The chain
  // index checked below is the 2 that the forged body holds.
  std::istringstream longest(forged(*he, eightBySix, false, 2, std::string(10239, 'a')));
  target.load(longest);
  EXPECT_EQ(target.getLazyLoadFile().size(), 10239u);
  EXPECT_EQ(target.getChainIndex(), 2);
}

// A lazy-load path read from saved data is never written, and read only under the
// temporary or cache directory.
TEST(TileTensorTest, APathFromSavedDataNeedsTheCallersConsent)
{
  TempDirs dirs;
  auto he = mockup(8);
  for (const std::string& path : {dirs.outside("c.bin"), dirs.temp("c.bin")}) {
    SCOPED_TRACE(path);
    CTileTensor c = sixTiles(*he);
    c.setLazyMode(LAZY_LOADING);
    c.setLazyChainIndex(c.getTileByFlatIndex(0).getChainIndex());
    c.setLazyLoadFile(path);
    c.sleep(true);
    std::stringstream buf;
    // The tensor is asleep when saved, so the loaded copy must fetch its tiles from the path in
    // the stream.
    c.save(buf);
    CTileTensor loaded(*he);
    loaded.load(buf);
    ASSERT_TRUE(loaded.isSleeping());
    const bool inside = path == dirs.temp("c.bin");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded.wakeup(); }) == "<no throw>", inside);
    EXPECT_EQ(loaded.isPackedTensor(), inside);
    if (inside) {
      // Permission to read does not extend to writing: even under the temporary directory, a path
      // from saved data is refused as a target, and the tensor keeps its tiles.
      EXPECT_NE(errorOf<std::runtime_error>([&] { loaded.sleep(true); }), "<no throw>");
    }
    EXPECT_EQ(loaded.isPackedTensor(), inside);
    // Setting the same path through the setter is the caller's consent. From here on both reading
    // and writing work, also outside the temporary directory.
    loaded.setLazyLoadFile(path);
    loaded.wakeup();
    EXPECT_TRUE(loaded.isPackedTensor());
    loaded.sleep(true);
    EXPECT_TRUE(loaded.isSleeping());
  }
}

TEST(TileTensorTest, LazyFilesAreOwnerOnlyAndNeverFollowALink)
{
  TempDirs dirs;
  auto he = mockup(8);
  CTileTensor c = sixTiles(*he);
  c.setLazyMode(LAZY_LOADING);
  c.setLazyChainIndex(c.getTileByFlatIndex(0).getChainIndex());
  const std::string victim = dirs.outside("victim");
  { std::ofstream(victim) << "keep"; }
  const std::string link = dirs.temp("link.bin");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  c.setLazyLoadFile(link);
  // Writing must replace the link itself. Following it would overwrite the file it points to.
  c.sleep(true);
  struct stat st;
  // lstat looks at the path itself; stat would follow a link and could report a regular file
  // either way.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream v(victim);
  std::string content;
  v >> content;
  EXPECT_EQ(content, "keep");
  c.wakeup();
  EXPECT_TRUE(c.isPackedTensor());
}

namespace {

void writeBytes(const std::string& path, const std::string& bytes)
{
  // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A negative position counts from the end, so -9 is the ninth byte from the last. The mask is not
// zero, so the byte does change, and at() throws on a position outside the file.
void flipByte(const std::string& path, long pos)
{
  std::string bytes = testutil::fileContent(path);
  const size_t at = pos >= 0 ? static_cast<size_t>(pos) : bytes.size() - static_cast<size_t>(-pos);
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x5a);
  writeBytes(path, bytes);
}

// Works for both kinds of tile tensor. The tensor must be packed on entry, because its chain index
// is read from tile 0.
template <typename TT>
void putToSleep(TT& t, const std::string& path)
{
  t.setLazyMode(LAZY_LOADING);
  t.setLazyChainIndex(t.getTileByFlatIndex(0).getChainIndex());
  t.setLazyLoadFile(path);
  t.sleep(true);
}

} // namespace

// A sleeping tensor wakes only from the very file it wrote: one swapped with the file of
// another tensor of the same shape, or changed on disk, is refused naming the file, and
// the tensor sleeps on until its own file is back.
TEST(TileTensorTest, WakeUpRefusesALazyFileSwappedOrChangedOnDisk)
{
  TempDirs dirs;
  auto he = mockup(8);
  const std::string a = dirs.temp("a.bin");
  const std::string b = dirs.temp("b.bin");
  const std::string parked = dirs.temp("parked.bin");
  // The messages keep two failures apart: a file that is not the one this tensor wrote, and a file
  // whose content does not match its own digest. That is why a flipped tile byte and a flipped
  // digest byte give different errors.
  const struct
  {
    std::string name;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"swapped with the file of another tensor",
       [&] {
         // The swap goes through a third name because rename replaces an existing target. A failed
         // assertion here leaves only this lambda, not the test.
         ASSERT_EQ(::rename(a.c_str(), parked.c_str()), 0);
         ASSERT_EQ(::rename(b.c_str(), a.c_str()), 0);
         ASSERT_EQ(::rename(parked.c_str(), b.c_str()), 0);
       },
       " does not hold the tiles this tile tensor wrote to it"},
      {"a byte of a tile flipped", [&] { flipByte(a, -9); }, " is corrupt"},
      {"a byte of the digest flipped", [&] { flipByte(a, 20); }, " does not hold the tiles"},
      {"bytes appended", [&] { writeBytes(a, testutil::fileContent(a) + "more"); }, " is corrupt"},
      {"cut after its mark", [&] { writeBytes(a, testutil::fileContent(a).substr(0, 12)); },
       " is not a lazy-load file of a tile tensor"},
  };
  Encoder enc(*he);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tensors write both files again, so the damage done by one case does not reach the
    // next.
    CTileTensor ta = sixTiles(*he);
    CTileTensor tb = sixTiles(*he, 100);
    putToSleep(ta, a);
    putToSleep(tb, b);
    const std::string own = testutil::fileContent(a);
    c.change();
    const std::string error = errorOf<std::runtime_error>([&] { ta.wakeup(); });
    EXPECT_EQ(error.rfind("The lazy-load file " + a, 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(ta.isSleeping());
    // Putting the original bytes back must be enough, which shows that the refused wakeup did not
    // spoil the state of the tensor.
    writeBytes(a, own);
    ta.wakeup();
    EXPECT_EQ(enc.decryptDecodeDouble(ta.getTileByFlatIndex(5)),
              enc.decryptDecodeDouble(sixTiles(*he).getTileByFlatIndex(5)));
  }

  // The plaintext kind shares the check.
  PTileTensor pa(*he), pb(*he);
  TTEncoder(*he).encode(pa, TTShape({4, 2}), counting({8, 6}));
  TTEncoder(*he).encode(pb, TTShape({4, 2}), counting({8, 6}, 100));
  putToSleep(pa, a);
  putToSleep(pb, b);
  writeBytes(a, testutil::fileContent(b));
  EXPECT_NE(errorOf<std::runtime_error>([&] { pa.wakeup(); }).find(" does not hold the tiles"),
            std::string::npos);
  EXPECT_TRUE(pa.isSleeping());

  // A tensor loaded from saved data knows no digest of its own, but still refuses a file
  // changed on disk.
  CTileTensor tc = sixTiles(*he);
  putToSleep(tc, a);
  std::stringstream buf;
  tc.save(buf);
  CTileTensor loaded(*he);
  loaded.load(buf);
  // The path lies under the temporary directory, where a loaded tensor may read, so the refusal
  // can come only from the content.
  flipByte(a, -9);
  EXPECT_NE(errorOf<std::runtime_error>([&] { loaded.wakeup(); }).find(" is corrupt"),
            std::string::npos);
  EXPECT_TRUE(loaded.isSleeping());
}

TEST(TileTensorTest, DryRunCountsLazySavesAndLoads)
{
  auto he = dryRun(8);
  // Tracking starts before the encoding so that the later saves and loads are counted. The counts
  // are kept per chain index, which is why the tensor is encoded at 3 and queried at 3.
  he->startOperationCountTrack();
  PTileTensor p(*he);
  TTEncoder(*he).encode(p, TTShape({4, 2}), counting({8, 6}), 3);
  p.setLazyMode(LAZY_LOADING);
  p.setLazyChainIndex(3);
  p.setLazyLoadFile("never-written");
  p.sleep(true);
  EXPECT_FALSE(p.isPackedTensor());
  // One save is counted for each of the 2 x 3 tiles, and the wakeup below counts as many loads.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::P_SAVE, 3), 6);
  p.wakeup();
  EXPECT_TRUE(p.isPackedTensor());
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::P_LOAD, 3), 6);
  // Without a file to read back, sleep(false) keeps the tiles for the next wakeup.
  p.sleep(false);
  p.wakeup();
  EXPECT_NO_THROW(p.getTileByFlatIndex(5));
}

// Every truncation and a few hundred byte changes of saved tensors either load or throw a
// std::exception; none crashes or leaves a half-loaded tensor behind.
TEST(TileTensorTest, DamagedSavedTensorsAreRefusedCleanly)
{
  auto he = mockup(8);
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, TTShape({4, 2}), counting({5, 3}));
  PTileTensor complexLazy(*he);
  TTEncoder(*he, LAZY_ENCODING)
      .encode(complexLazy, shapeOf({TTDim(8, 4, 1, false, false, true), TTDim(-1, 2)}),
              counting({8, 3}));
  PTileTensor packed(*he);
  TTEncoder(*he).encode(packed, TTShape({4, 2}), counting({5, 3}));
  // The fixed seed gives the same byte changes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // One thread: thousands of tiny loads would otherwise mostly wake thread teams.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  CerrCapture quiet;
  for (const PTileTensor* src : {&lazy, &complexLazy, &packed}) {
    const std::string good = bytesOf(*src);
    // The step grows with the length: each length below 64 is tried, then every second one up to
    // 128, then fewer still, which keeps long inputs affordable.
    for (size_t n = 0; n < good.size(); n += 1 + n / 64) {
      PTileTensor p(*he);
      std::istringstream in(good.substr(0, n));
      EXPECT_THROW(p.load(in), std::exception) << n;
      EXPECT_FALSE(p.isPackedTensor());
    }
    for (int i = 0; i < 200; ++i) {
      std::string bad = good;
      // Exactly one bit is flipped, so the byte is sure to differ from the good one.
      bad[rng() % bad.size()] ^= static_cast<char>(1 << (rng() % 8));
      PTileTensor p(*he);
      std::istringstream in(bad);
      try {
        p.load(in);
        // A lazily encoded tensor still has its encoding to do after the load, so damage that the
        // load accepted may surface only at wakeup.
        if (p.getLazyMode() == LAZY_ENCODING)
          p.wakeup();
      } catch (const std::exception&) {
      }
    }
  }
  // The thread count is global to the process, so the old value is put back for the tests that
  // follow.
  omp_set_num_threads(threads);
}
