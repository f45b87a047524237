// ARIMA: the plain and the encrypted time-series model; everything but the
// constructors is inherited.

#include "PyBindings.h"
#include "PyContextTie.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/ai/arima/ArimaPlain.h"
#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

void bindArima(py::module_& m)
{
  py::class_<ArimaPlain, PlainModel, std::shared_ptr<ArimaPlain>>(m, "ArimaPlain", R"(
    A class representing a plaintext Arima model
    )")
      .def(py::init<>(), R"(A constructor: an empty model, not initialized (init or init_from_files fills it).

Raises nothing.)");
  py::class_<Arima, HeModel, std::shared_ptr<Arima>>(m, "Arima", R"(
    An FHE implementation of an Arima time series prediction model.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty object.

    Raises nothing.
    )")
      // The model refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor.

    :param he: The HE context.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )");
}

} // namespace norvanta::python
