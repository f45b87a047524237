#pragma once

// Helpers shared by the tests: exception texts, byte strings and a capture of
// the error stream.

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MemoryBudget.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace norvanta::testutil {

// The saved form of an object: what its save(std::ostream&) writes. Two objects that
// save alike compare equal by it, and a round trip shows as the same bytes.
template <typename T>
std::string bytesOf(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// The message of the exception of type E that f throws, or "<no throw>". An
// exception of another type passes through and fails the test, so naming E
// also checks the type.
template <typename E = std::exception, typename F>
std::string errorOf(F&& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no throw>";
}

// The id of the exception of type E (an error of the JSON library, which
// carries one) that f throws, or -1.
template <typename E, typename F>
int errorIdOf(F&& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.id;
  }
  return -1;
}

// What the assert_error that f throws names after "Assertion failed: " (the
// expression, then any message), or "<no assertion>": lets a test compare
// exactly which broken precondition an operation reports.
template <typename F>
std::string assertionOf(F&& f)
{
  try {
    f();
  } catch (const assert_error& e) {
    const std::string msg = e.what();
    const std::string marker = ": Assertion failed: ";
    const std::size_t at = msg.find(marker);
    return at == std::string::npos ? msg : msg.substr(at + marker.size());
  }
  return "<no assertion>";
}

// The first number after key in the file, as the memory budget reads it.
inline double numberInFile(const std::string& path, const std::string& key = "")
{
  return MemoryBudget::numberInFile(path, key);
}

// Available memory in GB and which limit set it, as the library's memory budget
// reads it (0 when unknown). Tests that need gigabytes skip on a machine without
// them, and say which limit stopped them.
struct AvailableMemory
{
  double gb;
  std::string limit;
};

inline AvailableMemory availableMemory(const std::string& meminfo = "/proc/meminfo",
                                       const std::string& selfCgroup = "/proc/self/cgroup",
                                       const std::string& root = "/sys/fs/cgroup")
{
  MemoryBudget::Sources sources;
  sources.meminfo = meminfo;
  sources.selfCgroup = selfCgroup;
  sources.cgroupRoot = root;
  const norvanta::AvailableMemory have = MemoryBudget::available(sources);
  return {have.known() ? static_cast<double>(have.bytes) / (1024.0 * 1024.0 * 1024.0) : 0,
          have.known() ? have.limit : "no figure of available memory"};
}

inline double availableMemoryGb() { return availableMemory().gb; }

/// Whether this build runs under the address sanitizer, which reserves terabytes of
/// shadow memory as each of its processes starts: under an address-space limit it
/// cannot ("ReserveShadowMemoryRange failed"), so tests that set one skip.
constexpr bool addressSanitized()
{
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// The free memory a heavy test leaves beside its own peak, for the rest of the
// machine: the kernel's estimate moves while other programs run.
constexpr double memoryMarginGb = 1.0;

// Why a test that peaks at neededGb cannot run here, naming what it needs and
// what is available; empty when the available memory covers the need and the
// margin. Unknown available memory counts as none.
inline std::string lackOfMemory(double neededGb, const AvailableMemory& have = availableMemory())
{
  if (have.gb >= neededGb + memoryMarginGb)
    return "";
  char text[160];
  std::snprintf(text, sizeof text,
                "needs %.1f GB of available memory (a peak of %.1f GB and a margin of %.1f GB), "
                "%.1f GB available",
                neededGb + memoryMarginGb, neededGb, memoryMarginGb, have.gb);
  return text + (" (" + have.limit + ")");
}

// The long run's heavy tests run in two lanes at once, pytest's and ctest's: while one
// runs it keeps its declared peak in a file named after its process in the folder that
// NORVANTA_TEST_HEAVY_LEDGER names, and a heavy test that starts counts the peaks of the
// others still running as taken. The check and the entry are one step under the
// folder's lock, so that two tests starting at once do not both count the same memory;
// an entry whose process has ended counts nothing. (tests/python/available_memory.py
// keeps the same ledger.)
class HeavyLedger
{
public:
  // The folder, empty outside the long run's heavy lanes.
  static std::string folder()
  {
    const char* path = std::getenv("NORVANTA_TEST_HEAVY_LEDGER");
    return path == nullptr ? "" : path;
  }

  // Holds the folder's lock while it lives (nothing without a folder).
  class Lock
  {
  public:
    explicit Lock(const std::string& folder)
    {
      if (!folder.empty())
        fd_ = ::open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ >= 0)
        ::flock(fd_, LOCK_EX);
    }
    ~Lock()
    {
      if (fd_ >= 0)
        ::close(fd_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    int fd_ = -1;
  };

  // The peaks, in GB, of the heavy tests of other processes that still run.
  static double othersGb(const std::string& folder)
  {
    double gb = 0;
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (dir == nullptr)
      return 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() < 4 || name.compare(name.size() - 3, 3, ".gb") != 0)
        continue;
      const long pid = std::strtol(name.c_str(), nullptr, 10);
      if (pid <= 0 || pid == static_cast<long>(::getpid()) ||
          (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
        continue;
      std::ifstream in(folder + "/" + name);
      double peak = 0;
      if (in >> peak && peak > 0)
        gb += peak;
    }
    ::closedir(dir);
    return gb;
  }

  static std::string entryOf(const std::string& folder)
  {
    return folder + "/" + std::to_string(::getpid()) + ".gb";
  }
};

// What the tests running beside a heavy one may still take, in GB: the test command
// runs the heavy tests beside the light ones, naming in NORVANTA_TEST_MEMORY_BESIDE a
// file that holds the figure while the light ones run and 0 once they have ended; to it
// come the peaks of the heavy tests of the other lane that still run (HeavyLedger). 0
// without either.
inline double memoryBesideGb()
{
  const double others = HeavyLedger::othersGb(HeavyLedger::folder());
  const char* path = std::getenv("NORVANTA_TEST_MEMORY_BESIDE");
  if (path == nullptr || *path == '\0')
    return others;
  std::ifstream in(path);
  double gb = 0;
  return (in >> gb && gb > 0 ? gb : 0) + others;
}

// Watches the memory while a heavy test runs. A check at the start does not hold on
// a shared machine, where other programs take memory later and the kernel then kills
// the test without a word: the watch prints what the test needs and what is available
// at its start, and a line each time the available memory falls below the margin to a
// new low, flushed at once. A test killed for lack of memory thus leaves the figures
// of its last moments in its output, where the test command's report finds them
// (lines starting with "memory: "). Where the memory does not also cover what the
// tests beside it may still take (memoryBesideGb), the test first waits for them to
// end, saying so.
class MemoryWatch
{
public:
  using Source = std::function<AvailableMemory()>;

  // Nothing is watched when the memory is lacking already: lack() says why.
  explicit MemoryWatch(double neededGb, Source source = [] { return availableMemory(); },
                       std::FILE* out = stdout,
                       std::chrono::milliseconds period = std::chrono::milliseconds(500),
                       const std::function<double()>& beside = memoryBesideGb)
      : source_(std::move(source)), out_(out)
  {
    AvailableMemory have = source_();
    bool said = false;
    const std::string ledger = HeavyLedger::folder();
    for (;;) {
      // The last check and the entry in the ledger under its lock.
      HeavyLedger::Lock lock(ledger);
      const double b = beside();
      if (!(b > 0) || lackOfMemory(neededGb + b, have).empty()) {
        lack_ = lackOfMemory(neededGb, have);
        if (lack_.empty() && !ledger.empty()) {
          entry_ = HeavyLedger::entryOf(ledger);
          std::ofstream(entry_) << neededGb << "\n";
        }
        break;
      }
      if (!said) {
        std::fprintf(out_, "waits for the tests beside it to end: needs a peak of %.1f GB, they "
                           "may take %.1f GB more, %.1f GB available (%s)\n",
                     neededGb, b, have.gb, have.limit.c_str());
        std::fflush(out_);
        said = true;
      }
      std::this_thread::sleep_for(period);
      have = source_();
    }
    if (!lack_.empty())
      return;
    std::fprintf(out_, "memory: needs a peak of %.1f GB; %.1f GB available at the start (%s)\n",
                 neededGb, have.gb, have.limit.c_str());
    std::fflush(out_);
    thread_ = std::thread([this, period] { watch(period); });
  }

  ~MemoryWatch()
  {
    if (!entry_.empty())
      std::remove(entry_.c_str());
    if (!thread_.joinable())
      return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  const std::string& lack() const { return lack_; }

private:
  void watch(std::chrono::milliseconds period)
  {
    // Below the margin, then a line for each new low by a tenth of a GB, not per sample.
    double low = memoryMarginGb + 0.1;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
      const AvailableMemory have = source_();
      if (!(have.gb < low - 0.1))
        continue;
      low = have.gb;
      const double held = numberInFile("/proc/self/status", "VmRSS:") / (1024.0 * 1024.0);
      std::fprintf(out_, "memory: %.1f GB available (%s) while this test holds %.1f GB\n",
                   have.gb, have.limit.c_str(), held);
      std::fflush(out_);
    }
  }

  Source source_;
  std::FILE* out_;
  std::string lack_;
  std::string entry_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Whether text begins with prefix: for messages that end in a variable part.
inline bool startsWith(const std::string& text, const std::string& prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The bytes given as numbers, for spelling out expected stored forms.
inline std::string bytes(std::initializer_list<int> values)
{
  std::string s;
  for (int c : values)
    s.push_back(static_cast<char>(c));
  return s;
}

// The whole content of a file, empty when it cannot be read.
inline std::string fileContent(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects what the code under test writes to std::cerr while it lives.
class CerrCapture
{
public:
  CerrCapture() : old_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  std::string text() const { return captured_.str(); }

private:
  std::ostringstream captured_;
  std::streambuf* old_;
};

/// True where NORVANTA_TEST_LONG is set to anything but 0: the tests that take tens of
/// minutes run only then, so that the test command keeps its time.
inline bool longTestsEnabled()
{
  const char* v = std::getenv("NORVANTA_TEST_LONG");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

} // namespace norvanta::testutil

// Skips the running test, printing what it needs and what there is, when less
// memory is available than its peak of gb gigabytes and the margin; otherwise
// watches the memory until the end of the enclosing block (MemoryWatch).
#define NORVANTA_NEED_GB(gb)                                                                       \
  const ::norvanta::testutil::MemoryWatch norvantaMemoryWatch_(gb);                                \
  if (!norvantaMemoryWatch_.lack().empty())                                                        \
  GTEST_SKIP() << norvantaMemoryWatch_.lack()

// Skips the running test unless the long tests are enabled, saying what it takes.
#define NORVANTA_LONG_TEST(takes)                                                                  \
  if (!::norvanta::testutil::longTestsEnabled())                                                   \
  GTEST_SKIP() << "takes " << takes << "; set NORVANTA_TEST_LONG=1 to run it"
