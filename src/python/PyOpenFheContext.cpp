// The Python classes of the OpenFHE contexts; without the OpenFHE backend in the
// build the module simply has no such classes.
#include "PyBindings.h"
#include "PyProgress.h"

#ifdef NORVANTA_HAVE_OPENFHE
#include "norvanta/hebase/openfhe/OpenFheBgvContext.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#endif

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

// The function exists in either build, so the module's start-up code can call it unconditionally;
// the void cast only keeps the unused parameter from raising a warning. Scripts can tell whether
// the backend is present by looking for the classes on the module. HeContext must be registered
// beforehand, and OpenFheContext comes before the two schemes because it is their Python base and
// gives both of them the key and context clearing.
void bindOpenFheContext(py::module_& m)
{
#ifdef NORVANTA_HAVE_OPENFHE
  // No constructor: every instance is of one of the two schemes.
  py::class_<OpenFheContext, HeContext, std::shared_ptr<OpenFheContext>>(
      m, "OpenFheContext", "An abstract class for all OpenFHE context classes.")
      .def("clear_keys", &OpenFheContext::clearKeys, R"(
    Clears the multiplication and rotation keys from memory. In OpenFHE the
    context object is global: the keys of every OpenFHE context of the process
    are cleared, not only those of this one, and a context whose keys were
    cleared can no longer relinearize or rotate. Public keys are not cleared
    unless explicitly asked for.

    Raises nothing.)")
      // Static, so that it is callable on the class and through an instance alike.
      .def_static("clear_all_contexts", &OpenFheContext::clearAllContexts,
                  "Clears all global OpenFHE context objects from memory.\n\nRaises nothing.");

  // Set-up takes two steps, construction and then init, so an object can exist in Python without
  // being usable yet.
  py::class_<OpenFheCkksContext, OpenFheContext, std::shared_ptr<OpenFheCkksContext>>(
      m, "OpenFheCkksContext", "An implementation of HeContext using the OpenFhe CKKS backend.")
      .def(py::init<>(),
           "Constructs an uninitialised context; call init before use.\n\nRaises nothing.")
      .def(
          "init", [](OpenFheCkksContext& he, const HeConfigRequirement& req) {
            // The lambda captures the context and the requirement by reference, so it has to run
            // before initWithProgress returns and must not be stored for later.
            initWithProgress(req, [&] { he.init(req); });
          },
          py::arg("req"), R"(
    Initializes this OpenFheCkksContext according to the given requirement.

    :param req: an HeConfigRequirement object, indicating the required
        configuration parameters (e.g. securityLevel, numSlots).
    :raises RuntimeError: if it is not possible to fulfill the given
        requirement.

    With req.bootstrappable set and req.bootstrap_config.verbose above
    VERBOSITY_NONE, prints a progress line to standard output as the
    initialisation (keys, bootstrapping keys and bootstrap transforms) starts
    and another, with the time taken, as it ends.)");

  // Its init is called directly, without the progress wrapper, because a bootstrappable
  // requirement is refused for this scheme. As an example of the modulus rule, 4096 slots need p -
  // 1 divisible by 16384, which 65537 meets (65536 / 16384 = 4); with 32768 slots the divisor is
  // 131072 and the same prime is refused with a ValueError.
  py::class_<OpenFheBgvContext, OpenFheContext, std::shared_ptr<OpenFheBgvContext>>(
      m, "OpenFheBgvContext", "An implementation of HeContext using the OpenFhe BGV backend.")
      .def(py::init<>(),
           "Constructs an uninitialised context; call init before use.\n\nRaises nothing.")
      .def(
          "init", [](OpenFheBgvContext& he, const HeConfigRequirement& req) { he.init(req); },
          py::arg("req"), R"(
    Initializes this OpenFheBgvContext according to the given requirement: numSlots,
    multiplicationDepth and plaintextModulus must be positive. Values are encoded
    as integers truncated toward zero (2.9 encodes as 2) and computed on modulo
    the plaintext modulus.

    :param req: an HeConfigRequirement object, indicating the required
        configuration parameters (e.g. securityLevel, numSlots).
    :raises ValueError: for a bootstrappable requirement, a number of slots,
        depth or plaintext modulus that is not positive, a plaintext modulus p that
        is not prime or where p - 1 is not divisible by 4 * numSlots, or
        unsupported public functions.
    :raises RuntimeError: if it is not possible to fulfill the given
        requirement.)");
#else
  (void)m;
#endif
}

} // namespace norvanta::python
