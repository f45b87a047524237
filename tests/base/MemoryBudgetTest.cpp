#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "ScratchDir.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

using namespace norvanta;
using testutil::errorOf;

namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;

void write(const std::string& path, const std::string& text)
{
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty())
    std::filesystem::create_directories(dir);
  std::ofstream(path) << text;
}

} // namespace

// Under a memory limit the process may take the tightest cgroup's room on the
// way up from its own, less what is in use there, with reclaimable file cache
// counted as free; no limit at all where none is set or the files are missing.
TEST(MemoryBudgetTest, CgroupLimitsLeaveTheTightestHeadroom)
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
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("v2/proc", "v2/root"), 15 * GiB / 2);
  // A parent with less room left wins.
  write("v2/root/user.slice/memory.max", "4294967296\n");
  write("v2/root/user.slice/memory.current", "3221225472\n");
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("v2/proc", "v2/root"), GiB);
  // Over the limit: nothing left, never less.
  write("v2/root/user.slice/memory.current", "5368709120\n");
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("v2/proc", "v2/root"), 0u);

  // Version 1: the memory hierarchy among others; its "no limit" is a number near 2^63.
  write("v1/proc", "4:cpu,cpuacct:/a\n3:memory:/a/b\n1:name=systemd:/\n");
  write("v1/root/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n");
  write("v1/root/memory/a/b/memory.usage_in_bytes", "1073741824\n");
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("v1/proc", "v1/root"), std::nullopt);
  write("v1/root/memory/a/memory.limit_in_bytes", "6442450944\n");
  write("v1/root/memory/a/memory.usage_in_bytes", "2147483648\n");
  write("v1/root/memory/a/memory.stat", "cache 0\ntotal_inactive_file 1073741824\n");
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("v1/proc", "v1/root"), 5 * GiB);

  // No memory cgroup named, or its files missing: no limit.
  write("none/proc", "1:name=systemd:/\n");
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("none/proc", "v1/root"), std::nullopt);
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("missing/proc", "v1/root"), std::nullopt);
  write("gone/proc", "0::/not/there\n");
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("gone/proc", "gone/root"), std::nullopt);
}

// The budget is the lowest of the machine's memory, the cgroup's room and the
// address space left, and names the one that applied.
TEST(MemoryBudgetTest, TheLowestLimitAppliesAndIsNamed)
{
  testutil::ScratchDir scratch;
  write("meminfo", "MemTotal: 25165824 kB\nMemAvailable: 20971520 kB\n"); // 20 GB
  write("proc", "0::/ci.scope\n");
  write("status", "Name:\tx\nVmSize:\t 2097152 kB\n"); // 2 GB mapped
  struct Case
  {
    std::string cgroupMax; // "max": no cgroup limit
    std::optional<uint64_t> addressSpace;
    uint64_t bytes;
    std::string limit;
  };
  const Case cases[] = {
      {"max", std::nullopt, 20 * GiB, "the machine's MemAvailable"},
      {std::to_string(16 * GiB), std::nullopt, 6 * GiB, "the memory cgroup's limit less its usage"},
      {std::to_string(16 * GiB), 6 * GiB, 4 * GiB,
       "the address-space limit (ulimit -v) less the process's size"},
      {"max", 1 * GiB, 0, "the address-space limit (ulimit -v) less the process's size"},
      {"max", uint64_t(RLIM_INFINITY), 20 * GiB, "the machine's MemAvailable"},
  };
  for (const Case& c : cases) {
    write("root/ci.scope/memory.max", c.cgroupMax + "\n");
    write("root/ci.scope/memory.current", std::to_string(10 * GiB) + "\n");
    MemoryBudget::Sources sources;
    sources.meminfo = "meminfo";
    sources.selfCgroup = "proc";
    sources.cgroupRoot = "root";
    sources.selfStatus = "status";
    sources.addressSpaceLimit = c.addressSpace;
    sources.threadReservation = 0;
    const AvailableMemory have = MemoryBudget::available(sources);
    EXPECT_EQ(have.bytes, c.bytes) << c.cgroupMax;
    EXPECT_EQ(have.limit, c.limit) << c.cgroupMax;
  }
  // Nothing readable: no figure, and no refusal on its account.
  MemoryBudget::Sources none;
  none.meminfo = none.selfCgroup = none.selfStatus = "missing";
  none.addressSpaceLimit = uint64_t(RLIM_INFINITY);
  EXPECT_FALSE(MemoryBudget::available(none).known());
  EXPECT_NO_THROW(MemoryBudget::require("everything", UINT64_MAX - 1, MemoryBudget::available(none)));
}

