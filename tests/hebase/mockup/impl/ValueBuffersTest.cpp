#include "norvanta/hebase/mockup/impl/ValueBuffers.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

using namespace norvanta;

namespace {

// Encodes `count` plaintexts at once and drops them, so their value vectors return to
// this thread's pool.
void encodeAndDrop(int slots, int count)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, 2, 40, 10));
  Encoder enc(*he);
  std::vector<PTile> tiles;
  for (int i = 0; i < count; ++i) {
    tiles.emplace_back(*he);
    enc.encode(tiles.back(), std::vector<double>{1.0, 2.0});
  }
}

} // namespace

TEST(ValueBuffersTest, AThreadMovingToAnotherSlotCountKeepsVectorsOfTheNewSize)
{
  // A fresh thread, so the pool starts empty whatever ran before.
  std::vector<size_t> before, after;
  std::thread([&] {
    encodeAndDrop(4096, 6);
    before = value_buffers::keptSizes();
    encodeAndDrop(16384, 1);
    after = value_buffers::keptSizes();
    // The kept 16384-slot vector is what the next take of that size hands back.
    value_buffers::Values v = value_buffers::take(16384);
    EXPECT_EQ(v.size(), 16384u);
  }).join();
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](size_t s) { return s == 4096; }));
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(std::count(after.begin(), after.end(), 16384u), 1);
}

TEST(ValueBuffersTest, AFullPoolOfOneSizeLetsAFurtherVectorOfThatSizeGo)
{
  std::vector<size_t> kept;
  std::thread([&] {
    for (int i = 0; i < 10; ++i)
      value_buffers::give(value_buffers::Values(8));
    kept = value_buffers::keptSizes();
  }).join();
  EXPECT_EQ(kept, std::vector<size_t>(4, 8));
}
