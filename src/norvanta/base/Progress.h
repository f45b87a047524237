#pragma once

// Progress of long calls (compiling, initialising a bootstrappable context, encrypted
// prediction and training, statistics, circuit runs): one process-wide callback
// receives how far a call has come, between its steps, never inside a hot loop, and
// one process-wide writer receives the progress lines of verbose runs. Without a
// callback nothing is measured or reported.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace norvanta {

/// How far a long call has come.
struct ProgressReport
{
  /// The call as the program names it (callName): "LogisticRegression::predict", to a
  /// Python user "LogisticRegression.predict".
  std::string task;
  /// What it counts: "batches", "steps", "layers", "trees", "profiles".
  std::string unit;
  int64_t done = 0;
  /// 0 when the call cannot tell in advance (compile's search of profiles).
  int64_t total = 0;
  double elapsedSeconds = 0;
  /// Estimated from the mean time of the steps done; 0 before the first step ends and
  /// when the total is not known.
  double remainingSeconds = 0;
  /// 0 for a call's own steps, 1 for the steps within one of them (the trees of a
  /// batch), and so on.
  int depth = 0;
};

using ProgressCallback = std::function<void(const ProgressReport&)>;

/// Replaces the callback and returns the one it replaces; an empty function turns
/// progress reports off (the default).
ProgressCallback setProgressCallback(ProgressCallback callback);

using ProgressLineWriter = std::function<void(const std::string&)>;

/// Replaces the writer of progress lines (verbose runs) and returns the one it replaces;
/// an empty function restores the default, which writes each line to stdout, flushed.
ProgressLineWriter setProgressLineWriter(ProgressLineWriter writer);

/// Writes one progress line through the writer.
void writeProgressLine(const std::string& line);

/// Thrown by a tracker once long calls are stopped (the program is ending).
class LongCallsStopped : public std::runtime_error
{
public:
  LongCallsStopped();
};

/// Thrown at a step of a long call once its caller asked to stop it (Ctrl-C). Like
/// Python's KeyboardInterrupt it is no std::exception: the handlers that turn a failure
/// into a reason or a message let it pass, so that nothing mistakes it for a failure.
class CallInterrupted
{
public:
  CallInterrupted() = default;

  /// An interruption that says what it left behind, for a caller who could not tell
  /// otherwise ("The save to x was interrupted: x was left as it was, ...").
  explicit CallInterrupted(std::string outcome) : outcome_(std::move(outcome)) {}

  const char* what() const noexcept
  {
    return outcome_.empty() ? "The call was interrupted" : outcome_.c_str();
  }

  /// What the interrupted call left behind, in a sentence; empty when it left nothing
  /// to tell.
  const std::string& outcome() const noexcept { return outcome_; }

private:
  std::string outcome_;
};

/// Whether the caller of the running call asked to stop it; asked on any thread, it
/// answers for the calls of that thread.
using InterruptCheck = std::function<bool()>;

/// Replaces the check that checkInterrupt() asks; an empty function (the default)
/// never interrupts.
void setInterruptCheck(InterruptCheck check);

/// Throws CallInterrupted when the check says so. Long calls call it between their
/// tiles, trees and batches, where every object is whole; trackers call it at each
/// step. It asks the check at most every few milliseconds per thread, so it costs
/// next to nothing. Inside an OpenMP parallel region it throws only within an
/// OmpExceptionCatcher::run, and there it also throws once another iteration of that
/// loop failed, so that a stopped loop's threads end their long items early.
/// @throws CallInterrupted
void checkInterrupt();

/// As checkInterrupt(), but asks the check whatever the time since it last asked: for
/// the last step before a call commits what it did (a save's rename), after which an
/// interruption could no longer tell the caller whether it happened.
/// @throws CallInterrupted
void checkInterruptNow();

/// Marks the work of this thread, while it lives, as work on objects of its own (copies,
/// results not yet handed over): every operation on a ciphertext of this thread then asks
/// checkInterrupt() before it starts, so that a Ctrl-C stops a long step (a comparison, a
/// fit step's prediction and gradient) between any two operations rather than at its end.
/// A scope made with false marks work on a caller's objects inside, which an interruption
/// would leave half done; the scope before comes back as it goes.
class InterruptibleWork
{
public:
  explicit InterruptibleWork(bool on = true) noexcept : before(current) { current = on; }
  ~InterruptibleWork() { current = before; }
  InterruptibleWork(const InterruptibleWork&) = delete;
  InterruptibleWork& operator=(const InterruptibleWork&) = delete;