// `ulimit -v` lowers what this very process reads, though /proc/meminfo does not move.
TEST(MemoryBudgetTest, TheProcessAddressSpaceLimitIsRead)
{
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const uint64_t vmKb = static_cast<uint64_t>(testutil::numberInFile("/proc/self/status", "VmSize:"));
  rlimit tight = saved;
  tight.rlim_cur = vmKb * 1024 + 3 * GiB / 2;
  if (saved.rlim_max != RLIM_INFINITY && tight.rlim_cur > saved.rlim_max)
    GTEST_SKIP() << "the hard address-space limit is below what the test sets";
  // The machine's memory and the cgroup's room are files of the test's own: on a busy
  // machine either may be below the limit, and name itself instead.
  testutil::ScratchDir scratch;
  write("meminfo", "MemAvailable: 20971520 kB\n"); // 20 GB
  MemoryBudget::Sources sources;
  sources.meminfo = "meminfo";
  sources.selfCgroup = "missing";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  sources.threadReservation = 0; // counted by the next test
  const AvailableMemory have = MemoryBudget::available(sources);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_LE(have.bytes, 3 * GiB / 2);
  EXPECT_GT(have.bytes, GiB); // the two reads of VmSize are a moment apart
  EXPECT_EQ(have.limit, "the address-space limit (ulimit -v) less the process's size");
}

// A refusal names the work, the estimate and what is available, with its limit.
TEST(MemoryBudgetTest, ARefusalNamesEstimateAndLimit)
{
  const AvailableMemory have{6 * GiB, "the memory cgroup's limit less its usage"};
  EXPECT_EQ(errorOf<NotEnoughMemory>(
                [&] { MemoryBudget::require("The keys of this context", 9 * GiB, have); }),
            "The keys of this context need about 9.0 GB (9663676416 bytes), more than the "
            "6.0 GB available (the memory cgroup's limit less its usage).");
  EXPECT_EQ(errorOf<NotEnoughMemory>(
                [&] { MemoryBudget::require("The tiles", 6 * GiB + 1, have); }),
            "The tiles need about 6.0 GB (6442450945 bytes), more than the 6.0 GB available "
            "(the memory cgroup's limit less its usage).");
  EXPECT_NO_THROW(MemoryBudget::require("The tiles", 6 * GiB, have));
  EXPECT_EQ(MemoryBudget::sizeText(300 << 20), "300 MB");
  // Below a megabyte a size reads as what it is, where a limit of 1000 bytes read "0 MB".
  const std::pair<uint64_t, std::string> small[] = {
      {1, "1 byte"}, {1000, "1000 bytes"}, {12 * 1024, "12 KB"}};
  for (const auto& [bytes, text] : small)
    EXPECT_EQ(MemoryBudget::sizeText(bytes), text);
  EXPECT_EQ(MemoryBudget::exactSizeText(1000), "1000 bytes");
  EXPECT_EQ(MemoryBudget::exactSizeText(300 << 20), "300 MB (314572800 bytes)");
}

// Under an address-space limit the stacks and arenas of threads yet to start count
// as taken: a pool that starts midway through the work cannot take what the work
// was promised. Reserved address space counts against that leg alone.
TEST(MemoryBudgetTest, ReservedAddressSpaceCountsAgainstTheAddressSpaceOnly)
{
  testutil::ScratchDir scratch;
  write("meminfo", "MemAvailable: 3145728 kB\n"); // 3 GB
  write("status", "VmSize:\t 1048576 kB\n");     // 1 GB mapped
  MemoryBudget::Sources sources;
  sources.meminfo = "meminfo";
  sources.selfCgroup = "missing";
  sources.selfStatus = "status";
  sources.addressSpaceLimit = 5 * GiB;
  sources.threadReservation = GiB / 2;
  const AvailableMemory have = MemoryBudget::available(sources);
  EXPECT_EQ(have.bytes, 3 * GiB);
  EXPECT_EQ(have.addressSpace, 5 * GiB - GiB - GiB / 2);
  EXPECT_NO_THROW(MemoryBudget::require("The work", 3 * GiB, GiB / 2, have));
  EXPECT_EQ(errorOf<NotEnoughMemory>(
                [&] { MemoryBudget::require("The work", 3 * GiB, GiB, have); }),
            "The work need about 4.0 GB (4294967296 bytes), more than the 3.5 GB available "
            "(the address-space limit (ulimit -v) less the process's size).");
  EXPECT_EQ(errorOf<NotEnoughMemory>(
                [&] { MemoryBudget::require("The work", 3 * GiB + 1, 0, have); }),
            "The work need about 3.0 GB (3221225473 bytes), more than the 3.0 GB available "
            "(the machine's MemAvailable).");
  // Without an address-space limit nothing reserved is refused.
  sources.addressSpaceLimit = uint64_t(RLIM_INFINITY);
  EXPECT_NO_THROW(MemoryBudget::require("The work", GiB, 100 * GiB, MemoryBudget::available(sources)));
  // The process's own reservation: a stack per OpenMP worker beyond the first, and
  // the arenas left to make.
  EXPECT_GE(MemoryBudget::threadReservation(),
            uint64_t(std::max(omp_get_max_threads() - 1, 0)) * (64 << 10));
}

