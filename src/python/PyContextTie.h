#pragma once

// Tiles, encoders and other objects refer to their HE context without owning it.
// From Python they keep the context's Python object alive instead, so that a context
// that Python code no longer names stays until the last object made from it is gone.

#include "PyOpaqueTypes.h"

#include <pybind11/pybind11.h>

namespace norvanta {
class HeContext;
}

namespace norvanta::python {

namespace py = pybind11;

/// The existing Python object that holds `he`, or a null handle when Python holds
/// none (a context that only the library holds).
py::object findContextObject(const HeContext& he);

/// Makes `nurse` (a CTile, a PTile, a tile tensor, an encrypted data set or batch, or
/// a list of tiles or tile tensors) keep the Python object of its
/// context (of each of its elements' contexts) alive. Does nothing for other objects
/// or when Python holds no such context.
void tieToContext(py::handle nurse);

/// Call policy: after the call, argument Nurse (counted from 1; 0 is the result), a
/// tile or tile list, keeps the Python object of its context alive (tieToContext).
template <size_t Nurse>
struct keep_context_alive
{};

/// Call policy: pybind11's keep_alive<Nurse, Patient>, applied only after a call
/// that ran. pybind11's own policy also runs when the arguments of an overload did
/// not convert, and with Nurse 0 it then dereferences no result at all: a wrong
/// argument type would crash the interpreter instead of raising TypeError.
template <size_t Nurse, size_t Patient>
struct keep_alive_after_call
{};

} // namespace norvanta::python

namespace pybind11::detail {

template <size_t Nurse>
struct process_attribute<norvanta::python::keep_context_alive<Nurse>>
    : public process_attribute_default<norvanta::python::keep_context_alive<Nurse>>
{
  static void precall(function_call&) {}
  static void postcall(function_call& call, handle ret)
  {
    // Called also when the arguments did not load and the next overload is tried.
    if (ret.ptr() == PYBIND11_TRY_NEXT_OVERLOAD || !ret)
      return;
    handle nurse;
    if (Nurse == 0)
      nurse = ret;
    else if (Nurse == 1 && call.init_self)
      nurse = call.init_self;
    else if (Nurse <= call.args.size())
      nurse = call.args[Nurse - 1];
    norvanta::python::tieToContext(nurse);
  }
};

template <size_t Nurse, size_t Patient>
struct process_attribute<norvanta::python::keep_alive_after_call<Nurse, Patient>>
    : public process_attribute_default<norvanta::python::keep_alive_after_call<Nurse, Patient>>
{
  static_assert(Nurse != Patient, "an object cannot keep itself alive");
  static void precall(function_call&) {}
  static void postcall(function_call& call, handle ret)
  {
    if (ret.ptr() == PYBIND11_TRY_NEXT_OVERLOAD || !ret)
      return;
    auto arg = [&](size_t n) -> handle {
      if (n == 0)
        return ret;
      if (n == 1 && call.init_self)
        return call.init_self;
      return n <= call.args.size() ? call.args[n - 1] : handle();
    };
    handle nurse = arg(Nurse), patient = arg(Patient);
    if (nurse && patient)
      keep_alive_impl(nurse, patient);
  }
};

} // namespace pybind11::detail