  /// checkInterrupt() where the work of this thread is marked interruptible; nothing
  /// elsewhere. Operations on ciphertexts call it before they start.
  /// @throws CallInterrupted
  static void check()
  {
    if (current)
      checkInterrupt();
  }

private:
  const bool before;
  // Defined once, in the library, as OmpExceptionCatcher's: the Python module must read
  // the same.
  static thread_local bool current;
};

/// From now on (true) every tracker throws LongCallsStopped when made and at its next
/// step, so that long calls in other threads end at their next step; false lets them run
/// again.
void stopLongCalls(bool stop);
bool longCallsStopped();

/// Reports a task of total steps: 0 of total when constructed, then after each step().
/// Reports only when a callback is set, on the thread that made the tracker (a Step on
/// any thread of the call, see there); inside an
/// OpenMP parallel region only on that thread (the region's first) and within an
/// OmpExceptionCatcher::run, which carries what the callback throws out of the region. Trackers nest per thread: one made while a
/// tracker with Nested::QUIET is alive on the same thread stays quiet, so the trial runs
/// of a call (compile's dry runs) do not report as calls of their own.
/// @throws whatever the callback throws (from the constructor and step()),
/// LongCallsStopped once long calls are stopped, and CallInterrupted (checkInterrupt()).
class ProgressTracker
{
public:
  enum class Nested
  {
    /// Trackers made inside this one report as usual (the layers of a batch).
    REPORT,
    /// Trackers made inside this one stay quiet.
    QUIET,
  };

  /// @param task the call that reports, by its C++ name ("HeModel::compile"); reports
  ///        name it as callName does.
  ProgressTracker(const std::string& task, std::string unit, int64_t total,
                  Nested nested = Nested::REPORT);
  ~ProgressTracker();
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  /// One more step done.
  void step();

  /// Steps done so far, for a call that counts them elsewhere; reports when it changed.
  void setDone(int64_t done);

  /// One step of the call on any of its threads (a node of trees that run side by side),
  /// from construction to done(). Its end counts one step done and is reported at once,
  /// from the thread that ran it (within an OmpExceptionCatcher::run there, which carries
  /// what the callback throws; the reports of the call's threads come one at a time, in
  /// the order of their counts), so that a callback hears of every step as it ends. The
  /// time remaining is then estimated from the mean time of a step and from how many ran
  /// at once so far, the steps under way counting for the time they have run. A step
  /// left without done() (an exception on its way) counts nothing. A null tracker makes
  /// a step that does nothing.
  class Step
  {
  public:
    /// @throws LongCallsStopped and CallInterrupted, as step().
    explicit Step(ProgressTracker* tracker);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    /// The step is done.
    /// @throws whatever the callback throws, LongCallsStopped and CallInterrupted.
    void done();

  private:
    ProgressTracker* tracker;
    double started = 0;
  };

  /// Whether this tracker reports (a callback was set and it is not quiet).
  bool isReporting() const { return static_cast<bool>(callback); }

  /// Whether a tracker made now on this thread would stay quiet; for work that reports
  /// from another thread on the caller's behalf.
  static bool quietOnThisThread();

private:
  void report();
  double secondsSinceStart() const;
  // Under mutex: the estimate of the time left after done of total steps.
  double remainingAt(double elapsed) const;

  ProgressCallback callback;
  ProgressReport current;
  std::chrono::steady_clock::time_point start;
  ProgressTracker* outer;
  bool quietInside;
  std::thread::id owner;

  // The count and the timing of steps, shared by the call's threads (Step).
  mutable std::mutex mutex;
  // Steps under way: how many, and the sum of their starts (seconds since start).
  int64_t stepsRunning = 0;
  double stepsRunningSince = 0;
  // Steps done: how many were timed, and the seconds they took together.
  int64_t stepsTimed = 0;
  double stepSeconds = 0;
  // Held while the callback runs: one report at a time, none counting back.
  std::mutex reporting;
  int64_t lastReported = 0;
};

} // namespace norvanta