// A limit file that cannot be read may hold the limit that applies: the reason names
// it, where before the cgroup counted as unlimited without a word.
TEST(MemoryBudgetTest, AnUnreadableCgroupFileIsNamed)
{
  testutil::ScratchDir scratch;
  write("meminfo", "MemAvailable: 20971520 kB\n");
  write("proc", "0::/a/b\n");
  write("root/a/memory.max", "8589934592\n");
  write("root/a/memory.current", "not a number\n");
  write("root/a/b/memory.max", "\n");
  MemoryBudget::Sources sources;
  sources.meminfo = "meminfo";
  sources.selfCgroup = "proc";
  sources.cgroupRoot = "root";
  sources.selfStatus = "missing";
  sources.addressSpaceLimit = uint64_t(RLIM_INFINITY);
  std::vector<std::string> unreadable;
  EXPECT_EQ(MemoryBudget::cgroupHeadroom("proc", "root", &unreadable), std::nullopt);
  EXPECT_EQ(unreadable, (std::vector<std::string>{"root/a/b/memory.max", "root/a/memory.current"}));
  const AvailableMemory have = MemoryBudget::available(sources);
  EXPECT_EQ(have.bytes, 20 * GiB);
  EXPECT_EQ(have.limit,
            "the machine's MemAvailable; root/a/b/memory.max could not be read, so its cgroup's "
            "limit is not counted; root/a/memory.current could not be read, so its cgroup's "
            "limit is not counted");
  // A file that is missing is no limit, and says nothing.
  write("root/a/memory.current", "1073741824\n");
  std::filesystem::remove("root/a/b/memory.max");
  EXPECT_EQ(MemoryBudget::available(sources).limit, "the memory cgroup's limit less its usage");
}

// Memory that a runtime or pool keeps for reuse is the next work's before the process
// maps more: the address space counts all of it, the machine's figure the part that
// is resident (what was returned to the system it counts as free already).
TEST(MemoryBudgetTest, MemoryKeptForReuseCountsAsAvailable)
{
  testutil::ScratchDir scratch;
  write("meminfo", "MemAvailable: 3145728 kB\n"); // 3 GB
  write("status", "VmSize:\t 3145728 kB\n");     // 3 GB mapped
  MemoryBudget::Sources sources;
  sources.meminfo = "meminfo";
  sources.selfCgroup = "missing";
  sources.selfStatus = "status";
  sources.addressSpaceLimit = 4 * GiB;
  sources.threadReservation = 0;
  EXPECT_EQ(MemoryBudget::available(sources).bytes, GiB);
  sources.idle = std::pair<uint64_t, uint64_t>(GiB / 2, 2 * GiB);
  AvailableMemory have = MemoryBudget::available(sources);
  EXPECT_EQ(have.addressSpace, 3 * GiB);
  EXPECT_EQ(have.bytes, 3 * GiB);
  EXPECT_EQ(have.limit, "the address-space limit (ulimit -v) less the process's size");
  // Without an address-space limit the machine's leg counts the resident part only.
  sources.addressSpaceLimit = uint64_t(RLIM_INFINITY);
  have = MemoryBudget::available(sources);
  EXPECT_EQ(have.bytes, 3 * GiB + GiB / 2);
  EXPECT_EQ(have.limit, "the machine's MemAvailable");
}

