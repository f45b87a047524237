// GenericPackingOption and GenericPackingConfig: how to pack data before the layout
// of its consumer is known. The binding checks no combination of option and batch
// dimension; packing does.

#include "PyBindings.h"
#include "PyCheckedEnum.h"

#include "norvanta/math/tiletensor/GenericPackingUtils.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>

namespace py = pybind11;

namespace norvanta::python {

// Both types go into the given module. The enum is registered ahead of the class whose option
// property exposes it.
void bindGenericPackingConfig(py::module_& m)
{
  py::enum_<GenericPackingOption>(m, "GenericPackingOption",
                                  "The option by which to pack data generically")
      .value("LOW_SPACE", LOW_SPACE)
      .value("SEPARATE_ELEMENTS", SEPARATE_ELEMENTS)
      .value("BATCH_PACKING", BATCH_PACKING);
  // py::enum_ on its own also gives the type a constructor from integers, which accepts numbers
  // that match no named value; this call is there for those.
  refuseValuesOutsideEnum<GenericPackingOption>(m, "GenericPackingOption");

  // Setting one property leaves the other untouched, so the two can be assigned in either order,
  // and SEPARATE_ELEMENTS with batch_dim None can exist in between. pybind11/stl.h maps None to an
  // empty optional, and a negative batch_dim is stored as given.
  py::class_<GenericPackingConfig, std::shared_ptr<GenericPackingConfig>>(
      m, "GenericPackingConfig", "Configuration by which to pack data generically.")
      .def(py::init<>(), "Constructs the default configuration (LOW_SPACE, no batch dimension)."
                         "\n\nRaises nothing.")
      .def_readwrite("option", &GenericPackingConfig::option,
                     "The option by which to pack data generically."
                     "\n\n:raises TypeError: when set to anything but a GenericPackingOption.")
      .def_property(
          "batch_dim", [](const GenericPackingConfig& c) { return c.batchDim; },
          [](GenericPackingConfig& c, std::optional<int32_t> dim) { c.batchDim = dim; },
          "The batch dimension, must be provided when the generic packing\n"
          "option is SEPARATE_ELEMENTS or BATCH_PACKING."
          "\n\n:raises TypeError: when set to anything but an integer of 32 bits or None.");
}

} // namespace norvanta::python
