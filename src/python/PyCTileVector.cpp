#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/NativeFunctionEvaluator.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>
#include <stdexcept>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using Vector = std::vector<CTile>;

// The list keeps alive the context of every tile put into it (once per context it
// does not hold yet), as the tiles themselves do outside a list.
void tieToContextOf(py::handle self, const Vector& v, const CTile& added)
{
  const HeContext* he = &added.getHeContext();
  size_t holders = 0;
  for (const CTile& t : v)
    if (&t.getHeContext() == he && ++holders > 1)
      return;
  py::object ctx = findContextObject(*he);
  if (ctx)
    py::detail::keep_alive_impl(self, ctx);
}

void tieToContextsOf(py::handle self, const Vector&) { tieToContext(self); }

// The tile an item of an iterable holds; any other item is a TypeError, as a wrong
// argument type is.
const CTile& tileOf(py::handle h)
{
  if (!py::isinstance<CTile>(h))
    throw py::type_error("A CTileVector holds CTile objects, not " +
                         std::string(py::str(py::type::handle_of(h).attr("__name__"))));
  return h.cast<const CTile&>();
}

// Appends every item of an iterable; on a failure removes what it appended.
void extendFrom(py::handle self, Vector& v, const py::iterable& it)
{
  const size_t old = v.size();
  try {
    v.reserve(old + py::len_hint(it));
    for (py::handle h : it) {
      v.push_back(tileOf(h));
      tieToContextOf(self, v, v.back());
    }
  } catch (...) {
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(old), v.end());
    throw;
  }
}

} // namespace