namespace {

// A runtime whose collection turns dropped objects into idle memory.
uint64_t fakeIdle = 0;
int fakeCollections = 0;

std::pair<uint64_t, uint64_t> fakeIdleBytes() { return {fakeIdle, fakeIdle}; }

void fakeCollect()
{
  ++fakeCollections;
  fakeIdle += 2 * GiB;
}

} // namespace

// Work that does not fit is looked at again after a collection, which may find what a
// dropped object left behind: the same work twice in a row under one limit succeeds.
// A check that fits collects nothing, and one that does not fit after it still refuses.
TEST(MemoryBudgetTest, ACheckCollectsBeforeItRefuses)
{
  MemoryBudget::addIdleMemory({fakeIdleBytes, fakeCollect, "Fake"});
  AvailableMemory have;
  have.bytes = GiB;
  have.limit = "a test's limit";
  have.backend = "Fake";
  EXPECT_NO_THROW(MemoryBudget::require("The work", GiB, have));
  EXPECT_EQ(fakeCollections, 0);
  // Real figures move as the test runs: a margin of a quarter of a GiB either way.
  EXPECT_NO_THROW(MemoryBudget::require("The work", 2 * GiB + GiB / 4, have));
  EXPECT_EQ(fakeCollections, 1);
  EXPECT_THROW(MemoryBudget::require("The work", 4 * GiB, have), NotEnoughMemory);
  EXPECT_EQ(fakeCollections, 2);
  // A hold too: what the collection gave is counted before the work is refused.
  const AvailableMemory now = MemoryBudget::available("Fake");
  if (now.known() && now.bytes < 64 * GiB) {
    const uint64_t beyond = now.bytes + GiB;
    EXPECT_NO_THROW(MemoryBudget::Hold("The held work", beyond, "Fake"));
    EXPECT_EQ(fakeCollections, 3);
  }
  fakeIdle = 0;
  MemoryBudget::addIdleMemory({fakeIdleBytes, nullptr, "Fake"});
  EXPECT_FALSE(MemoryBudget::collectIdle());
}

// What a runtime or pool keeps for reuse serves its own backend's allocations only (the
// Go heap's pages, SEAL's items): it counts as available to that backend's work, and to
// another's it is memory the process holds, which no collection of it gives back.
TEST(MemoryBudgetTest, KeptMemoryCountsForItsOwnBackendAlone)
{
  fakeIdle = GiB;
  MemoryBudget::addIdleMemory({fakeIdleBytes, fakeCollect, "Fake"});
  for (const auto& [backend, counted] :
       std::vector<std::pair<std::string, uint64_t>>{{"Fake", GiB}, {"Other", 0}, {"", 0}}) {
    const int collectionsBefore = fakeCollections;
    EXPECT_EQ(MemoryBudget::idleBytes(backend), std::make_pair(counted, counted)) << backend;
    EXPECT_EQ(MemoryBudget::available(backend).backend, backend);
    AvailableMemory have;
    have.bytes = GiB;
    have.limit = "a test's limit";
    have.backend = backend;
    // Beyond what is available: only the work of the runtime's own backend collects it.
    EXPECT_THROW(MemoryBudget::require("The work", 64 * GiB, have), NotEnoughMemory) << backend;
    EXPECT_EQ(fakeCollections, collectionsBefore + (counted > 0 ? 1 : 0)) << backend;
  }
  fakeIdle = 0;
  MemoryBudget::addIdleMemory({fakeIdleBytes, nullptr, "Fake"});
}

