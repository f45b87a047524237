/*
 * Registers two simulation contexts with Python, with the counting context as the base of the
 * clear-value one, so the statistics calls work on both. A caller constructs a MockupContext,
 * calls init once with a requirement, runs operations on it and then reads the counts as text. The
 * base has to be registered before the derived class, so bindTrackingContext runs before
 * bindMockupContext.
 */
#include "PyBindings.h"
#include "PyProgress.h"
#include "PyConversions.h"

#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/counting/TrackingContext.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

// No constructor is bound here, so Python reaches these methods through a derived class such as
// MockupContext.
void bindTrackingContext(py::module_& m)
{
  py::class_<TrackingContext, HeContext, std::shared_ptr<TrackingContext>>(
      m, "TrackingContext",
      "A simulation context that counts the operations performed on it and turns them "
      "into time and size estimates. Nothing is encrypted.")
      .def(
          "get_stats_and_clear",
          [](const TrackingContext& he) {
            // The library prints to a stream, and printToString turns that output into the
            // returned string. Printing also clears the counts, so a second call reports only what
            // ran after the first.
            return printToString([&](std::ostream& out) { he.printStatsAndClear(out); });
          },
          "Returns the printed operation statistics and clears them.\n\n:rtype: str\n\n"
          "Raises nothing.")
      .def("start_operation_count_track", &TrackingContext::startOperationCountTrack,
           "Start the CPU time tracking from 0.\n\n"
           ":raises RuntimeError: if the context has not been initialised.");
}

void bindMockupContext(py::module_& m)
{
  // Naming TrackingContext as the base also brings in the methods of HeContext, its own base.
  py::class_<MockupContext, TrackingContext, std::shared_ptr<MockupContext>>(
      m, "MockupContext",
      "A clear-value simulation of CKKS: every operation is carried out on plain values, "
      "so results are exact up to floating point and NOTHING IS ENCRYPTED. Use it to "
      "develop and test; it also counts operations as TrackingContext does.")
      .def(py::init<>(),
           "Constructs an uninitialised context; call init before use.\n\nRaises nothing.")
      .def(
          "init", [](MockupContext& he, const HeConfigRequirement& req) {
            // The work is passed as a callback so that initWithProgress can print before and after
            // it. The callback refers to he and req, which live until this call ends.
            initWithProgress(req, [&] { he.init(req); });
          },
          py::arg("req"),
          R"(Initialises the context.

This is a clear-value simulation of CKKS: nothing is encrypted. With req.bootstrappable
set and req.bootstrap_config.verbose above VERBOSITY_NONE, prints a progress line to
standard output as the initialisation starts and another, with the time taken, as it ends.

:type req: HeConfigRequirement
:raises RuntimeError: if the requirement cannot be fulfilled or the context is already initialised.)");
}

} // namespace norvanta::python
