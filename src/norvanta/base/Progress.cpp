#include "norvanta/base/Progress.h"

#include "norvanta/base/OmpExceptionCatcher.h"

#include <omp.h>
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

ProgressTracker::ProgressTracker(std::string task, std::string unit, int64_t total, Nested nested)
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
  current.task = std::move(task);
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

void ProgressTracker::setDone(int64_t done)
{
  if (stopped.load())
    throw LongCallsStopped();
  checkInterrupt();
  if (!callback || done == current.done)
    return;
  current.done = done;
  current.elapsedSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  current.remainingSeconds =
      current.done > 0 && current.total > current.done
          ? current.elapsedSeconds / current.done * (current.total - current.done)
          : 0;
  report();
}

void ProgressTracker::setDoneOnAnyThread(int64_t done)
{
  if (std::this_thread::get_id() == owner) {
    setDone(done);
    return;
  }
  if (stopped.load())
    throw LongCallsStopped();
  checkInterrupt();
}

void ProgressTracker::report()
{
  if (callback)
    callback(current);
}

} // namespace norvanta
