// pybind11 ends the TypeError of a call that matches no signature with "Invoked with: "
// and the repr of every argument. That repr can be a whole input array, a list of
// secret numbers or a long string, and the text travels into logs and bug reports.
// Every bound function of the module therefore dispatches through a wrapper that keeps
// pybind11's message (the name and the accepted signatures) and rewrites the arguments'
// part: the module's own objects by their repr, which shows metadata only (by their type
// where the repr would be an address), scalars by value, and anything else by its type
// and size. Where an argument is plainly not of its parameter's type (in the form of the
// function that fits the call best), the message names that parameter and its type first.
//
// A call that no form takes by the number and names of its arguments (a wrong keyword, a
// missing or an extra argument) gets Python's own sentence for it, followed by the
// signature it must match.
//
// Two mistakes get a sentence of their own instead of the signatures: a value of the
// wrong type given to an attribute, whose setter pybind11 leaves unnamed ("(): ..."),
// is named with the attribute and the type it takes; and data holding a value that is
// not a number (a string in a list or array of numbers) is named with its position.

#include "PyBindings.h"
#include "PyBoundFunctions.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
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
    // object's own repr ("<... object at 0x...>") says nothing but an address.
    const bool address = text.find(" object at 0x") != std::string::npos;
    // A repr of several lines (a context's whole description) says more than a
    // message should carry: the class says enough.
    const bool lines = text.find('\n') != std::string::npos;
    if (!text.empty() && !address && !lines && (ours || text.size() <= shortTextLength))
      return text;
    if (lines)
      return "a " + py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(p))).attr("__qualname__"))
                        .cast<std::string>();
    if (address)
      return "a " + typeName(o);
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

// The value found by firstNonNumber, its position as "[i][j]...", and the column of a
// data frame that holds it ("'city'"), if any.
struct NonNumber
{
  std::string position;
  py::object value;
  std::string column;
};

// A data frame, as pandas' (and its look-alikes') protocol shows one: columns, each
// reached by its label.
bool isDataFrame(py::handle o)
{
  return !PyList_Check(o.ptr()) && !PyTuple_Check(o.ptr()) && py::hasattr(o, "columns") &&
         py::hasattr(o, "dtypes") && py::hasattr(o, "__getitem__");
}

// The position of the first value inside o that does not convert to a float (a float, an
// int, a numeric string do), and that value; nothing when all do. Lists, tuples, arrays
// and a data frame's columns are searched; anything else is a value.
std::optional<NonNumber> firstNonNumber(py::handle o, int depth = 0)
{
  PyObject* p = o.ptr();
  if (depth <= 32 && isDataFrame(o)) {
    // numpy would name the whole frame: its column and row say where to look.
    for (py::handle label : o.attr("columns")) {
      if (auto found = firstNonNumber(o[label], depth + 1)) {
        found->column = reprOrEmpty(label);
        found->position = "[" + found->column + "]" + found->position;
        return found;
      }
    }
    return std::nullopt;
  }
  if (PyUnicode_Check(p) || PyBytes_Check(p) || depth > 32) {
    PyObject* f = PyNumber_Float(p);
    if (f != nullptr) {
      Py_DECREF(f);
      return std::nullopt;
    }
    PyErr_Clear();
    return NonNumber{std::string(), py::reinterpret_borrow<py::object>(o), {}};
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
    return NonNumber{std::string(), py::reinterpret_borrow<py::object>(o), {}};
  }
  Py_ssize_t i = 0;
  for (py::handle item : items) {
    if (auto found = firstNonNumber(item, depth + 1)) {
      found->position = "[" + std::to_string(i) + "]" + found->position;
      return found;
    }
    ++i;
  }
  return std::nullopt;
}

// A parameter of one form of a function, as pybind11's message lists it.
struct Parameter
{
  std::string name;
  std::string type;
  bool hasDefault = false;
};

