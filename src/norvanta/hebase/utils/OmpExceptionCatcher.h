#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace norvanta {

/// Carries an exception out of an OpenMP parallel region. An exception that leaves
/// a parallel region calls std::terminate, so each iteration's body runs through
/// run(), which keeps the first exception thrown on any thread; after the region,
/// rethrow() throws it on the calling thread.
///
///   OmpExceptionCatcher catcher;
///   #pragma omp parallel for
///   for (int i = 0; i < n; ++i)
///     catcher.run([&] { work(i); });
///   catcher.rethrow();
class OmpExceptionCatcher
{
public:
  /// Calls f(); if it throws, keeps the exception when it is the first one and
  /// returns normally. Once an exception is kept, later calls skip f, so a failed
  /// loop ends quickly.
  template <typename F>
  void run(F&& f) noexcept
  {
    if (hasException())
      return;
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!exception_)
        exception_ = std::current_exception();
      failed_ = true;
    }
  }

  /// True once some call of run() has thrown.
  bool hasException() const noexcept { return failed_.load(std::memory_order_relaxed); }

  /// Throws the first exception kept by run(), if any; otherwise does nothing.
  void rethrow() const
  {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      e = exception_;
    }
    if (e)
      std::rethrow_exception(e);
  }

private:
  mutable std::mutex mutex_;
  std::exception_ptr exception_;
  std::atomic<bool> failed_{false};
};

} // namespace norvanta
