#pragma once

// The list classes over library vectors (CTileVector, CTileTensorVector). Both
// behave as one: elements go in as copies, indexing and iteration give views of the
// elements (PyViews.h) that keep the list alive, pop and slicing give independent
// copies, and a failed extend leaves the list as it was. A view stays valid while
// the list keeps its elements in place; adding, inserting or removing elements may
// move or destroy them, so it marks every view of the list stale, and a stale view
// raises RuntimeError naming the change when used. Each list keeps alive the Python
// object of every context its elements belong to, as the elements themselves do
// outside a list.
//
// Elements need not be assignable (a table field refers to its context for good): for
// such a type the list rebuilds its storage by moving the elements where a vector
// would assign them, which marks the views stale just the same.
//
// Included only by the units that register a list class: the template is heavy.

#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyViews.h"

#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvanta::python {

/// What a list class needs to know of its element type.
template <typename T>
struct BoundVectorInfo
{
  /// The Python name of the list class.
  const char* name;
  /// The Python name of the element class, for messages.
  const char* elementName;
  /// The class docstring's first line; the list's behaviour is described after it.
  const char* doc;
  /// An element's text inside the list's repr.
  std::function<std::string(const T&)> summary;
};

namespace detail {

// Ties the list to the context of `added` unless an element of the same context was
// there before (that one tied it already).
template <typename T>
void tieToContextOfAdded(py::handle self, const std::vector<T>& v, const T& added)
{
  const HeContext* he = &added.getHeContext();
  size_t holders = 0;
  for (const T& t : v)
    if (&t.getHeContext() == he && ++holders > 1)
      return;
  tieToContext(self, *he);
}

// The element an item of an iterable holds; any other item is a TypeError, as a
// wrong argument type is.
template <typename T>
const T& elementOf(py::handle h, const BoundVectorInfo<T>& info)
{
  if (!py::isinstance<T>(h))
    throw py::type_error(std::string("A ") + info.name + " holds " + info.elementName +
                         " objects, not " +
                         std::string(py::str(py::type::handle_of(h).attr("__name__"))));
  return h.cast<const T&>();
}

// Removes the elements from position `old` on.
template <typename T>
void truncate(std::vector<T>& v, size_t old)
{
  while (v.size() > old)
    v.pop_back();
}

// Appends copies of `items`; on a failure removes what it appended.
template <typename T>
void appendCopies(std::vector<T>& v, const std::vector<T>& items)
{
  const size_t old = v.size();
  try {
    v.reserve(old + items.size());
    for (const T& t : items)
      v.push_back(t);
  } catch (...) {
    truncate(v, old);
    throw;
  }
}

// Appends every item of an iterable; on a failure removes what it appended.
template <typename T>
void extendFrom(py::handle self, std::vector<T>& v, const py::iterable& it,
                const BoundVectorInfo<T>& info)
{
  const size_t old = v.size();
  try {
    v.reserve(old + py::len_hint(it));
    for (py::handle h : it) {
      v.push_back(elementOf(h, info));
      tieToContextOfAdded(self, v, v.back());
    }
  } catch (...) {
    truncate(v, old);
    v.shrink_to_fit();
    throw;
  }
}

// The vector made of v's elements moved in order, with `added` (if any) placed at
// position `at` and the element at `skip` (if any) left out. Only moves, which do not
// throw, once the room is reserved.
template <typename T>
void rebuild(std::vector<T>& v, T* added, size_t at, size_t skip)
{
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "a list of elements that cannot be assigned must move them without throwing");
  std::vector<T> res;
  res.reserve(v.size() + (added ? 1 : 0));
  for (size_t i = 0; i <= v.size(); ++i) {
    if (added && i == at)
      res.push_back(std::move(*added));
    if (i < v.size() && i != skip)
      res.push_back(std::move(v[i]));
  }
  v.swap(res);
}

// v[k] = x.
template <typename T>
void assignAt(std::vector<T>& v, size_t k, const T& x)
{
  if constexpr (std::is_copy_assignable_v<T>) {
    v[k] = x;
  } else {
    T copy(x); // `x` may be an element of `v`
    rebuild(v, &copy, k, k);
  }
}

// v.insert(v.begin() + k, x).
template <typename T>
void insertAt(std::vector<T>& v, size_t k, const T& x)
{
  if constexpr (std::is_copy_assignable_v<T>) {
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(k), x);
  } else {
    T copy(x);
    rebuild(v, &copy, k, v.size());
  }
}

// v.erase(v.begin() + k).
template <typename T>
void eraseAt(std::vector<T>& v, size_t k)
{
  if constexpr (std::is_copy_assignable_v<T>)
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(k));
  else
    rebuild<T>(v, nullptr, v.size() + 1, k);
}

