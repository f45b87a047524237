/*
 * Collects named wall-clock and CPU timings in one process-wide tree and prints them. Push and pop
 * move a shared current pointer down and up the tree, while a scoped timer looks up its section
 * below that pointer and leaves the pointer alone. Both end in addMeasure, which adds one run to
 * the section's sums under its lock. The stack keeps a run's start in the section, a scoped timer
 * keeps it in itself, so scoped runs that overlap on several threads can share a section. Reports
 * walk the tree unlocked and are consistent only while no thread records.
 */
#include "norvanta/base/NorvantaTimer.h"

#include <omp.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace norvanta {

std::thread::id MainThreadId::mainThreadId = std::this_thread::get_id();

// Constant-initialised, so timers running in other libraries' static
// initialisers find it valid; null stands for the root.
std::atomic<NorvantaTimer::SectionInfo*> NorvantaTimer::current{nullptr};

namespace {

// Creates the root when the library is loaded.
const NorvantaTimer::SectionInfo& rootAtLoad = NorvantaTimer::getTop();

// An indent of 2 writes "------ "; zero or less writes nothing, not even the space.
void writeDashes(std::ostream& out, int indent)
{
  if (indent > 0) {
    for (int i = 0; i < indent; ++i)
      out << "---";
    out << " ";
  }
}

} // namespace

// ---------------------------------------------------------------- SectionInfo

NorvantaTimer::SectionInfo::SectionInfo(const SectionInfo& other)
    : name(other.name), total(other.total), sumOfSquares(other.sumOfSquares),
      count(other.count), cpuTotal(other.cpuTotal), multiThread(other.multiThread),
      subSections(other.subSections)
{
  // One level is enough: copying the map ran this constructor for each child, which has already
  // adopted its own children.
  adoptChildren();
}

NorvantaTimer::SectionInfo& NorvantaTimer::SectionInfo::operator=(const SectionInfo& other)
{
  if (this == &other)
    return *this;
  name = other.name;
  total = other.total;
  sumOfSquares = other.sumOfSquares;
  count = other.count;
  cpuTotal = other.cpuTotal;
  multiThread = other.multiThread;
  // Replaces the whole child map, so pointers handed out earlier for children of this section must
  // no longer be used.
  subSections = other.subSections;
  adoptChildren();
  return *this;
}

// Copied children must point at the copy, not stay detached, so that the
// stack can later climb out of them.
void NorvantaTimer::SectionInfo::adoptChildren()
{
  for (auto& [childName, child] : subSections)
    child.parent = this;
}

NorvantaTimer::SectionInfo* NorvantaTimer::SectionInfo::getSubSection(const std::string& childName)
{
  std::lock_guard<std::mutex> guard(lock);
  // Inserts an empty section when the name is new, recognised below by its null parent. Map nodes
  // do not move on later insertions, so the returned pointer outlives the lock.
  SectionInfo& child = subSections[childName];
  if (child.parent == nullptr) {
    child.parent = this;
    child.name = childName;
  }
  return &child;
}

void NorvantaTimer::SectionInfo::addMeasure(const std::chrono::system_clock::time_point& runStart,
                                            int64_t runCpuStart)
{
  // Both clocks are read before the lock is taken, so waiting for another thread's record does not
  // lengthen this run.
  auto now = std::chrono::system_clock::now();
  int64_t cpuNow = getProcessCPUTime();
  int64_t d = std::chrono::duration_cast<std::chrono::microseconds>(now - runStart).count();
  std::lock_guard<std::mutex> guard(lock);
  total += d;
  count += 1;
  sumOfSquares += d * d;
  // Nanoseconds to microseconds, to match total. The clock covers the whole process: four threads
  // busy for one second add about four seconds here.
  cpuTotal += (cpuNow - runCpuStart) / 1000;
}

void NorvantaTimer::SectionInfo::add(const SectionInfo& other)
{
  // Locks this section only; the caller must see to it that other is not being changed meanwhile.
  std::lock_guard<std::mutex> guard(lock);
  count += other.count;
  total += other.total;
  sumOfSquares += other.sumOfSquares;
  cpuTotal += other.cpuTotal;
}

