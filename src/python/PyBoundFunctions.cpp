/*
 * Walks a module's namespace down to the function objects beneath its classes and wrappers, and
 * cuts signature text into pieces. The walk goes from the module's dictionary into each pybind11
 * class's own dictionary, and a recursive helper unwraps every entry before the callback sees it.
 * It holds no state and sees just what is bound when it runs.
 */
#include "PyBoundFunctions.h"

namespace py = pybind11;

namespace norvanta::python {

namespace {

using Visit = BoundFunctionVisit;

void visitAttribute(py::handle value, const std::string& name, bool setter, const Visit& visit)
{
  PyObject* v = value.ptr();
  if (PyInstanceMethod_Check(v)) {
    visit(PyInstanceMethod_GET_FUNCTION(v), name, setter);
  } else if (PyObject_TypeCheck(v, &PyStaticMethod_Type) ||
             PyObject_TypeCheck(v, &PyClassMethod_Type)) {
    visit(value.attr("__func__"), name, setter);
  } else if (PyObject_TypeCheck(v, &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      py::object a = value.attr(accessor);
      if (!a.is_none())
        visitAttribute(a, name, std::string(accessor) == "fset", visit);
    }
  } else {
    // Anything unwrapped lands here, including docstrings, constants and nested classes, so the
    // callback must check what it receives.
    visit(value, name, setter);
  }
}

} // namespace

void forEachBoundFunction(py::module_& m, const Visit& visit)
{
  for (const auto& item : py::dict(m.attr("__dict__"))) {
    py::handle value = item.second;
    // Other Python types, such as exceptions, are passed on whole rather than searched.
    if (PyType_Check(value.ptr()) && !py::detail::all_type_info(
                                          reinterpret_cast<PyTypeObject*>(value.ptr())).empty()) {
      const std::string cls = py::str(value.attr("__name__"));
      for (const auto& member : py::dict(value.attr("__dict__")))
        visitAttribute(member.second, cls + "." + py::str(member.first).cast<std::string>(), false,
                       visit);
    } else {
      visitAttribute(value, "", false, visit);
    }
  }
}

// With the separator ", " the text "a: Dict[str, int], b: int" gives two parts, as the inner comma
// sits at depth 1.
std::vector<std::string> splitTopLevel(const std::string& text, const std::string& separator)
{
  std::vector<std::string> parts;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[' || c == '(' || c == '{') {
      ++depth;
    } else if (c == ']' || c == ')' || c == '}') {
      --depth;
    } else if (depth == 0 && text.compare(i, separator.size(), separator) == 0) {
      parts.push_back(text.substr(start, i - start));
      i += separator.size() - 1;
      start = i + 1;
    }
  }
  // Added even when empty, so the result has at least one part.
  parts.push_back(text.substr(start));
  return parts;
}

std::string trimmed(const std::string& text)
{
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos)
    return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

} // namespace norvanta::python
