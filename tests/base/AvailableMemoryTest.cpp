#include "ScratchDir.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

constexpr double GB = 1024.0 * 1024.0 * 1024.0;

void write(const std::string& path, const std::string& text)
{
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

} // namespace

// The figure the heavy tests compare with: never more than the machine's.
TEST(AvailableMemoryTest, AvailableMemoryIsAtMostTheMachines)
{
  const double machine = testutil::numberInFile("/proc/meminfo", "MemAvailable:") * 1024 / GB;
  const double have = testutil::availableMemoryGb();
  EXPECT_GT(have, 0);
  EXPECT_LE(have, machine + 0.5); // the two reads are a moment apart
  EXPECT_EQ(testutil::lackOfMemory(0), "");
  EXPECT_TRUE(testutil::startsWith(testutil::lackOfMemory(1e6),
                                   "needs 1000001.0 GB of available memory (a peak of 1000000.0 GB "
                                   "and a margin of 1.0 GB), "))
      << testutil::lackOfMemory(1e6);
}

// A skip names the limit that stopped it: the machine's memory, or a cgroup's limit
// that leaves less (where /proc/meminfo still shows the machine's).
TEST(AvailableMemoryTest, ASkipNamesTheLimitThatApplied)
{
  testutil::ScratchDir scratch;
  write("m/meminfo", "MemTotal: 25165824 kB\nMemAvailable: 20971520 kB\n");
  write("m/proc", "0::/ci.scope\n");
  write("m/root/ci.scope/memory.max", "17179869184\n");
  write("m/root/ci.scope/memory.current", "10737418240\n");
  EXPECT_EQ(testutil::lackOfMemory(13, testutil::availableMemory("m/meminfo", "m/proc", "m/root")),
            "needs 14.0 GB of available memory (a peak of 13.0 GB and a margin of 1.0 GB), "
            "6.0 GB available (the memory cgroup's limit less its usage)");
  write("m/root/ci.scope/memory.max", "max\n");
  EXPECT_EQ(testutil::lackOfMemory(30, testutil::availableMemory("m/meminfo", "m/proc", "m/root")),
            "needs 31.0 GB of available memory (a peak of 30.0 GB and a margin of 1.0 GB), "
            "20.0 GB available (the machine's MemAvailable)");
  EXPECT_EQ(testutil::lackOfMemory(13, testutil::availableMemory("m/meminfo", "m/proc", "m/root")), "");
}

// A heavy test that the kernel kills leaves the figures of its last moments: what it
// needs and what was available at its start, then each new low below the margin.
TEST(AvailableMemoryTest, AWatchPrintsTheNeedThenEachNewLowBelowTheMargin)
{
  std::mutex m;
  std::vector<double> samples = {20.0, 5.0, 0.9, 0.85, 0.6, 0.7, 0.2};
  size_t next = 0;
  std::condition_variable drained;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    testutil::MemoryWatch watch(
        13,
        [&] {
          std::lock_guard<std::mutex> lock(m);
          const double gb = samples[std::min(next, samples.size() - 1)];
          if (++next >= samples.size())
            drained.notify_one();
          return testutil::AvailableMemory{gb, "the machine's MemAvailable"};
        },
        out, std::chrono::milliseconds(1));
    EXPECT_EQ(watch.lack(), "");
    std::unique_lock<std::mutex> lock(m);
    drained.wait(lock, [&] { return next >= samples.size(); });
  }
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;)
    text.push_back(static_cast<char>(c));
  std::fclose(out);
  std::vector<std::string> figures;
  for (size_t at = 0; (at = text.find("memory: ", at)) != std::string::npos; at += 8)
    figures.push_back(text.substr(at + 8, text.find(" GB", at) - at - 8));
  EXPECT_EQ(figures, (std::vector<std::string>{"needs a peak of 13.0", "0.9", "0.6", "0.2"})) << text;
  EXPECT_TRUE(testutil::startsWith(text, "memory: needs a peak of 13.0 GB; 20.0 GB available at "
                                         "the start (the machine's MemAvailable)\n"))
      << text;
  EXPECT_NE(text.find("memory: 0.2 GB available (the machine's MemAvailable) while this test "
                      "holds "),
            std::string::npos)
      << text;

  // Lacking memory at the start: nothing is watched, the skip says why.
  testutil::MemoryWatch lacking(13, [] { return testutil::AvailableMemory{6, "a limit"}; });
  EXPECT_EQ(lacking.lack(), "needs 14.0 GB of available memory (a peak of 13.0 GB and a margin "
                            "of 1.0 GB), 6.0 GB available (a limit)");
}

