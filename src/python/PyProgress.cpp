#include "PyProgress.h"

#include "norvanta/hebase/utils/Progress.h"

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

namespace norvanta::python {

void bindProgressCallback(py::module_& m)
{
  py::class_<ProgressReport>(m, "ProgressReport",
                             "How far a long call has come: task, unit, done of total, elapsed "
                             "seconds and the estimated seconds remaining.")
      .def_readonly("task", &ProgressReport::task, "The call, e.g. 'LogisticRegression::fit'.")
      .def_readonly("unit", &ProgressReport::unit, "What it counts: 'batches' or 'steps'.")
      .def_readonly("done", &ProgressReport::done, "Steps done.")
      .def_readonly("total", &ProgressReport::total, "Steps in all.")
      .def_readonly("elapsed", &ProgressReport::elapsedSeconds, "Seconds since the call began.")
      .def_readonly("remaining", &ProgressReport::remainingSeconds,
                    "Seconds left, estimated from the steps done (0 before the first ends).")
      .def("__repr__", [](const ProgressReport& r) {
        return r.task + ": " + std::to_string(r.done) + " of " + std::to_string(r.total) + " " +
               r.unit;
      });
  m.def(
      "set_progress_callback",
      [](py::object callback) {
        if (callback.is_none()) {
          setProgressCallback(nullptr);
          return;
        }
        if (!PyCallable_Check(callback.ptr()))
          throw py::type_error("set_progress_callback takes a callable or None, not " +
                               std::string(py::str(py::type::of(callback).attr("__name__"))));
        // Held as a raw reference for the process: the callback may outlive the module's
        // teardown order, and a report is never made then.
        PyObject* held = callback.release().ptr();
        setProgressCallback([held](const ProgressReport& report) {
          py::gil_scoped_acquire gil;
          py::reinterpret_borrow<py::object>(held)(report);
        });
      },
      py::arg("callback"),
      "Sets the callable that long calls report their progress to, between their steps: "
      "encrypted predict over the batches of an EncryptedData, encrypted fit over its steps "
      "(epochs times batches). It receives a ProgressReport, first with done 0, last with done "
      "equal to total. An exception it raises ends the call. None turns reports off. To log "
      "them: set_progress_callback(lambda r: logging.getLogger('norvanta').info('%r', r)).");
}

} // namespace norvanta::python
