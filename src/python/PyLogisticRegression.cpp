// Logistic regression: its enumerations (also the value types of two hyper-parameter
// properties) and its model classes.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyProgress.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/LRTypes.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

// Registers the two enumerations apart from the model classes, because other bindings use them as
// well. Run it before any binding that has one of these values as a default argument: pybind11
// converts defaults at registration and fails the import if the type is unknown. Registering it
// early also lets generated signatures show the Python name instead of the C++ one.
void bindLogisticRegressionTypes(py::module_& m)
{
  // The Python names differ from the C++ ones: the type drops the ending Type and the values lose
  // their LR_ prefix. The order of the entries matters, since pybind11 names a value after the
  // first entry that matches it: with DEFAULT above SIGMOID_POLY_9, the degree-9 value would print
  // as DEFAULT. The two compare equal in Python. As export_values is not called, the names are
  // reached through the class only, as in LRActivation.SIGN.
  py::enum_<LRActivationType>(m, "LRActivation", R"(
    The activation of a logistic regression, applied to the margin z = x.w + b, and the
    margins it takes as meant, in the plain model as under encryption:

    - SIGMOID_POLY_3, SIGMOID_POLY_7, SIGMOID_POLY_9 (also DEFAULT): polynomials of
      degree 3, 7 and 9 approximating the sigmoid for z in [-7, 7], [-7.7, 7.7] and
      [-7.8, 7.8]; outside they run away (the degree-9 one gives 4.5 at z = 10 and
      about 5.6e5 at z = 30).
    - SIGN: -1, 0 or 1; under encryption an approximation for z in [-2000, 2000].
    - NONE: z itself, for any z (a linear regression).

    The plain prediction names the samples whose margins leave the range; under
    encryption they also spoil every sample packed into the same ciphertexts. To stay
    inside it, scale the features before fitting (to mean 0 and variance 1, say), or
    predict with NONE and apply the sigmoid to the decrypted margins.
    LogisticRegressionPlain.activation_input_bound gives each range.
    )")
      .value("SIGMOID_POLY_3", LR_SIGMOID_POLY_3_APPROXIMATION)
      .value("SIGMOID_POLY_7", LR_SIGMOID_POLY_7_APPROXIMATION)
      .value("SIGMOID_POLY_9", LR_SIGMOID_POLY_9_APPROXIMATION)
      .value("SIGN", LR_SIGN_ACTIVATION)
      .value("NONE", LR_NO_ACTIVATION)
      // A second name of the same value: name and repr show SIGMOID_POLY_9.
      .value("DEFAULT", LR_SIGMOID_POLY_9_APPROXIMATION);
  // Unlike the activations, these values keep their full C++ names in Python, so renaming one here
  // breaks Python code that uses it.
  py::enum_<LRDistribution>(m, "LRDistribution",
                            "Types of linear regression input distributions.")
      .value("LR_NORMAL_DISTRIBUTION", LR_NORMAL_DISTRIBUTION)
      .value("LR_UNIFORM_DISTRIBUTION", LR_UNIFORM_DISTRIBUTION)
      .value("LR_UNKNOWN_DISTRIBUTION", LR_UNKNOWN_DISTRIBUTION);
  // The constructor that pybind11 gives an enum accepts any integer of the underlying type, so by
  // itself LRActivation(99) would make a value that matches no entry. The call comes after the
  // enum is registered and repeats its Python name, so a rename has to be made in both places.
  refuseValuesOutsideEnum<LRActivationType>(m, "LRActivation");
  refuseValuesOutsideEnum<LRDistribution>(m, "LRDistribution");
}

