// The bootstrap configuration and the developer flags, each at its fixed place in
// the registration order.

#include "PyBindings.h"

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/utils/InternalFlags.h"
#include "norvanta/hebase/utils/JsonBasedParameters.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace norvanta::python {

void bindBootstrapConfig(py::module_& m)
{
  py::enum_<BootstrapRange>(m, "BootstrapRange")
      .value("DEFAULT_RANGE", DEFAULT_RANGE)
      .value("UNIT_RANGE", UNIT_RANGE)
      .value("EXTENDED_RANGE", EXTENDED_RANGE)
      .export_values();
  py::class_<BootstrapConfig, std::shared_ptr<BootstrapConfig>>(m, "BootstrapConfig")
      .def(py::init<>())
      .def_readwrite("target_chain_index", &BootstrapConfig::targetChainIndex)
      .def_readwrite("min_chain_index_for_bootstrapping",
                     &BootstrapConfig::minChainIndexForBootstrapping)
      .def_readwrite("range", &BootstrapConfig::range);
}

void bindInternalFlags(py::module_& m)
{
  py::class_<InternalFlags, JsonBasedParameters, std::shared_ptr<InternalFlags>>(m,
                                                                                 "InternalFlags");
  m.def("norvanta_internal_flags", &norvantaInternalFlags, py::return_value_policy::reference,
        "Returns internal flags that control various settings.");
}

} // namespace norvanta::python
