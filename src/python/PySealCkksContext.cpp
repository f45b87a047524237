// The Python class of the SEAL CKKS context; without the SEAL backend in the build
// the module simply has no such class.
#include "PyBindings.h"
#include "PyProgress.h"

#ifdef NORVANTA_HAVE_SEAL
#include "norvanta/hebase/seal/SealCkksContext.h"
#endif

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

// Adds the SEAL flavour of HeContext to the module, or nothing when the backend is not built in.
// The function exists in both builds, so the module body can call it without a condition of its
// own; the cast to void keeps the unused parameter from raising a warning. A context is used in
// three stages: construct it, choose the scaling mode, then call init, after which the mode is
// settled and accurate scales can be read.
void bindSealCkksContext(py::module_& m)
{
#ifdef NORVANTA_HAVE_SEAL
  // Functions that take an HeContext accept this class through the base named here, which must be
  // registered earlier.
  py::class_<SealCkksContext, HeContext, std::shared_ptr<SealCkksContext>>(
      m, "SealCkksContext", "An implementation of HeContext using the SEAL CKKS backend.")
      .def(py::init<>(),
           "Constructs an uninitialised context; call init before use.\n\nRaises nothing.")
      .def(
          "init", [](SealCkksContext& he, const HeConfigRequirement& req) {
            // The helper receives the requirement as well as the work, since bootstrappable and
            // the bootstrap verbosity decide whether progress is printed. The lambda captures by
            // reference, which holds because the work runs within this call.
            initWithProgress(req, [&] { he.init(req); });
          },
          py::arg("req"), R"(
    Initializes this SealCkksContext according the given requirement.

    :param req: an HeConfigRequirement object, indicating the required
        configuration parameters (e.g. securityLevel, numSlots).
        With req.bootstrappable set and req.bootstrap_config.verbose above
        VERBOSITY_NONE, prints a progress line to standard output as the
        initialisation (keys, bootstrapping keys and bootstrap transforms) starts
        and another, with the time taken, as it ends.
    :raises RuntimeError: if it is not possible to fulfill the given
        requirement.)")
      .def("set_use_accurate_scaling", &SealCkksContext::setUseAccurateScaling,
           py::arg("use_accurate_scaling"), R"(
    Sets whether to enable the accurate scaling mode or not (default:
    enabled). Cannot be called after the context is initialized.

    :param use_accurate_scaling: Whether to enable the accurate scaling mode or
        not.
    :raises RuntimeError: if the context is initialised already.)")
      .def("get_use_accurate_scaling", &SealCkksContext::getUseAccurateScaling,
           "Returns whether accurate scaling mode is enabled or not.\n\nRaises nothing.")
      .def(
          "get_accurate_scale",
          [](const SealCkksContext& he, int chainIndex) { return he.getAccurateScale(chainIndex); },
          py::arg("chain_index"), R"(
    Returns the accurate scale to be used for a given chain index. Only
    supported when accurate scaling mode is enabled. Cannot be called before
    the context is initialized.

    :param chain_index: The chain index to get the scale of.
    :raises RuntimeError: if the context is not initialised, accurate scaling is off,
        or chain_index is outside 0 to the top chain index.)");
#else
  (void)m;
#endif
}

} // namespace norvanta::python
