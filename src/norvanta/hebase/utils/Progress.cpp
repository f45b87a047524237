/*
 * Keeps one process-wide progress callback behind a mutex and reports the steps of a task to it. A
 * tracker copies the callback once, under the lock, and calls its copy after the lock is released,
 * so a callback may itself call setProgressCallback without a deadlock.
 */
#include "norvanta/hebase/utils/Progress.h"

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

} // namespace

ProgressCallback setProgressCallback(ProgressCallback callback)
{
  std::lock_guard<std::mutex> lock(callbackMutex());
  ProgressCallback previous = std::move(globalCallback());
  globalCallback() = std::move(callback);
  return previous;
}

ProgressTracker::ProgressTracker(std::string task, std::string unit, int64_t total)
    : start(std::chrono::steady_clock::now())
{
  {
    // A call keeps the callback it started with, whatever happens to it meanwhile.
    std::lock_guard<std::mutex> lock(callbackMutex());
    callback = globalCallback();
  }
  current.task = std::move(task);
  current.unit = std::move(unit);
  current.total = total;
  report();
}

void ProgressTracker::step()
{
  if (!callback)
    return;
  ++current.done;
  current.elapsedSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Mean time per finished step times the steps left: 3 of 12 done in 6 s gives 6 / 3 * 9 = 18 s.
  current.remainingSeconds =
      current.done > 0 ? current.elapsedSeconds / current.done * (current.total - current.done) : 0;
  report();
}

void ProgressTracker::report() const
{
  if (callback)
    callback(current);
}

} // namespace norvanta