void NorvantaTimer::SectionInfo::addRecursive(const SectionInfo& other)
{
  // Must come before the guard: add() takes the same mutex, which is not recursive, so the reverse
  // order would deadlock.
  add(other);
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [childName, c] : other.subSections) {
    auto it = subSections.find(childName);
    if (it != subSections.end()) {
      it->second.addRecursive(c);
    } else {
      SectionInfo& child = subSections[childName];
      // Copies the whole subtree with its measures but keeps the new child's null parent, hence
      // the next line.
      child = c;
      child.parent = this;
    }
  }
}

const NorvantaTimer::SectionInfo*
NorvantaTimer::SectionInfo::findDescendent(const std::string& childName) const
{
  auto it = subSections.find(childName);
  if (it != subSections.end())
    return &it->second;
  for (const auto& [n, child] : subSections)
    if (const SectionInfo* found = child.findDescendent(childName))
      return found;
  return nullptr;
}

const NorvantaTimer::SectionInfo& NorvantaTimer::SectionInfo::find(const std::string& path,
                                                                   const std::string& prefix) const
{
  if (path.empty())
    return *this;
  // For "a.b.c", head is "a" and rest is "b.c"; without a dot, rest is empty and the next call
  // returns its own section. If "b" is missing, the error reads "missing b in a.". A section whose
  // own name contains a dot cannot be reached this way.
  size_t dot = path.find('.');
  std::string head = path.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : path.substr(dot + 1);
  auto it = subSections.find(head);
  if (it == subSections.end())
    throw std::invalid_argument("missing " + head + " in " + prefix);
  return it->second.find(rest, prefix + head + ".");
}

void NorvantaTimer::SectionInfo::addToFlat(std::map<std::string, SectionInfo>& map) const
{
  // A section with children passes on only its leaves, since its own total would count their time
  // a second time.
  if (!subSections.empty()) {
    for (const auto& [n, child] : subSections)
      child.addToFlat(map);
    return;
  }
  // The first leaf of a name is copied whole and later ones add only their measures, so the "[MT]
  // " mark is that of the first.
  auto it = map.find(name);
  if (it == map.end())
    map[name] = *this;
  else
    it->second.add(*this);
}

void NorvantaTimer::SectionInfo::printTopMeasureSummary(int indent, std::ostream& out) const
{
  writeDashes(out, indent);
  if (multiThread)
    out << "[MT] ";
  out << name << "=" << getDurationAsString(total, false) << " (secs)";
  if (count > 0) {
    double mean = static_cast<double>(total) / count;
    out << " ( " << getDurationAsString(static_cast<int64_t>(mean), false);
    if (count > 1) {
      // Mean of the squares minus square of the mean. Runs of 1 s and 3 s have mean 2,000,000 and
      // variance 5e12 - 4e12 = 1e12, printed as "2.000+-1.000 X 2". Rounding can leave a tiny
      // negative value, whose square root would not be a number, so that counts as 0.
      double variance = static_cast<double>(sumOfSquares) / count - mean * mean;
      int64_t sd = variance > 0 ? static_cast<int64_t>(std::sqrt(variance)) : 0;
      out << "+-" << getDurationAsString(sd, false);
    }
    out << " X " << count << ")";
  } else {
    out << " (0)";
  }
  // The percentage's format stays on this line: the stream is the caller's.
  std::ostringstream percent;
  percent << std::fixed << std::setprecision(2)
          << static_cast<double>(cpuTotal) / static_cast<double>(total) * 100;
  out << "   [CPU: " << getDurationAsString(cpuTotal, false) << ", " << percent.str() << "%]"
      << std::endl;
}

void NorvantaTimer::SectionInfo::printMeasuresSummary(int indent, std::ostream& out) const
{
  // The public report starts at -1, which leaves out the root's line and puts its children at
  // indent 0.
  if (indent >= 0)
    printTopMeasureSummary(indent, out);
  for (const auto& [n, child] : subSections)
    child.printMeasuresSummary(indent + 1, out);
}