// Registers the encrypted model and the plain one, after HeModel and PlainModel, their bases.
// get_activation in both classes and activation_input_bound also rely on
// bindLogisticRegressionTypes having run, since a value of an unregistered enum cannot be
// converted. The two classes work as a pair: the plain model is set up in the clear, encoded into
// the encrypted one for training or prediction, and decrypted back.
void bindLogisticRegression(py::module_& m)
{
  using LR = LogisticRegression;
  // Binding fit on this class hides any fit of HeModel in Python instead of adding an overload,
  // because pybind11 does not extend a parent's overload chain. Whatever arguments callers need
  // must therefore be accepted by the fit below. Only the constructor that takes a context ties
  // it: 1 is the new model, 2 is he.
  py::class_<LR, HeModel, std::shared_ptr<LR>>(m, "LogisticRegression", R"(
    An encrypted logistic regression model that supports training and inference.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty object.

    Raises nothing.
    )")
      // The model refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor from HeContext, constructs an empty object.

    :param he: The heContext.
    :type he: HeContext
    :raises TypeError: when he is not an HeContext.
    )")
      .def("get_activation", &LR::getActivation, R"(
    Gets the activation to be used in the LogisticRegression prediction.

    :rtype: LRActivation

    Raises nothing.
    )")
      .def("get_negate_sigmoid", &LR::getNegateSigmoid, R"(
    Whether the input of the activation will be negated before applying the activation

    :rtype: bool

    Raises nothing.
    )")
      .def("get_num_features", &LR::getNumFeatures, R"(
    Gets the number of columns in the data.

    :rtype: int

    Raises nothing.
    )")
      // HeModel.fit, with what a logistic regression's training takes.
      .def(
          "fit",
          [](LR& self, const EncryptedData& inputs, std::shared_ptr<TrainingSetMetadata> md) {
            // Scope object that lives until the lambda returns or an exception leaves it, so it
            // spans the whole training. It has to be a named variable declared before fit; an
            // unnamed temporary would be destroyed before the training began.
            LongCall call;
            // The metadata defaults to None, which arrives as a null pointer. The pointer was
            // taken by value, so it can be moved on without touching another owner.
            self.fit(inputs, std::move(md));
          },
          py::arg("inputs"), py::arg("metadata") = py::none(), R"(
    Trains the encrypted model on encrypted samples and labels by gradient descent, as
    LogisticRegressionPlain.fit does in the clear: one step per batch of inputs, for
    number_of_epochs epochs. The model comes from a LogisticRegressionPlain in fit mode
    (hyper-parameter trainable), compiled and encrypted (encode_encrypt); its encoder
    (create_model_io_encoder) encrypts the samples and labels into inputs, one batch of
    fit_batch_size samples per step. The context must hold as many multiplications as
    the steps need (compile sizes it so), or be bootstrappable. decrypt_decode then gives
    the trained LogisticRegressionPlain, where the context holds the secret key.

    :param inputs: The encrypted samples and labels, number_of_iterations batches.
    :type inputs: EncryptedData
    :param metadata: Not used by a logistic regression.
    :type metadata: Optional[TrainingSetMetadata]
    :raises RuntimeError: when the model is not encoded for fitting, the inputs do not hold
        number_of_iterations batches, or the weights reach chain index 0 in a context that
        is not bootstrappable.
    :raises ValueError: when the inputs belong to another context than the model's.
    :raises MemoryError: when a step cannot get its memory.
    :raises KeyboardInterrupt: when Ctrl-C stops the call.
    :raises Exception: whatever the progress callback raises, which stops the call.
    )");

  using LRP = LogisticRegressionPlain;
  // The usual path through this class is init in fit mode, fit, set_predict_mode, then predict or
  // compile. It holds no context, so its constructor needs no keep-alive. get_weights and get_bias
  // build a new numpy array on each call: changing that array does not change the model, and an
  // array fetched before a fit does not show the new weights.
  py::class_<LRP, PlainModel, std::shared_ptr<LRP>>(m, "LogisticRegressionPlain", R"(
    A plaintext representation of a LogisticRegression model. Its predict names, in a
    PrecisionWarning, the samples whose margins x.w + b leave the activation's range (see
    LRActivation); its fit raises RuntimeError when a step would make the weights NaN or
    infinite (a learning rate too large for the features' scale), keeping the weights
    from before that step, and ValueError, before any step, for samples or labels that
    hold NaN or infinity.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty, not initialized object.

    Raises nothing.
    )")
      // PlainModel.fit, with what a logistic regression's training takes.
      .def(
          "fit",
          [](LRP& self, const std::vector<NumpyArray<double>>& inputs) {
            // Position decides the meaning: element 0 holds the samples and element 1 the labels,
            // and the conversion has to keep that order. With 100 samples, fit_batch_size 20 and
            // number_of_iterations 5, one epoch makes 5 steps and 3 epochs make 15. No LongCall is
            // opened here, unlike in the encrypted fit, so whatever that object provides does not
            // apply to this call.
            self.fit(numpyToDoubleTensors(inputs));
          },
          py::arg("inputs"), R"(
    Trains the model in the clear by gradient descent on the margins x.w + b through the
    activation. The model must be initialised in fit mode: hyper-parameters with
    trainable True and number_of_features set, and init(hp, [], []), which starts from
    zero weights. The hyper-parameters' fit_hyper_params give the steps: the samples
    divide into number_of_iterations batches of fit_batch_size (all samples in one batch
    when it is None), one step a batch at learning_rate, repeated for number_of_epochs
    epochs. A model in fit mode does not predict (predict raises RuntimeError): after
    training, set_predict_mode turns it to predict mode, where predict, compile and
    encode_encrypt take it with its trained weights (get_weights, get_bias).
    LogisticRegression.fit trains the same way on encrypted data.

    :param inputs: [samples, labels]: the samples, shape (n, number_of_features), and
        their labels, shape (n,) or (n, 1): 0 and 1 with a sigmoid activation, any
        values with NONE.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: when the model is not initialised or is in predict mode, the
        inputs are not [samples, labels] of those shapes, the samples do not divide into
        number_of_iterations batches of fit_batch_size, or a step would make the weights
        NaN or infinite (a learning rate too large for the features' scale; the model
        keeps its weights from before that step).
    :raises ValueError: when the samples or labels hold NaN or infinity, or the labels of
        a sigmoid activation are not 0 and 1 (naming the values found).
    :raises TypeError: when inputs is not a list of arrays of numbers.
    )")
      .def(
          "record_value_ranges",
          [](LRP& self, const std::vector<NumpyArray<double>>& inputs) {
            // Takes effect through a later compile, so record after init, which clears earlier
            // records, and before compiling. Calls accumulate: if one batch reaches a margin of 5
            // and the next one 9, get_largest_recorded_margin gives 9. With SIGMOID_POLY_9, whose
            // bound is 7.8, compile then warns. A smaller batch recorded afterwards does not lower
            // the 9; only clear_value_ranges or a new initialisation does.
            self.recordValueRanges(numpyToDoubleTensors(inputs));
          },
          py::arg("inputs"), R"(
    Records the range of each feature and the margins x.w + b of a sample batch, merged
    with what earlier calls recorded. HeModel.compile carries the features' range to the
    margins, their partial sums and the weights, and takes the integer bits that hold
    them (widened as far as those bits hold); the model's encoder warns
    (PrecisionWarning) of the samples outside that range before it encrypts them.
    Compile also warns when the margins leave the activation's range
    (activation_input_bound), where the encrypted model's outputs are not the
    activation's. Without a record and without an activation, compile warns that it
    bounds the weights only. Kept until clear_value_ranges or a new initialisation; not
    saved.

    :param inputs: The sample batch, one array as for predict.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: as predict.
    )")
      .def("clear_value_ranges", &LRP::clearValueRanges, R"(
    Forgets the margins recorded by record_value_ranges.

    Raises nothing.
    )")
      .def("get_largest_recorded_margin", &LRP::getLargestRecordedMargin, R"(
    The largest margin magnitude record_value_ranges recorded (inf for one that is not
    finite); 0 when nothing is recorded.

    Raises nothing.

    :rtype: float
    )")
      .def_static("activation_input_bound", &LRP::activationInputBound, py::arg("activation"),
                  R"(
    The largest margin abs(x.w + b) that the activation takes as meant, in the plain
    model as under encryption: 7, 7.7 and 7.8 for SIGMOID_POLY_3, SIGMOID_POLY_7 and
    SIGMOID_POLY_9, 2000 for SIGN, infinity for NONE.

    :param activation: The activation.
    :type activation: LRActivation
    :rtype: float
    :raises TypeError: when activation is not an LRActivation.
    )")
      .def("get_activation", &LRP::getActivation, R"(
    Gets the activation to be used in the LogisticRegressionPlain prediction.

    :rtype: LRActivation

    Raises nothing.
    )")
      .def(
          "get_weights", [](const LRP& self) { return doubleTensorToNumpy(self.getWeights()); },
          R"(
    Returns the model weights (a copy), of shape (number of features, 1, 1); empty
    before the model is initialized.

    :rtype: numpy.ndarray[numpy.float64]

    Raises nothing.
    )")
      .def(
          "get_bias", [](const LRP& self) { return doubleTensorToNumpy(self.getBias()); }, R"(
    Returns the model bias (a copy), of shape (1, 1, 1); empty before the model is
    initialized.

    :rtype: numpy.ndarray[numpy.float64]

    Raises nothing.
    )");
}

} // namespace norvanta::python
