// ModelIoEncoder: the client side of an encrypted model run, from numpy inputs to
// encrypted batches and from encrypted outputs back to numpy arrays.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyProgress.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Decrypting runs without the interpreter lock; the numpy result is made after it.
template <typename F>
auto released(F&& f)
{
  // The guard ends only after the return value has been built, so f runs wholly without the lock
  // and the caller goes on with the lock held again. For that reason f must not create, read or
  // release Python objects.
  LongCall call;
  // The plain auto return type gives the result by value, so a caller never gets a reference to
  // something local to f. An exception from f also ends the guard, so the lock is back before
  // pybind11 translates the error.
  return f();
}

} // namespace

// An encoder is made either from a model, ready for use, or from a context alone, in which case it
// has no model until load is called, and the calls that need one raise until then. In a run,
// encode_encrypt appends batches to a data set, predict works on them elsewhere, and the decrypt
// calls turn its outputs into numpy arrays.
void bindModelIoEncoder(py::module_& m)
{
  using E = ModelIoEncoder;
  // Saveable is the base so that an encoder can be saved with the model's side and loaded by a
  // client that holds only a context. It has to be registered before this class.
  py::class_<E, Saveable, std::shared_ptr<E>>(m, "ModelIoEncoder", R"(
    A class to handle the IO of an HE model, mainly, encoding and encrypting the inputs
    to be used for predict and fit, and decrypting and decoding the outputs of predict.
    )")
      // The encoder refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    Construct an empty ModelIoEncoder object to be loaded using load().

    :param he: The heContext.
    :type he: HeContext
    )")
      // The encoder refers to the model's context; the model keeps that alive (or owns
      // it, when it created it while compiling), so the encoder keeps the model.
      .def(py::init<const HeModel&>(), py::arg("he_model"), keep_alive_after_call<1, 2>(), R"(
    Construct a ModelIoEncoder object for the given model.

    :param he_model: An initialized (encoded or encrypted) HE model.
    :type he_model: HeModel
    :raises RuntimeError: when the model is neither encoded nor loaded yet.
    )")
      .def(
          "encode_encrypt",
          [](const E& self, EncryptedData& res, const std::vector<NumpyArray<double>>& inputs) {
            // The arrays are Python objects, so they are converted first, while the interpreter
            // lock is still held. An input that cannot be converted raises here, before anything
            // is added to res.
            const auto tensors = numpyToDoubleTensors(inputs);
            // The guard starts only after the conversion and lasts to the end of the lambda. Since
            // locals are destroyed in reverse order, the lock is taken back before tensors is
            // freed. Moving this line above the conversion would read numpy arrays without the
            // lock.
            LongCall call;
            // Only C++ objects are used from here on: the converted tensors, and res, which the
            // caller's argument keeps alive. Batches are appended, so calling twice with the same
            // res holds the batches of both calls, the first ones in front.
            self.encodeEncrypt(res, tensors);
          },
          py::arg("res"), py::arg("inputs"), R"(
    Encodes and encrypts the given HeModel inputs. Before it encrypts them, it warns
    (PrecisionWarning) naming the samples that leave the range of inputs for which the
    profile's integer bits hold every value of the model (what compile found from the
    range recorded with record_value_ranges): their values may pass the integer bits and
    come back wrong by multiples of 2**bits. A saved encoder keeps that range.

    :param res: The data set the encrypted batches are appended to.
    :type res: EncryptedData
    :param inputs: One array per model input, in the model's input order.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: when the number of inputs differs from the model's, an input's
                          shape does not fit the model, or the encoder has no model (one
                          made from a context and not loaded).
    :raises ValueError: when res belongs to another context or holds batches marked as
                        something else than inputs (the outputs of predict, say), an array
                        has a dimension of 2**31 or more, or numpy cannot convert an item
                        to a number; for a logistic regression in fit mode, when the fit
                        of the samples, run in the clear first, would pass the values that
                        the context's integer bits hold (naming a learning rate that holds).
    :raises TypeError: when inputs is not a list of arrays.
    :raises MemoryError: when the ciphertexts cannot get their memory.
    :raises KeyboardInterrupt: when Ctrl-C stops the call.
    )")
      .def("encode_encrypt_random_inputs", &E::encodeEncryptRandomInputs, py::arg("res"),
           py::arg("num_batches") = 1, R"(
    Encodes and encrypts random inputs for fit or predict. May be useful for running
    simulations in which the actual content of the tensors is not important.

    :param res: The data set the encrypted batches are appended to.
    :type res: EncryptedData
    :param num_batches: The number of batches to append.
    :type num_batches: int
    :raises RuntimeError: when the encoder has no model (one made from a context
                          and not loaded).
    :raises ValueError: when res belongs to another context or holds batches marked as
                        something else than inputs.
    :raises MemoryError: when the ciphertexts cannot get their memory.
    )")
      .def(
          "adjust_generic_packing_inputs",
          [](const E& self, EncryptedData& res,
             const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
            // A vector of pointers to CTileTensor does not convert by itself to a vector of
            // pointers to const CTileTensor, so a new vector is built. The returned bool matters
            // to the caller: True means that the adjusted inputs have one chain index less to
            // spend than the ones passed in.
            return self.adjustGenericPackingInputs(res, toConstTensors(inputs, "inputs"));
          },
          py::arg("res"), py::arg("inputs"), R"(
    Adjusts generically-packed inputs to be used by the model.

    :param res: The data set the adjusted inputs are appended to.
    :type res: EncryptedData
    :param inputs: The generically-packed inputs; they are not changed.
    :type inputs: List[CTileTensor]
    :return: Whether the adjustment consumed a chain index.
    :rtype: bool
    :raises RuntimeError: when the model does not take generically-packed inputs, the
                          inputs do not fit it, or the encoder has no model (one made from a context
                          and not loaded).
    :raises ValueError: when res or an input belongs to another context, or res holds
                        batches marked as something else than inputs.
    )")
      .def(
          "decrypt_decode_outputs",
          [](const E& self, const EncryptedData& outputs) {
            // Two steps in a fixed order: the inner lambda decrypts without the lock, released
            // returns and takes the lock back, and only then does doubleTensorsToNumpy create
            // Python arrays. Merging the two into one lambda would create them without the lock.
            return doubleTensorsToNumpy(
                released([&] { return self.decryptDecodeOutputs(outputs); }));
          },
          py::arg("outputs"), R"(
    Decrypts and decodes the outputs of predict.

    :param outputs: The outputs of predict; their batches are joined along the batch
                    dimension.
    :type outputs: EncryptedData
    :rtype: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: when the context holds no secret key, or the encoder has no
                          model (one made from a context and not loaded).
    :raises ValueError: when the outputs belong to another context, or are marked as
                        holding encrypted inputs or intermediate data
                        (EncryptedData.get_content), not the outputs of predict.
    )")
      .def(
          "decrypt_decode_outputs",
          [](const E& self, const EncryptedBatch& outputs) {
            // The second overload under the same Python name. pybind11 tries overloads in the
            // order of their definition and picks by argument type, so an EncryptedBatch fails to
            // convert for the first one and lands here. Lock handling has to stay the same in
            // both.
            return doubleTensorsToNumpy(
                released([&] { return self.decryptDecodeOutputs(outputs); }));
          },
          py::arg("outputs"), R"(
    Decrypts and decodes the outputs of predict over a single batch.

    :param outputs: The outputs of predict.
    :type outputs: EncryptedBatch
    :rtype: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: when the context holds no secret key, or the encoder has no
                          model (one made from a context and not loaded).
    :raises ValueError: when the outputs belong to another context.
    )")
      .def(
          "decrypt_decode_output",
          [](const E& self, const EncryptedData& output) {
            // The decrypted tensor comes back through a pointer. The temporary holding it lives
            // until the end of the whole statement, so the tensor is still there while
            // doubleTensorToNumpy reads it, now with the lock held. The result is a single array,
            // not a list of one.
            return doubleTensorToNumpy(*released([&] { return self.decryptDecodeOutput(output); }));
          },
          py::arg("output"), R"(
    Decrypts and decodes the output of predict, assuming a single output.

    :param output: The output of predict.
    :type output: EncryptedData
    :rtype: numpy.ndarray[numpy.float64]
    :raises RuntimeError: when the model has more than one output, the context holds no
                          secret key, or the encoder has no model (one made from a context
                          and not loaded).
    :raises ValueError: when the output belongs to another context, or is marked as
                        holding encrypted inputs or intermediate data
                        (EncryptedData.get_content), not the outputs of predict.
    )")
      .def("get_data_packing", &E::getDataPacking, py::arg("num_elements") = py::none(), R"(
    Returns the data packing required by the HE model for its inputs.

    :param num_elements: The number of elements along the batch dimension, where the
                         inputs have one.
    :type num_elements: Optional[int]
    :rtype: DataPacking
    :raises RuntimeError: when the encoder has no model (one made from a context
                          and not loaded).
    :raises TypeError: when num_elements is neither an int nor None.
    )");
}

} // namespace norvanta::python
