// The bootstrap configuration and the developer flags, each at its fixed place in
// the registration order.

#include "PyBindings.h"
#include "PyCheckedEnum.h"

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/JsonBasedParameters.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace norvanta::python {

// The enum is registered ahead of the class because pybind11 writes a property's signature when it
// is defined, and a type not yet registered would appear there under its C++ name. The properties
// read and write the C++ fields directly: pybind11 checks that a value converts to the field's
// type, but nothing here checks its range or how it combines with the other fields, so any such
// check belongs to the code that uses the configuration.
void bindBootstrapConfig(py::module_& m)
{
  // The values stay inside the enum: the module has names of its own that a
  // module-level UNIT_RANGE would only crowd.
  py::enum_<BootstrapRange>(m, "BootstrapRange",
                            "Controls the range of values supported by bootstrapping.")
      .value("DEFAULT_RANGE", DEFAULT_RANGE, "Default bootstrapping range of the underlying library")
      .value("UNIT_RANGE", UNIT_RANGE, "Supports bootstrapping in range [-1,1]")
      .value("EXTENDED_RANGE", EXTENDED_RANGE,
             "Supports bootstrapping in an extended range. The range differs between the "
             "underlying libraries.");
  // pybind11's own enum constructor accepts any integer of the underlying type, including ones
  // that match none of the three values. The call takes the Python name as text, so renaming the
  // enum above means changing it here too.
  refuseValuesOutsideEnum<BootstrapRange>(m, "BootstrapRange");
  // A shared holder: HeConfigRequirement.bootstrap_config hands out views of the
  // configuration it holds.
  py::class_<BootstrapConfig, std::shared_ptr<BootstrapConfig>>(
      m, "BootstrapConfig", "A configuration of the Bootstrap process via various parameter setups.")
      .def(py::init<>(), "Constructs the default configuration.\n\nRaises nothing.")
      .def_readwrite("support_complex_data", &BootstrapConfig::supportComplexData,
                     "Whether the bootstrap keeps complex slot values (bool, default False)."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("duplicate_real_input", &BootstrapConfig::duplicateRealInput,
                     "Whether the bootstrap duplicates real-valued input (bool, default False)."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("target_chain_index", &BootstrapConfig::targetChainIndex,
                     "Chain index of a ciphertext after bootstrapping (int); -1, the default, "
                     "leaves it to the context."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("verbose", &BootstrapConfig::verbose,
                     "Diagnostic output of the bootstrap (Verbosity, default VERBOSITY_NONE). Above "
                     "VERBOSITY_NONE in a requirement's bootstrap_config, initialising a "
                     "bootstrappable context from Python also prints progress lines."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("store_enc_matrices", &BootstrapConfig::storeEncMatrices,
                     "Whether precomputed transform plaintexts are written to the cache "
                     "directory (bool, default True)."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("load_enc_matrices", &BootstrapConfig::loadEncMatrices,
                     "Whether precomputed transform plaintexts are read from the cache "
                     "directory (bool, default True)."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("range", &BootstrapConfig::range,
                     "Supported input range (BootstrapRange, default DEFAULT_RANGE)."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.");
}

// JsonBasedParameters must already be registered when this runs, since pybind11 refuses a class
// whose base it does not know and the import would fail.
void bindInternalFlags(py::module_& m)
{
  // No constructor is bound, so calling the class from Python raises TypeError and the function
  // below is the way to get an instance. No methods are added either: reading and setting by name
  // come from the base's bindings. The shared_ptr holder has to agree with the base's holder,
  // because pybind11 rejects a derived class that mixes the default holder with a custom one.
  py::class_<InternalFlags, JsonBasedParameters, std::shared_ptr<InternalFlags>>(
      m, "InternalFlags",
      "The process-wide developer flags, read and set by name as JsonBasedParameters; "
      "obtained by norvanta_internal_flags().");
  // The reference policy leaves ownership with C++, so collecting the Python wrapper does not
  // destroy the flags. The default policy would copy an object returned by reference, and changes
  // made from Python would then be lost on the copy, or would take ownership of one returned by
  // pointer.
  m.def("norvanta_internal_flags", &norvantaInternalFlags, py::return_value_policy::reference,
        "Returns internal flags that control various settings (the object itself, not a "
        "copy).\n\nRaises nothing: the import reads the flags, and fails when it cannot.");
}

} // namespace norvanta::python
