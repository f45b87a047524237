/*
 * Exercises what the CtxtCache base class does by itself, through a small subclass that keeps
 * tiles in the two inherited maps. The typed getters lean on the subclass's getById and then check
 * the kind of tile that came back, while the label setters fill the map that labels() exposes to
 * the tests. Raw plaintext values take a separate path through the base's plaintext cache, which
 * is what the save and load test fills. Every cache and tile belongs to one mockup context shared
 * by the whole program.
 */
#include "circuit/CircuitTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/CtxtCache.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using namespace norvanta::circuit;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

std::shared_ptr<HeContext> mockup()
{
  // Built on the first call and kept until the program ends, so caches and tiles made in different
  // tests refer to the same context.
  static std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 6, 40, 10));
  return he;
}

// The least a concrete cache provides: tiles in one map, labels in another.
class TestCache : public CtxtCache
{
public:
  using CtxtCache::CtxtCache;
  using CtxtCache::getById;
  std::string getClassNameImpl() const override { return "TestCache"; }
  bool hasIdReady(const uint64_t& id) const override { return cacheById.count(id) != 0; }
  // A missing id is no error here: out keeps its old value, and the caller can tell only from the
  // pointer. The result is CACHE_DISK in either case although getCacheType says CACHE_MEM, so a
  // test can recognise a kind that came from this method.
  CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) override
  {
    auto it = cacheById.find(id);
    if (it != cacheById.end())
      out = it->second;
    return {CACHE_DISK, 0};
  }
  void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The counter changes under the same lock as the map. It has to be updated first, because the
    // next line moves the pointer away and leaves tile null.
    updateMemoryUsedUnsafe(tile, true);
    cacheById[id] = std::move(tile);
  }
  void removeById(const uint64_t& id) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    // For an unknown id, at throws std::out_of_range before the counter or the map has changed.
    // The tile is counted off while the map still holds it; after the erase it could no longer be
    // looked up.
    updateMemoryUsedUnsafe(cacheById.at(id), false);
    cacheById.erase(id);
  }
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile) override
  {
    cacheByLabel[label] = std::move(tile);
  }
  void translateLabelsToIds(const std::map<std::string, uint64_t>&) override {}
  std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }
  CacheType getCacheType() const override { return CACHE_MEM; }
  const std::map<std::string, std::shared_ptr<Tile>>& labels() const { return cacheByLabel; }
};

} // namespace

TEST(CtxtCacheTest, OperationsACacheDoesNotProvideThrowTheirName)
{
  TestCache cache(*mockup());
  // TestCache overrides only the non-const getById. A call through a const reference picks the
  // base's const overload, which the using declaration keeps visible.
  const TestCache& constCache = cache;
  CTile c(*mockup());
  std::shared_ptr<Tile> t;
  // The lambdas capture by reference and run in list order, so setByIdCopy reads c before
  // setByIdMove receives it as an rvalue.
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"getAndDeleteById not implemented", [&] { cache.getAndDeleteById(1); }},
      {"CtxtCache::encrypt not implemented", [&] { cache.encrypt(); }},
      {"getById not implemented", [&] { constCache.getById(t, 1); }},
      {"merge not implemented", [&] { cache.merge(cache); }},
      {"setByIdCopy not implemented", [&] { cache.setByIdCopy(1, c); }},
      {"setByIdMove not implemented", [&] { cache.setByIdMove(1, std::move(c)); }},
      {"setPtxtById not implemented", [&] { cache.setPtxtById(1, PTile(*mockup())); }},
      {"hasByLabel not implemented", [&] { cache.hasByLabel("x"); }},
      {"isReadyByLabel not implemented", [&] { cache.isReadyByLabel("x"); }},
  };
  for (const auto& [message, call] : cases)
    EXPECT_EQ(errorOf<std::runtime_error>(call), message);
}

TEST(CtxtCacheTest, RawValuesKeepTheirFirstEntryAndRoundTrip)
{
  TestCache cache(*mockup());
  EXPECT_EQ(norvanta::circuittest::savedBody(cache), std::string(8, '\0'));
  cache.setById(5, {{1, 2}}, 3);
  // A second value for the same id is dropped without an error: {1, 2} with 3 stays, {9, 9} with 1
  // is lost.
  cache.setById(5, {{9, 9}}, 1);
  cache.setById(2, {{4, 0}}, 2);
  EXPECT_TRUE(cache.getPlaintextCache().at(5).equals(LeveledRawValues({{1, 2}}, 3)));

  std::stringstream s;
  cache.save(s);
  TestCache back(*mockup());
  back.setById(9, {{7, 7}}, 0);
  // Loading adds to what the cache already holds: id 9 from before and ids 5 and 2 from the stream
  // make three entries.
  back.load(s);
  EXPECT_EQ(back.getPlaintextCache().size(), 3u);
  EXPECT_TRUE(back.getPlaintextCache().at(2).equals(LeveledRawValues({{4, 0}}, 2)));

  // A cut-off saved form changes nothing.
  const std::string bytes = norvanta::testutil::bytesOf(cache);
  TestCache target(*mockup());
  target.setById(9, {{7, 7}}, 0);
  std::istringstream cut(bytes.substr(0, bytes.size() - 3));
  // Entries that could be read before the stream ran out must not be kept either, so id 9 stays
  // the only one.
  EXPECT_THROW(target.load(cut), std::runtime_error);
  EXPECT_EQ(target.getPlaintextCache().size(), 1u);
}

