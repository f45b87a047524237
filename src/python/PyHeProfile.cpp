// HeProfile: the outcome of compiling a model, read and edited from Python and kept
// as text.

#include "PyBindings.h"
#include "PyContextTie.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

// Registers the profile class with Python and gives scripts its text form, its getters and two
// switches to the non-secure setting. Python and C++ share one profile through std::shared_ptr,
// and Printable has to be registered before this runs, because pybind11 looks the base class up
// when the class is created. Simple getters bind the member function directly, while lambdas
// reshape values that Python should see differently, such as a missing bound or an enumerator.
// Strings, numbers, lists and the tile layout reach Python as copies; only the HE config
// requirement is handed out as a live reference for editing.
void bindHeProfile(py::module_& m)
{
  // Printable only: the library's profile is saveable, but from Python it is stored
  // and restored through its text form alone.
  py::class_<HeProfile, Printable, std::shared_ptr<HeProfile>>(m, "HeProfile", R"(
    A class to hold a complete HE profile of a given model run, including the
    requirements it takes from the HE context to be init with, the tile layout and
    some estimated measurements with respect to its run.)")
      .def(py::init<>(), "A constructor, construct an empty object.\n\nRaises nothing.")
      // Hides Printable.to_string: a profile's text is its whole content, not a print.
      .def("to_string", &HeProfile::toString, R"(
    "Returns a string with the content of the object.

    :rtype: str

    Raises nothing.)")
      .def("from_string", &HeProfile::fromString, py::arg("content"), R"(
    Loads the object from a string that contains content.

    :param content: the text returned by to_string.
    :type content: str
    :raises RuntimeError: if the text is not a profile's text form; the profile is
        then unchanged.)")
      .def("get_optimal_batch_size", &HeProfile::getOptimalBatchSize, R"(
    Returns the batch size (number of elements in a single batch) the model was
    optimized for, or -1 if batching is not applicable for the model.

    :rtype: int

    Raises nothing.)")
      // The requirement refers into the profile (editing it edits the profile), so it
      // keeps the profile alive.
      .def(
          "get_he_config_requirement",
          [](HeProfile& self) -> HeConfigRequirement& {
            // The lambda spells out its reference return type because a deduced one would drop the
            // reference and Python would edit a temporary copy. The getter hands back a const
            // reference, so the cast is what lets the result bind to that type. With the reference
            // policy Python does not own the requirement and will not delete it, which is why the
            // keep-alive on the profile has to stay together with this policy.
            return const_cast<HeConfigRequirement&>(self.getHeConfigRequirement());
          },
          py::return_value_policy::reference, keep_alive_after_call<0, 1>(), R"(
    Returns the HE config requirement to use for the HE model. The result refers
    into this profile: changing it changes the profile.

    :rtype: HeConfigRequirement

    Raises nothing.)")
      .def("get_context_name", &HeProfile::getContextName, R"(
    Returns the name of the HE context to use for the HE model.

    :rtype: str

    Raises nothing.)")
      .def(
          "get_tile_layout", [](const HeProfile& self) { return TTShape(self.getTileLayout()); },
          R"(
    Returns the tile layout (a copy).

    :rtype: TTShape

    Raises nothing.)")
      .def(
          "get_precision_bound",
          [](const HeProfile& self) -> std::optional<double> {
            // A negative number is the C++ side's mark for a bound that was not stated. Zero is
            // not negative, so it counts as a stated bound and reaches Python as 0.0.
            const double b = self.getModelMeasures().precisionBound;
            // Both branches need a common type, so the number is wrapped in an optional
            // explicitly; nullopt and a bare double have none. pybind11's stl.h then turns an
            // empty optional into None: -1 gives None, while 0.003 gives 0.003. Callers should
            // test with "is None", since 0.0 is also false in Python.
            return b < 0 ? std::nullopt : std::optional<double>(b);
          },
          R"(
    Returns the largest error of any output of a bootstrapped run, in the outputs' own
    units, for inputs within the value ranges the plain model recorded
    (NeuralNetPlain.record_value_ranges): from the backend's measured bootstrap error at
    the magnitudes the plan bootstraps, amplified by the layers after each bootstrap.
    None when the profile states none (no bootstrapping, or no recorded ranges).

    :rtype: float or None

    Raises nothing.)")
      .def(
          "get_bootstrap_range_status",
          [](const HeProfile& self) -> std::string {
            // The enumerator is turned into words here, so Python needs no binding of the C++
            // enumeration. Scripts can compare against these exact strings, which makes their
            // spelling part of the interface.
            switch (self.getModelMeasures().bootstrapRange) {
            case ModelMeasures::BOOTSTRAP_RANGE_CHECKED:
              return "checked";
            case ModelMeasures::BOOTSTRAP_RANGE_UNCHECKED:
              return "unchecked";
            // Every value other than the two above lands here. An enumerator added to
            // ModelMeasures therefore needs its own case, or Python would report it as a profile
            // without bootstrapping.
            default:
              return "no bootstrapping";
            }
          },
          R"(
    Returns whether the values the profile bootstraps were checked against the range
    the backend's bootstrap keeps: "checked" (on the plain model's recorded value
    ranges), "unchecked" (none recorded), or "no bootstrapping".

    :rtype: str

    Raises nothing.)")
      .def(
          "get_estimated_figures",
          [](const HeProfile& self) { return self.estimatedFigures; },
          R"(
    Returns the figures the profile's estimates priced that the backend's measures
    (resources/optimizer/<backend>.json, written by bench/write_<backend>_measures.sh) do
    not hold, each estimated from the nearest measured chain index and slot count, in
    words, e.g. "the time of rotate at chain indexes 20 to 22 of 16384 slots, from the
    measured time at chain index 19". Empty when every figure was measured.

    :rtype: list[str]

    Raises nothing.)")
      .def(
          "get_measures_calibration",
          [](const HeProfile& self) { return self.measuresCalibration; },
          R"(
    Returns how the time estimates' measures apply to the machine compile ran on: the
    date the backend's measures were taken and the factor compile scaled their times by,
    this machine's time of a short reference over theirs (the median of several
    timings), and the spread of those timings, e.g. 'measures of 2026-12-16, scaled by
    2.4 for this machine (the median of 5 timings, the middle half from 2.3 to 2.6)'
    (refresh_measures_calibration times it anew). Empty
    when the backend's measures hold no reference, or for a profile saved before
    profiles said it.

    :rtype: str

    Raises nothing.)")
      .def("get_is_model_encrypted", &HeProfile::getIsModelEncrypted, R"(
    Returns indication to whether the model weights shall be encrypted.

    :rtype: bool

    Raises nothing.)")
      .def("set_not_secure", &HeProfile::setNotSecure, R"(
    Sets the profile to be in non-secure setting (security level 0).

    Raises nothing.)")
      .def("set_not_secure_mockup", &HeProfile::setNotSecureMockup, R"(
    Sets the profile to be in non-secure setting (security level 0), and running
    with a mockup context.

    Raises nothing.)");
}

} // namespace norvanta::python
