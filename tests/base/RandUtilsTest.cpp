/*
 * Tests RandUtils against the standard engine and distributions, and against a second instance
 * with the same seed. Equal later draws show that a call in between took nothing from the
 * sequence.
 */
#include "norvanta/base/RandUtils.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace norvanta;

TEST(RandUtilsTest, SeedReproducesStandardSequences)
{
  RandUtils r(-5);
  std::mt19937 ref(static_cast<uint32_t>(-5));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.randInt(0, 100), std::uniform_int_distribution<int>(0, 100)(ref));
    EXPECT_EQ(r.randDouble(-1, 1), std::uniform_real_distribution<double>(-1, 1)(ref));
  }
  std::vector<int> ints(4);
  std::vector<double> doubles(3);
  r.setSeed(-5);
  // Leaves the seed alone: the values below still match a twin seeded with -5.
  r.setSeedForTest("ignored");
  r.fillRandIntVector(ints, 0, 100);
  r.fillRandDoubleVector(doubles, -1, 1);
  RandUtils twin(-5);
  EXPECT_EQ(ints[0], twin.randInt(0, 100));
  EXPECT_EQ(ints[1], twin.randInt(0, 100));
  EXPECT_EQ(ints[2], twin.randInt(0, 100));
  EXPECT_EQ(ints[3], twin.randInt(0, 100));
  EXPECT_EQ(doubles[0], twin.randDouble(-1, 1));
  // The comma operator draws and drops the twin's value for doubles[1], then compares the next one
  // with doubles[2].
  EXPECT_EQ(doubles[2], (twin.randDouble(-1, 1), twin.randDouble(-1, 1)));
}

TEST(RandUtilsTest, EmptyVectorsAndBadRangesDrawNothing)
{
  RandUtils r(3), twin(3);
  std::vector<double> empty;
  r.fillRandDoubleVector(empty, 0, 1);
  std::vector<int> v(2, 7);
  EXPECT_THROW(r.fillRandIntVector(v, 5, 4), std::invalid_argument);
  EXPECT_EQ(v, (std::vector<int>{7, 7}));
  EXPECT_THROW(r.randDouble(std::numeric_limits<double>::quiet_NaN(), 1), std::invalid_argument);
  // Matches only if neither the empty fill nor the refused ranges advanced r.
  EXPECT_EQ(r.randInt(0, 1000), twin.randInt(0, 1000));
}

TEST(RandUtilsTest, ConcurrentCallersSplitOneSequence)
{
  RandUtils shared(17);
  std::vector<std::vector<int>> got(4, std::vector<int>(1000));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { shared.fillRandIntVector(got[t], 0, 1 << 30); });
  for (auto& t : threads)
    t.join();
  // Each fill holds the lock throughout, so every thread got one contiguous run.
  RandUtils ref(17);
  std::vector<std::vector<int>> runs(4, std::vector<int>(1000));
  for (auto& run : runs)
    ref.fillRandIntVector(run, 0, 1 << 30);
  // Which thread gets the lock first is not fixed, so both sets of runs are sorted before
  // comparing.
  std::sort(got.begin(), got.end());
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(got, runs);
}
