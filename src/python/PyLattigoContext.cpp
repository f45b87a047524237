// The Python class of the lattigo context; without the lattigo backend in the
// build the module simply has no such class.
#include "PyBindings.h"
#include "PyProgress.h"

#ifdef NORVANTA_HAVE_LATTIGO
#include "norvanta/hebase/lattigo/LattigoContext.h"
#endif

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

// Exists in both builds, so the code that calls it needs no #ifdef of its own; without the backend
// it registers nothing and (void)m only quiets the unused-parameter warning. With the backend,
// HeContext must be registered first, being the base class.
void bindLattigoContext(py::module_& m)
{
#ifdef NORVANTA_HAVE_LATTIGO
  py::class_<LattigoContext, HeContext, std::shared_ptr<LattigoContext>>(
      m, "LattigoContext",
      "An implementation of HeContext using the Lattigo backend.\n\n"
      "Its Go runtime starts at the first call that reaches lattigo, not at import, and "
      "does not survive fork: in a process forked after that call (os.fork, a "
      "multiprocessing pool with the fork start method), every call that reaches lattigo "
      "raises RuntimeError. Start workers with the spawn or forkserver start method.")
      .def(py::init<>(),
           "Constructs an uninitialised context; call init before use.\n\nRaises nothing.")
      .def(
          "init", [](LattigoContext& he, const HeConfigRequirement& req) {
            // The real initialisation is handed over as a callback, so that the progress lines can
            // be printed around it. The lambda captures he and req by reference and is valid only
            // until this call returns: it must not be stored or run later.
            initWithProgress(req, [&] { he.init(req); });
          },
          py::arg("req"), R"(
    Initializes this LattigoContext according the given requirement.

    :param req: an HeConfigRequirement object, indicating the required
        configuration parameters (e.g. securityLevel, numSlots).
        With req.bootstrappable set and req.bootstrap_config.verbose above
        VERBOSITY_NONE, prints a progress line to standard output as the
        initialisation (keys, bootstrapping keys and bootstrap transforms) starts
        and another, with the time taken, as it ends.
    :raises RuntimeError: if it is not possible to fulfill the given
        requirement.)");
#else
  (void)m;
#endif
}

} // namespace norvanta::python
