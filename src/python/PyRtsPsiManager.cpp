// The clients' side of the private set intersection that aligns the samples of a
// federated-learning run. The list class of ciphertext tile tensors it takes is
// registered by the module body before it (PyCTileTensorVector.cpp).

#include "PyOpaqueTypes.h"

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyIntVectors.h"

#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

// Binds the client's manager so that each protocol step is one Python call returning a new
// ciphertext tensor. The library methods write into a tensor passed by reference, so the step
// lambdas create one, have it filled and return it, tied to its context. Which context they pick
// follows the protocol: the hash table and the indicator vectors are made under psi_he, the
// product and the compacted samples under fl_he. Numbers from Python are converted before the
// library sees them. The product of multiply_indicator_vectors is the input of compaction, and the
// steps before it exchange tensors with the aggregator.
void bindRtsPsiManager(py::module_& m)
{
  using R = RtsPsiManager;
  // The Python object alone owns the manager. In the keep-alive numbering the new object is 1, so
  // psi_he is 2 and fl_he is 3; moving either context in the argument list means changing these
  // numbers too.
  py::class_<R, std::unique_ptr<R>>(m, "RtsPsiManager", R"(
    Client side of the PSI for federated learning module.

    A client (RTS) runs insert_to_hash once and sends the result to the aggregator;
    runs generate_indicator_vector on each masked hash table that the aggregator
    forwards from another client and sends the result back; runs
    multiply_indicator_vectors on the vectors that the aggregator returns; and runs
    compaction with their product. Authenticating who sent a table or a vector is the
    application's duty. The manager keeps both contexts alive.
    )")
      // The library manager refers to both contexts without owning them.
      .def(py::init([](const HeContext& psiHe, const HeContext& flHe, uint8_t rtsId,
                       const py::object& uids, const NumpyArray<double>& data,
                       const py::object& clientsSecret, uint8_t uidBits) {
             // The ids come in as a plain Python object so that this conversion judges the values
             // themselves. A typed array argument could have NumPy cast them first, turning 1.5
             // into 1 without a word. Separate statements also settle the order of the
             // conversions, uids, then data, then secret, which C++ leaves open among the
             // arguments of one call; with several bad inputs the first in that order is reported.
             const std::vector<uint64_t> uidValues = toExactUint64Vector(uids, "uids");
             // Row i belongs to the i-th uid, so three uids need a matrix of three rows. The
             // counts are not compared here; the mismatch error comes from the manager's
             // constructor.
             const DoubleTensor samples = numpyToDoubleTensor(data);
             // The conversion covers the values, each a whole number of up to 64 bits, while the
             // rule that there are two of them is left to the constructor.
             const std::vector<uint64_t> secret =
                 toExactUint64Vector(clientsSecret, "clients_secret");
             // The three converted values last until this return, whereas the contexts are passed
             // by reference and stay alive through the policies below. Because rtsId and uidBits
             // are uint8_t, pybind11 answers 256 or -1 with a TypeError before this lambda runs.
             return std::make_unique<R>(psiHe, flHe, rtsId, uidValues, samples, secret,
                                        uidBits);
           }),
           py::arg("psi_he"), py::arg("fl_he"), py::arg("rts_id"), py::arg("uids"),
           py::arg("data"), py::arg("clients_secret"), py::arg("uid_bits") = 64,
           keep_alive_after_call<1, 2>(), keep_alive_after_call<1, 3>(), R"(
    Constructs a RtsPsiManager object.

    :param psi_he: The aggregator's heContext to be used in the Private Set Intersection
        algorithm.
    :type psi_he: HeContext
    :param fl_he: The aggregator's heContext to be used in the Federated Learning
        algorithm.
    :type fl_he: HeContext
    :param rts_id: The unique id of this client (0 to 255).
    :type rts_id: int
    :param uids: The unique identifiers of this client's samples, read in row-major
        order; whole numbers from 1 to 2^64 - 1.
    :type uids: numpy.ndarray[numpy.uint64]
    :param data: This client's samples, one per row, in the order of the uids.
    :type data: numpy.ndarray[numpy.float64]
    :param clients_secret: A secret of two 64-bit integers shared by all clients and
        unknown to the aggregator.
    :type clients_secret: numpy.ndarray[numpy.uint64]
    :param uid_bits: The maximal width of a UID in bits (default 64).
    :type uid_bits: int
    :raises RuntimeError: "Number of UIDs doesn't match number of samples."
    :raises ValueError: "Invalid uidBits"; "clientsSecret should be comprised of two 64
        bit integers"; for an empty UID list, a UID of 0, data that is not a matrix, or
        a uid or secret value that is not a whole number from 0 to 2^64 - 1.
    )")
      .def(
          "insert_to_hash",
          [](const R& self) {
            // The tensor starts out with no content of its own and needs a context from the start.
            // Index 0 in the policy below means the returned object, so the context outlives the
            // tensor even when the manager is gone.
            CTileTensor res(self.getPsiHe());
            self.insertToHash(res);
            return res;
          },
          keep_context_alive<0>(), R"(
    The client's first step: inserts its UIDs into the hash table, masks it and encrypts
    it under psi_he. The result goes to the aggregator, which passes it on to the other
    clients.

    :rtype: CTileTensor
    :raises MemoryError: if the table cannot be allocated.
    )")
      .def(
          "get_uids_mapping",
          [](const R& self) { return vectorUint64ToNumpy(self.getUidsMapping()); }, R"(
    Returns, for each UID in sample order, the slot of this client's hash table that
    holds it (0 for a UID that found no slot). The aggregator rearranges the indicator
    vectors of this client's table by this mapping.

    :rtype: numpy.ndarray[numpy.uint64]

    Raises nothing.
    )")
      .def(
          "get_uninserted_uids",
          [](const R& self) { return vectorUint64ToNumpy(self.getUninsertedUids()); }, R"(
    Returns the UIDs that were not inserted into the hash table: a UID stays out when
    every position that the Cuckoo-hashing hash functions gave it collides with another
    UID.

    :rtype: numpy.ndarray[numpy.uint64]

    Raises nothing.
    )")
      .def(
          "generate_indicator_vector",
          [](const R& self, uint8_t sourceRtsId, const CTileTensor& maskedHashTable) {
            CTileTensor res(self.getPsiHe());
            // The result sits between the id and the table here, while the other steps pass it
            // first. Both tensors have the same type, so the compiler would accept them swapped.
            self.generateIndicatorVector(sourceRtsId, res, maskedHashTable);
            return res;
          },
          py::arg("source_rts_id"), py::arg("masked_hash_table"), keep_context_alive<0>(), R"(
    Processes a masked hash table that another client made, received from the
    aggregator. The result, encrypted under psi_he, goes back to the aggregator.

    :param source_rts_id: The id of the client that made the table.
    :type source_rts_id: int
    :param masked_hash_table: The table, a tensor of psi_he.
    :type masked_hash_table: CTileTensor
    :rtype: CTileTensor
    :raises ValueError: for a table of another context.
    )")
      .def(
          "multiply_indicator_vectors",
          [](const R& self, const py::object& rtssIds,
             const std::vector<CTileTensor>& maskedIndicatorVectors) {
            // Checked for range as well as wholeness: a bare cast to uint8_t would wrap 257 to 1,
            // which may be another client's id.
            const std::vector<uint8_t> ids = toExactUint8Vector(rtssIds, "rtss_ids");
            // From this step on the tensors belong to fl_he, since their outcome feeds the
            // learning and not the intersection.
            CTileTensor res(self.getFlHe());
            // Ids and vectors are paired by position: with ids 2 and 5, the first vector must come
            // from client 2 and the second from client 5.
            self.multiplyIndicatorVectors(res, ids, maskedIndicatorVectors);
            return res;
          },
          py::arg("rtss_ids"), py::arg("masked_indicator_vectors"), keep_context_alive<0>(),
          R"(
    Given the other clients' indicator vectors over this client's table, encrypted under
    fl_he's key, outputs their product. The result is not masked: it is not to be shared
    with the aggregator and only serves as the argument of compaction.

    :param rtss_ids: The ids of the clients that made the vectors, in the order of the
        vectors (0 to 255 each).
    :type rtss_ids: numpy.ndarray[numpy.uint8]
    :param masked_indicator_vectors: The vectors, as the aggregator rearranged them.
    :type masked_indicator_vectors: CTileTensorVector
    :rtype: CTileTensor
    :raises ValueError: for an empty list, unequal numbers of ids and vectors, an id
        given twice, this client's own id, or a vector of another context.
    )")
      .def(
          "compaction",
          [](const R& self, const CTileTensor& finalIndicatorVector) {
            CTileTensor res(self.getFlHe());
            // The row count does not shrink to the intersection. With data of 5 rows and 3 columns
            // and 2 shared samples, the result is still 5 by 3: two rows of samples, then three
            // rows that decrypt to zeros.
            self.compaction(res, finalIndicatorVector);
            return res;
          },
          py::arg("final_indicator_vector"), keep_context_alive<0>(), R"(
    Given the final indicator vector, encrypted under fl_he's key, outputs a tensor with
    the shape of the data given to the constructor whose first rows are the samples of
    the intersection and whose other rows are encryptions of zeros.

    :param final_indicator_vector: The result of multiply_indicator_vectors.
    :type final_indicator_vector: CTileTensor
    :rtype: CTileTensor
    :raises ValueError: for a vector of another context or of another length.
    )")
      .def("set_verbosity", &R::setVerbosity, py::arg("verbosity"), R"(
    Sets the verbosity level.

    :param verbosity: Verbosity level
    :type verbosity: Verbosity
    :raises TypeError: if verbosity is not a Verbosity.
    )")
      .def("get_verbosity", &R::getVerbosity, R"(
    Gets the verbosity level.

    :rtype: Verbosity

    Raises nothing.
    )");
}

} // namespace norvanta::python