// Each form that pybind11's message lists after "supported:", its number left out:
// "(a: int) -> None" of "    1. (a: int) -> None", or a constructor's
// "module.Class(a: int)".
std::vector<std::string> listedForms(const std::string& text)
{
  std::vector<std::string> rows;
  const std::string listed = "supported:\n";
  size_t line = text.find(listed);
  if (line == std::string::npos)
    return rows;
  line += listed.size() - 1;
  while (line != std::string::npos && line + 1 < text.size()) {
    const size_t start = line + 1;
    const size_t end = text.find('\n', start);
    const std::string row = text.substr(start, end == std::string::npos ? end : end - start);
    line = end;
    const size_t dot = row.find(". ");
    const size_t number = row.find_first_not_of(' ');
    if (dot == std::string::npos || number == dot ||
        row.find_first_not_of("0123456789", number) != dot)
      continue;
    rows.push_back(row.substr(dot + 2));
  }
  return rows;
}

// The parameters of each form that pybind11's message lists ("    1. (a: int, b: str = '')
// -> None"); a form with *args, **kwargs or a marker it does not read is left empty.
std::vector<std::optional<std::vector<Parameter>>> formsOf(const std::string& text)
{
  std::vector<std::optional<std::vector<Parameter>>> forms;
  for (const std::string& row : listedForms(text)) {
    const size_t open = row.find('(') - 1;
    if (open + 1 == std::string::npos)
      continue;
    // The parameter list ends at the parenthesis that closes the opening one.
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t i = open + 1; i < row.size() && close == std::string::npos; ++i) {
      if (row[i] == '(' || row[i] == '[')
        ++depth;
      else if ((row[i] == ')' || row[i] == ']') && --depth == 0)
        close = i;
    }
    if (close == std::string::npos) {
      forms.emplace_back();
      continue;
    }
    std::vector<Parameter> params;
    bool readable = true;
    const std::string inside = row.substr(open + 2, close - open - 2);
    for (const std::string& part : inside.empty() ? std::vector<std::string>{}
                                                  : splitTopLevel(inside, ", ")) {
      const std::vector<std::string> named = splitTopLevel(part, ": ");
      if (named.size() < 2 || named[0].empty() || named[0][0] == '*' || named[0] == "/") {
        readable = false;
        break;
      }
      const std::vector<std::string> typed = splitTopLevel(named[1], " = ");
      params.push_back({trimmed(named[0]), trimmed(typed[0]), typed.size() > 1});
    }
    forms.push_back(readable ? std::optional(params) : std::nullopt);
  }
  return forms;
}

enum class Fit { Yes, No, Unknown };

bool isOurs(py::handle o) { return !py::detail::all_type_info(Py_TYPE(o.ptr())).empty(); }

// Whether the value is plainly not of the type: a text, a list, a number or None where
// none of them converts, or another of the module's classes.
bool plainlyOther(py::handle o)
{
  PyObject* p = o.ptr();
  return o.is_none() || PyUnicode_Check(p) || PyBytes_Check(p) || PyList_Check(p) ||
         PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p) || isOurs(o);
}

// "_pynorvanta_cppwrappers.X" -> "X", "collections.abc.Sequence[str]" -> "Sequence[str]",
// pybind11's convertible number types -> "int" or "float": the type as a user writes it.
std::string readableType(std::string type)
{
  for (const std::string prefix : {"_pynorvanta_cppwrappers.", "collections.abc.", "typing."})
    for (size_t at = type.find(prefix); at != std::string::npos; at = type.find(prefix, at))
      type.erase(at, prefix.size());
  if (type == "SupportsFloat | SupportsIndex" || type == "SupportsFloat")
    return "float";
  if (type == "SupportsInt | SupportsIndex" || type == "SupportsIndex" || type == "SupportsInt")
    return "int";
  return type;
}

