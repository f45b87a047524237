#pragma once

// The module's bound functions, as passes over the whole module after the last binding
// (the brief arguments of a refused call, the strict booleans) reach them, and the
// reading of pybind11's signature text that those passes share.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace norvanta::python {

/// Calls visit once for each function object the module binds: module functions,
/// methods, static and class methods, and the accessors of properties. `function` is the
/// function object itself (unwrapped from its instance, static or class method); `name`
/// is "Class.member" for a member of a class ("" for a module function), `setter` tells a
/// property's setter.
using BoundFunctionVisit =
    std::function<void(pybind11::handle function, const std::string& name, bool setter)>;
void forEachBoundFunction(pybind11::module_& m, const BoundFunctionVisit& visit);

/// The parts of text between top-level separators (outside brackets and quotes).
std::vector<std::string> splitTopLevel(const std::string& text, const std::string& separator);

/// text without its leading and trailing spaces.
std::string trimmed(const std::string& text);

} // namespace norvanta::python