void NorvantaTimer::SectionInfo::printMeasureSummary(const std::string& searchName,
                                                     std::ostream& out, bool withDescendants,
                                                     int indent) const
{
  // With withDescendants, a match clears the search for its subtree, so everything below it prints
  // one step deeper. Otherwise the same search goes on at the same indent, also below a match.
  std::string childSearch = searchName;
  int childIndent = indent;
  bool matches = searchName.empty() || searchName == name;
  if (matches) {
    printTopMeasureSummary(indent, out);
    if (withDescendants) {
      childSearch = "";
      childIndent = indent + 1;
    }
  }
  bool flag = multiThread;
  // What the direct children leave over: a total of 5 s with children of 3 s and 1.5 s gives
  // "Unaccounted=0.500". Remainders up to 100 microseconds are not shown.
  int64_t unaccounted = total;
  for (const auto& [n, child] : subSections) {
    if (!flag)
      flag = child.multiThread;
    unaccounted -= child.total;
    child.printMeasureSummary(childSearch, out, withDescendants, childIndent);
  }
  // Children timed from worker threads overlap in time, so subtracting them
  // would say nothing: the line is only for sections timed by the stack.
  if (!flag && matches && unaccounted > 100) {
    writeDashes(out, indent);
    out << "Unaccounted=" << getDurationAsString(unaccounted, false) << " (secs)" << "\n";
  }
}

// ---------------------------------------------------------------- NorvantaTimer

NorvantaTimer::SectionInfo& NorvantaTimer::getTop()
{
  // Built by the first call, and only once even if threads race, so a timer that runs before
  // rootAtLoad is initialised still finds a root.
  static SectionInfo* top = [] {
    // Never destroyed: timers in other static destructors may still record.
    auto* s = new SectionInfo();
    s->name = "all";
    return s;
  }();
  return *top;
}

NorvantaTimer::SectionInfo* NorvantaTimer::getCurrent()
{
  // Pairs with the release stores in push and pop, so a worker that sees a section also sees it
  // fully set up.
  SectionInfo* c = current.load(std::memory_order_acquire);
  return c != nullptr ? c : &getTop();
}

bool NorvantaTimer::movesStack()
{
  // The thread id alone is not enough, because the main thread also works as a member of the teams
  // it starts.
  return std::this_thread::get_id() == MainThreadId::mainThreadId && !omp_in_parallel();
}

void NorvantaTimer::push(const std::string& name)
{
  if (!movesStack())
    return;
  SectionInfo* s = getCurrent()->getSubSection(name);
  {
    // The section may exist already, made by a scoped timer with the flag still set; entering it
    // by push clears the flag.
    std::lock_guard<std::mutex> guard(s->lock);
    s->multiThread = false;
  }
  // The section can hold the start itself because it is on the stack at most once: pushing "a"
  // inside "a" enters a child "a" of its own.
  s->start = std::chrono::system_clock::now();
  s->cpuStart = getProcessCPUTime();
  current.store(s, std::memory_order_release);
}

void NorvantaTimer::pop()
{
  if (!movesStack())
    return;
  SectionInfo* c = getCurrent();
  if (c->parent == nullptr)
    throw std::runtime_error("already at top. current name=" + c->name);
  // If the CPU clock fails, this throws before the pointer moves, and the section stays current.
  c->addMeasure(c->start, c->cpuStart);
  current.store(c->parent, std::memory_order_release);
}

void NorvantaTimer::pop(int n)
{
  // With two sections open, pop(3) records both and then throws at the root.
  for (int i = 0; i < n; ++i)
    pop();
}

int64_t NorvantaTimer::getSum(const std::string& path) { return getTop().find(path, "").total; }

