// Anti money laundering: the plain and the encrypted risk-propagation model;
// everything but the constructors is inherited.

#include "PyBindings.h"
#include "PyContextTie.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/aml/Aml.h"
#include "norvanta/ai/aml/AmlPlain.h"
#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

void bindAml(py::module_& m)
{
  py::class_<Aml, HeModel, std::shared_ptr<Aml>>(m, "Aml", R"(
    An encrypted anti money laundering model that supports training.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty object.

    Raises nothing.
    )")
      // The model refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor from HeContext, constructs an empty object.

    :param he: The heContext.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )");
  py::class_<AmlPlain, PlainModel, std::shared_ptr<AmlPlain>>(m, "AmlPlain", R"(
    A plaintext representation of a Aml model.
    )")
      .def(py::init<>(), R"(A constructor: an empty model, not initialized (init or init_from_files fills it).

Raises nothing.)");
}

} // namespace norvanta::python
