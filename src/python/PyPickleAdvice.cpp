// pickle refuses the module's objects with "cannot pickle 'X' object", which says what
// is wrong and not what to do. Each class that has a saved form of its own refuses with
// that form instead, and so does a plain model, which is read again from its files.

#include "PyBindings.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// What to do instead of pickling an object of type t, or "" when the module has no
// other way to keep one.
std::string advice(py::handle t, py::handle plainModel)
{
  if (py::hasattr(t, "save_to_buffer")) {
    std::string s = "save it with save_to_buffer() and load the bytes with load_from_buffer()";
    if (py::hasattr(t, "save_to_file") && py::hasattr(t, "load_from_file"))
      s += ", or use save_to_file() and load_from_file()";
    return s;
  }
  if (py::hasattr(t, "to_string") && py::hasattr(t, "from_string"))
    return "write it with to_string() and read it back with from_string()";
  if (plainModel && !plainModel.is_none() && PyObject_IsSubclass(t.ptr(), plainModel.ptr()) == 1)
    return "a plain model is read from its model files: keep them (or their bytes) and read "
           "them again with init_from_files() (or init()); compiled and encrypted, the model "
           "(an HeModel) saves with save_to_buffer()";
  return "";
}

} // namespace

void adviseSavingOverPickle(py::module_& m)
{
  py::handle object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  // Kept for the life of the process, as the module's classes are.
  static py::object plainModel;
  plainModel = py::getattr(m, "PlainModel", py::none());
  const auto refuse = [](py::handle self, py::handle) -> py::object {
    py::handle t = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    throw py::type_error("cannot pickle '" + py::str(t.attr("__name__")).cast<std::string>() +
                         "' object: " + advice(t, plainModel));
  };
  for (const auto& item : py::dict(m.attr("__dict__"))) {
    py::handle t = item.second;
    if (!PyType_Check(t.ptr()) ||
        py::detail::all_type_info(reinterpret_cast<PyTypeObject*>(t.ptr())).empty() ||
        advice(t, plainModel).empty())
      continue;
    // A class that says how it pickles keeps its own way; one that inherits this
    // refusal from its base already has it.
    bool own = false;
    for (const char* name : {"__reduce_ex__", "__reduce__", "__getstate__", "__getnewargs__",
                             "__getnewargs_ex__"})
      if (py::hasattr(t, name) &&
          (!py::hasattr(object, name) || !t.attr(name).is(object.attr(name))))
        own = true;
    if (own)
      continue;
    t.attr("__reduce_ex__") = py::cpp_function(
        refuse, py::is_method(t), py::name("__reduce_ex__"), py::arg("protocol"),
        "Refuses pickling, saying how to keep the object instead.\n\n"
        "Raises:\n    TypeError: always, naming the object's own saved form.");
  }
}

} // namespace norvanta::python
