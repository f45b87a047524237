// A bool parameter takes True, False and numpy's booleans, and nothing else. pybind11
// would convert any object with a truth value: NaN, an infinity and -1 read as True and
// None as False, so that hp.trainable = float("nan") trains a model and a flag given a
// count or a missing value turns on or off without a word. pybind11 leaves its own bool
// conversion to the argument's convert flag, which its py::arg(...).noconvert() sets one
// binding at a time; this pass clears that flag on every bool parameter of every bound
// function and property setter at once, so that no binding, and no later one, is left
// out. A refused value raises the TypeError that names the parameter and the type.

#include "PyBindings.h"
#include "PyBoundFunctions.h"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// The types of the parameters of one signature, "(self: X, flag: bool, n: int = 1) -> None",
// in order; empty when it holds *args or **kwargs, whose positions the records do not
// follow. pybind11's markers of positional-only and keyword-only parameters hold no
// position.
std::vector<std::string> parameterTypes(const std::string& signature)
{
  std::vector<std::string> types;
  if (signature.empty() || signature[0] != '(')
    return types;
  const std::vector<std::string> outer = splitTopLevel(signature, " -> ");
  const std::string inside = outer[0].substr(1, outer[0].size() - 2);
  if (trimmed(inside).empty())
    return types;
  for (const std::string& part : splitTopLevel(inside, ", ")) {
    const std::string p = trimmed(part);
    if (p == "*" || p == "/")
      continue;
    if (p.empty() || p[0] == '*')
      return {};
    const std::vector<std::string> named = splitTopLevel(p, ": ");
    types.push_back(named.size() < 2 ? std::string() : trimmed(splitTopLevel(named[1], " = ")[0]));
  }
  return types;
}

void makeBooleansStrict(py::detail::function_record* rec)
{
  const std::vector<std::string> types = parameterTypes(rec->signature ? rec->signature : "");
  if (types.size() != rec->nargs)
    return;
  bool any = false;
  for (const std::string& type : types)
    any = any || type == "bool";
  if (!any)
    return;
  // A function bound without py::arg has no records: pybind11 then converts every
  // argument and takes None. Records made here keep that for every other parameter.
  while (rec->args.size() < types.size())
    rec->args.emplace_back(nullptr, nullptr, py::handle(), /*convert=*/true, /*none=*/true);
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == "bool")
      rec->args[i].convert = false;
}

} // namespace

void strictBooleans(py::module_& m)
{
  forEachBoundFunction(m, [](py::handle f, const std::string&, bool) {
    if (!PyCFunction_Check(f.ptr()))
      return;
    PyObject* self = PyCFunction_GET_SELF(f.ptr());
    auto* rec = self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
    for (; rec != nullptr; rec = rec->next)
      makeBooleansStrict(rec);
  });
}

} // namespace norvanta::python
