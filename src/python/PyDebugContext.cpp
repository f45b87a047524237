/*
 * Makes DebugContext usable from Python as a kind of HeContext, so bound functions that take an
 * HeContext accept it as well. Python builds it from two contexts that already exist, and init
 * then hands one requirement to the pair. The threshold given at construction can be read and
 * changed later through diff_threshold.
 */
#include "PyBindings.h"
#include "PyContextTie.h"

#include "norvanta/hebase/mockup/DebugContext.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

void bindDebugContext(py::module_& m)
{
  // HeContext has to be registered before this runs, because pybind11 refuses a class whose base
  // it does not know and the import would fail.
  py::class_<DebugContext, HeContext, std::shared_ptr<DebugContext>>(
      m, "DebugContext",
      "A context that runs every operation in two contexts (typically a real backend and "
      "the clear-value simulator) and compares the decrypted results; it keeps both "
      "contexts alive.")
      .def_property("diff_threshold", &DebugContext::getEps, &DebugContext::setEps,
                    "The largest difference allowed when the results of the two contexts are "
                    "compared; a negative value turns the comparisons off."
                    "\n\n:raises TypeError: when set to anything but a number.")
      // The debugging context refers to its two contexts; it keeps them alive.
      .def(py::init([](HeContext& he1, HeContext& he2, double threshold) {
             // The two contexts are passed on by reference, not copied, which is why the tie below
             // is needed. The last constructor argument is fixed to false and is not offered to
             // Python.
             return std::make_shared<DebugContext>(he1, he2, threshold, false);
           }),
           py::arg("he1"), py::arg("he2"), py::arg("diff_threshold") = 1e-5,
           keep_context_alive<1>(),
           R"(A context that runs every operation in two contexts and compares the results.

:param he1: the first context (queries are answered from it).
:type he1: HeContext
:param he2: the second context.
:type he2: HeContext
:param diff_threshold: the maximal allowed difference on comparison, default 1e-5.
:type diff_threshold: float
:raises RuntimeError: if exactly one of the two contexts is initialised.)")
      .def(
          "init", [](DebugContext& he, const HeConfigRequirement& req) { he.init(req); },
          py::arg("req"),
          R"(Initialises the debugging context and both of its contexts.

:type req: HeConfigRequirement
:raises RuntimeError: if the requirement cannot be fulfilled or the context is already initialised.)");
}

} // namespace norvanta::python
