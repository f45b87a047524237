// Library messages can quote bytes read from untrusted input (a class name in a
// corrupt saved object). pybind11 decodes every message as UTF-8, so such a message
// would surface as UnicodeDecodeError and hide both the exception's type and its
// text. This translator steps in only for messages that are not valid UTF-8: it
// raises the exception that pybind11 would have raised, with the undecodable bytes
// written as escapes. Every other exception goes on to pybind11's own translation.
//
// Some library refusals are thrown as character strings rather than exceptions (the
// bitwise arithmetic of encrypted table fields); pybind11 would report those as an
// unknown exception and lose the text, so they become RuntimeError with their text.

#include "PyBindings.h"

#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

bool isValidUtf8(const std::string& s)
{
  PyObject* decoded = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

// The Python exception type that pybind11's default translation uses.
PyObject* pythonTypeOf(const std::exception& e)
{
  if (dynamic_cast<const std::bad_alloc*>(&e))
    return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&e))
    return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e))
    return PyExc_OverflowError;
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
      dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
    return PyExc_ValueError;
  return PyExc_RuntimeError;
}

// Raises `type` with `what`, undecodable bytes written as escapes.
void raiseWithText(PyObject* type, const std::string& what)
{
  py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      what.data(), static_cast<Py_ssize_t>(what.size()), "backslashreplace"));
  if (!text)
    throw py::error_already_set();
  PyErr_SetObject(type, text.ptr());
}

} // namespace

void bindExceptionTranslation(py::module_&)
{
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::exception& e) {
      const std::string what = e.what();
      if (isValidUtf8(what))
        throw;
      raiseWithText(pythonTypeOf(e), what);
    } catch (const char* what) {
      raiseWithText(PyExc_RuntimeError, what ? what : "");
    } catch (const std::string& what) {
      raiseWithText(PyExc_RuntimeError, what);
    }
  });
}

} // namespace norvanta::python
