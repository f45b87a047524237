// pybind11 ends the TypeError of a call that matches no signature with "Invoked with: "
// and the repr of every argument. That repr can be a whole input array, a list of
// secret numbers or a long string, and the text travels into logs and bug reports.
// Every bound function of the module therefore dispatches through a wrapper that keeps
// pybind11's message (the name and the accepted signatures) and rewrites only the
// arguments' part: the module's own objects by their repr, which shows metadata only,
// scalars by value, and anything else by its type and size.
//
// Two mistakes get a sentence of their own instead of the signatures: a value of the
// wrong type given to an attribute, whose setter pybind11 leaves unnamed ("(): ..."),
// is named with the attribute and the type it takes; and data holding a value that is
// not a number (a string in a list or array of numbers) is named with its position.

#include "PyBindings.h"

#include <pybind11/pybind11.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// "Class.attribute" of each property setter, by its function record.
std::map<const py::detail::function_record*, std::string>& setterNames()
{
  static std::map<const py::detail::function_record*, std::string> names;
  return names;
}

// The types an attribute takes, read from pybind11's signatures of its setter:
// "(self: X, arg0: int) -> None", or "(arg0: X, arg1: int) -> None"; the last parameter is
// the value.
std::string acceptedTypes(const std::string& text)
{
  std::string types;
  const std::string marker = ") -> ";
  for (size_t end = text.find(marker); end != std::string::npos; end = text.find(marker, end + 1)) {
    const size_t colon = text.rfind(": ", end);
    const size_t open = text.rfind('(', end);
    if (colon == std::string::npos || open == std::string::npos || colon < open)
      continue;
    std::string type = text.substr(colon + 2, end - colon - 2);
    // pybind11 writes what a float parameter converts from; a user gives a float.
    if (type == "typing.SupportsFloat | typing.SupportsIndex")
      type = "float";
    types += (types.empty() ? "" : " or ") + type;
  }
  return types;
}

// The position, as "[i][j]...", of the first value inside o that does not convert to a
// float (a float, an int, a numeric string do), and that value; nothing when all do.
// Lists, tuples and arrays are searched; anything else is a value.
std::optional<std::pair<std::string, py::object>> firstNonNumber(py::handle o, int depth = 0)
{
  PyObject* p = o.ptr();
  if (PyUnicode_Check(p) || PyBytes_Check(p) || depth > 32) {
    PyObject* f = PyNumber_Float(p);
    if (f != nullptr) {
      Py_DECREF(f);
      return std::nullopt;
    }
    PyErr_Clear();
    return std::pair{std::string(), py::reinterpret_borrow<py::object>(o)};
  }
  py::object items;
  if (PyList_Check(p) || PyTuple_Check(p))
    items = py::reinterpret_borrow<py::object>(o);
  else if (py::hasattr(o, "tolist") && py::hasattr(o, "shape") && py::hasattr(o, "dtype"))
    items = o.attr("tolist")();
  if (!items || (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr()))) {
    if (items)
      return firstNonNumber(items, depth + 1);
    PyObject* f = PyNumber_Float(p);
    if (f != nullptr) {
      Py_DECREF(f);
      return std::nullopt;
    }
    PyErr_Clear();
    // None reads as NaN.
    if (o.is_none())
      return std::nullopt;
    return std::pair{std::string(), py::reinterpret_borrow<py::object>(o)};
  }
  Py_ssize_t i = 0;
  for (py::handle item : items) {
    if (auto found = firstNonNumber(item, depth + 1))
      return std::pair{"[" + std::to_string(i) + "]" + found->first, found->second};
    ++i;
  }
  return std::nullopt;
}

// The sentence for the TypeError of a call that matched no signature, when the cause is
// one of the mistakes named above; nothing otherwise.
std::optional<std::string> namedMistake(const py::detail::function_record* rec,
                                        const std::string& text, PyObject* const* args,
                                        size_t nargsf, PyObject* kwnames)
{
  const size_t positional = PyVectorcall_NARGS(nargsf);
  if (rec != nullptr) {
    const auto setter = setterNames().find(rec);
    if (setter != setterNames().end() && positional == 2) {
      const std::string types = acceptedTypes(text);
      if (!types.empty())
        return setter->second + " must be of type " + types + ", not " + typeName(args[1]) +
               " (" + describe(args[1]) + " given)";
    }
  }
  // Only data for numpy arrays of numbers can hold a value that is not one.
  if (text.find("numpy") == std::string::npos)
    return std::nullopt;
  const size_t total = positional + (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  const size_t first = rec != nullptr && (rec->is_method || rec->is_constructor) ? 1 : 0;
  for (size_t i = first; i < total; ++i) {
    py::handle arg = args[i];
    if (!PyList_Check(arg.ptr()) && !PyTuple_Check(arg.ptr()) && !py::hasattr(arg, "dtype"))
      continue;
    std::optional<std::pair<std::string, py::object>> found;
    try {
      found = firstNonNumber(arg);
    } catch (const py::error_already_set&) {
      PyErr_Clear();
      continue;
    }
    if (!found)
      continue;
    std::string name;
    if (i >= positional)
      name = py::str(PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i - positional)));
    else if (rec != nullptr && i < rec->args.size() && rec->args[i].name != nullptr)
      name = rec->args[i].name;
    else
      name = "argument " + std::to_string(i - first + 1);
    const std::string function = rec != nullptr && rec->name != nullptr ? rec->name : "";
    return function + "(): the value " + describe(found->second) + " at " + name + found->first +
           " is not a number: the data must hold numbers only (ints, floats or numeric "
           "strings)";
  }
  return std::nullopt;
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
    const std::optional<std::string> named = namedMistake(rec, text, args, nargsf, kwnames);
    const std::string shortened =
        named ? *named
              : text.substr(0, at) + invokedWith +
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

// name is "Class.attribute", for a property's setter.
void wrapAttribute(py::handle value, const std::string& name)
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
      if (a.is_none())
        continue;
      wrapAttribute(a, name);
      // def_readwrite's setter comes as an instance method around the function.
      PyObject* f = PyInstanceMethod_Check(a.ptr()) ? PyInstanceMethod_GET_FUNCTION(a.ptr())
                                                    : a.ptr();
      if (std::string(accessor) == "fset" && PyCFunction_Check(f))
        if (PyObject* self = PyCFunction_GET_SELF(f))
          if (const auto* rec = py::detail::function_record_ptr_from_PyObject(self))
            setterNames()[rec] = name;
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
      const std::string cls = py::str(value.attr("__name__"));
      for (const auto& member : py::dict(value.attr("__dict__")))
        wrapAttribute(member.second, cls + "." + py::str(member.first).cast<std::string>());
    } else {
      wrapAttribute(value, "");
    }
  }
}

} // namespace norvanta::python
