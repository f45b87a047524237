/*
 * Registers the Python list of ciphertext tiles and the evaluator for functions that a scheme
 * supplies natively. The list's behaviour comes from the shared bindBoundVector, which is given
 * only names, a description and a summary function; the evaluator's total_product takes such a
 * list and returns a new tile.
 */
#include "PyBindings.h"
#include "PyBoundVector.h"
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

const BoundVectorInfo<CTile> ctileVectorInfo{
    "CTileVector", "CTile", "A vector (list) of CTile objects.",
    [](const CTile& t) { return tileSummary(t); }};

} // namespace

void bindCTileVector(py::module_& m)
{
  bindBoundVector(m, ctileVectorInfo);

  py::class_<NativeFunctionEvaluator>(m, "NativeFunctionEvaluator",
                                      "A class for holding functions supplied directly by "
                                      "underlying schemes.")
      .def(py::init<HeContext&>(), py::arg("he"), keep_context_alive<1>(),
           "A constructor from HeContext, constructs an empty object.\n\n"
           ":param he: the context of the ciphertexts it evaluates on.\n:type he: HeContext\n"
           ":raises TypeError: if he is not an HeContext.")
      .def("power_in_place", &NativeFunctionEvaluator::powerInPlace, py::arg("c"), py::arg("p"),
           "Raises every slot of c to the power p, in place.\n\n:type c: CTile\n:type p: int\n"
           ":raises RuntimeError: always: no backend supplies a native power.")
      .def(
          "total_product",
          [](const NativeFunctionEvaluator& fe, const Vector& v, const HeContext& he) {
            // Checked before the evaluator is called, so that an empty list gives a ValueError,
            // pybind11's translation of std::invalid_argument, and not the RuntimeError of the
            // native call.
            if (v.empty())
              throw std::invalid_argument("Empty multiplicands vector");
            // Starts as an empty tile of the he passed to this call, which totalProduct receives
            // by reference as its output.
            auto res = std::make_shared<CTile>(he);
            // If this throws, the shared_ptr frees the tile and Python sees only the exception.
            fe.totalProduct(*res, v);
            return res;
          },
          py::arg("v"), py::arg("he"), keep_context_alive<0>(),
          "Returns the elementwise product of all tiles of v, computed in a depth-efficient "
          "manner.\n\n:type v: CTileVector\n:type he: HeContext\n:rtype: CTile\n"
          ":raises ValueError: if v is empty.\n"
          ":raises RuntimeError: otherwise: no backend supplies a native product.");
}

} // namespace norvanta::python