// Whether value is of type, as pybind11's conversions take it; where not, the position
// inside the value ("[2]") and the element type that failed. Only what is plain is said
// No: a type not read here, or a conversion this cannot foresee, is Unknown.
Fit fits(py::handle value, const std::string& type, std::string& where, std::string& expected)
{
  PyObject* p = value.ptr();
  const std::vector<std::string> alternatives = splitTopLevel(type, " | ");
  if (alternatives.size() > 1) {
    // Numbers' alternatives are one type to a user.
    const std::string readable = readableType(type);
    if (readable == "int" || readable == "float")
      return fits(value, readable, where, expected);
    Fit res = Fit::No;
    for (const std::string& alternative : alternatives) {
      std::string w, e;
      const Fit f = fits(value, trimmed(alternative), w, e);
      if (f == Fit::Yes)
        return Fit::Yes;
      if (f == Fit::Unknown)
        res = Fit::Unknown;
    }
    if (res == Fit::No)
      expected = type;
    return res;
  }
  const auto no = [&] {
    expected = type;
    return Fit::No;
  };
  const auto generic = [&](const char* name) -> std::optional<std::string> {
    const std::string head = std::string(name) + "[";
    if (type.size() > head.size() && type.compare(0, head.size(), head) == 0 && type.back() == ']')
      return type.substr(head.size(), type.size() - head.size() - 1);
    return std::nullopt;
  };
  if (type == "None")
    return value.is_none() ? Fit::Yes : no();
  if (type == "typing.Any" || type == "object")
    return Fit::Yes;
  if (auto inner = generic("typing.Optional"))
    return value.is_none() ? Fit::Yes : fits(value, *inner, where, expected);
  // pybind11 reads a text from str, bytes and bytearray only.
  if (type == "str")
    return PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) ? Fit::Yes : no();
  if (type == "bytes")
    return PyBytes_Check(p) ? Fit::Yes : no();
  // A path: what os.fspath takes (str and bytes are their own alternatives).
  if (type.compare(0, 11, "os.PathLike") == 0)
    return py::hasattr(value, "__fspath__") ? Fit::Yes : no();
  // A bool parameter takes True, False and numpy's booleans only (strictBooleans).
  if (type == "bool")
    return py::detail::make_caster<bool>().load(value, false) ? Fit::Yes : no();
  const std::string number = readableType(type);
  if (number == "int") {
    if (PyLong_Check(p))
      return Fit::Yes;
    if (PyFloat_Check(p) || plainlyOther(value))
      return no();
    return PyIndex_Check(p) ? Fit::Yes : Fit::Unknown;
  }
  if (number == "float") {
    if (PyFloat_Check(p) || PyLong_Check(p))
      return Fit::Yes;
    return plainlyOther(value) ? no() : Fit::Unknown;
  }
  for (const char* sequence : {"collections.abc.Sequence", "list", "typing.List"})
    if (auto inner = generic(sequence)) {
      if (PyUnicode_Check(p) || PyBytes_Check(p) || value.is_none() || isOurs(value) ||
          PyDict_Check(p) || PyAnySet_Check(p) || PyLong_Check(p) || PyFloat_Check(p))
        return no();
      if (!PyList_Check(p) && !PyTuple_Check(p))
        return Fit::Unknown;
      Fit res = Fit::Yes;
      Py_ssize_t i = 0;
      for (py::handle item : value) {
        std::string w;
        const Fit f = fits(item, *inner, w, expected);
        if (f == Fit::No) {
          where = "[" + std::to_string(i) + "]" + w;
          return Fit::No;
        }
        if (f == Fit::Unknown)
          res = Fit::Unknown;
        ++i;
      }
      return res;
    }
  for (const char* mapping : {"collections.abc.Mapping", "dict", "typing.Dict"})
    if (generic(mapping))
      return PyDict_Check(p) ? Fit::Yes : plainlyOther(value) ? no() : Fit::Unknown;
  for (const char* set : {"collections.abc.Set", "set", "typing.Set"})
    if (generic(set))
      return PyAnySet_Check(p) ? Fit::Yes
             : value.is_none() || isOurs(value) || PyUnicode_Check(p) || PyLong_Check(p) ||
                       PyFloat_Check(p)
                 ? no()
                 : Fit::Unknown;
  if (type.compare(0, 24, "collections.abc.Callable") == 0 || type == "typing.Callable")
    return PyCallable_Check(p) ? Fit::Yes : no();
  if (type.compare(0, 6, "numpy.") == 0)
    return value.is_none() || isOurs(value) ? no() : Fit::Unknown;
  const std::string ours = "_pynorvanta_cppwrappers.";
  if (type.compare(0, ours.size(), ours) == 0 && type.find('[') == std::string::npos) {
    try {
      py::object cls = py::module_::import("_pynorvanta_cppwrappers");
      for (const std::string& part : splitTopLevel(type.substr(ours.size()), "."))
        cls = cls.attr(part.c_str());
      if (!PyType_Check(cls.ptr()))
        return Fit::Unknown;
      const int is = PyObject_IsInstance(p, cls.ptr());
      if (is < 0)
        throw py::error_already_set();
      return is ? Fit::Yes : no();
    } catch (const py::error_already_set&) {
      PyErr_Clear();
      return Fit::Unknown;
    }
  }
  return Fit::Unknown;
}

