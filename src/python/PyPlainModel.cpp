// PlainModel: the members of every plain model class, added to the class object that
// the AI entry created, after the hyper-parameter classes they take.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyProgress.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

using PMH = PlainModelHyperParams;

// Expects m to hold the PlainModel class object already; without it the attribute lookup below
// raises AttributeError and the import of the module fails.
void bindPlainModel(py::module_& m)
{
  // pybind11 writes the signature text of a method when def runs. With the hyper-parameter classes
  // registered first, the signatures below show their Python names instead of raw C++ type names.
  bindHyperParams(m);

  // Takes one more reference to the existing class object instead of constructing a new
  // py::class_, which would throw because the type is registered already. reinterpret_borrow
  // checks nothing, so the base and the shared_ptr holder written here have to agree with those of
  // the registration.
  auto c = py::reinterpret_borrow<py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>>(
      m.attr("PlainModel"));
  c.attr("__doc__") = R"(
    A plaintext representation of an ML model.
    )";
  // create has three overloads under one name, told apart by the number of arguments: the hyper
  // parameters alone, with files, or with buffers and files. overload_cast picks the C++ overload
  // that takes only the hyper parameters.
  c.def_static("create", py::overload_cast<const PMH&>(&PlainModel::create), py::arg("hyper_params"),
               R"(
    Creates and returns a plain model given hyper parameters.

    :param hyper_params: The hyper parameters.
    :type hyper_params: PlainModelHyperParams
    :rtype: PlainModel
    :raises RuntimeError: when the hyper parameters name no model kind.
    :raises ValueError: when the hyper parameters hold a value out of range.
    )");
  // The guard is built after pybind11 has converted the arguments and is gone before the returned
  // model is converted to a Python object. The lambda's body therefore runs entirely inside
  // LongCall and must not touch Python objects.
  c.def_static(
      "create",
      [](const PMH& hyperParams, const std::vector<FileName>& files) {
        return PlainModel::create(hyperParams, toPaths(files));
      },
      py::arg("hyper_params"), py::arg("files"), py::call_guard<LongCall>(), R"(
    Creates and returns a plain model given hyper parameters and the names of files with
    the contents to load, depending on the underlying model.

    :param hyper_params: The hyper parameters.
    :type hyper_params: PlainModelHyperParams
    :param files: The names of the files to load.
    :type files: List[str or os.PathLike]
    :rtype: PlainModel
    :raises RuntimeError: when the hyper parameters name no model kind, a file cannot be
                          read or holds no model of this kind, or its extension names no
                          format the kind reads.
    :raises ValueError: when the hyper parameters or a file hold a value out of range.
    )");
  // This overload takes no call_guard, unlike init_from_files: the guard would also cover the
  // reading of the py::bytes objects, which needs the GIL.
  c.def(
      "init",
      [](PlainModel& self, const PMH& hyperParams, const std::vector<py::bytes>& buffers,
         const std::vector<FileName>& files) {
        // Must come before LongCall, as it reads Python objects. After this line the load works on
        // C++ streams only.
        const auto streams = bytesToStreams(buffers);
        // Loading may wait on a reader process for minutes: other threads run meanwhile.
        LongCall call;
        // When this returns or throws, call is destroyed before streams, because it was declared
        // later. The thread is thus back in its normal state before the streams are released and
        // before pybind11 turns an exception into a Python one.
        self.init(hyperParams, streams, toPaths(files));
      },
      py::arg("hyper_params"), py::arg("buffers"), py::arg("files"), R"(
    Initializes the model from hyper parameters, buffers with the contents to load and
    the file name of each buffer, whose extension tells what the buffer holds. All
    buffers must be rewindable.

    :param hyper_params: The hyper parameters.
    :type hyper_params: PlainModelHyperParams
    :param buffers: The contents to load.
    :type buffers: List[bytes]
    :param files: The file name of each buffer.
    :type files: List[str or os.PathLike]
    :raises RuntimeError: when the two lists differ in length, a buffer holds no model this
                          class reads, its file name's extension names no format this class
                          reads, or the model is initialized already.
    :raises ValueError: when the hyper parameters or a buffer hold a value out of range.
    )");
  // Nothing in the body reads a Python object once the arguments are converted, so the guard can
  // cover the whole call, where init has to place its LongCall by hand.
  c.def(
      "init_from_files",
      [](PlainModel& self, const PMH& hyperParams, const std::vector<FileName>& files) {
        self.initFromFiles(hyperParams, toPaths(files));
      },
      py::arg("hyper_params"), py::arg("files"),
        py::call_guard<LongCall>(), R"(
    Initializes the model from hyper parameters and the names of files with the contents
    to load.

    :param hyper_params: The hyper parameters.
    :type hyper_params: PlainModelHyperParams
    :param files: The names of the files to load.
    :type files: List[str or os.PathLike]
    :raises MissingFileError: for a file that does not exist (a FileNotFoundError and a
                              RuntimeError).
    :raises RuntimeError: when a file cannot be read or does not hold a model this class
                          reads (naming what is read instead), its extension names no
                          format this class reads, or the model is initialized already.
    :raises ValueError: when the hyper parameters or a file hold a value out of range.
    )");
  c.def_static(
      "create",
      [](const PMH& hyperParams, const std::vector<py::bytes>& buffers,
         const std::vector<FileName>& files) {
        // Same order as in init: the bytes are read first, and only then does LongCall begin.
        const auto streams = bytesToStreams(buffers);
        LongCall call;
        // The model is returned as a C++ value and becomes a Python object only after the lambda
        // has ended and call is destroyed, so that conversion runs outside LongCall.
        return PlainModel::create(hyperParams, streams, toPaths(files));
      },
      py::arg("hyper_params"), py::arg("buffers"), py::arg("files"), R"(
    Creates and returns a plain model given hyper parameters, buffers with the contents
    to load and the file name of each buffer. All buffers must be rewindable.

    :param hyper_params: The hyper parameters.
    :type hyper_params: PlainModelHyperParams
    :param buffers: The contents to load.
    :type buffers: List[bytes]
    :param files: The file name of each buffer.
    :type files: List[str or os.PathLike]
    :rtype: PlainModel
    :raises RuntimeError: when the hyper parameters name no model kind, a file cannot be
                          read or holds no model of this kind, or its extension names no
                          format the kind reads.
    :raises ValueError: when the hyper parameters or a file hold a value out of range.
    )");
  // There is no LongCall here: the lambda builds NumPy arrays from the results, which needs the
  // GIL. Anyone adding one must limit it to the self.predict call and keep both conversions
  // outside.
  c.def(
      "predict",
      [](const PlainModel& self, const std::vector<NumpyArray<double>>& inputs) {
        std::vector<NumpyArray<double>> res;
        // The loop keeps the container returned by predict alive until its last pass, so
        // dereferencing t is valid throughout. Results are appended in the order predict gives
        // them, one array per returned tensor.
        for (const auto& t : self.predict(numpyToDoubleTensors(inputs)))
          res.push_back(doubleTensorToNumpy(*t));
        return res;
      },
      py::arg("inputs"), R"(
    Runs prediction (inference) over the model and returns the predictions.

    :param inputs: The samples: one array per model input (one for every family but a
        network of several inputs), each of the model's input shape.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :rtype: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: if the model is not initialised, is in fit mode (after fit,
        set_predict_mode turns it to predict mode), or the inputs are not one array per
        model input, each of the model's input shape.
    )");
  c.def(
      "fit",
      [](PlainModel& self, const std::vector<NumpyArray<double>>& inputs) {
        // Nothing is returned, as the training result stays in self. The usual sequence is init
        // with trainable hyper parameters, fit, set_predict_mode, then predict; calling predict
        // straight after fit raises RuntimeError.
        self.fit(numpyToDoubleTensors(inputs));
      },
      py::arg("inputs"), R"(
    Fits (trains) the model in the clear on the training inputs, for the
    number_of_epochs of its hyper-parameters' fit_hyper_params; each epoch takes
    number_of_iterations steps, one a batch of fit_batch_size samples. The model must be
    initialised in fit mode (hyper-parameter trainable). Of the families, the logistic
    regression fits in the clear (see LogisticRegressionPlain.fit).

    A model in fit mode does not predict: after training, set_predict_mode turns it to
    predict mode, in which predict, compile and encode_encrypt take it as any trained
    model.

    :param inputs: One array per fit input, in the order get_inputs_plain_tensor_metadata
        gives: for a logistic regression the samples, shape (n, number_of_features), and
        their labels 0 and 1, shape (n,) or (n, 1).
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: when the model is not initialised or is in predict mode, the
        inputs are not one array per fit input of its shape, the samples do not divide into
        number_of_iterations batches of fit_batch_size, a step diverges (the model keeps its
        weights from before that step), or the family does not fit in the clear.
    :raises ValueError: when the samples or labels hold NaN or infinity, or the labels of
        a sigmoid activation are not 0 and 1.
    :raises TypeError: when inputs is not a list of arrays of numbers.
    )");
  c.def("is_fit_mode", &PlainModel::isFitMode, R"(
    Returns whether the initialized model is in fit-only mode (True) or in predict-only
    mode (False).

    :rtype: bool
    :raises RuntimeError: when the model is not initialized.
    )");
  c.def("set_predict_mode", &PlainModel::setPredictMode, R"(
    Turns a model in fit mode, trained by fit, into a model in predict mode (is_fit_mode
    False), which predicts; there is no way back to fit mode.

    :raises RuntimeError: when the model is not initialized.
    )");
  c.def("is_verbose", &PlainModel::isVerbose, R"(
    Returns whether the initialized model's verbosity is on.

    :rtype: bool
    :raises RuntimeError: when the model is not initialized.
    )");
  // pybind11's bool conversion is loose here: None becomes False, and an object with a __bool__ is
  // asked for its truth, so 0 turns verbosity off and 2 turns it on. A str has no __bool__ and
  // gives TypeError.
  c.def("set_verbose", &PlainModel::setVerbose, py::arg("val"), R"(
    Sets the model's verbosity.

    :param val: whether verbosity is on.
    :type val: bool
    :raises RuntimeError: when the model is not initialized.
    :raises TypeError: when val is not a bool, a number or None.
    )");
  // In the policy, 0 is the returned HE model and 2 is he_context, self being 1. The returned
  // model thus holds on to the context, which it refers to; without this, Python could free the
  // context while the model still uses it. The plain model itself is not tied and may go away
  // first.
  c.def("get_empty_he_model", &PlainModel::getEmptyHeModel, py::arg("he_context"),
        keep_alive_after_call<0, 2>(), R"(
    Returns an empty, not initialized HE model of the type that corresponds to this
    plain model. It refers to he_context, which it keeps alive.

    :param he_context: The context of the HE model.
    :type he_context: HeContext
    :rtype: HeModel
    :raises TypeError: when he_context is not an HeContext.
    )");
  c.def("validate_init", &PlainModel::validateInit, R"(
    Validates that this model has been initialized.

    :raises RuntimeError: if it has not.
    )");
  // The copy is made inside the lambda and returned by value, so the result does not point into
  // the model and stays valid after the model is gone.
  c.def(
      "get_hyper_params", [](const PlainModel& self) { return PMH(self.getHyperParams()); }, R"(
    Returns a copy of the model's hyper parameters; changing it does not change the
    model (use set_verbose to change the verbosity).

    :rtype: PlainModelHyperParams
    :raises RuntimeError: when the model is not initialized.
    )");
  // The order of this list is the order in which predict or fit expects its arrays. PlainShape has
  // to be registered by the time of the call, or pybind11 cannot convert the result and raises
  // TypeError.
  c.def("get_inputs_plain_tensor_metadata", &PlainModel::getInputsPlainTensorMetadata, R"(
    Returns one PlainShape per input (shape and batch dimension): the inputs of predict
    when the model is initialized for prediction, of fit when it is initialized for
    fitting.

    :rtype: List[PlainShape]
    :raises RuntimeError: when the model is not initialized.
    )");
  // No defaults are bound, so a call has to pass verbose and eps as well as the other model.
  c.def("compare_weights", &PlainModel::compareWeights, py::arg("plain"), py::arg("verbose"),
        py::arg("eps"), R"(
    Compares the weights of this model with the given one.

    :param plain: The model to compare with.
    :type plain: PlainModel
    :param verbose: Whether to print the comparison.
    :type verbose: bool
    :param eps: The tolerance.
    :type eps: float
    :raises RuntimeError: when the model's kind has no weights to compare, or either model
                          is not initialized.
    )");
}

} // namespace norvanta::python
