#pragma once

// Views: Python objects over an object that another object owns, such as an element
// of a CTileVector or CTileTensorVector, or a tile of a tile tensor. A change made
// through a view changes the owner's element; that is what the lists and tensors
// promise. But the owner may move or destroy the element afterwards (a list grows
// or shrinks, an in-place tensor operation replaces its tiles), and the view would
// then point at freed memory. So every view is registered here with how it can go
// stale, and every call that receives a registered view checks it first (the
// argument casters of PyCheckedViews.h): a stale view raises RuntimeError naming the
// change, never reaches the library.
//
// A list marks its views stale itself whenever it adds, inserts or removes
// elements; a tile tensor, which the library changes, is checked on each use: its
// tile must still sit at the same place in a tensor of the same shape.

// The checks work only if every binding unit loads views through the casters of
// PyCheckedViews.h, which the precompiled header brings in (and which defines this).
#ifndef NORVANTA_PY_CHECKED_VIEWS
#error "PyCheckedViews.h is missing from the precompiled header: delete the module's stale cmake_pch.hxx.gch"
#endif

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace norvanta::python {

namespace py = pybind11;

/// Registers `view`, an object over an element owned by `container`, and makes the
/// view keep the container alive. `element` and `owner` name both in messages.
/// `check`, when given, returns an empty string while the element is still where
/// the view points and otherwise the change that moved it.
void registerView(py::handle view, py::handle container, const char* element, const char* owner,
                  std::function<std::string()> check = {});

/// Marks every view registered over an element of `container` stale, naming
/// `change`. Their later use raises; pybind11 forgets them as the Python objects of
/// their addresses, so that no later result is mistaken for one of them.
void invalidateViews(py::handle container, const std::string& change);

/// Throws std::runtime_error if `obj` is a stale view (or a view into one).
void checkView(PyObject* obj);

} // namespace norvanta::python
