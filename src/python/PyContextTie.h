#pragma once

// How the module keeps HE contexts alive. Tiles, tensors, encoders, evaluators,
// protocols, messages and the other library objects refer to their context without
// owning it. From Python each such object keeps the context's Python object alive
// instead, so that a context that Python code no longer names stays until the last
// object made from it is gone. There is one way to do that, used by every class:
//
//  - the call policy keep_context_alive<N> on every constructor, method and function
//    that makes or returns such an object (N = 1 for a constructor's new object, 0
//    for a result, or the argument that a call fills);
//  - tieToContext, which the policy calls and which the containers call when they
//    take elements, asks the object itself for its context(s): the list of classes
//    that refer to a context is in tieToContext, and a new such class is added there.
//
// Objects whose context the argument names directly (models and training metadata
// made with a context, the empty HE model a plain model makes for one) and objects
// that refer into another object (a profile's requirement, the nested training
// parameters) use keep_alive_after_call<Nurse, Patient> instead, which ties two
// arguments of a call that ran.
//
// pybind11's own keep_alive is not used: it ties to an argument rather than to the
// object's own context, and it runs even after an overload whose arguments did not
// convert, when it would dereference a result that does not exist (a wrong argument
// type would crash the interpreter instead of raising TypeError).

#include "PyOpaqueTypes.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace norvanta {
class HeContext;
}

namespace norvanta::python {

namespace py = pybind11;

/// The existing Python object that holds `he`, or a null handle when Python holds
/// none (a context that only the library holds).
py::object findContextObject(const HeContext& he);

/// Makes `nurse` (an object of a class that refers to a context, or a list of such
/// objects) keep the Python object of its context (of each of its elements'
/// contexts) alive. Does nothing for other objects or when Python holds no such
/// context.
void tieToContext(py::handle nurse);

/// Makes `nurse` keep the Python object of `he` alive, when Python holds one.
void tieToContext(py::handle nurse, const HeContext& he);

/// A new Python object sharing `obj`, which keeps the Python object of its context
/// alive: for objects put into a list or tuple that a call returns.
template <typename T>
py::object castTiedToContext(std::shared_ptr<T> obj)
{
  py::object res = py::cast(std::move(obj));
  tieToContext(res);
  return res;
}

/// Call policy: after a call that ran, argument Nurse (counted from 1; 0 is the
/// result, 1 a constructor's new object) keeps the Python object of its context
/// alive (tieToContext).
template <size_t Nurse>
struct keep_context_alive
{};

/// Call policy: after a call that ran, argument Nurse keeps argument Patient alive
/// (counted as for keep_context_alive). For objects that refer to something other
/// than a tile's context: a profile's requirement, a model's context. Unlike
/// pybind11's keep_alive it does nothing after an overload whose arguments did not
/// convert.
template <size_t Nurse, size_t Patient>
struct keep_alive_after_call
{};

/// The argument of a finished call that a call policy names (see keep_context_alive).
inline py::handle callArgument(const py::detail::function_call& call, py::handle ret, size_t i)
{
  if (i == 0)
    return ret;
  if (i == 1 && call.init_self)
    return call.init_self;
  if (i <= call.args.size())
    return call.args[i - 1];
  return py::handle();
}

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
    norvanta::python::tieToContext(norvanta::python::callArgument(call, ret, Nurse));
  }
};

template <size_t Nurse, size_t Patient>
struct process_attribute<norvanta::python::keep_alive_after_call<Nurse, Patient>>
    : public process_attribute_default<norvanta::python::keep_alive_after_call<Nurse, Patient>>
{
  static void precall(function_call&) {}
  static void postcall(function_call& call, handle ret)
  {
    if (ret.ptr() == PYBIND11_TRY_NEXT_OVERLOAD || !ret)
      return;
    handle nurse = norvanta::python::callArgument(call, ret, Nurse);
    handle patient = norvanta::python::callArgument(call, ret, Patient);
    if (nurse && patient && !nurse.is_none() && !patient.is_none())
      keep_alive_impl(nurse, patient);
  }
};

} // namespace pybind11::detail
