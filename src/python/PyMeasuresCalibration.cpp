// The call that times this machine's speed anew for compile's estimates, when the
// machine changed (other hardware, other load) since compile timed it and cached it.

#include "PyBindings.h"

#include "norvanta/hebase/MeasuresCalibration.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <optional>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

// The binding only chooses the backends and collects their factors; timing and caching happen in
// refreshMeasuresCalibration.
void bindMeasuresCalibration(py::module_& m)
{
  m.def(
      "refresh_measures_calibration",
      [](const std::optional<std::string>& backend) {
        // A std::map becomes a Python dict whose keys come in name order, whatever the order of
        // the timings.
        std::map<std::string, double> res;
        // None becomes the list of all calibrated backends, and a given name a list of one. The
        // name is not checked against that list here, so an unknown one goes on to
        // refreshMeasuresCalibration, which raises.
        const std::vector<std::string> names =
            backend ? std::vector<std::string>{*backend} : MeasuresCalibration::calibratedBackends();
        // The backends are timed one after the other, so that one timing does not slow another. If
        // a later one throws, the whole call raises and the factors gathered so far are lost,
        // although those backends have already been timed anew.
        for (const std::string& name : names)
          res[name] = refreshMeasuresCalibration(name).factor;
        // With two backends of factors 2.0 and 1.5 the caller gets a dict of two entries; with a
        // name given, a dict of one, so the return type stays the same in both cases.
        return res;
      },
      py::arg("backend") = py::none(),
      R"(Times this machine's speed anew for compile's time estimates, and caches it.

A backend's measures (resources/optimizer/<backend>.json) were taken on one machine, and
hold a short reference of that machine's speed: the CPU times of six core operations on
small contexts. Compile times the same operations on this machine once, caches the
times in the cache folder (NORVANTA_CACHE_DIR, else ./output/cache: measures_calibration/,
one file per backend, machine and library version), and scales the measures' times by
this machine's times over the reference's: the median of 5 short timings, each of every
operation in turn, timed again after a pause (up to 15 timings) while the middle half
of their ratios spreads by more than a quarter, as on a machine whose speed moves with
its load. A fraction of a second, and a few seconds at most. A profile says the factor
and its spread: 'measures of 2026-12-16, scaled by 2.4 for this machine (the median of
5 timings, the middle half from 2.3 to 2.6)'. Call this
where the machine's speed changed since (other load, a container given other cores):
the next compiles price at the speed timed now. Where the cache folder cannot be
written (or NORVANTA_CACHE_DIR is empty), a PerformanceWarning says so and the process
keeps the times in memory, for its own later compiles.

:param backend: the backend's registry name ("SEAL_CKKS", "Lattigo_CKKS",
    "OpenFHE_CKKS"); None (the default) times every backend of this build whose
    measures hold a reference.
:return: {backend: scale}: this machine's times over the reference's, the median of the
    timings (2.0 when it takes twice as long as the machine the measures were taken on).
:rtype: dict[str, float]
:raises ValueError: naming the backend and those that hold a reference, for a backend
    that is not registered or whose measures hold none.
:raises TypeError: when backend is not a str.
:raises RuntimeError: when the backend fails to compute.)");
}

} // namespace norvanta::python
