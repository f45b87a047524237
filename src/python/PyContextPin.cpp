#include "PyContextPin.h"

#include "norvanta/hebase/HeContext.h"

namespace py = pybind11;

namespace norvanta::python {

std::shared_ptr<const HeContext> contextOwner(const HeContext& he,
                                              const std::shared_ptr<const void>& source)
{
  if (source) {
    if (const auto* pin = std::get_deleter<ContextPinDeleter>(source); pin && pin->he.get() == &he)
      return pin->he;
  }
  // pybind11 returns the registered Python object of a C++ object when there is one;
  // otherwise a fresh non-owning wrapper that only this reference holds.
  const py::object obj = py::cast(&he, py::return_value_policy::reference);
  if (obj.ref_count() <= 1)
    return nullptr;
  try {
    return obj.cast<std::shared_ptr<HeContext>>();
  } catch (const py::cast_error&) {
    return nullptr; // a wrapper that does not own its context
  }
}

} // namespace norvanta::python