std::string NorvantaTimer::getDurationAsString(int64_t us, bool withUnits)
{
  int64_t s = us / 1000000;
  std::ostringstream out;
  // Digits are cut off, not rounded: 60,999,999 gives "60.999" and 61,234,567 gives "1:01.2".
  if (us > 60999999) {
    out << s / 60 << ":" << std::setw(2) << std::setfill('0') << s % 60 << "."
        << (us % 1000000) / 100000;
    if (withUnits)
      out << " mm:ss ( " << s << " secs)";
  } else {
    out << s << "." << std::setw(3) << std::setfill('0') << (us % 1000000) / 1000;
    if (withUnits)
      out << " secs";
  }
  return out.str();
}

int64_t NorvantaTimer::getProcessCPUTime()
{
  struct timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
    throw std::runtime_error("clock_gettime failed, errno=" + std::to_string(errno));
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void NorvantaTimer::printMeasuresSummary(std::ostream& out) { getTop().printMeasuresSummary(-1, out); }

void NorvantaTimer::printMeasureSummary(const std::string& name, std::ostream& out,
                                        bool withDescendants, int indent)
{
  getTop().printMeasureSummary(name, out, withDescendants, indent);
}

void NorvantaTimer::printMeasuresSummaryFlat(std::ostream& out)
{
  out << "Flat summary:" << std::endl;
  std::map<std::string, SectionInfo> flat;
  getTop().addToFlat(flat);
  for (const auto& [n, section] : flat)
    section.printMeasuresSummary(0, out);
}

void NorvantaTimer::printOverview(std::ostream& out)
{
  out << "Timing statistics overview:" << std::endl;
  // Searches the whole tree for each phase; one that has no section prints nothing.
  for (const char* phase :
       {"context-init", "model-encrypt", "data-encrypt", "model-predict", "data-decrypt"})
    printMeasureSummary(phase, out, false, 0);
}

void NorvantaTimer::printState(const std::string& text)
{
  std::cout << "NorvantaTimer state: " << text << "\n";
  for (const SectionInfo* s = getCurrent(); s != nullptr; s = s->parent)
    std::cout << s->name << "\n";
  std::cout.flush();
}

NorvantaTimer::NorvantaTimer(const std::string& name) { restart(name); }

NorvantaTimer::~NorvantaTimer()
{
  try {
    stop();
  } catch (const std::exception& e) {
    // A destructor must not throw; the run is lost, say so.
    std::cerr << "NorvantaTimer: failed to record section " << name_ << ": " << e.what()
              << std::endl;
  } catch (...) {
  }
}

void NorvantaTimer::restart(const std::string& name)
{
  // Records the old run under its own section before the members are overwritten.
  stop();
  name_ = name;
  start_ = std::chrono::system_clock::now();
  cpuStart_ = getProcessCPUTime();
  // The section is settled here, so later pushes and pops do not change where the run is recorded.
  // The timer becomes active last: if the CPU clock throws above, there is nothing for the
  // destructor to record.
  section_ = getCurrent()->getSubSection(name);
  active_ = true;
}

void NorvantaTimer::stop()
{
  if (!active_)
    return;
  SectionInfo* s = section_;
  // Cleared before recording, so that if addMeasure throws, the destructor does not try the same
  // run again.
  active_ = false;
  section_ = nullptr;
  s->addMeasure(start_, cpuStart_);
}

NorvantaTimer::ScopedPush::ScopedPush(const std::string& name)
{
  // Leaves section_ null, which tells the destructor that there is nothing to pop.
  if (!movesStack())
    return;
  push(name);
  section_ = getCurrent();
}

NorvantaTimer::ScopedPush::~ScopedPush()
{
  if (section_ == nullptr)
    return;
  try {
    // Pop down to and including our own section; if it is no longer on the
    // stack (someone popped it already), leave the stack alone.
    int depth = 0;
    // Counts the sections still open above ours: with "b" and "c" left open inside "a", depth is 2
    // and pop(3) closes all three.
    const SectionInfo* s = getCurrent();
    while (s != nullptr && s != section_) {
      s = s->parent;
      ++depth;
    }
    if (s == section_)
      pop(depth + 1);
  } catch (const std::exception& e) {
    std::cerr << "NorvantaTimer: failed to close section " << section_->name << ": "
              << e.what() << std::endl;
  } catch (...) {
  }
}

} // namespace norvanta
