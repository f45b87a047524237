/*
 * Checks the guard that compares the memory needed by a number of ciphertext tiles with what is
 * available and refuses before anything is allocated. The first test pins the smallest size
 * assumed for a tile, and the second runs the comparison on given figures, so it does not depend
 * on the machine.
 */
#include "norvanta/ai/statistic/StatisticMemory.h"

#include "base/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace norvanta;
using namespace norvanta::stattest;
using testutil::errorOf;

// The estimate of a tile never falls below 32 bytes a slot, so a backend that estimates
// nothing is still counted.
TEST(StatisticMemoryTest, ATileTakesAtLeastThirtyTwoBytesASlot)
{
  auto he = simulator(8, 8);
  EXPECT_EQ(StatisticMemory::tileBytes(*he), 8 * 32);
}

TEST(StatisticMemoryTest, RefusesWhatWouldNotFitNamingBothFigures)
{
  // The first two cases straddle the limit: 1024 tiles of 1 MiB are exactly the 1024 MB available
  // and pass, and one more tile is refused. An empty message means that nothing is thrown.
  const std::vector<std::tuple<uint64_t, int64_t, int64_t, std::string>> cases = {
      {1024, 1 << 20, 1024, ""},
      {1025, 1 << 20, 1024,
       "S::f() failed: the columns (1025 ciphertext tiles of 1048576 bytes) need about 1.0 GB "
       "(1074790400 bytes), more than the 1.0 GB available (the memory cgroup's limit less "
       "its usage)."},
      {3, 1 << 19, 1,
       "S::f() failed: the columns (3 ciphertext tiles of 524288 bytes) need about 2 MB "
       "(1572864 bytes), more than the 1 MB available (the memory cgroup's limit less its "
       "usage)."},
      {uint64_t(1) << 40, 1 << 20, -1, ""}, // unknown memory
      {uint64_t(1) << 40, -1, 1024, ""},    // unknown tile size
  };
  for (const auto& [tiles, bytes, availableMb, message] : cases) {
    // A negative figure in the table stands for unknown memory and becomes a default
    // AvailableMemory, which must let even 2^60 bytes pass.
    const AvailableMemory have =
        availableMb < 0 ? AvailableMemory{}
                        : AvailableMemory{uint64_t(availableMb) << 20,
                                          "the memory cgroup's limit less its usage"};
    const std::string error = errorOf<NotEnoughMemory>(
        [&] { StatisticMemory::verifyFits("S::f()", "the columns", tiles, bytes, have); });
    EXPECT_EQ(message.empty() ? "<no throw>" : message, error) << tiles;
  }
}
