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

// What a heavy test sees under a memory limit: the tightest cgroup on the way up
// from its own, less what is in use there, with reclaimable file cache counted
// as free; no limit at all where none is set or the files are missing.
TEST(AvailableMemoryTest, CgroupLimitsLeaveTheTightestHeadroom)
{
  testutil::ScratchDir scratch;
  // Version 2: an 8 GB scope with 1 GB in use, half of it inactive file cache, in
  // a slice without a limit.
  write("v2/proc", "0::/user.slice/run-1.scope\n");
  write("v2/root/user.slice/memory.max", "max\n");
  write("v2/root/user.slice/memory.current", "1073741824\n");
  write("v2/root/user.slice/run-1.scope/memory.max", "8589934592\n");
  write("v2/root/user.slice/run-1.scope/memory.current", "1073741824\n");
  write("v2/root/user.slice/run-1.scope/memory.stat", "anon 536870912\ninactive_file 536870912\n");
  EXPECT_DOUBLE_EQ(testutil::cgroupHeadroomGb("v2/proc", "v2/root"), 7.5);
  // A parent with less room left wins.
  write("v2/root/user.slice/memory.max", "4294967296\n");
  write("v2/root/user.slice/memory.current", "3221225472\n");
  EXPECT_DOUBLE_EQ(testutil::cgroupHeadroomGb("v2/proc", "v2/root"), 1.0);
  // Over the limit: nothing left, never less.
  write("v2/root/user.slice/memory.current", "5368709120\n");
  EXPECT_DOUBLE_EQ(testutil::cgroupHeadroomGb("v2/proc", "v2/root"), 0.0);

  // Version 1: the memory hierarchy among others; its "no limit" is a number near 2^63.
  write("v1/proc", "4:cpu,cpuacct:/a\n3:memory:/a/b\n1:name=systemd:/\n");
  write("v1/root/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n");
  write("v1/root/memory/a/b/memory.usage_in_bytes", "1073741824\n");
  EXPECT_LT(testutil::cgroupHeadroomGb("v1/proc", "v1/root"), 0);
  write("v1/root/memory/a/memory.limit_in_bytes", "6442450944\n");
  write("v1/root/memory/a/memory.usage_in_bytes", "2147483648\n");
  write("v1/root/memory/a/memory.stat", "cache 0\ntotal_inactive_file 1073741824\n");
  EXPECT_DOUBLE_EQ(testutil::cgroupHeadroomGb("v1/proc", "v1/root"), 5.0);

  // No memory cgroup named, or its files missing: no limit.
  write("none/proc", "1:name=systemd:/\n");
  EXPECT_LT(testutil::cgroupHeadroomGb("none/proc", "v1/root"), 0);
  EXPECT_LT(testutil::cgroupHeadroomGb("missing/proc", "v1/root"), 0);
  write("gone/proc", "0::/not/there\n");
  EXPECT_LT(testutil::cgroupHeadroomGb("gone/proc", "gone/root"), 0);
}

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
