#pragma once

// Progress of long calls (encrypted prediction and training over batches): one
// process-wide callback receives how far a call has come, between its steps, never
// inside a hot loop. Without a callback nothing is measured or reported.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace norvanta {

/// How far a long call has come.
struct ProgressReport
{
  /// The call, e.g. "LogisticRegression::predict".
  std::string task;
  /// What it counts: "batches", "steps", "layers", "trees".
  std::string unit;
  int64_t done = 0;
  int64_t total = 0;
  double elapsedSeconds = 0;
  /// Estimated from the mean time of the steps done; 0 before the first step ends.
  double remainingSeconds = 0;
};

using ProgressCallback = std::function<void(const ProgressReport&)>;

/// Replaces the callback and returns the one it replaces; an empty function turns
/// progress reports off (the default).
ProgressCallback setProgressCallback(ProgressCallback callback);

/// Reports a task of total steps: 0 of total when constructed, then after each step().
/// Reports only when a callback is set.
/// @throws whatever the callback throws (from the constructor and step()).
class ProgressTracker
{
public:
  ProgressTracker(std::string task, std::string unit, int64_t total);

  /// One more step done.
  void step();

private:
  void report() const;

  ProgressCallback callback;
  ProgressReport current;
  std::chrono::steady_clock::time_point start;
};

} // namespace norvanta
