#include "norvanta/base/Progress.h"

#include "norvanta/base/CallNames.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <omp.h>
#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>

namespace norvanta {

namespace {

std::mutex& callbackMutex()
{
  static std::mutex m;
  return m;
}

ProgressCallback& globalCallback()
{
  static ProgressCallback callback;
  return callback;
}

void writeToStdout(const std::string& line)
{
  std::cout << line << std::endl;
}

ProgressLineWriter& globalWriter()
{
  static ProgressLineWriter writer = writeToStdout;
  return writer;
}

std::atomic<bool> stopped{false};

// Set once, as the module loads; read on every thread without a lock.
InterruptCheck& interruptCheck()
{
  static InterruptCheck* check = new InterruptCheck();
  return *check;
}

// The check may take the interpreter's lock; between tiles a step can be a fraction
// of a millisecond, and a stop within some milliseconds is as good as at once.
constexpr auto INTERRUPT_CHECK_INTERVAL = std::chrono::milliseconds(20);
thread_local std::chrono::steady_clock::time_point lastInterruptCheck;

// The innermost tracker alive on this thread.
thread_local ProgressTracker* innermost = nullptr;

} // namespace

ProgressCallback setProgressCallback(ProgressCallback callback)
{
  std::lock_guard<std::mutex> lock(callbackMutex());
  ProgressCallback previous = std::move(globalCallback());
  globalCallback() = std::move(callback);
  return previous;
}

ProgressLineWriter setProgressLineWriter(ProgressLineWriter writer)
{
  std::lock_guard<std::mutex> lock(callbackMutex());
  ProgressLineWriter previous = std::move(globalWriter());
  globalWriter() = writer ? std::move(writer) : ProgressLineWriter(writeToStdout);
  return previous;
}

void writeProgressLine(const std::string& line)
{
  ProgressLineWriter writer;
  {
    std::lock_guard<std::mutex> lock(callbackMutex());
    writer = globalWriter();
  }
  writer(line);
}

LongCallsStopped::LongCallsStopped()
    : std::runtime_error("The call was stopped because the program is ending")
{
}

thread_local bool InterruptibleWork::current = false;

void setInterruptCheck(InterruptCheck check)
{
  interruptCheck() = std::move(check);
}

namespace {

void askInterruptCheck(bool always)
{
  if (omp_in_parallel()) {
    // Outside a catcher an exception would end the process.
    if (!OmpExceptionCatcher::runningOnThisThread())
      return;
    if (OmpExceptionCatcher::loopFailedOnThisThread())
      throw CallInterrupted();
  }
  const InterruptCheck& check = interruptCheck();
  if (!check)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (!always && now - lastInterruptCheck < INTERRUPT_CHECK_INTERVAL)
    return;
  lastInterruptCheck = now;
  if (check())
    throw CallInterrupted();
}

} // namespace

void checkInterrupt() { askInterruptCheck(false); }

void checkInterruptNow() { askInterruptCheck(true); }

void stopLongCalls(bool stop)
{
  stopped.store(stop);
}

bool longCallsStopped()
{
  return stopped.load();
}

ProgressTracker::ProgressTracker(const std::string& task, std::string unit, int64_t total,
                                 Nested nested)
    : start(std::chrono::steady_clock::now()), outer(innermost), owner(std::this_thread::get_id())
{
  if (stopped.load())
    throw LongCallsStopped();
  checkInterrupt();
  const bool quiet = (outer != nullptr && outer->quietInside) || omp_in_parallel();
  quietInside = nested == Nested::QUIET || (outer != nullptr && outer->quietInside);
  if (!quiet) {
    // A call keeps the callback it started with, whatever happens to it meanwhile.
    std::lock_guard<std::mutex> lock(callbackMutex());
    callback = globalCallback();
  }
  current.task = callName(task);
  current.unit = std::move(unit);
  current.total = total;
  current.depth = outer == nullptr ? 0 : outer->current.depth + 1;
  innermost = this;
  try {
    report();
  } catch (...) {
    innermost = outer;
    throw;
  }
}

bool ProgressTracker::quietOnThisThread()
{
  return (innermost != nullptr && innermost->quietInside) || omp_in_parallel();
}

ProgressTracker::~ProgressTracker()
{
  innermost = outer;
}

void ProgressTracker::step()
{
  setDone(current.done + 1);
}

double ProgressTracker::secondsSinceStart() const
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ProgressTracker::remainingAt(double elapsed) const
{
  if (current.done <= 0 || current.total <= current.done)
    return 0;
  const double left = static_cast<double>(current.total - current.done);
  if (stepsTimed == 0 || !(elapsed > 0))
    return elapsed / static_cast<double>(current.done) * left;
  // Steps that run side by side: the work left, at the mean time of a step less what
  // the steps under way have done, over the steps that ran at once on average so far.
  // The first step to end thus does not stand for the whole time so far alone.
  const double mean = stepSeconds / static_cast<double>(stepsTimed);
  const double underWay =
      std::max(0.0, static_cast<double>(stepsRunning) * elapsed - stepsRunningSince);
  const double atOnce = std::max((stepSeconds + underWay) / elapsed, 1e-9);
  return std::max(0.0, left * mean - underWay) / atOnce;
}

void ProgressTracker::setDone(int64_t done)
{
  if (stopped.load())
    throw LongCallsStopped();
  // The steps done are reported before an interruption is asked for: a call stopped
  // here has done them (a fit keeps them, or says that it undid them).
  if (callback) {
    ProgressReport r;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (done != current.done) {
        changed = true;
        current.done = done;
        current.elapsedSeconds = secondsSinceStart();
        current.remainingSeconds = remainingAt(current.elapsedSeconds);
        r = current;
      }
    }
    if (changed) {
      std::lock_guard<std::mutex> inOrder(reporting);
      lastReported = r.done;
      callback(r);
    }
  }
  checkInterrupt();
}

ProgressTracker::Step::Step(ProgressTracker* tracker) : tracker(tracker)
{
  if (stopped.load())
    throw LongCallsStopped();
  checkInterrupt();
  if (tracker == nullptr)
    return;
  std::lock_guard<std::mutex> lock(tracker->mutex);
  started = tracker->secondsSinceStart();
  ++tracker->stepsRunning;
  tracker->stepsRunningSince += started;
}

ProgressTracker::Step::~Step()
{
  if (tracker == nullptr)
    return;
  std::lock_guard<std::mutex> lock(tracker->mutex);
  --tracker->stepsRunning;
  tracker->stepsRunningSince -= started;
}

void ProgressTracker::Step::done()
{
  if (tracker == nullptr)
    return;
  ProgressTracker& t = *tracker;
  tracker = nullptr;
  ProgressReport r;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    const double now = t.secondsSinceStart();
    --t.stepsRunning;
    t.stepsRunningSince -= started;
    ++t.stepsTimed;
    t.stepSeconds += now - started;
    ++t.current.done;
    t.current.elapsedSeconds = now;
    t.current.remainingSeconds = t.remainingAt(now);
    r = t.current;
  }
  if (stopped.load())
    throw LongCallsStopped();
  checkInterrupt();
  // Another thread's report is carried out of its region only by a catcher.
  if (!t.callback ||
      (std::this_thread::get_id() != t.owner && !OmpExceptionCatcher::runningOnThisThread()))
    return;
  std::lock_guard<std::mutex> inOrder(t.reporting);
  // A report that a later one overtook on its way here would count back.
  if (r.done <= t.lastReported)
    return;
  t.lastReported = r.done;
  t.callback(r);
}

void ProgressTracker::report()
{
  if (callback)
    callback(current);
}

} // namespace norvanta
