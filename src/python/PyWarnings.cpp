// The library's warnings reach Python through its warnings module, each kind as a
// category of the module's own, so that a user can filter them, catch them, or turn
// them into errors (a handler that raises makes warn() throw, and the call fails with
// the warning's exception).

#include "norvanta/base/Warnings.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstdio>

namespace py = pybind11;
using namespace norvanta;

namespace norvanta::python {

namespace {

constexpr std::array<WarningKind, 7> kinds = {
    WarningKind::PRECISION,  WarningKind::PERFORMANCE, WarningKind::SECURITY, WarningKind::DATA,
    WarningKind::CONVERSION, WarningKind::MEMORY,      WarningKind::COMPILE};

const char* const categoryDocs[] = {
    "Results may be less precise than asked: values outside an approximation's range, an "
    "overflow in the simulator, a polynomial in place of a function.",
    "A computation is expected to take long, or spends more than it needs.",
    "The run is not secure.",
    "Input data is read differently from what it says.",
    "An imported model computes differently from its file (a layer left out, an attribute "
    "not honoured).",
    "The work does not fit the memory it is allowed or that is available: compile found no "
    "profile within the limit, and names the estimate, the limit and the nearest profile.",
    "Compile did not do what was asked: it found no profile (the warning says why), or ignores "
    "a requested batch size."};

// Owned for the life of the process: the handler may run while the interpreter winds down.
std::array<PyObject*, kinds.size()> categories{};

void raiseAsPythonWarning(const Warning& w)
{
  // A thread that Python never saw (a worker of the library's own) cannot know whether
  // the interpreter's lock is free to take; the default line on stderr keeps it safe.
  if (!Py_IsInitialized() || PyGILState_GetThisThreadState() == nullptr) {
    std::fprintf(stderr, "Warning: %s\n", w.message.c_str());
    return;
  }
  py::gil_scoped_acquire gil;
  PyObject* category = categories[static_cast<size_t>(w.kind)];
  if (PyErr_WarnEx(category, w.message.c_str(), 1) < 0)
    throw py::error_already_set();
}

} // namespace

void bindWarnings(py::module_& m)
{
  PyObject* base = PyErr_NewExceptionWithDoc(
      "_pynorvanta_cppwrappers.NorvantaWarning",
      "The base of the library's warning categories: filter it to filter them all.",
      PyExc_UserWarning, nullptr);
  if (base == nullptr)
    throw py::error_already_set();
  m.attr("NorvantaWarning") = py::reinterpret_borrow<py::object>(base);
  for (WarningKind kind : kinds) {
    const std::string name = warningKindName(kind);
    PyObject* category =
        PyErr_NewExceptionWithDoc(("_pynorvanta_cppwrappers." + name).c_str(),
                                  categoryDocs[static_cast<size_t>(kind)], base, nullptr);
    if (category == nullptr)
      throw py::error_already_set();
    categories[static_cast<size_t>(kind)] = category;
    m.attr(name.c_str()) = py::reinterpret_borrow<py::object>(category);
  }
  setWarningHandler(raiseAsPythonWarning);
}

} // namespace norvanta::python
