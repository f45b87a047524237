// JsonBasedParameters: the generic face of every JSON parameter set (public
// functions, developer flags): JSON files, parsing from text, help, typed access.

#include "PyBindings.h"
#include "PyFileName.h"

#include "norvanta/base/JsonBasedParameters.h"

#include <pybind11/pybind11.h>

#include <iostream>

namespace py = pybind11;

namespace norvanta::python {

// Registers the class with the module at import. Printable has to be registered before this runs,
// since pybind11 refuses a class whose base it does not know. save and load go through lambdas so
// that the file name arrives as a FileName; most other methods are bound by plain member pointer.
// Such a pointer must name a single function: adding an overload of setInt, say, stops this from
// compiling until the binding picks one with py::overload_cast.
void bindJsonBasedParameters(py::module_& m)
{
  using J = JsonBasedParameters;
  // The holder is a shared_ptr, and a parameter class registered in Python with this one as its
  // base has to use a shared_ptr holder too, or pybind11 rejects it at import. Such a class
  // inherits the methods below without binding them again. By default pybind11 turns
  // std::invalid_argument into ValueError and std::runtime_error into RuntimeError, so the errors
  // named in the docstrings depend on which exception types the C++ class throws.
  py::class_<J, Printable, std::shared_ptr<J>>(m, "JsonBasedParameters",
                                               R"(A class for implementing JSON based parameter classes.

A variable is read with get_int, get_string or get_bool and written with
set_int, set_string or set_bool. Keys that are written must belong to the
scheme of the concrete class.)")
      .def(
          "save", [](const J& self, const FileName& fileName) { self.save(fileName); },
          py::arg("file_name"), R"(Saves the JSON data to a file in JSON form.

:param file_name: the file to write.
:type file_name: str or os.PathLike
:raises RuntimeError: if a text value is not valid UTF-8 (the file is then left as it
    was), or the file cannot be written.)")
      .def(
          "load", [](J& self, const FileName& fileName) { self.load(fileName); },
          py::arg("file_name"), R"(Loads the JSON data from a JSON file.

:param file_name: the file to read.
:type file_name: str or os.PathLike
:raises RuntimeError: if the file cannot be opened or read as JSON of this scheme.)")
      .def("parse", &J::parse, py::arg("key"), py::arg("text"),
           R"(Parses the given string to the appropriate type according to the scheme
and sets the parsed value to the given key.

:param key: a key of the scheme.
:type key: str
:param text: the value as text.
:type text: str
:raises ValueError: if the key is not part of the scheme.)")
      .def(
          "help",
          [](const J& self, const std::string& key) {
            // The text goes to the C++ stream, not to Python's sys.stdout object, so replacing
            // sys.stdout (contextlib.redirect_stdout, for example) does not capture it. The
            // default empty key is passed on unchanged, and it is the C++ help that reads it as a
            // request for all keys.
            self.help(key, std::cout);
            // Python's own stdout is buffered separately; flush so the lines
            // appear where the call was made.
            std::cout.flush();
          },
          py::arg("key") = "",
          R"(Prints information about the given key, or about all keys when none is given.

:param key: a key of the scheme, or an empty string for all keys.
:type key: str
:raises ValueError: if a non-empty key is not part of the scheme.)")
      .def("set_bool", &J::setBool, py::arg("key"), py::arg("value"),
           R"(Sets a Boolean value to a given key.

:param key: a key of the scheme.
:type key: str
:param value: the value.
:type value: bool
:raises ValueError: if the key is not part of the scheme.)")
      .def("get_bool", &J::getBool, py::arg("key"), R"(Gets the Boolean value of the given key.

:param key: the key.
:type key: str
:rtype: bool
:raises RuntimeError: if the key holds no Boolean value.)")
      .def("set_int", &J::setInt, py::arg("key"), py::arg("value"),
           R"(Sets an integer value to a given key.

:param key: a key of the scheme.
:type key: str
:param value: the value (32-bit).
:type value: int
:raises ValueError: if the key is not part of the scheme.)")
      .def("get_int", &J::getInt, py::arg("key"), R"(Gets the integer value of the given key.

:param key: the key.
:type key: str
:rtype: int
:raises RuntimeError: if the key holds no number.)")
      .def("set_string", &J::setString, py::arg("key"), py::arg("value"),
           R"(Sets a string value to a given key.

:param key: a key of the scheme.
:type key: str
:param value: the value.
:type value: str
:raises ValueError: if the key is not part of the scheme.)")
      .def("get_string", &J::getString, py::arg("key"), R"(Gets the string value of the given key.

:param key: the key.
:type key: str
:rtype: str
:raises RuntimeError: if the key holds no string.)");
}

} // namespace norvanta::python
