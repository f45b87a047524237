// The module's entry point: checks the interpreter (pybind11's module macro does
// that before anything else), loads the developer flags so that a missing or
// broken flags file fails the import instead of a later call, sets VERSION and
// registers every class in one fixed order. The order is part of the interface: a
// class can be registered only after its bases and after the classes that its
// signatures name.

#include "PyBindings.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/Directories.h"
#include "norvanta/hebase/utils/InternalFlags.h"
#include "norvanta/hebase/utils/NorvantaVersion.h"

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;
using namespace norvanta;
using namespace norvanta::python;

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

} // namespace

PYBIND11_MODULE(_pynorvanta_cppwrappers, m)
{
  loadInternalFlags();

  m.attr("VERSION") = py::str(NorvantaVersion::getCurrentVersion().getVersionStr());

  bindExceptionTranslation(m);

  bindPrintable(m);
  bindPrintOptions(m);
  bindSaveableBasic(m);
  bindSaveable(m);
  bindJsonBasedParameters(m);
  bindBootstrapConfig(m);
  bindPublicFunctions(m);
  bindDeviceType(m);
  bindHeTraits(m);
  bindHeConfigRequirement(m);
  bindHeContext(m);
  bindHeFunctions(m);
  bindInternalFlags(m);
  bindDoubleTensor(m);
  bindTile(m);
  bindPTile(m);
  bindCTile(m);
  bindEncoder(m);
  bindStorage(m);
  bindMultiPartyConfig(m);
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

  briefArgumentsInTypeErrors(m);
}
