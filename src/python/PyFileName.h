#pragma once

// A file or folder name as Python code gives one: a str, or an os.PathLike such as
// pathlib.Path (bytes and bytearray too, as the file system keeps them). Every bound
// call that takes a file name takes it through this type, so that a path from pathlib
// works wherever a str does. A str is encoded as the file system expects (os.fsencode), so that a name
// read from os.listdir names the same file again; the name is passed on whole, and the
// library's own checks (an embedded NUL among them) refuse it with their message.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace norvanta::python {

struct FileName
{
  std::string path;

  operator const std::string&() const { return path; }
};

/// The names as the library takes them.
inline std::vector<std::string> toPaths(const std::vector<FileName>& names)
{
  return std::vector<std::string>(names.begin(), names.end());
}

} // namespace norvanta::python

namespace pybind11::detail {

template <>
struct type_caster<norvanta::python::FileName>
{
  PYBIND11_TYPE_CASTER(norvanta::python::FileName, const_name("str | os.PathLike[str]"));

  bool load(handle src, bool)
  {
    // A bytearray, which pybind11 takes for a str, stays a name as it was.
    if (PyByteArray_Check(src.ptr())) {
      value.path.assign(PyByteArray_AS_STRING(src.ptr()),
                        static_cast<size_t>(PyByteArray_GET_SIZE(src.ptr())));
      return true;
    }
    // os.fspath: str and bytes as they are, __fspath__'s result otherwise.
    object path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
    if (!path) {
      PyErr_Clear();
      return false;
    }
    object bytes = PyUnicode_Check(path.ptr())
                       ? reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()))
                       : path;
    if (!bytes || !PyBytes_Check(bytes.ptr())) {
      PyErr_Clear();
      return false;
    }
    value.path.assign(PyBytes_AS_STRING(bytes.ptr()),
                      static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    return true;
  }

  static handle cast(const norvanta::python::FileName& name, return_value_policy, handle)
  {
    return PyUnicode_DecodeFSDefaultAndSize(name.path.data(),
                                            static_cast<Py_ssize_t>(name.path.size()));
  }
};

} // namespace pybind11::detail
