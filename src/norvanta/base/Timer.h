#pragma once

#include <chrono>
#include <cstdint>

namespace norvanta {

/// A stopwatch measuring one duration, in microseconds, optionally into a
/// caller's variable.
class Timer
{
public:
  /// Starts measuring.
  Timer();

  /// Starts measuring; stop() and the destructor store the duration into
  /// target, replacing its value. target must outlive the timer.
  explicit Timer(int64_t& target);

  /// Stops.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Sets the duration to the microseconds since the start and stores it
  /// into the target variable, if any.
  void stop();

  /// The duration measured by the last stop(), 0 before.
  int64_t getDuration() const { return duration_; }

private:
  int64_t duration_ = 0;
  std::chrono::system_clock::time_point start_;
  int64_t* target_ = nullptr;
};

} // namespace norvanta
