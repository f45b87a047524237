#include "PyProgress.h"

#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

namespace {

void printLine(const std::string& text)
{
  py::gil_scoped_acquire gil;
  py::print(text, py::arg("flush") = true);
}

} // namespace

ProgressStep::ProgressStep(bool on, const std::string& what)
    : on(on), what(what), start(std::chrono::steady_clock::now())
{
  if (on)
    printLine(what + " ...");
}

ProgressStep::~ProgressStep()
{
  if (!on || finished)
    return;
  // Reached by an exception; printing must not replace it with another.
  try {
    printLine(what + ": failed");
  } catch (...) {
  }
}

void ProgressStep::done(const std::string& detail)
{
  if (!on || finished)
    return;
  finished = true;
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  printLine(what + ": done" + (detail.empty() ? "" : ", " + detail) + " in " +
            NorvantaTimer::getDurationAsString(micros, true));
}

bool initIsVerbose(const HeConfigRequirement& req)
{
  return req.bootstrappable && req.bootstrapConfig.has_value() &&
         req.bootstrapConfig->verbose > VERBOSITY_NONE;
}

void initWithProgress(const HeConfigRequirement& req, const std::function<void()>& init)
{
  ProgressStep step(initIsVerbose(req),
                    "Initialising the context: keys, bootstrapping keys and bootstrap transforms");
  init();
  step.done();
}

int64_t saveWithProgress(bool verbose, const std::string& fileName,
                         const std::function<int64_t()>& save)
{
  // A refused path is refused before any line names it.
  FileUtils::checkPath(fileName);
  ProgressStep step(verbose, "Saving the context to " + fileName);
  int64_t bytes = save();
  step.done(std::to_string(bytes) + " bytes");
  return bytes;
}

} // namespace norvanta::python
