// The module's entry point: checks the interpreter (pybind11's module macro does
// that before anything else), loads the developer flags so that a missing or
// broken flags file fails the import instead of a later call, sets VERSION and
// registers every class in one fixed order. The order is part of the interface: a
// class can be registered only after its bases and after the classes that its
// signatures name.

#include "PyBindings.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaVersion.h"
#include "norvanta/base/Storage.h"

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace py = pybind11;
using namespace norvanta;
using namespace norvanta::python;

namespace norvanta::python {
// Declared here rather than in PyBindings.h: only the entry point calls them.
/// The warning categories (NorvantaWarning and one per WarningKind), and the handler
/// that raises the library's warnings through Python's warnings module.
void bindWarnings(py::module_& m);
/// ProgressReport and set_progress_callback.
void bindProgressCallback(py::module_& m);
/// available_memory.
void bindMemoryBudget(py::module_& m);
/// refresh_measures_calibration.
void bindMeasuresCalibration(py::module_& m);
/// Makes pickling each class of `m` that has a saved form of its own, or is a plain
/// model, refuse with a TypeError that names that form; called after the last binding
/// (PyPickleAdvice.cpp).
void adviseSavingOverPickle(py::module_& m);
} // namespace norvanta::python

namespace {

// The flags are loaded on first use; touching them here turns a missing or
// malformed file into an ImportError rather than an exception deep inside some
// later call (or, from a static initialiser, a terminated interpreter).
void loadInternalFlags()
{
  try {
    norvantaInternalFlags();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.rfind("Failed to open file ", 0) == 0)
      throw py::import_error(what);
    throw py::import_error("Failed to open file " + getResourcesDir() +
                           "/default_norvanta_config.json as the developer flags: " + what);
  }
}

// pybind11 gives every enumeration the properties `name` and `value` without a word
// of help; help() on a member should say what they hold, in that enumeration's terms.
void documentEnumerations(py::module_& m)
{
  const py::object property = py::module_::import("builtins").attr("property");
  for (const auto& item : py::dict(m.attr("__dict__"))) {
    const py::object cls = py::reinterpret_borrow<py::object>(item.second);
    if (!PyType_Check(cls.ptr()) || !py::hasattr(cls, "__members__"))
      continue;
    const py::dict members(cls.attr("__members__"));
    if (members.empty())
      continue;
    const std::string className = py::str(item.first);
    const auto first = *members.begin();
    const std::string example = className + "." + std::string(py::str(first.first));
    const std::string value = py::str(first.second.attr("value"));
    const py::object own = cls.attr("__dict__");
    const std::pair<const char*, std::string> docs[] = {
        {"name", "The member's name as a string: \"" + std::string(py::str(first.first)) +
                     "\" for " + example + ". Raises nothing."},
        {"value", "The member's integer value, which " + className + "(value) turns back into " +
                      "the member: " + value + " for " + example + ". Raises nothing."}};
    for (const auto& [attr, doc] : docs)
      if (own.contains(attr))
        cls.attr(attr) = property(own[attr].attr("fget"), py::none(), py::none(), doc);
  }
}

} // namespace

PYBIND11_MODULE(_pynorvanta_cppwrappers, m)
{
  m.doc() = R"(Homomorphic encryption and privacy-preserving machine learning.

Contexts (HeContext: the simulators MockupContext and DebugContext, SealCkksContext,
OpenFheCkksContext, OpenFheBgvContext, LattigoContext) hold the keys; Encoder and
TTEncoder turn numpy arrays into encrypted tiles (CTile) and tile tensors
(CTileTensor), which add, multiply, rotate and sum under encryption and decrypt
back. On top of them: polynomial approximations (FunctionEvaluator,
TTFunctionEvaluator), models compiled for encrypted prediction (HeModel and its
families, from plain models and model files), statistics and tables of encrypted
CSV data, AES transciphering, multi-party key generation and decryption, private
set intersection and record linkage. Every object saves to bytes or a file and
loads back with the loader of its kind.)";
  loadInternalFlags();
  // The library's messages name the calls a user makes by the names this module gives them.
  setPythonCallNames(true);

  m.attr("VERSION") = py::str(NorvantaVersion::getCurrentVersion().getVersionStr());
  m.attr("__version__") = py::str(NORVANTA_PROJECT_VERSION);

  bindExceptionTranslation(m);
  bindWarnings(m);
  bindProgressCallback(m);
  bindMemoryBudget(m);
  bindMeasuresCalibration(m);

  bindPrintable(m);
  bindPrintOptions(m);
  bindSaveableBasic(m);
  // The class object alone, which the signatures of Saveable name; bindStorage adds
  // its members, which name Saveable and HeContext.
  py::class_<Storage, std::shared_ptr<Storage>>(m, "Storage");
  bindSaveable(m);
  bindJsonBasedParameters(m);
  bindBootstrapConfig(m);
  bindPublicFunctions(m);
  bindDeviceType(m);
  bindHeTraits(m);
  bindMultiPartyConfig(m);
  bindHeConfigRequirement(m);
  bindHeContext(m);
  bindInternalFlags(m);
  bindDoubleTensor(m);
  bindTile(m);
  bindPTile(m);
  bindCTile(m);
  // After the tiles, which the loaders return.
  bindHeFunctions(m);
  bindEncoder(m);
  bindStorage(m);
  bindProtocols(m);
  bindProtocolMessages(m);
  bindTTDim(m);
  bindTTShape(m);
  bindTileTensors(m);
  bindEncryptedData(m);
  bindCTileVector(m);
  bindCTileTensorVector(m);
  bindFunctionEvaluator(m);
  bindTTFunctionEvaluator(m);
  bindNumberConfig(m);
  bindDataPacking(m);
  bindAesKey(m);
  bindMathFunctions(m);
  if (backendOffered(SEAL_LIBRARY_NAME))
    bindSealCkksContext(m);
  bindTrackingContext(m);
  bindMockupContext(m);
  bindDebugContext(m);
  if (backendOffered(LATTIGO_LIBRARY_NAME))
    bindLattigoContext(m);
  if (backendOffered(OPENFHE_LIBRARY_NAME))
    bindOpenFheContext(m);
  bindPadding2d(m);
  bindPlainShape(m);
  bindAi(m);
  bindMissingBackendClasses(m);
  documentEnumerations(m);

  adviseSavingOverPickle(m);
  strictBooleans(m);
  briefArgumentsInTypeErrors(m);
}
