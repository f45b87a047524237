// Which backends' classes the module offers, and what it says when asked for the
// class of one it lacks: the interpreter's own "has no attribute" would not tell that
// the class belongs to an optional backend, nor how to build that backend in.

#include "PyBindings.h"

#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// One row per optional backend. A row stays in the table whether or not the backend was compiled
// in, so an absent backend's classes can still be recognised by name.
struct OptionalBackend
{
  std::string library;
  std::vector<std::string> classes;
  // Fixed at compile time, so true does not mean the backend is usable at run time: the
  // environment may still switch it off.
  bool built;
  // Why configure left the backend out, and how to build it in.
  std::string offReason;
  std::string howToBuildIn;
};

// The table is filled on the first call and shared from then on, so the returned reference stays
// valid until the process ends.
const std::vector<OptionalBackend>& optionalBackends()
{
#ifdef NORVANTA_HAVE_SEAL
  const bool seal = true;
#else
  const bool seal = false;
#endif
#ifdef NORVANTA_HAVE_OPENFHE
  const bool openFhe = true;
#else
  const bool openFhe = false;
#endif
#ifdef NORVANTA_HAVE_LATTIGO
  const bool lattigo = true;
#else
  const bool lattigo = false;
#endif
  // Ends in an open quotation mark that each row's text must close: the SEAL row continues with
  // SEAL backend: on" and so completes the quoted configure line.
  const std::string rebuild =
      ", then build again (scripts/build.sh); the configure step prints \"";
  static const std::vector<OptionalBackend> backends{
      {SEAL_LIBRARY_NAME, {"SealCkksContext"}, seal, NORVANTA_SEAL_OFF_REASON,
       "install SEAL 3.6 built with -DSEAL_THROW_ON_TRANSPARENT_CIPHERTEXT=OFF (under /opt, or "
       "name its prefix in NORVANTA_CMAKE_ARGS=-DCMAKE_PREFIX_PATH=...)" +
           rebuild + "SEAL backend: on\" once it finds it (docs/install.md, \"Optional backends\")"},
      {OPENFHE_LIBRARY_NAME,
       {"OpenFheContext", "OpenFheCkksContext", "OpenFheBgvContext"},
       openFhe,
       NORVANTA_OPENFHE_OFF_REASON,
       "install OpenFHE 1.2 (under /opt, or name its prefix in "
       "NORVANTA_CMAKE_ARGS=-DCMAKE_PREFIX_PATH=...)" +
           rebuild + "OpenFHE backend: on\" once it finds it (docs/install.md, \"Optional backends\")"},
      {LATTIGO_LIBRARY_NAME, {"LattigoContext"}, lattigo, NORVANTA_LATTIGO_OFF_REASON,
       "install Go 1.24 or newer (scripts/install-deps.sh does)" + rebuild +
           "lattigo backend: on\" once it finds it"},
  };
  return backends;
}

// Matches the name exactly against each row's classes. LattigoContext in a build without that
// backend gets the plain wording plus the off reason and the build steps; a name in no row gets
// the plain wording alone.
std::string missingClassMessage(const std::string& name)
{
  const std::string noAttribute =
      "module '_pynorvanta_cppwrappers' has no attribute '" + name + "'";
  for (const OptionalBackend& b : optionalBackends()) {
    for (const std::string& cls : b.classes) {
      if (cls != name)
        continue;
      // The class is compiled in yet lookup failed, so the message quotes the environment setting
      // instead of giving build steps.
      if (b.built) {
        // getenv returns null for an unset variable, and appending null to a std::string is
        // undefined, hence the empty text below.
        const char* disabled = std::getenv("NORVANTA_DISABLED_BACKENDS");
        return noAttribute + ": the " + b.library +
               " backend is in this build, but NORVANTA_DISABLED_BACKENDS=\"" +
               (disabled != nullptr ? disabled : "") + "\" leaves it out";
      }
      return noAttribute + ": the " + b.library + " backend is not in this build (" +
             b.offReason + "); to build it in, " + b.howToBuildIn;
    }
  }
  return noAttribute;
}

} // namespace

// The key is the library name, an underscore and the CKKS scheme name, so a backend with several
// classes, such as OpenFHE, is judged by its CKKS registration alone.
bool backendOffered(const std::string& library)
{
  return HeContext::isRegisteredHeContext(library + "_" + CKKS_SCHEME_NAME);
}

// Python calls a module's __getattr__ only after ordinary lookup fails, so classes that were bound
// never reach it. The exception must be an AttributeError, or hasattr and getattr with a default
// would stop working on this module. The lambda never returns; its declared return type only gives
// pybind11 a signature.
void bindMissingBackendClasses(py::module_& m)
{
  m.def(
      "__getattr__",
      [](const std::string& name) -> py::object { throw py::attribute_error(missingClassMessage(name)); },
      py::arg("name"),
      "Raises AttributeError; for the class of a backend this build lacks, says how to "
      "build the backend in.");
}

} // namespace norvanta::python