// Beside the test command's light tests, a heavy test waits for them to end where the
// memory does not also cover what they may still take; then its own need decides.
TEST(AvailableMemoryTest, AHeavyTestWaitsForTheTestsBesideItWhereTheyMayTakeItsMemory)
{
  struct Case
  {
    double before, after; // GB available while the tests beside it run, and after
    bool waits;
    std::string lack;
  };
  for (const Case& c : {Case{20, 20, false, ""}, Case{15, 15, true, ""},
                        Case{15, 10, true,
                             "needs 14.0 GB of available memory (a peak of 13.0 GB and a margin "
                             "of 1.0 GB), 10.0 GB available (a limit)"}}) {
    SCOPED_TRACE(c.before);
    int reads = 0, besideReads = 0;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
      // 3 GB beside it for two reads, then none: the tests beside it have ended.
      testutil::MemoryWatch watch(
          13, [&] { return testutil::AvailableMemory{reads++ < 2 ? c.before : c.after, "a limit"}; },
          out, std::chrono::milliseconds(1), [&] { return ++besideReads <= 2 ? 3.0 : 0.0; });
      EXPECT_EQ(watch.lack(), c.lack);
    }
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;)
      text.push_back(static_cast<char>(ch));
    std::fclose(out);
    EXPECT_EQ(testutil::startsWith(text, "waits for the tests beside it to end: needs a peak of "
                                         "13.0 GB, they may take 3.0 GB more, 15.0 GB available "
                                         "(a limit)\n"),
              c.waits)
        << text;
  }
}

// In the long run's two heavy lanes, a heavy test counts the peaks of the heavy tests of
// the other lane that still run, and keeps its own in the ledger while it runs: a test
// whose process has ended counts nothing, and neither does the test's own entry.
TEST(AvailableMemoryTest, AHeavyTestCountsThePeaksOfTheOtherLanesTestsThatStillRun)
{
  testutil::ScratchDir dir(false);
  const std::string folder = dir.path();
  std::ofstream(folder + "/" + std::to_string(::getppid()) + ".gb") << "5.5\n";
  // A process id past the kernel's largest: no process holds it.
  std::ofstream(folder + "/4194305.gb") << "9\n";
  std::ofstream(folder + "/" + std::to_string(::getpid()) + ".gb") << "7\n";
  EXPECT_EQ(testutil::HeavyLedger::othersGb(folder), 5.5);
  std::filesystem::remove(folder + "/" + std::to_string(::getpid()) + ".gb");

  dir.setEnv("NORVANTA_TEST_HEAVY_LEDGER", folder);
  dir.unsetEnv("NORVANTA_TEST_MEMORY_BESIDE");
  EXPECT_EQ(testutil::memoryBesideGb(), 5.5);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    testutil::MemoryWatch watch(
        3, [] { return testutil::AvailableMemory{20, "a limit"}; }, out,
        std::chrono::milliseconds(1));
    EXPECT_EQ(watch.lack(), "");
    EXPECT_EQ(testutil::fileContent(folder + "/" + std::to_string(::getpid()) + ".gb"), "3\n");
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + std::to_string(::getpid()) + ".gb"));
  // 5.5 GB that the other lane's test may take, beside a need of 13 and the margin, in 15.
  {
    int reads = 0;
    testutil::MemoryWatch watch(
        13, [&] { return testutil::AvailableMemory{15, "a limit"}; }, out,
        std::chrono::milliseconds(1), [&] {
          if (++reads == 3)
            std::filesystem::remove(folder + "/" + std::to_string(::getppid()) + ".gb");
          return testutil::memoryBesideGb();
        });
    EXPECT_EQ(watch.lack(), "");
    EXPECT_GE(reads, 3);
  }
  std::fclose(out);
}
