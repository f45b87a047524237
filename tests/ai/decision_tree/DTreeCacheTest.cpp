/*
 * Exercises a cache that keeps one threshold per code and hands out the comparison of an input
 * with that threshold, computing it once and sharing it until the results are cleared. The cache
 * compares through a counting evaluator that the tests also hold, which lets them count the calls
 * or make one fail. Here a result reads as input minus threshold, so a decrypted slot shows which
 * threshold was used. Saving writes codes and thresholds without results.
 */
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include "ai/decision_tree/CountingEvaluator.h"
#include "base/TestHelpers.h"
#include "math/HeTestContext.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

class DTreeCacheTest : public ::testing::Test
{
protected:
  // The order of these members matters: the encoder, evaluator and cache are built from *he, and
  // the cache also takes ev, so each must come after what it uses.
  std::unique_ptr<MockupContext> he = testutil::mockup(8, 4);
  Encoder enc{*he};
  std::shared_ptr<testutil::CountingEvaluator> ev =
      std::make_shared<testutil::CountingEvaluator>(*he);
  DTreeCache cache{*he, ev};

  std::shared_ptr<Tile> plain(double v) const
  {
    auto p = std::make_shared<PTile>(*he);
    enc.encode(*p, std::vector<double>(he->slotCount(), v));
    return p;
  }

  std::shared_ptr<Tile> cipher(double v) const
  {
    auto c = std::make_shared<CTile>(*he);
    enc.encodeEncrypt(*c, std::vector<double>(he->slotCount(), v));
    return c;
  }

  CTile x(double v) const { return *std::static_pointer_cast<CTile>(cipher(v)); }

  double first(const CTile& c) const { return enc.decryptDecodeDouble(c)[0]; }

  std::string saved(const DTreeCache& c) const
  {
    std::ostringstream out;
    const std::streamoff written = c.save(out);
    EXPECT_EQ(static_cast<std::streamoff>(out.str().size()), written);
    return out.str();
  }
};

} // namespace

TEST_F(DTreeCacheTest, AddingACodeTwiceKeepsTheFirstThreshold)
{
  cache.addEntry("N0", plain(1));
  cache.addEntry("N0", plain(2));
  EXPECT_TRUE(cache.hasEntry("N0"));
  EXPECT_FALSE(cache.hasEntry("N1"));
  bool computed = false;
  // 5 - 1 = 4 shows the first threshold; the second would give 3.
  EXPECT_EQ(4.0, first(*cache.calcComparisonResult("N0", x(5), computed)));
}

TEST_F(DTreeCacheTest, OneComparisonPerCodeUntilTheResultsAreCleared)
{
  cache.addEntry("N0", plain(1));
  cache.addEntry("N1", cipher(2));
  cache.addEntry("N2", plain(3));
  const CTile value = x(10);
  // 16 threads times 3 codes give 48 calls. With a chunk of 1, the first 16 go to different
  // threads and spread over the three codes, so several threads ask for the same code together.
  const int threads = 16;
  const std::vector<std::string> codes = {"N0", "N1", "N2"};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::shared_ptr<CTile>> results(threads * codes.size());
    // Threads write neighbouring flags at the same time. Elements of a vector<char> are separate
    // objects, while a vector<bool> packs them into shared words, which would be a data race.
    std::vector<char> computed(results.size(), 0);
    // An exception may not leave an OpenMP region, so the catcher holds it inside the loop and
    // rethrow passes it on afterwards.
    OmpExceptionCatcher catcher;
#pragma omp parallel for num_threads(threads) schedule(static, 1)
    for (int i = 0; i < static_cast<int>(results.size()); ++i)
      catcher.run([&] {
        bool c = false;
        results[i] = cache.calcComparisonResult(codes[i % codes.size()], value, c);
        computed[i] = c;
      });
    catcher.rethrow();
    // The evaluator's count runs on across rounds: 3 after the first, 6 after the second.
    EXPECT_EQ(3 * (round + 1), ev->comparisons.load());
    for (size_t k = 0; k < codes.size(); ++k) {
      int trues = 0;
      for (size_t i = k; i < results.size(); i += codes.size()) {
        trues += computed[i];
        // Callers share one object, not equal copies.
        EXPECT_EQ(results[k].get(), results[i].get()) << codes[k];
      }
      EXPECT_EQ(1, trues) << codes[k];
      EXPECT_EQ(9.0 - k, first(*results[k]));
    }
    // Clearing removes the results and leaves the entries, which is why the next round computes
    // again with the same codes.
    cache.clearResults();
  }
  EXPECT_EQ(3u, cache.size());
}

