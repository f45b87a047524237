// pybind11 ends the TypeError of a call that matches no signature with "Invoked with: "
// and the repr of every argument. That repr can be a whole input array, a list of
// secret numbers or a long string, and the text travels into logs and bug reports.
// Every bound function of the module therefore dispatches through a wrapper that keeps
// pybind11's message (the name and the accepted signatures) and rewrites only the
// arguments' part: the module's own objects by their repr, which shows metadata only,
// scalars by value, and anything else by its type and size.

#include "PyBindings.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using Dispatcher = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

// pybind11's one dispatcher, shared by every function of the module.
Dispatcher pybindDispatcher = nullptr;

constexpr const char* invokedWith = "\nInvoked with: ";
constexpr size_t shortTextLength = 40;

std::string reprOrEmpty(py::handle o)
{
  try {
    return py::repr(o).cast<std::string>();
  } catch (const py::error_already_set&) {
    return {};
  }
}

std::string typeName(py::handle o)
{
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()));
  std::string name = py::str(type.attr("__qualname__"));
  const std::string module = py::str(type.attr("__module__"));
  return module == "builtins" ? name : module + "." + name;
}

std::string describe(py::handle o)
{
  PyObject* p = o.ptr();
  const bool scalar = o.is_none() || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) ||
                      PyComplex_Check(p);
  const bool shortText = PyUnicode_Check(p) && PyUnicode_GetLength(p) <= Py_ssize_t(shortTextLength);
  // The module's own classes (and Python subclasses of them) show metadata in repr.
  const bool ours = !py::detail::all_type_info(Py_TYPE(p)).empty();
  if (scalar || shortText || ours) {
    std::string text = reprOrEmpty(o);
    if (!text.empty() && (ours || text.size() <= shortTextLength))
      return text;
  }
  std::string text = typeName(o);
  try {
    if (py::hasattr(o, "shape"))
      return text + "(shape=" + py::str(o.attr("shape")).cast<std::string>() + ")";
  } catch (const py::error_already_set&) {
  }
  const Py_ssize_t length = PyObject_Length(p);
  if (length < 0)
    PyErr_Clear();
  else
    text += "(len=" + std::to_string(length) + ")";
  return text;
}

std::string describeArguments(bool constructor, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames)
{
  const size_t positional = PyVectorcall_NARGS(nargsf);
  std::string out;
  for (size_t i = constructor ? 1 : 0; i < positional; ++i)
    out += (out.empty() ? "" : ", ") + describe(args[i]);
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    out += out.empty() ? "kwargs: " : "; kwargs: ";
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
      out += (i ? ", " : "") + py::str(PyTuple_GET_ITEM(kwnames, i)).cast<std::string>() + "=" +
             describe(args[positional + static_cast<size_t>(i)]);
  }
  return out;
}

// Replaces the raised TypeError by one whose arguments' part is described briefly;
// cause and context stay.
void shortenRaisedTypeError(PyObject* self, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames)
{
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  try {
    const std::string text = py::str(value).cast<std::string>();
    const size_t at = text.find(invokedWith);
    if (at == std::string::npos) {
      PyErr_Restore(type, value, trace);
      return;
    }
    const auto* rec = py::detail::function_record_ptr_from_PyObject(self);
    const std::string shortened = text.substr(0, at) + invokedWith +
                                  describeArguments(rec && rec->is_constructor, args, nargsf, kwnames);
    py::object replacement = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(PyExc_TypeError, py::str(shortened).ptr()));
    if (!replacement)
      throw py::error_already_set();
    if (PyObject* cause = PyException_GetCause(value))
      PyException_SetCause(replacement.ptr(), cause);
    if (PyObject* context = PyException_GetContext(value))
      PyException_SetContext(replacement.ptr(), context);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    PyErr_SetObject(PyExc_TypeError, replacement.ptr());
  } catch (const py::error_already_set&) {
    // Describing failed: the original error stands.
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
}

PyObject* dispatchWithBriefArguments(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames)
{
  PyObject* result = pybindDispatcher(self, args, nargsf, kwnames);
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_TypeError))
    shortenRaisedTypeError(self, args, nargsf, kwnames);
  return result;
}

void wrapFunction(py::handle f)
{
  if (!f || !PyCFunction_Check(f.ptr()))
    return;
  PyObject* self = PyCFunction_GET_SELF(f.ptr());
  auto* rec = self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
  if (rec == nullptr || rec->def == nullptr)
    return;
  auto meth = reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(rec->def->ml_meth));
  if (meth == &dispatchWithBriefArguments)
    return;
  if (pybindDispatcher == nullptr)
    pybindDispatcher = meth;
  if (meth != pybindDispatcher)
    return;
  rec->def->ml_meth = reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&dispatchWithBriefArguments));
}

void wrapAttribute(py::handle value)
{
  PyObject* v = value.ptr();
  if (PyInstanceMethod_Check(v)) {
    wrapFunction(PyInstanceMethod_GET_FUNCTION(v));
  } else if (PyObject_TypeCheck(v, &PyStaticMethod_Type) ||
             PyObject_TypeCheck(v, &PyClassMethod_Type)) {
    wrapFunction(value.attr("__func__"));
  } else if (PyObject_TypeCheck(v, &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      py::object a = value.attr(accessor);
      if (!a.is_none())
        wrapAttribute(a);
    }
  } else {
    wrapFunction(value);
  }
}

} // namespace

void briefArgumentsInTypeErrors(py::module_& m)
{
  for (const auto& item : py::dict(m.attr("__dict__"))) {
    py::handle value = item.second;
    if (PyType_Check(value.ptr()) && !py::detail::all_type_info(
                                          reinterpret_cast<PyTypeObject*>(value.ptr())).empty()) {
      for (const auto& member : py::dict(value.attr("__dict__")))
        wrapAttribute(member.second);
    } else {
      wrapAttribute(value);
    }
  }
}

} // namespace norvanta::python
