#pragma once

// Progress of the Python entry points: the progress lines of verbose runs go to
// Python's sys.stdout, flushed, so that a notebook or a captured run shows them as
// the step starts and ends; the reports of long calls go to the callable given to
// set_progress_callback, or to a one-line display on a terminal. LongCall guards the
// calls that run without the interpreter's lock, so that their held-back warnings
// reach Python when they return and the interpreter's exit waits for them.

#include "norvanta/hebase/HeConfigRequirement.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norvanta::python {

/// Announces a step when on, and reports its duration, and optionally what it
/// produced, when finished. A step that throws is reported as failed.
class ProgressStep
{
public:
  ProgressStep(bool on, const std::string& what);
  ~ProgressStep();
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;

  /// Reports the end of the step, with detail (such as a size) when not empty.
  void done(const std::string& detail = "");

private:
  bool on;
  bool finished = false;
  std::string what;
  std::chrono::steady_clock::time_point start;
};

/// Whether initialising with req prints progress: a bootstrappable requirement
/// whose bootstrap configuration asks for diagnostic output.
bool initIsVerbose(const HeConfigRequirement& req);

/// Runs init, the initialisation of a context with req, with progress lines
/// when initIsVerbose(req).
void initWithProgress(const HeConfigRequirement& req, const std::function<void()>& init);

/// Runs save, which writes a context to fileName and returns the bytes
/// written, with progress lines when verbose.
int64_t saveWithProgress(bool verbose, const std::string& fileName,
                         const std::function<int64_t()>& save);

/// The guard of a bound call that runs without the interpreter's lock, as
/// py::call_guard<LongCall>() or as a local in the binding's body: it releases the
/// lock while it lives; on the way out it takes the lock back and sends the warnings
/// the call held back. The interpreter's exit stops such calls at their next progress
/// step and waits for them, so that none is still running when the interpreter is gone.
/// @throws LongCallsStopped when made while the interpreter is exiting.
class LongCall
{
public:
  LongCall();
  ~LongCall() noexcept(false);
  LongCall(const LongCall&) = delete;
  LongCall& operator=(const LongCall&) = delete;

private:
  std::optional<pybind11::gil_scoped_release> release;
  // Whether this call, on the interpreter's main thread, relays SIGINT to its workers.
  bool watched = false;
};

} // namespace norvanta::python
