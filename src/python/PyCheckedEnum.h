#pragma once

// pybind11's enumeration classes construct from any integer of the underlying type,
// and the library's entry points take what they are given: a Verbosity(99) or a
// DeviceType(-5) would reach a switch without a matching case. Every enumeration
// class of the module therefore refuses, where its values are made (construction
// and unpickling), any value that is not one of its members. No out-of-range value
// can then reach an entry point from Python.

#include <pybind11/pybind11.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace norvanta::python {

namespace py = pybind11;

/// Makes the registered enumeration class `name` of `m` (the binding of E) refuse
/// values outside its members with ValueError naming the value and the members.
/// Call after its last value is registered.
template <typename E>
void refuseValuesOutsideEnum(py::module_& m, const char* name)
{
  using Scalar = typename py::enum_<E>::Scalar;
  py::object cls = m.attr(name);
  std::vector<std::pair<Scalar, std::string>> members;
  for (const auto& item : py::dict(cls.attr("__members__")))
    members.emplace_back(static_cast<Scalar>(item.second.cast<E>()), py::str(item.first));
  const std::string className = name;
  auto checked = [members, className](Scalar v) {
    for (const auto& mem : members)
      if (mem.first == v)
        return static_cast<E>(v);
    std::ostringstream msg;
    msg << +v << " is not a valid " << className << ": expected one of ";
    for (size_t i = 0; i < members.size(); ++i)
      msg << (i ? ", " : "") << members[i].second << " (" << +members[i].first << ")";
    throw py::value_error(msg.str());
  };
  auto construct = [checked](py::detail::value_and_holder& v_h, Scalar v) {
    py::detail::initimpl::setstate<py::class_<E>>(v_h, checked(v), Py_TYPE(v_h.inst) != v_h.type->type);
  };
  cls.attr("__init__") =
      py::cpp_function(construct, py::detail::is_new_style_constructor(), py::name("__init__"),
                       py::is_method(cls), py::arg("value"));
  cls.attr("__setstate__") = py::cpp_function(construct, py::detail::is_new_style_constructor(),
                                              py::name("__setstate__"), py::is_method(cls),
                                              py::arg("state"), py::pos_only());
}

} // namespace norvanta::python