void bindCTileVector(py::module_& m)
{
  py::class_<Vector> c(m, "CTileVector", R"(A vector (list) of CTile objects.

Indexing and iteration give references to the elements: a change made through such a
reference changes the element in the list. A reference is valid only until the list
changes (append, insert, extend, deletion or clear may move or destroy its element);
pop and slicing give independent copies.)");
  c.def(py::init<>())
      .def(py::init([](const Vector& other) { return std::make_unique<Vector>(other); }),
           py::arg("other"), keep_context_alive<1>(), "Copy constructor")
      .def("__repr__",
           [](const Vector& v) {
             std::ostringstream out;
             out << "CTileVector[";
             for (size_t i = 0; i < v.size(); ++i)
               out << (i ? ", " : "") << tileSummary(v[i]);
             out << "]";
             return out.str();
           })
      .def(
          "append",
          [](py::object self, const CTile& x) {
            Vector& v = self.cast<Vector&>();
            v.push_back(x);
            tieToContextOf(self, v, v.back());
          },
          py::arg("x"), "Add an item to the end of the list")
      .def(py::init([](const py::iterable& it) {
             auto v = std::make_unique<Vector>();
             v->reserve(py::len_hint(it));
             for (py::handle h : it)
               v->push_back(tileOf(h));
             return v;
           }),
           keep_context_alive<1>())
      .def("clear", [](Vector& v) { v.clear(); }, "Clear the contents")
      .def(
          "extend",
          [](py::object self, const Vector& other) {
            Vector& v = self.cast<Vector&>();
            const Vector copy = other; // `other` may be `v` itself
            v.insert(v.end(), copy.begin(), copy.end());
            tieToContextsOf(self, v);
          },
          py::arg("L"), "Extend the list by appending all the items in the given list")
      .def(
          "extend",
          [](py::object self, const py::iterable& it) {
            extendFrom(self, self.cast<Vector&>(), it);
          },
          py::arg("L"), "Extend the list by appending all the items in the given list")
      .def(
          "insert",
          [](py::object self, py::ssize_t i, const CTile& x) {
            Vector& v = self.cast<Vector&>();
            if (i < 0)
              i += static_cast<py::ssize_t>(v.size());
            if (i < 0 || static_cast<size_t>(i) > v.size())
              throw py::index_error();
            v.insert(v.begin() + i, x);
            tieToContextOf(self, v, v[static_cast<size_t>(i)]);
          },
          py::arg("i"), py::arg("x"), "Insert an item at a given position.")
      .def(
          "pop",
          [](Vector& v) {
            if (v.empty())
              throw py::index_error();
            auto res = std::make_shared<CTile>(std::move(v.back()));
            v.pop_back();
            return res;
          },
          keep_context_alive<0>(), "Remove and return the last item")
      .def(
          "pop",
          [](Vector& v, py::ssize_t i) {
            const size_t k = wrapIndex(i, v.size());
            auto res = std::make_shared<CTile>(std::move(v[k]));
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(k));
            return res;
          },
          py::arg("i"), keep_context_alive<0>(), "Remove and return the item at index ``i``")
      .def(
          "__setitem__",
          [](py::object self, py::ssize_t i, const CTile& x) {
            Vector& v = self.cast<Vector&>();
            const size_t k = wrapIndex(i, v.size());
            v[k] = x;
            tieToContextOf(self, v, v[k]);
          })
      .def(
          "__getitem__",
          [](const Vector& v, const py::slice& s) {
            size_t start = 0, stop = 0, step = 0, len = 0;
            if (!s.compute(v.size(), &start, &stop, &step, &len))
              throw py::error_already_set();
            auto res = std::make_unique<Vector>();
            res->reserve(len);
            for (size_t i = 0; i < len; ++i, start += step)
              res->push_back(v[start]);
            return res;
          },
          py::arg("s"), "Retrieve list elements using a slice object")
      .def(
          "__setitem__",
          [](py::object self, const py::slice& s, const Vector& value) {
            Vector& v = self.cast<Vector&>();
            size_t start = 0, stop = 0, step = 0, len = 0;
            if (!s.compute(v.size(), &start, &stop, &step, &len))
              throw py::error_already_set();
            if (len != value.size())
              throw std::runtime_error(
                  "Left and right hand size of slice assignment have different sizes!");
            const Vector copy = value;
            for (size_t i = 0; i < len; ++i, start += step)
              v[start] = copy[i];
            tieToContextsOf(self, v);
          },
          "Assign list elements using a slice object")
      .def(
          "__delitem__",
          [](Vector& v, py::ssize_t i) {
            const size_t k = wrapIndex(i, v.size());
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(k));
          },
          "Delete the list elements at index ``i``")
      .def(
          "__delitem__",
          [](Vector& v, const py::slice& s) {
            size_t start = 0, stop = 0, step = 0, len = 0;
            if (!s.compute(v.size(), &start, &stop, &step, &len))
              throw py::error_already_set();
            // Erase from the back so that the indices still to come stay valid.
            std::vector<size_t> idx;
            for (size_t i = 0; i < len; ++i, start += step)
              idx.push_back(start);
            std::sort(idx.rbegin(), idx.rend());
            for (size_t k : idx)
              v.erase(v.begin() + static_cast<std::ptrdiff_t>(k));
          },
          "Delete list elements using a slice object")
      .def(
          "__getitem__",
          [](Vector& v, py::ssize_t i) -> CTile& { return v[wrapIndex(i, v.size())]; },
          py::return_value_policy::reference_internal)
      .def(
          "__iter__",
          [](Vector& v) {
            return py::make_iterator<py::return_value_policy::reference_internal>(v.begin(),
                                                                                 v.end());
          },
          keep_alive_after_call<0, 1>())
      .def("__bool__", [](const Vector& v) { return !v.empty(); },
           "Check whether the list is nonempty")
      .def("__len__", [](const Vector& v) { return v.size(); });

  py::class_<NativeFunctionEvaluator>(m, "NativeFunctionEvaluator",
                                      "A class for holding functions supplied directly by "
                                      "underlying schemes.")
      .def(py::init<HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "A constructor from HeContext, constructs an empty object.")
      .def("power_in_place", &NativeFunctionEvaluator::powerInPlace, py::arg("c"), py::arg("p"),
           "Raises every slot of c to the power p, in place.\n\n:type c: CTile\n:type p: int")
      .def(
          "total_product",
          [](const NativeFunctionEvaluator& fe, const Vector& v, const HeContext& he) {
            if (v.empty())
              throw std::invalid_argument("Empty multiplicands vector");
            auto res = std::make_shared<CTile>(he);
            fe.totalProduct(*res, v);
            return res;
          },
          py::arg("v"), py::arg("he"), keep_context_alive<0>(),
          "Returns the elementwise product of all tiles of v, computed in a depth-efficient "
          "manner.\n\n:type v: CTileVector\n:type he: HeContext\n:rtype: CTile");
}

} // namespace norvanta::python
