#pragma once

// Progress lines of the Python entry points whose steps take long (key and
// bootstrapping set-up, saving a large context). They go to Python's
// sys.stdout, flushed, so that a notebook or a captured run shows them as the
// step starts and ends; nothing is printed when not verbose.

#include "norvanta/hebase/HeConfigRequirement.h"

#include <chrono>
#include <cstdint>
#include <functional>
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

} // namespace norvanta::python
