#include "norvanta/hebase/MeasuresCompletion.h"
#include "norvanta/hebase/RunStats.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;

namespace {

// A small measures file: times at 8192 slots up to chain index 3, sizes of tiles there
// and of contexts at depths 3 and 7.
std::map<std::string, int64_t> file()
{
  return {{"time.addRaw.8192.0", 100},      {"time.addRaw.8192.3", 400},
          {"time.rotate.8192.1", 1000},     {"time.rotate.8192.3", 3000},
          {"time.bootstrap.8192.9", 5000000}, {"time.negate.8192.2", 30},
          {"size.ctile.8192.0", 1000},      {"size.ctile.8192.3", 4000},
          {"size.context.8192.3", 50000},   {"size.context.8192.7", 90000},
          {"size.rotationKey.8192.3", 20000}, {"unrelated", 7},
          {"time.addRaw.8192.x", 9}};
}

double ring(int slots, int from)
{
  return 2.0 * slots * std::log2(2.0 * slots) / (2.0 * from * std::log2(2.0 * from));
}

} // namespace

TEST(MeasuresCompletion, EstimatesFromTheNearestMeasuredFigure)
{
  const MeasuresCompletion m(file(), {4096, 8192}, 9);
  const auto& got = m.getMeasures();
  struct Case
  {
    const char* key;
    double expected;
    const char* source; // empty: measured
  };
  const Case cases[] = {
      // Measured figures stay as they are.
      {"time.addRaw.8192.3", 400, ""},
      {"size.context.8192.7", 90000, ""},
      // Between two measured chain indexes: the nearer (the higher on a tie), scaled by
      // the primes.
      {"time.addRaw.8192.1", 100 * 2.0, "time.addRaw.8192.0"},
      {"time.addRaw.8192.2", 400 * 3.0 / 4, "time.addRaw.8192.3"},
      // Above the measured chain: key switching grows with the key's primes too.
      {"time.addRaw.8192.9", 400 * 10.0 / 4, "time.addRaw.8192.3"},
      {"time.rotate.8192.9", 3000 * 110.0 / 20, "time.rotate.8192.3"},
      {"time.rotate.8192.0", 1000 * 2.0 / 6, "time.rotate.8192.1"},
      // Another slot count: the nearest one's, scaled by N log N.
      {"time.addRaw.4096.3", 400 * ring(4096, 8192), "time.addRaw.8192.3"},
      // A bootstrap does not scale with the chain index it lands on.
      {"time.bootstrap.8192.5", 5000000, "time.bootstrap.8192.9"},
      {"time.bootstrap.4096.9", 5000000 * ring(4096, 8192), "time.bootstrap.8192.9"},
      // Operations without any time take that of one that costs as much.
      {"time.conjugate.8192.3", 3000, "time.rotate.8192.3"},
      {"time.multiplyImaginaryUnit.8192.2", 30, "time.negate.8192.2"},
      // Tiles scale by the primes, and by the slots.
      {"size.ctile.8192.5", 4000 * 6.0 / 4, "size.ctile.8192.3"},
      {"size.ctile.4096.0", 500, "size.ctile.8192.0"},
      // A context between measured depths takes the one above, unchanged; above the
      // deepest it grows with the primes of its keys times their count.
      {"size.context.8192.4", 90000, "size.context.8192.7"},
      {"size.context.8192.0", 50000, "size.context.8192.3"},
      {"size.context.8192.9", 90000 * 110.0 / 72, "size.context.8192.7"},
      {"size.rotationKey.4096.3", 10000, "size.rotationKey.8192.3"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(got.count(c.key)) << c.key;
    EXPECT_EQ(got.at(c.key), std::llround(c.expected)) << c.key;
    EXPECT_EQ(m.isEstimated(c.key), *c.source != '\0') << c.key;
    EXPECT_EQ(m.getSource(c.key), c.source) << c.key;
  }
  // Nothing is invented where nothing of its kind was measured, nor beyond the range
  // asked for; keys of other forms pass through.
  for (const char* key : {"time.toDevice.8192.0", "time_gpu.addRaw.8192.0", "size.ptile.8192.0",
                          "size.contextBs.8192.3", "time.addRaw.8192.10", "time.addRaw.2048.0"})
    EXPECT_EQ(got.count(key), 0u) << key;
  EXPECT_EQ(got.at("unrelated"), 7);
  EXPECT_EQ(got.at("time.addRaw.8192.x"), 9);
}

TEST(MeasuresCompletion, DescribesTheEstimatesItWasAskedAboutInWords)
{
  const MeasuresCompletion m(file(), {4096, 8192}, 9);
  const std::vector<std::string> lines =
      m.describe({"time.addRaw.8192.3", "time.addRaw.8192.4", "time.addRaw.8192.5",
                  "time.addRaw.8192.6", "time.addRaw.8192.9", "time.conjugate.8192.3",
                  "time.addRaw.4096.1", "size.context.8192.9", "size.ctile.8192.4", "unknown"});
  const std::vector<std::string> expected = {
      "the size of the context at depth 9 of 8192 slots, from the measured size at depth 7",
      "the size of a ciphertext at chain index 4 of 8192 slots, from the measured size at chain "
      "index 3",
      "the time of addRaw at chain index 1 of 4096 slots, from the measured time at chain index "
      "0 of 8192 slots",
      "the time of addRaw at chain indexes 4 to 6, 9 of 8192 slots, from the measured time at "
      "chain index 3",
      "the time of conjugate at chain index 3 of 8192 slots, from the measured time of rotate at "
      "chain index 3"};
  EXPECT_EQ(lines, expected);
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("time."), std::string::npos) << line;
  EXPECT_TRUE(m.describe({"time.addRaw.8192.3"}).empty());
}

TEST(MeasuresCompletion, RefusesArgumentsOutOfRange)
{
  EXPECT_THROW(MeasuresCompletion(file(), {0}, 3), std::invalid_argument);
  EXPECT_THROW(MeasuresCompletion(file(), {1024}, -1), std::invalid_argument);
  // An empty file completes to itself.
  EXPECT_TRUE(MeasuresCompletion({}, {1024}, 3).getMeasures().empty());
}

TEST(MeasuresCompletion, RunStatsNamesTheTimesItsCountsRead)
{
  RunStats rs(8192, {1});
  rs.increaseOpCounter(RunStats::ADD_RAW, 3, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::ROTATE, 1, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::ROTATE, 1, DEVICE_GPU, 1);
  const std::set<std::string> expected = {"time.addRaw.8192.2", "time.rotate.8192.0",
                                          "time_gpu.rotate.8192.0"};
  EXPECT_EQ(rs.getTimeKeys(1), expected);
  // A completed file prices every key the counts read.
  const MeasuresCompletion m(file(), {8192}, 9);
  const std::map<std::string, int64_t> cpuOnly = m.getMeasures();
  RunStats cpu(8192, {1});
  cpu.increaseOpCounter(RunStats::ADD_RAW, 9, DEVICE_CPU, 1);
  cpu.increaseOpCounter(RunStats::CONJUGATE, 9, DEVICE_CPU, 1);
  EXPECT_EQ(cpu.getTotalCpuTime(cpuOnly, 0),
            cpuOnly.at("time.addRaw.8192.9") + cpuOnly.at("time.conjugate.8192.9"));
}
