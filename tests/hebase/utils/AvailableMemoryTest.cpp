#include "ScratchDir.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
