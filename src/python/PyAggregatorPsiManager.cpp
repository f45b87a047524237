// The aggregator's side of the private set intersection (the clients' side is
// PyRtsPsiManager.cpp).

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyIntVectors.h"

#include "norvanta/ai/psi_federated_learning/AggregatorPsiManager.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

// Exposes the aggregator's manager to Python. The manager is built from two contexts, one for the
// intersection and one for the learning; rearrange_indicator_vector takes a tensor of the first
// and gives back a new one under the second, with its entries picked by position.
void bindAggregatorPsiManager(py::module_& m)
{
  using A = AggregatorPsiManager;
  // The indices of keep_alive_after_call follow pybind11's count for a constructor: 1 is the new
  // manager, 2 is psi_he and 3 is fl_he. Each context needs a tie of its own.
  py::class_<A, std::unique_ptr<A>>(m, "AggregatorPsiManager", R"(
    Aggregator side of the PSI for federated learning module. Authenticating which client
    sent a vector or a mapping is the application's duty. The manager keeps both
    contexts alive.
    )")
      // The library manager refers to both contexts without owning them.
      .def(py::init<const HeContext&, const HeContext&>(), py::arg("psi_he"), py::arg("fl_he"),
           keep_alive_after_call<1, 2>(), keep_alive_after_call<1, 3>(), R"(
    Constructs a AggregatorPsiManager object.

    :param psi_he: The heContext to be used in the Private Set Intersection algorithm.
    :type psi_he: HeContext
    :param fl_he: The heContext to be used in the Federated Learning algorithm.
    :type fl_he: HeContext
    :raises TypeError: if psi_he or fl_he is not an HeContext.
    )")
      .def(
          "rearrange_indicator_vector",
          [](const A& self, const CTileTensor& indicatorVector, const py::object& mapping) {
            // The mapping comes in as a bare py::object, so pybind11 converts nothing beforehand
            // and this call decides which values pass. A mapping of [2, 0] becomes positions {2,
            // 0}: entry 0 of the result is then entry 2 of the vector, and entry 1 is entry 0.
            const std::vector<uint64_t> positions = toExactUint64Vector(mapping, "mapping");
            // The output must belong to fl_he, not to the context of the incoming vector, which is
            // psi_he.
            CTileTensor res(self.getFlHe());
            self.rearrangeIndicatorVector(res, indicatorVector, positions);
            // Returned by value, so the tensor may outlive the manager; keep_context_alive<0>
            // therefore ties the result itself to its context.
            return res;
          },
          py::arg("indicator_vector"), py::arg("mapping"), keep_context_alive<0>(), R"(
    Rearranges the indicators vector produced in the PSI process according to the
    mapping sent by the first client. The result, of shape [len(mapping), 1], is
    encrypted under fl_he.

    :param indicator_vector: The indicators vector to rearrange, a tensor of psi_he.
    :type indicator_vector: CTileTensor
    :param mapping: The mapping by which the aggregator needs to rearrange the
        indicators vector, read in row-major order: entry j of the result is entry
        mapping[j] of the vector.
    :type mapping: numpy.ndarray[numpy.uint64]
    :rtype: CTileTensor
    :raises IndexError: for a mapping entry outside the vector, checked before any is
        used.
    :raises ValueError: for an empty mapping, a mapping value that is not a whole number
        from 0 to 2^64 - 1, or a vector of another context than psi_he.
    :raises RuntimeError: when psi_he cannot decrypt.
    )")
      .def("set_verbosity", &A::setVerbosity, py::arg("verbosity"), R"(
    Sets the verbosity level.

    :param verbosity: Verbosity level
    :type verbosity: Verbosity
    :raises TypeError: if verbosity is not a Verbosity.
    )")
      .def("get_verbosity", &A::getVerbosity, R"(
    Get the Verbosity level.

    :rtype: Verbosity

    Raises nothing.
    )");
}

} // namespace norvanta::python