TEST_F(DTreeCacheTest, AFailedComparisonLeavesTheEntryWithoutAResult)
{
  cache.addEntry("N0", plain(1));
  ev->fail = true;
  bool computed = false;
  EXPECT_THROW(cache.calcComparisonResult("N0", x(3), computed), std::runtime_error);
  EXPECT_FALSE(computed);
  // No result may stay behind after a failure, or the next call would return it instead of
  // comparing again.
  EXPECT_FALSE(cache.getEntries().at("N0").result);
  ev->fail = false;
  cache.calcComparisonResult("N0", x(3), computed);
  EXPECT_TRUE(computed);
}

TEST_F(DTreeCacheTest, RefusalsChangeNothing)
{
  cache.addEntry("N0", plain(1));
  bool computed = false;
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { cache.calcComparisonResult("N9", x(1), computed); }),
            "Internal error: entryCode N9 does not exist");
  auto other = testutil::mockup(8, 4);
  PTile foreign(*other);
  Encoder(*other).encode(foreign, std::vector<double>(8, 1.0));
  EXPECT_THROW(cache.addEntry("N1", std::make_shared<PTile>(foreign)), std::invalid_argument);
  EXPECT_THROW(cache.addEntry("N1", nullptr), std::invalid_argument);
  EXPECT_THROW(DTreeCache(*he, nullptr), std::invalid_argument);
  EXPECT_EQ(1u, cache.size());
  EXPECT_EQ(0, ev->comparisons.load());
}

TEST_F(DTreeCacheTest, ALoadedCacheHasTheCodesAndThresholdsAndNoResults)
{
  cache.addEntry("N1", cipher(2.5));
  cache.addEntry("N0", plain(-1.5));
  bool computed = false;
  cache.calcComparisonResult("N0", x(1), computed);
  const std::string bytes = saved(cache);
  DTreeCache back(*he, ev);
  std::istringstream in(bytes);
  EXPECT_EQ(static_cast<std::streamoff>(bytes.size()), back.load(in));
  ASSERT_EQ(2u, back.size());
  for (const auto& [code, entry] : back.getEntries()) {
    EXPECT_EQ(code, entry.entryCode);
    EXPECT_FALSE(entry.result) << code;
    // The lock is not part of the saved form, so load has to give each entry a new one.
    EXPECT_TRUE(entry.mutex) << code;
  }
  EXPECT_TRUE(back.getEntries().at("N1").threshold->isEncrypted());
  EXPECT_FALSE(back.getEntries().at("N0").threshold->isEncrypted());
  EXPECT_EQ(2.5, first(*back.calcComparisonResult("N0", x(1), computed)));
  EXPECT_TRUE(computed);
  // back holds a result for N0 by now, yet it saves the same bytes, so results do not enter the
  // form.
  EXPECT_EQ(bytes, saved(back));
}

TEST_F(DTreeCacheTest, ARefusedLoadLeavesTheCacheAsItWas)
{
  cache.addEntry("N0", plain(1));
  cache.addEntry("N1", plain(2));
  const std::string bytes = saved(cache);
  // Writes an entry count and one code without a tile; the test appends what should follow.
  auto header = [](uint64_t n, const std::string& code) {
    std::ostringstream out;
    BinIoUtils::writeSizeT(out, n);
    BinIoUtils::writeString(out, code);
    return out.str();
  };
  // A saved object that is not a tile.
  std::ostringstream notATile;
  notATile << header(1, "N0");
  TrainingSetMetadata(*he).save(notATile);
  DTreeCache target(*he, ev);
  target.addEntry("N7", plain(7));
  // A form cut by one byte, 100001 entries, a code of 10241 characters and an object of another
  // class.
  const std::vector<std::string> bad = {
      bytes.substr(0, bytes.size() - 1),
      header(100001, "N0"),
      header(1, std::string(10241, 'N')),
      notATile.str(),
  };
  for (const std::string& b : bad) {
    std::istringstream in(b);
    EXPECT_THROW(target.load(in), std::runtime_error);
    ASSERT_EQ(1u, target.size());
    EXPECT_TRUE(target.hasEntry("N7"));
  }
  std::istringstream wrongClass(notATile.str());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(wrongClass); }),
            "Expected input to contain an object of type Tile. Instead found TrainingSetMetadata");
  // A code of 10240 characters passes the bound; the stream then ends.
  std::istringstream longest(header(1, std::string(10240, 'N')));
  EXPECT_EQ(std::string::npos, errorOf<std::runtime_error>([&] { target.load(longest); })
                                   .find("a string of size"));
}

TEST_F(DTreeCacheTest, DebugPrintNamesTheEntryCount)
{
  std::ostringstream out, none;
  cache.debugPrint("t", VERBOSITY_REGULAR, out);
  EXPECT_EQ("DTreeCache. t 0 entries", out.str());
  cache.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
}
