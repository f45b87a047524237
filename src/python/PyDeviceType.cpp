/*
 * Registers the CPU and GPU device constants as a Python enum, with both names also placed
 * directly in the module by export_values.
 */
#include "PyBindings.h"
#include "PyCheckedEnum.h"

#include "norvanta/base/DeviceType.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

void bindDeviceType(py::module_& m)
{
  py::enum_<DeviceType>(m, "DeviceType", "Device types for CTile/PTile compute.")
      .value("DEVICE_CPU", DEVICE_CPU)
      .value("DEVICE_GPU", DEVICE_GPU)
      .export_values();
  refuseValuesOutsideEnum<DeviceType>(m, "DeviceType");
}

} // namespace norvanta::python