TEST(CtxtCacheTest, TilesAreCheckedForTheirKindAndCounted)
{
  TestCache cache(*mockup());
  Encoder enc(*mockup());
  auto p = std::make_shared<PTile>(*mockup());
  enc.encode(*p, std::vector<double>{1});
  auto c = std::make_shared<CTile>(*mockup());
  enc.encodeEncrypt(*c, std::vector<double>{1});
  const int64_t before = cache.getMemoryUsed();
  cache.setByIdShare(1, p);
  cache.setByIdShare(2, c);
  std::shared_ptr<CTile> outC;
  std::shared_ptr<PTile> outP;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.getCtxtById(outC, 1); }),
            "Expecting CTile but found something else");
  // Nothing is stored under 7, so getById leaves a null pointer, which is reported in the same
  // words as a tile of the wrong kind.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.getCtxtById(outC, 7); }),
            "Expecting CTile but found something else");
  EXPECT_EQ(outC, nullptr);
  EXPECT_EQ(cache.getPtxtById(outP, 1).type, CtxtCache::CACHE_DISK);
  EXPECT_EQ(outP, p);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.getPtxtById(outP, 2); }),
            "Expecting PTile but found something else");
  cache.getCtxtById(outC, 2);
  EXPECT_EQ(outC, c);
  cache.removeById(1);
  cache.removeById(2);
  // Both tiles are still alive through p and c, so the counter follows what the cache holds and
  // not the lifetime of the tiles.
  EXPECT_EQ(cache.getMemoryUsed(), before);

  cache.setByLabelCopy("x", *c);
  EXPECT_NE(cache.labels().at("x"), c);
  // This may empty the tile that c and outC both point to, so its contents are not used after this
  // line.
  cache.setByLabelMove("y", *c);
  EXPECT_EQ(cache.labels().size(), 2u);
  EXPECT_EQ(assertionOf([&] { cache.getCacheHub(); }), "cacheHub != nullptr");
}

TEST(CtxtCacheTest, CacheInfoNamesTheKind)
{
  using CI = CtxtCache::CacheInfo;
  EXPECT_EQ((CI{CtxtCache::CACHE_MEM, 0}).toString(), "RAM");
  EXPECT_EQ((CI{CtxtCache::CACHE_DISK, 0}).toString(), "Disk");
  // Only the GPU form shows the second field, here device 3.
  EXPECT_EQ((CI{CtxtCache::CACHE_GPU, 3}).toString(), "GPU3-Memory");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { (CI{static_cast<CtxtCache::CacheType>(3), 0}).toString(); }),
            "CacheInfo::toString - invalid cache type.");
}

TEST(CtxtCacheTest, TileTensorTilesAreLabelledInIterationOrder)
{
  const HeContext& he = *mockup();
  TTEncoder enc(he);
  DoubleTensor vals({4, 8});
  // Distinct values from 0 to 31 make swapped tiles show up in the comparison at the end.
  for (int i = 0; i < vals.size(); ++i)
    vals.at(i) = i;
  CTileTensor x(he);
  enc.encodeEncrypt(x, TTShape({2, 4}), vals);
  // 4 x 8 values in tiles of 2 x 4 give 2 x 2 = 4 tiles.
  ASSERT_EQ(x.getNumUsedTiles(), 4);

  TestCache cache(he);
  CTileTensor unpacked(he, x.getShape());
  // This tensor has a shape but no tiles. The refusal must come before the first label is stored,
  // which the empty map confirms.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cache.setByLabelCopy("x", unpacked); }),
            "This tile tensor has not been packed");
  EXPECT_TRUE(cache.labels().empty());

  cache.setByLabelCopy("x", x);
  ASSERT_EQ(cache.labels().size(), 4u);
  for (int k = 1; k <= 4; ++k) {
    // Labels count from 1 and flat indexes from 0, so "x-tensor-1" holds tile 0 and "x-tensor-4"
    // holds tile 3.
    const auto& tile = cache.labels().at("x-tensor-" + std::to_string(k));
    EXPECT_NE(tile.get(), &x.getTileByFlatIndex(k - 1));
    EXPECT_EQ(enc.getEncoder().decryptDecodeTileDouble(*tile),
              enc.getEncoder().decryptDecodeTileDouble(x.getTileByFlatIndex(k - 1)));
  }
}
