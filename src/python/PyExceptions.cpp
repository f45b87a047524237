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

#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/MissingFileError.h"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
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

// The path of a missing file that e is, or that it wraps (a stage of an import nests
// the cause it names).
std::optional<std::string> missingFilePath(const std::exception& e)
{
  if (const auto* missing = dynamic_cast<const MissingFileError*>(&e))
    return missing->getPath();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return missingFilePath(inner);
  } catch (...) {
  }
  return std::nullopt;
}

// Whether e wraps a failure or refusal for memory: a step that names itself around it
// (a network's layer, circuit optimization) keeps it a MemoryError.
bool wrapsOutOfMemory(const std::exception& e)
{
  try {
    std::rethrow_if_nested(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::exception& inner) {
    return wrapsOutOfMemory(inner);
  } catch (...) {
  }
  return false;
}

// MissingFileError(FileNotFoundError, RuntimeError): callers that catch RuntimeError, as
// for every failed open, keep doing so. Created once, with the module, and kept for the
// life of the process, as pybind11 keeps the types it registers.
PyObject* missingFileType = nullptr;

void raiseMissingFile(const std::string& what, const std::string& path)
{
  py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      what.data(), static_cast<Py_ssize_t>(what.size()), "backslashreplace"));
  py::object file = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      path.data(), static_cast<Py_ssize_t>(path.size()), "backslashreplace"));
  if (!text || !file)
    throw py::error_already_set();
  // One argument keeps the message as the exception's text; errno and filename are set
  // as the operating system's own FileNotFoundError has them.
  py::object error = py::reinterpret_borrow<py::object>(missingFileType)(text);
  error.attr("errno") = ENOENT;
  error.attr("filename") = file;
  PyErr_SetObject(missingFileType, error.ptr());
}

} // namespace

void bindExceptionTranslation(py::module_& m)
{
  if (missingFileType == nullptr) {
    py::tuple bases = py::make_tuple(py::handle(PyExc_FileNotFoundError),
                                     py::handle(PyExc_RuntimeError));
    missingFileType = PyErr_NewExceptionWithDoc(
        "_pynorvanta_cppwrappers.MissingFileError",
        "A file to read that does not exist. Both FileNotFoundError (errno ENOENT, "
        "filename the path) and RuntimeError, which every other failed open raises.",
        bases.ptr(), nullptr);
    if (missingFileType == nullptr)
      throw py::error_already_set();
    // The library's sentence, as every other error of the module shows it; OSError would
    // show "[Errno 2] <strerror>: '<filename>'".
    py::handle type(missingFileType);
    type.attr("__str__") = py::cpp_function(
        [](py::handle self) { return py::str(self.attr("args")[py::int_(0)]); },
        py::is_method(type), py::name("__str__"));
  }
  m.attr("MissingFileError") = py::handle(missingFileType);
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::bad_alloc& e) {
      // An allocation that failed where no work named itself: the sentence says memory
      // and what was available, in place of "std::bad_alloc".
      const std::string what = e.what();
      if (what != "std::bad_alloc") {
        raiseWithText(PyExc_MemoryError, what);
        return;
      }
      const AvailableMemory have = MemoryBudget::available();
      raiseWithText(PyExc_MemoryError,
                    "The call ran out of memory: an allocation failed with " +
                        (have.known() ? MemoryBudget::sizeText(have.bytes) : std::string("no")) +
                        " available (" + have.limit + ")");
    } catch (const std::exception& e) {
      if (const std::optional<std::string> path = missingFilePath(e)) {
        raiseMissingFile(e.what(), *path);
        return;
      }
      const std::string what = e.what();
      if (wrapsOutOfMemory(e)) {
        raiseWithText(PyExc_MemoryError, what);
        return;
      }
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