// A Python int given where an int is taken was refused for its size: pybind11 converts
// an int only when the C++ integer behind the parameter holds it, rather than wrap it.
// The sentence names the parameter and the value; nothing for anything else.
std::optional<std::string> outsideItsInteger(const std::string& name, py::handle value,
                                             const std::string& types)
{
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    return std::nullopt;
  for (const std::string& form : splitTopLevel(types, " or "))
    for (const std::string& type : splitTopLevel(form, " | "))
      if (readableType(trimmed(type)) != "int" && trimmed(type) != "None")
        return std::nullopt;
  return name + " takes an int that its C++ integer holds, and " + reprOrEmpty(value) +
         " lies beyond it";
}

// "he must be HeContext, not NoneType (None given)": the first argument whose type is
// plainly not its parameter's, in the forms of the function that fit the call with the
// fewest such arguments (their types joined by "or" where they differ at the same
// parameter); nothing when no form tells. A constructor's self comes first among the
// arguments, and its forms list no self.
std::optional<std::string> wrongArgument(const std::string& text, bool constructor,
                                         PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
  const size_t skipped = constructor ? 1 : 0;
  const size_t positional = PyVectorcall_NARGS(nargsf) - skipped;
  args += skipped;
  std::vector<std::pair<std::string, py::handle>> keywords;
  if (kwnames != nullptr)
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
      keywords.emplace_back(py::str(PyTuple_GET_ITEM(kwnames, i)).cast<std::string>(),
                            args[positional + static_cast<size_t>(i)]);
  struct Mismatch
  {
    size_t count;
    std::string where;    // "files[1]"
    std::string expected; // "str"
    py::object value;
  };
  std::vector<Mismatch> found;
  for (const auto& form : formsOf(text)) {
    if (!form)
      continue;
    const std::vector<Parameter>& params = *form;
    // A method's self is given, and matched by pybind11 itself.
    const size_t first = !params.empty() && params[0].name == "self" ? 1 : 0;
    if (positional > params.size())
      continue;
    std::vector<py::handle> given(params.size());
    for (size_t i = first; i < positional; ++i)
      given[i] = args[i];
    bool arity = true;
    for (const auto& [name, value] : keywords) {
      size_t at = first;
      while (at < params.size() && params[at].name != name)
        ++at;
      if (at == params.size() || given[at]) {
        arity = false;
        break;
      }
      given[at] = value;
    }
    for (size_t i = first; i < params.size() && arity; ++i)
      arity = given[i] || params[i].hasDefault;
    if (!arity)
      continue;
    std::optional<Mismatch> mismatch;
    bool allFit = true;
    std::vector<size_t> ints;
    for (size_t i = first; i < params.size(); ++i) {
      if (!given[i])
        continue;
      std::string where, expected;
      const Fit fit = fits(given[i], params[i].type, where, expected);
      allFit = allFit && fit == Fit::Yes;
      if (fit == Fit::Yes && outsideItsInteger("", given[i], params[i].type))
        ints.push_back(i);
      if (fit != Fit::No)
        continue;
      if (mismatch) {
        ++mismatch->count;
        continue;
      }
      // The element at the position, found again.
      py::object value = py::reinterpret_borrow<py::object>(given[i]);
      for (std::string rest = where; !rest.empty();) {
        const size_t close = rest.find(']');
        value = value[py::int_(std::stoll(rest.substr(1, close - 1)))];
        rest = rest.substr(close + 1);
      }
      mismatch = Mismatch{1, params[i].name + where, readableType(expected), value};
    }
    // Where every argument is of its type, the one int among them was too large or too
    // small for its C++ integer; otherwise a form that fits as far as can be told leaves
    // the cause to pybind11's list.
    if (!mismatch && allFit && ints.size() > 1) {
      // Of several, the one that no 32-bit integer holds, when it is alone in that.
      std::vector<size_t> wide;
      for (size_t i : ints) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(given[i].ptr(), &overflow);
        if (overflow != 0 || v < INT32_MIN || v > INT32_MAX)
          wide.push_back(i);
      }
      ints = wide;
    }
    if (!mismatch && allFit && ints.size() == 1)
      return outsideItsInteger(params[ints[0]].name, given[ints[0]], params[ints[0]].type);
    if (!mismatch)
      return std::nullopt;
    found.push_back(*mismatch);
  }
  if (found.empty())
    return std::nullopt;
  size_t fewest = SIZE_MAX;
  for (const Mismatch& f : found)
    fewest = std::min(fewest, f.count);
  const Mismatch* chosen = nullptr;
  std::vector<std::string> types;
  for (const Mismatch& f : found) {
    if (f.count != fewest)
      continue;
    if (chosen == nullptr)
      chosen = &f;
    else if (f.where != chosen->where)
      continue;
    if (std::find(types.begin(), types.end(), f.expected) == types.end())
      types.push_back(f.expected);
  }
  std::string expected;
  for (size_t i = 0; i < types.size(); ++i)
    expected += (i == 0 ? "" : i + 1 == types.size() ? " or " : ", ") + types[i];
  // One of the module's objects says no more than its type.
  const std::string given = describe(chosen->value);
  const std::string type = typeName(chosen->value);
  return chosen->where + " must be " + expected + ", not " + readableType(type) +
         (given == "a " + type ? std::string() : " (" + given + " given)");
}

