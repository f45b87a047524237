// HeModel: the Python base of every encrypted model class.

#include "PyBindings.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

void bindHeModel(py::module_& m)
{
  m.attr("HeModel").attr("__doc__") = R"(
    A class to represent an AI model that is encoded and possibly encrypted under HE,
    that supports running an inference and possibly training process.
    )";
}

} // namespace norvanta::python
