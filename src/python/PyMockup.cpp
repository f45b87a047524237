#include "PyBindings.h"
#include "PyConversions.h"

#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/mockup/TrackingContext.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

void bindTrackingContext(py::module_& m)
{
  py::class_<TrackingContext, HeContext, std::shared_ptr<TrackingContext>>(m, "TrackingContext")
      .def(
          "get_stats_and_clear",
          [](const TrackingContext& he) {
            return printToString([&](std::ostream& out) { he.printStatsAndClear(out); });
          },
          "Returns the printed operation statistics and clears them.\n\n:rtype: str")
      .def("start_operation_count_track", &TrackingContext::startOperationCountTrack,
           "Start the CPU time tracking from 0");
}

void bindMockupContext(py::module_& m)
{
  py::class_<MockupContext, TrackingContext, std::shared_ptr<MockupContext>>(m, "MockupContext")
      .def(py::init<>())
      .def(
          "init", [](MockupContext& he, const HeConfigRequirement& req) { he.init(req); },
          py::arg("req"),
          R"(Initialises the context.

This is a clear-value simulation of CKKS: nothing is encrypted.

:type req: HeConfigRequirement
:raises RuntimeError: if the requirement cannot be fulfilled or the context is already initialised.)");
}

} // namespace norvanta::python