// The guard band of a collected heap (the Go runtime's, which ends the process where it
// cannot map) is kept free by every check under an address-space limit, as reserved
// address space is, and by the check before each call into the runtime: what would
// leave less is refused, a work under way with a MemoryError (NotEnoughMemory).
TEST(MemoryBudgetTest, TheGuardBandIsKeptFreeUnderTheAddressSpaceLimit)
{
  testutil::ScratchDir scratch;
  write("meminfo", "MemAvailable: 3145728 kB\n"); // 3 GB
  write("status", "VmSize:\t 1048576 kB\n");     // 1 GB mapped
  MemoryBudget::Sources sources;
  sources.meminfo = "meminfo";
  sources.selfCgroup = "missing";
  sources.selfStatus = "status";
  sources.addressSpaceLimit = 3 * GiB;
  sources.threadReservation = 0;
  const uint64_t band = GiB / 4;
  EXPECT_EQ(MemoryBudget::guardBand(), 0u);
  MemoryBudget::setCollectedHeap({nullptr, band});
  EXPECT_EQ(MemoryBudget::guardBand(), band);
  const AvailableMemory have = MemoryBudget::available(sources);
  ASSERT_EQ(have.addressSpace, 2 * GiB);
  EXPECT_NO_THROW(MemoryBudget::require("The work", 2 * GiB - band, have));
  EXPECT_EQ(errorOf<NotEnoughMemory>(
                [&] { MemoryBudget::require("The work", 2 * GiB - band + 1, have); }),
            "The work need about 2.0 GB (2147483649 bytes), more than the 2.0 GB available "
            "(the address-space limit (ulimit -v) less the process's size).");
  // The machine's leg maps nothing ahead: without an address-space limit the band is
  // not counted.
  sources.addressSpaceLimit = uint64_t(RLIM_INFINITY);
  EXPECT_NO_THROW(MemoryBudget::require("The work", 3 * GiB, MemoryBudget::available(sources)));

  // The check before a call, under this process's own limit: a band beyond what is left
  // refuses, one well within does not.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const uint64_t size =
      static_cast<uint64_t>(testutil::numberInFile("/proc/self/status", "VmSize:")) * 1024;
  rlimit tight = saved;
  tight.rlim_cur = size + MemoryBudget::threadReservation() + band / 2;
  if (saved.rlim_max != RLIM_INFINITY && tight.rlim_cur + 4 * band > saved.rlim_max)
    GTEST_SKIP() << "the hard address-space limit is below what the test sets";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  std::string refused;
  try {
    MemoryBudget::requireGuardBand("The buffers of the next call", "Fake");
  } catch (const NotEnoughMemory& e) {
    refused = e.what();
  }
  // Nor may a work under way take what the band keeps free.
  bool heldRefused = false;
  try {
    MemoryBudget::Hold hold("The held work", GiB / 8);
  } catch (const NotEnoughMemory&) {
    heldRefused = true;
  }
  tight.rlim_cur = size + MemoryBudget::threadReservation() + 4 * band;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  EXPECT_NO_THROW(MemoryBudget::requireGuardBand("The buffers of the next call", "Fake"));
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  MemoryBudget::setCollectedHeap({});
  EXPECT_TRUE(refused.rfind("The buffers of the next call need about 256 MB (268435456 bytes), "
                            "more than the ", 0) == 0)
      << refused;
  EXPECT_NE(refused.find("available (the address-space limit (ulimit -v) less the process's "
                         "size)."),
            std::string::npos)
      << refused;
  EXPECT_TRUE(heldRefused);
  EXPECT_NO_THROW(MemoryBudget::requireGuardBand("The buffers of the next call", "Fake"));
}

// A loop fitted to fewer OpenMP threads under an address-space limit leaves the count at
// those that fit: libgomp let the other threads go, and a region outside any loop of the
// library (a backend's own) asked for them again and started them beyond the limit. The
// count asked for comes back at the next loop where its threads fit.
TEST(MemoryBudgetTest, AFittedLoopLeavesNoRegionToStartTheThreadsItLetGo)
{
  const int asked = 8;
  omp_set_num_threads(asked);
#pragma omp parallel
  {
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const uint64_t size =
      static_cast<uint64_t>(testutil::numberInFile("/proc/self/status", "VmSize:")) * 1024;
  // Room for half the workers' stacks and arenas beside the work's half.
  rlimit tight = saved;
  tight.rlim_cur = size + MemoryBudget::threadReservation();
  if (saved.rlim_max != RLIM_INFINITY && tight.rlim_cur > saved.rlim_max)
    GTEST_SKIP() << "the hard address-space limit is below what the test sets";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const int fit = MemoryBudget::openMpThreadsThatFit();
  int team = 0;
  {
    OmpExceptionCatcher catcher;
#pragma omp parallel
    catcher.run([&] {
#pragma omp single
      team = omp_get_num_threads();
    });
    catcher.rethrow();
  }
  // What a region outside any catcher asks for.
  const int left = omp_get_max_threads();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  {
    OmpExceptionCatcher catcher;
    EXPECT_EQ(omp_get_max_threads(), asked);
  }
  const int back = omp_get_max_threads();
  // The threads that ran made their arenas meanwhile, so fewer may fit after the loop.
  EXPECT_LT(fit, asked);
  EXPECT_EQ(team, fit);
  EXPECT_LE(left, team);
  EXPECT_EQ(back, asked);
}
