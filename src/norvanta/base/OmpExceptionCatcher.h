#pragma once

#include "norvanta/base/Warnings.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace norvanta {

/// Carries an exception out of an OpenMP parallel region or a worker thread. An
/// exception that leaves a parallel region or a thread's function calls
/// std::terminate, so each iteration's body (or the thread's work) runs through
/// run(), which keeps the first exception thrown on any thread; after the region
/// (or the join), rethrow() throws it on the calling thread. rethrow() also delivers
/// the warnings that the region's threads held back, so that they reach the caller
/// with the call that caused them.
///
///   OmpExceptionCatcher catcher;
///   #pragma omp parallel for
///   for (int i = 0; i < n; ++i)
///     catcher.run([&] { work(i); });
///   catcher.rethrow();
class OmpExceptionCatcher
{
public:
  /// Outside every parallel region, under an address-space limit too tight for the
  /// stacks of every OpenMP thread, the loop that follows runs on those that fit
  /// (MemoryBudget::openMpThreadsThatFit): libgomp ends the process when it cannot
  /// start the threads it was asked for. The count asked for before comes back as the
  /// catcher goes, as far as its threads fit then: the regions that follow outside any
  /// catcher (a backend's own) ask for that count, and those beyond the team that ran
  /// here would start anew.
  OmpExceptionCatcher() noexcept;
  ~OmpExceptionCatcher();

  OmpExceptionCatcher(const OmpExceptionCatcher&) = delete;
  OmpExceptionCatcher& operator=(const OmpExceptionCatcher&) = delete;

  /// Calls f(); if it throws, keeps the exception when it is the first one and
  /// returns normally. Once an exception is kept, later calls skip f, so a failed
  /// loop ends quickly.
  template <typename F>
  void run(F&& f) noexcept
  {
    if (hasException())
      return;
    const OmpExceptionCatcher* outer = running;
    running = this;
    try {
      f();
      running = outer;
    } catch (...) {
      running = outer;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!exception_)
        exception_ = std::current_exception();
      failed_ = true;
    }
  }

  /// Whether this thread is inside run(): an exception thrown here is carried.
  static bool runningOnThisThread() noexcept { return running != nullptr; }

  /// The thread whose call the work on this thread serves: this thread outside every
  /// run(), else the thread that started the outermost loop, through nested loops. A
  /// signal reaches one thread; the workers of its call ask this whether it is theirs.
  static std::thread::id callerOfThisThread() noexcept;

  /// Whether the loop of the innermost run() on this thread, or a loop that it runs
  /// inside (a tree's comparisons inside the loop over the trees), has already failed,
  /// so that the item in hand is wasted work.
  static bool loopFailedOnThisThread() noexcept
  {
    for (const OmpExceptionCatcher* c = running; c != nullptr; c = c->enclosing)
      if (c->hasException())
        return true;
    return false;
  }

  /// True once some call of run() has thrown.
  bool hasException() const noexcept { return failed_.load(std::memory_order_relaxed); }

  /// Throws the first exception kept by run(), if any; otherwise sends the warnings
  /// held back in parallel regions (outside every region only).
  /// @throws whatever the warning handler throws.
  void rethrow() const
  {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      e = exception_;
    }
    if (e)
      std::rethrow_exception(e);
    flushWarnings();
  }

  /// As rethrow(), but forgets the exception first: a catcher that outlives one
  /// region (failures of background threads, reported at the next call) reports
  /// each failure once and then serves again.
  void rethrowAndReset()
  {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(e, exception_);
      failed_ = false;
    }
    if (e)
      std::rethrow_exception(e);
    flushWarnings();
  }

private:
  // The threads asked for before, where fewer fit (0: all fit, nothing changed).
  static int fitThreads(int& fitted) noexcept;

  // The catcher whose run() is innermost on this thread. Defined once, in the library:
  // an inline variable would be one per shared object that reads it (the Python module
  // read a copy of its own, always empty).
  static thread_local const OmpExceptionCatcher* running;

  const std::thread::id caller;
  // The catcher whose run() was innermost where this one was made: a nested loop's
  // items end early once the loop around it failed, whichever thread failed it. It
  // outlives this catcher, which is made and used inside its run().
  const OmpExceptionCatcher* const enclosing;
  const std::thread::id fittedOn;
  int threadsFitted = 0;
  const int threadsBefore;

  mutable std::mutex mutex_;
  std::exception_ptr exception_;
  std::atomic<bool> failed_{false};
};

/// Runs body(k) for every k in [0, count) in an OpenMP loop on the default team
/// (static schedule), through a catcher: the first exception a body throws reaches the
/// caller after the loop.
template <typename F>
void ompParallelFor(int count, F&& body)
{
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int k = 0; k < count; ++k)
    catcher.run([&] { body(k); });
  catcher.rethrow();
}

} // namespace norvanta
