/*
 * Measures system-clock time from construction. Each stop() measures again from the same start, so
 * the destructor's call replaces an earlier result in the target.
 */
#include "norvanta/base/Timer.h"

namespace norvanta {

Timer::Timer() : start_(std::chrono::system_clock::now()) {}

Timer::Timer(int64_t& target) : start_(std::chrono::system_clock::now()), target_(&target) {}

Timer::~Timer() { stop(); }

void Timer::stop()
{
  duration_ = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now() - start_)
                  .count();
  if (target_ != nullptr)
    *target_ = duration_;
}

} // namespace norvanta