// The positions a slice selects in a list of `n` elements.
inline std::vector<size_t> slicePositions(const py::slice& s, size_t n)
{
  size_t start = 0, stop = 0, step = 0, len = 0;
  if (!s.compute(n, &start, &stop, &step, &len))
    throw py::error_already_set();
  std::vector<size_t> res;
  res.reserve(len);
  for (size_t i = 0; i < len; ++i, start += step)
    res.push_back(start);
  return res;
}

// The Python object of a list that a bound method received by reference.
template <typename T>
py::object listObject(const std::vector<T>& v)
{
  return py::cast(&v, py::return_value_policy::reference);
}

// Element `k` of the list `self` as a view.
template <typename T>
py::object elementView(py::handle self, size_t k, const BoundVectorInfo<T>& info)
{
  std::vector<T>& v = self.cast<std::vector<T>&>();
  py::object view = py::cast(&v[k], py::return_value_policy::reference);
  registerView(view, self, info.elementName, info.name);
  return view;
}

// Iterates by position, as Python's own list iterator does: a list that changes
// during the loop is read at its current length, never through a stale iterator.
template <typename T>
struct ListIterator
{
  py::object list;
  size_t next = 0;
};

} // namespace detail

/// Registers the list class over std::vector<T> (which must be opaque, see
/// PyOpaqueTypes.h). `info` must outlive the module (a static object).
template <typename T>
py::class_<std::vector<T>> bindBoundVector(py::module_& m, const BoundVectorInfo<T>& info)
{
  using Vector = std::vector<T>;
  using detail::slicePositions;
  using detail::tieToContextOfAdded;
  const BoundVectorInfo<T>* in = &info;

  // The docstring must outlive the module, as `info` does.
  static const std::string doc =
      std::string(info.doc) +
      "\n\nIndexing and iteration give views of the elements: a change made through a view\n"
      "changes the element in the list. Adding, inserting or removing elements (append,\n"
      "insert, extend, pop, deletion, clear) may move or destroy elements, so the views\n"
      "taken before raise RuntimeError naming that change when used; index the list again.\n"
      "pop and slicing give independent copies.";
  py::class_<Vector> c(m, info.name, doc.c_str());
  py::class_<detail::ListIterator<T>>(c, "Iterator",
                                      "An iterator over the list's elements, made by iter() of the "
                                      "list.\n\n:raises TypeError: when called: only a list makes "
                                      "one.\n:raises StopIteration: from __next__ past the last "
                                      "element.")
      .def("__iter__", [](py::object it) { return it; })
      .def("__next__", [in](detail::ListIterator<T>& it) {
        if (it.next >= it.list.template cast<const Vector&>().size())
          throw py::stop_iteration();
        return detail::elementView(it.list, it.next++, *in);
      });
  c.def(py::init<>(), "An empty list.")
      .def(py::init([](const Vector& other) { return std::make_unique<Vector>(other); }),
           py::arg("other"), keep_context_alive<1>(),
           "Copy constructor.\n\n:param other: the list to copy.")
      .def(
          "__repr__",
          [in](const Vector& v) {
            std::ostringstream out;
            out << in->name << "[";
            for (size_t i = 0; i < v.size(); ++i)
              out << (i ? ", " : "") << in->summary(v[i]);
            out << "]";
            return out.str();
          },
          "Return the canonical string representation of this list.")
      .def(
          "append",
          [](py::object self, const T& x) {
            Vector& v = self.cast<Vector&>();
            v.push_back(x);
            invalidateViews(self, "append");
            tieToContextOfAdded(self, v, v.back());
          },
          py::arg("x"),
          "Add an item to the end of the list.\n\n:param x: the item.\n"
          ":raises TypeError: for an item of another class.")
      .def(py::init([in](const py::iterable& it) {
             auto v = std::make_unique<Vector>();
             v->reserve(py::len_hint(it));
             for (py::handle h : it)
               v->push_back(detail::elementOf(h, *in));
             return v;
           }),
           py::arg("items"), keep_context_alive<1>(),
           "A list of copies of the items.\n\n:param items: the items.\n"
           ":raises TypeError: for an item of another class.")
      .def(
          "clear",
          [](Vector& v) {
            v.clear();
            invalidateViews(detail::listObject(v), "clear");
          },
          "Clear the contents.\n\nRaises nothing.")
      .def(
          "extend",
          [](py::object self, const Vector& other) {
            Vector& v = self.cast<Vector&>();
            const Vector copy = other; // `other` may be `v` itself
            detail::appendCopies(v, copy);
            invalidateViews(self, "extend");
            tieToContext(self);
          },
          py::arg("L"),
          "Extend the list by appending all the items in the given list.\n\n:param L: the items.\n"
          ":raises TypeError: for an item of another class; the list is then left as it was.")
      .def(
          "extend",
          [in](py::object self, const py::iterable& it) {
            try {
              detail::extendFrom(self, self.cast<Vector&>(), it, *in);
            } catch (...) {
              invalidateViews(self, "extend"); // even a failed extend may move elements
              throw;
            }
            invalidateViews(self, "extend");
          },
          py::arg("L"),
          "Extend the list by appending all the items in the given list.\n\n:param L: the items.\n"
          ":raises TypeError: for an item of another class; the list is then left as it was.")
      .def(
          "insert",
          [](py::object self, py::ssize_t i, const T& x) {
            Vector& v = self.cast<Vector&>();
            if (i < 0)
              i += static_cast<py::ssize_t>(v.size());
            if (i < 0 || static_cast<size_t>(i) > v.size())
              throw py::index_error();
            detail::insertAt(v, static_cast<size_t>(i), x);
            invalidateViews(self, "insert");
            tieToContextOfAdded(self, v, v[static_cast<size_t>(i)]);
          },
          py::arg("i"), py::arg("x"),
          "Insert an item at a given position.\n\n:param i: the position; a negative one counts "
          "from the end.\n:param x: the item.\n:raises IndexError: for a position outside the list.")
      .def(
          "pop",
          [](Vector& v) {
            if (v.empty())
              throw py::index_error();
            auto res = std::make_shared<T>(std::move(v.back()));
            v.pop_back();
            invalidateViews(detail::listObject(v), "pop");
            return res;
          },
          keep_context_alive<0>(),
          "Remove and return the last item\n\n:raises IndexError: if the list is empty.")
      .def(
          "pop",
          [](Vector& v, py::ssize_t i) {
            const size_t k = wrapIndex(i, v.size());
            auto res = std::make_shared<T>(std::move(v[k]));
            detail::eraseAt(v, k);
            invalidateViews(detail::listObject(v), "pop");
            return res;
          },
          py::arg("i"), keep_context_alive<0>(),
          "Remove and return the item at index ``i``\n\n:param i: the position; a negative one "
          "counts from the end.\n:raises IndexError: for a position outside the list.")
      .def("__setitem__",
           [](py::object self, py::ssize_t i, const T& x) {
             Vector& v = self.cast<Vector&>();
             const size_t k = wrapIndex(i, v.size());
             detail::assignAt(v, k, x);
             if (!std::is_copy_assignable_v<T>) // the elements moved
               invalidateViews(self, "item assignment");
             tieToContextOfAdded(self, v, v[k]);
           })
      .def(
          "__getitem__",
          [](const Vector& v, const py::slice& s) {
            auto res = std::make_unique<Vector>();
            for (size_t k : slicePositions(s, v.size()))
              res->push_back(v[k]);
            return res;
          },
          py::arg("s"), keep_context_alive<0>(), "Retrieve list elements using a slice object")
      .def(
          "__setitem__",
          [](py::object self, const py::slice& s, const Vector& value) {
            Vector& v = self.cast<Vector&>();
            const std::vector<size_t> pos = slicePositions(s, v.size());
            if (pos.size() != value.size())
              throw std::runtime_error(
                  "Left and right hand size of slice assignment have different sizes!");
            const Vector copy = value; // `value` may be `v` itself
            for (size_t i = 0; i < pos.size(); ++i)
              detail::assignAt(v, pos[i], copy[i]);
            if (!std::is_copy_assignable_v<T>) // the elements moved
              invalidateViews(self, "slice assignment");
            tieToContext(self);
          },
          "Assign list elements using a slice object")
      .def(
          "__delitem__",
          [](Vector& v, py::ssize_t i) {
            const size_t k = wrapIndex(i, v.size());
            detail::eraseAt(v, k);
            invalidateViews(detail::listObject(v), "del");
          },
          "Delete the list elements at index ``i``")
      .def(
          "__delitem__",
          [](Vector& v, const py::slice& s) {
            std::vector<size_t> pos = slicePositions(s, v.size());
            // Erased from the back, the positions still to come stay valid.
            std::sort(pos.rbegin(), pos.rend());
            for (size_t k : pos)
              detail::eraseAt(v, k);
            invalidateViews(detail::listObject(v), "del");
          },
          "Delete list elements using a slice object")
      .def("__getitem__",
           [in](const Vector& v, py::ssize_t i) {
             return detail::elementView(detail::listObject(v), wrapIndex(i, v.size()), *in);
           })
      .def("__iter__",
           [](const Vector& v) { return detail::ListIterator<T>{detail::listObject(v)}; })
      .def("__bool__", [](const Vector& v) { return !v.empty(); },
           "Check whether the list is nonempty")
      .def("__len__", [](const Vector& v) { return v.size(); });
  return c;
}

} // namespace norvanta::python