// "save_to_file(self, file_name: str | os.PathLike[str]) -> int" of each form that
// pybind11's message lists, the module's prefix left out.
std::vector<std::string> signaturesOf(const std::string& text, const std::string& name)
{
  std::vector<std::string> found;
  for (std::string row : listedForms(text)) {
    // A constructor's form starts with the class's qualified name, a function's with "(".
    row = row.compare(0, 1, "(") == 0 ? name + row : row;
    const std::string prefix = "_pynorvanta_cppwrappers.";
    for (size_t at = row.find(prefix); at != std::string::npos; at = row.find(prefix, at))
      row.erase(at, prefix.size());
    // self: Class says nothing a reader of a method's signature needs.
    const size_t self = row.find("(self: ");
    if (self != std::string::npos) {
      const size_t stop = row.find_first_of(",)", self);
      row.erase(self + 5, stop - self - 5);
    }
    found.push_back(row);
  }
  return found;
}

std::string quotedList(const std::vector<std::string>& names)
{
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + "'" + names[i] +
           "'";
  return out;
}

// Where no form takes the call's arguments by their number and keywords (a keyword no
// form has, a required argument left out, too many given), Python's own sentence for
// that mistake, followed by the signature the call must match; nothing when some form
// takes them, as a wrong type is then the cause.
std::optional<std::string> arityMistake(const py::detail::function_record* rec,
                                        const std::string& text, size_t nargsf,
                                        PyObject* kwnames)
{
  if (rec == nullptr || rec->name == nullptr)
    return std::nullopt;
  const bool constructor = rec->is_constructor;
  const size_t skipped = constructor ? 1 : 0;
  const size_t positional = PyVectorcall_NARGS(nargsf) - skipped;
  std::vector<std::string> keywords;
  if (kwnames != nullptr)
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
      keywords.push_back(py::str(PyTuple_GET_ITEM(kwnames, i)).cast<std::string>());
  std::string name = rec->name;
  if (rec->scope && PyType_Check(rec->scope.ptr()))
    name = py::str(rec->scope.attr("__name__")).cast<std::string>() +
           (constructor ? std::string() : "." + name);
  std::optional<std::string> first;
  for (const auto& form : formsOf(text)) {
    if (!form)
      return std::nullopt;
    const std::vector<Parameter>& params = *form;
    const size_t self = !params.empty() && params[0].name == "self" ? 1 : 0;
    std::string problem;
    std::vector<bool> given(params.size(), false);
    // A method's positional arguments include its self, as its form does.
    for (size_t i = 0; i < positional && i < params.size(); ++i)
      given[i] = true;
    if (positional > params.size()) {
      const size_t takes = params.size() - self;
      const size_t count = positional - self;
      problem = "takes " + std::to_string(takes) + " positional argument" +
                (takes == 1 ? "" : "s") + " but " + std::to_string(count) +
                (count == 1 ? " was" : " were") + " given";
    }
    for (const std::string& keyword : keywords) {
      if (!problem.empty())
        break;
      size_t at = self;
      while (at < params.size() && params[at].name != keyword)
        ++at;
      if (at == params.size())
        problem = "got an unexpected keyword argument '" + keyword + "'";
      else if (given[at])
        problem = "got multiple values for argument '" + keyword + "'";
      else
        given[at] = true;
    }
    if (problem.empty()) {
      std::vector<std::string> missing;
      for (size_t i = self; i < params.size(); ++i)
        if (!given[i] && !params[i].hasDefault)
          missing.push_back(params[i].name);
      if (!missing.empty())
        problem = "missing " + std::to_string(missing.size()) + " required argument" +
                  (missing.size() == 1 ? "" : "s") + ": " + quotedList(missing);
    }
    // One form takes the arguments as they are given: their types are the mistake.
    if (problem.empty())
      return std::nullopt;
    if (!first)
      first = problem;
  }
  if (!first)
    return std::nullopt;
  const std::vector<std::string> signatures = signaturesOf(text, rec->name);
  std::string out = name + "() " + *first;
  if (signatures.size() == 1)
    return out + "; its signature is " + signatures[0];
  out += "; its signatures are:";
  for (const std::string& signature : signatures)
    out += "\n    " + signature;
  return out;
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
      if (const auto range = outsideItsInteger(setter->second, args[1], types))
        return *range;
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
    if (!PyList_Check(arg.ptr()) && !PyTuple_Check(arg.ptr()) && !py::hasattr(arg, "dtype") &&
        !isDataFrame(arg))
      continue;
    std::optional<NonNumber> found;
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
    const std::string column =
        found->column.empty() ? std::string() : ", in the data frame's column " + found->column;
    return function + "(): the value " + describe(found->value) + " at " + name +
           found->position + column +
           " is not a number: the data must hold numbers only (ints, floats or numeric "
           "strings)" + (found->column.empty() ? "" : "; convert or drop that column");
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
    std::optional<std::string> named = namedMistake(rec, text, args, nargsf, kwnames);
    if (!named)
      named = arityMistake(rec, text.substr(0, at), nargsf, kwnames);
    std::string head = text.substr(0, at);
    if (!named)
      if (const auto wrong = wrongArgument(head, rec != nullptr && rec->is_constructor, args,
                                           nargsf, kwnames)) {
        // "init(): incompatible function arguments: files must be ... . The following ..."
        const size_t stop = head.find(". The following");
        if (stop != std::string::npos)
          head = head.substr(0, stop) + ": " + *wrong + head.substr(stop);
      }
    const std::string shortened =
        named ? *named
              : head + invokedWith +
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

} // namespace

void briefArgumentsInTypeErrors(py::module_& m)
{
  forEachBoundFunction(m, [](py::handle f, const std::string& name, bool setter) {
    wrapFunction(f);
    if (setter && PyCFunction_Check(f.ptr()))
      if (PyObject* self = PyCFunction_GET_SELF(f.ptr()))
        if (const auto* rec = py::detail::function_record_ptr_from_PyObject(self))
          setterNames()[rec] = name;
  });
}

} // namespace norvanta::python
