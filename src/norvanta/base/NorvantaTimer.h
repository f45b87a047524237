#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace norvanta {

/// The id of the thread that loaded the library: only it moves the timing stack.
struct MainThreadId
{
  static std::thread::id mainThreadId;
};

/// The process-wide tree of named timing sections.
///
/// Two ways to record: the static push/pop stack, moved only by the main
/// thread outside OpenMP parallel regions (elsewhere push and pop do nothing),
/// and scoped NorvantaTimer objects, which from any thread time their own
/// lifetime into a sub-section of the section current when they start.
class NorvantaTimer
{
public:
  /// One node of the timing tree. Measures are in microseconds. The lock
  /// guards the measures and the sub-section map; printing reads without it.
  class SectionInfo
  {
  public:
    std::mutex lock;
    std::string name;
    int64_t total = 0;
    int64_t sumOfSquares = 0;
    int64_t count = 0;
    int64_t cpuTotal = 0;
    /// True for a section never entered by push; printed as "[MT] ".
    bool multiThread = true;
    std::chrono::system_clock::time_point start{};
    int64_t cpuStart = 0;
    /// Children in byte-wise order of their names; their addresses are stable.
    std::map<std::string, SectionInfo> subSections;
    /// Null for the root and for detached copies.
    SectionInfo* parent = nullptr;

    SectionInfo() = default;

    /// A deep copy with a lock of its own and a null parent.
    SectionInfo(const SectionInfo& other);

    /// Copies name, measures, flag and sub-sections, keeping this lock and parent.
    SectionInfo& operator=(const SectionInfo& other);

    /// Finds or inserts the child name, under this section's lock, and returns it.
    SectionInfo* getSubSection(const std::string& name);

    /// Records one run that started at start (wall clock) and cpuStart
    /// (process CPU time, nanoseconds).
    /// @throws std::runtime_error when the process CPU clock fails.
    void addMeasure(const std::chrono::system_clock::time_point& start, int64_t cpuStart);

    /// Adds the other's count, total, sum of squares and CPU total.
    void add(const SectionInfo& other);

    /// add(other), then the same for every child of other, recursively,
    /// creating children that are missing here.
    void addRecursive(const SectionInfo& other);

    /// The first section named name among the descendants (direct children
    /// first, then each child's descendants in name order); null if none.
    const SectionInfo* findDescendent(const std::string& name) const;

    /// The section at the dotted path below this one (this one for "").
    /// @throws std::invalid_argument "missing <head> in <prefix>" for a missing component.
    const SectionInfo& find(const std::string& path, const std::string& prefix) const;

    /// Merges every leaf below (or this one, if a leaf) into map by name.
    void addToFlat(std::map<std::string, SectionInfo>& map) const;

    /// Writes this section's summary line at the given indent.
    void printTopMeasureSummary(int indent, std::ostream& out) const;

    /// Writes this section's line (when indent >= 0) and its subtree's.
    void printMeasuresSummary(int indent, std::ostream& out) const;

    /// Writes the lines of the sections named name (all when empty), with
    /// their descendants when withDescendants, and "Unaccounted=" lines.
    void printMeasureSummary(const std::string& name, std::ostream& out, bool withDescendants,
                             int indent) const;

  private:
    void adoptChildren();
  };

  /// An inactive timer with no section.
  NorvantaTimer() = default;

  /// Starts timing into the sub-section name of the current section.
  explicit NorvantaTimer(const std::string& name);

  /// Stops; never throws.
  ~NorvantaTimer();

  NorvantaTimer(const NorvantaTimer&) = delete;
  NorvantaTimer& operator=(const NorvantaTimer&) = delete;

  /// Stops any run in progress and starts a new one into the sub-section name
  /// of the current section. Callable from any thread.
  /// @throws std::runtime_error when the process CPU clock fails.
  void restart(const std::string& name);

  /// Records the run in progress, if any, and becomes inactive.
  /// @throws std::runtime_error when the process CPU clock fails.
  void stop();

  /// Pushes a section on entry and pops it on destruction, including exits by
  /// exception; the destructor never throws.
  class ScopedPush
  {
  public:
    explicit ScopedPush(const std::string& name);
    ~ScopedPush();
    ScopedPush(const ScopedPush&) = delete;
    ScopedPush& operator=(const ScopedPush&) = delete;

  private:
    SectionInfo* section_ = nullptr;
  };

  /// On the main thread outside parallel regions: enters the sub-section name
  /// of the current section and makes it current. Elsewhere does nothing.
  /// @throws std::runtime_error when the process CPU clock fails.
  static void push(const std::string& name);

  /// On the main thread outside parallel regions: records the run of the
  /// current section and returns to its parent. Elsewhere does nothing.
  /// @throws std::runtime_error "already at top. current name=<name>" at the root.
  static void pop();

  /// pop() n times; nothing for n <= 0.
  /// @throws std::runtime_error as pop().
  static void pop(int n);

  /// The total, in microseconds, of the section at the dotted path.
  /// @throws std::invalid_argument "missing <head> in <prefix>" for a missing component.
  static int64_t getSum(const std::string& path);

  /// "s.mmm" below 61 seconds, else "m:ss.t", with units " secs" or
  /// " mm:ss ( <s> secs)" when withUnits.
  static std::string getDurationAsString(int64_t microseconds, bool withUnits);

  /// The process CPU time in nanoseconds.
  /// @throws std::runtime_error "clock_gettime failed, errno=<n>" when the clock fails.
  static int64_t getProcessCPUTime();

  /// Every section but the root, children indented by "---".
  static void printMeasuresSummary(std::ostream& out = std::cout);

  /// The sections named name (all when empty), see SectionInfo.
  static void printMeasureSummary(const std::string& name, std::ostream& out,
                                  bool withDescendants, int indent);

  /// One line per leaf name with the measures of all its occurrences added.
  static void printMeasuresSummaryFlat(std::ostream& out = std::cout);

  /// The sections of the phases of a model run.
  static void printOverview(std::ostream& out = std::cout);

  /// Writes text and the names from the current section up to the root to
  /// standard output.
  static void printState(const std::string& text);

  /// The root section "all".
  static SectionInfo& getTop();

  /// The section the push/pop stack is in. Safe to call from any thread.
  static SectionInfo* getCurrent();

private:
  static bool movesStack();

  static std::atomic<SectionInfo*> current;

  std::chrono::system_clock::time_point start_{};
  int64_t cpuStart_ = 0;
  std::string name_;
  SectionInfo* section_ = nullptr;
  bool active_ = false;
};

} // namespace norvanta
