// FitHyperParams and PlainModelHyperParams: one Python property per hyper-parameter,
// each reading or writing one key of the library's JSON object through its typed
// accessor.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/ai/FitHyperParams.h"
#include "norvanta/ai/PlainModelHyperParams.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Registers the nested parameter set. Each property hands pybind11 a pair of member functions, so
// the range checks behind the ValueErrors are made on the C++ side and a new property needs no
// checking code here. The shared_ptr holder has to agree with the smart pointer that other bound
// functions use for this type.
void bindFitHyperParams(py::module_& m)
{
  using F = FitHyperParams;
  // No constructor: objects come from PlainModelHyperParams.fit_hyper_params and from
  // HE models.
  py::class_<F, std::shared_ptr<F>> c(m, "FitHyperParams", R"(
    Hyper parameters common to most fitting algorithms
    )");
  // The one property of this class that can be absent: 32 stores a size, None takes the key away
  // again, and 0 is refused rather than read as "not set".
  c.def_property("fit_batch_size", &F::fitBatchSize, &F::setFitBatchSize, R"(
    Size of the batches to be used when training using stochastic gradient descent.
    None (the default) when not set; assigning None removes it. Like every numeric
    hyper-parameter, a value outside what it takes is refused where it is assigned (or
    loaded from a file), naming it and what it takes.

    :raises ValueError: when the value assigned is below 1.
    :raises TypeError: when the value assigned is not an int or None.
    )");
  // The bound is strict, so 0.0 is refused along with negative numbers.
  c.def_property("learning_rate", &F::learningRate, &F::setLearningRate, R"(
    Learning rate for training.

    :raises ValueError: when the value assigned is not positive, NaN or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  // Unlike fit_batch_size, this cannot be cleared: None is a TypeError, and the smallest accepted
  // value is 1.
  c.def_property("number_of_iterations", &F::numberOfIterations, &F::setNumberOfIterations, R"(
    Number of iterations in training.

    :raises ValueError: when the value assigned is below 1.
    :raises TypeError: when the value assigned is not an int.
    )");
  c.def_property("number_of_epochs", &F::numberOfEpochs, &F::setNumberOfEpochs, R"(
    Number of epochs in training.

    :raises ValueError: when the value assigned is below 1.
    :raises TypeError: when the value assigned is not an int.
    )");
}

// Registers the main parameter set. Most properties pass the accessors of PlainModelHyperParams
// straight to pybind11; lambdas appear only where an argument or result needs adapting, namely
// file names, byte buffers, the nested fit_hyper_params and the numpy arrays of phi. Keep a new
// parameter on its typed setter, so that assignment and loading go on refusing the same values.
void bindPlainModelHyperParams(py::module_& m)
{
  using PMH = PlainModelHyperParams;
  py::class_<PMH, std::shared_ptr<PMH>> c(m, "PlainModelHyperParams", R"(
    A struct for the hyperparameters of the plain AI model.
    )");
  c.def(py::init<>(), R"(
    A constructor, construct an empty object.

    Raises nothing.
    )");
  // Loading merges into the object instead of resetting it. A file holding {"fitBatchSize": 32}
  // sets the nested batch size and leaves, say, verbose as it was; a file holding both
  // "fitBatchSize" and "fit_batch_size" is refused even if the two values agree. To start from a
  // clean state, load into a newly constructed object.
  c.def(
      "load", [](PMH& self, const FileName& file) { self.load(file.path); }, py::arg("file"), R"(
    Loads the object from a JSON file. One JSON object holds the keys of both this
    object and its fit_hyper_params; keys that the file does not hold keep their values.
    A key is spelled as the file's own form spells it ("fitBatchSize") or as its
    property is named ("fit_batch_size"); the file is refused, and nothing changes, for
    a key that names no hyper-parameter or that the file spells both ways.

    :param file: The name of the JSON file.
    :type file: str or os.PathLike
    :raises RuntimeError: if the file cannot be opened or read, or is not JSON (NaN and
        infinities are not: null stands for NaN where a key takes it).
    :raises ValueError: for a key that names no hyper-parameter, or a value that its key
        does not take (as its property refuses it, or not of its type), naming the key and
        the file; nothing changes then.
    )");
  // The layout differs from that of load: two lines, one JSON object each, with the nested set
  // first. A buffer made of an empty line followed by {"verbose": true} changes only verbose,
  // whereas the same object on the first line is refused, since verbose does not belong to
  // fit_hyper_params.
  c.def(
      "load_from_buffer",
      [](PMH& self, const py::bytes& buffer) {
        // The stream argument selects another overload of PlainModelHyperParams::load than the
        // path does above, and with it the two-line form. Capturing self by reference relies on
        // the object outliving the callback, which holds for the length of this Python call.
        loadFromBytes(buffer, [&self](std::istream& in) { self.load(in); });
      },
      py::arg("buffer"), R"(
    Loads the object from a JSON buffer: its first line is the JSON object of
    fit_hyper_params, its second line the JSON object of this object's own keys; an
    empty or missing line leaves that part unchanged. Keys are spelled as load says.

    :param buffer: The buffer to load from.
    :type buffer: bytes
    :raises RuntimeError: if a line is not JSON.
    :raises ValueError: for a key that names no hyper-parameter or does not belong to
        the part that reads its line, or a value that its key does not take (as its
        property refuses it, or not of its type); nothing changes then.
    )");
  // Stricter than the flags of HeTraits, which convert by truth value: a number such as 1 is
  // documented as a TypeError here.
  c.def_property("verbose", &PMH::verbose, &PMH::setVerbose, R"(
    Verbosity flag.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  c.def_property("trainable", &PMH::trainable, &PMH::setTrainable, R"(
    Whether the PlainModel object should allow to call fit().

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  // Reading and assigning differ. After a = hp.fit_hyper_params, setting a.fit_batch_size = 32
  // changes hp, because a refers to the member itself. After other.fit_hyper_params = a, later
  // writes through a do not reach other, because assignment copies. Since the copy goes into the
  // existing member, a reference read earlier then shows the new values. The getter is wrapped in
  // py::cpp_function so that the return policy and the keep-alive rule attach to the call; without
  // the latter, a could outlive hp and refer to freed memory.
  c.def_property(
      "fit_hyper_params",
      // The nested set itself: writes through it reach this object, which it keeps alive.
      py::cpp_function([](PMH& self) -> FitHyperParams& { return self.fitHyperParams; },
                       py::return_value_policy::reference, keep_alive_after_call<0, 1>()),
      py::cpp_function([](PMH& self, const FitHyperParams& v) { self.fitHyperParams = v; }),
      R"(
    Hyper parameters common to most fitting algorithm (FitHyperParams). Assigning
    copies the given object.

    :raises TypeError: when the value assigned is not a FitHyperParams.
    )");
  // Switches on the use of min_rand_value, max_rand_value and sparse_rate, which have no bearing
  // on a model whose weights are not drawn at random.
  c.def_property("init_random_weights", &PMH::initRandomWeights, &PMH::setInitRandomWeights, R"(
    Initialize the PlainModel with random weights.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  // Lower end of a half-open range: with 0 here and 1 as max_rand_value, 0 can be drawn and 1
  // cannot. The documented refusals look at this value alone, so the two limits can be assigned in
  // either order.
  c.def_property("min_rand_value", &PMH::minRandValue, &PMH::setMinRandValue, R"(
    Relevant when init_random_weights is set to True. A lower limit for the random
    values.

    :raises ValueError: when the value assigned is NaN or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  c.def_property("max_rand_value", &PMH::maxRandValue, &PMH::setMaxRandValue, R"(
    Relevant when init_random_weights is set to True. A upper limit for the random
    values.

    :raises ValueError: when the value assigned is NaN or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  // Both ends are accepted: 0 zeroes nothing and 1 zeroes everything. With 1000 weights and 0.3,
  // about 300 become zero and about 700 are drawn from the range above.
  c.def_property("sparse_rate", &PMH::sparseRate, &PMH::setSparseRate, R"(
    Relevant when init_random_weights is set to True. The rate of zeroed values, in
    [0, 1]. For example, 0.3 zeroes about 30% of the values;
    the rest get values in [min,max).

    :raises ValueError: when the value assigned is outside [0, 1] or NaN.
    :raises TypeError: when the value assigned is not a number.
    )");
  // The accepted values are -1, 1, 2 and so on. The -1 is a marker and not a count, so code that
  // reads this property must test for it before using it as a size.
  c.def_property("number_of_features", &PMH::numberOfFeatures, &PMH::setNumberOfFeatures, R"(
    Number of features in an input sample. Value of -1 indicates it will be
    determined by the model file.

    :raises ValueError: when the value assigned is 0 or below -1.
    :raises TypeError: when the value assigned is not an int.
    )");
  c.def_property("model_subclass", &PMH::modelSubclass, &PMH::setModelSubclass, R"(
    A named parameter allowing to specify some specific model type, e.g., a specific
    class of NN architecture.

    :raises TypeError: when the value assigned is not a str.
    )");
  // Two different refusals apply: an object of another type is a TypeError, while a value of the
  // enum type that matches none of its members is a ValueError.
  c.def_property("logistic_regression_activation", &PMH::logisticRegressionActivation,
                 &PMH::setLogisticRegressionActivation, R"(
    Activation used in logistic regression (LRActivation). A value that is not a
    member of LRActivation is refused with ValueError.

    :raises TypeError: when the value assigned is not an LRActivation.
    )");
  // Has no marker for "unknown" as number_of_features has, so -1 is refused here.
  c.def_property("number_of_classes", &PMH::numberOfClasses, &PMH::setNumberOfClasses, R"(
    Number of classes.

    :raises ValueError: when the value assigned is below 1.
    :raises TypeError: when the value assigned is not an int.
    )");
  c.def_property("use_linear_regression_estimator", &PMH::useLinearRegressionEstimator,
                 &PMH::setUseLinearRegressionEstimator, R"(
    Whether to use the linear regression estimator.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  // Decides how X is described to the training. The minimum, maximum, mean and standard deviation
  // that follow are documented for the uniform and unknown distributions.
  c.def_property("linear_regression_distribution_x", &PMH::linearRegressionDistributionX,
                 &PMH::setLinearRegressionDistributionX, R"(
    The distribution type of X values in linear regression training
    (LRDistribution). A value that is not a member of LRDistribution is refused with
    ValueError.

    :raises TypeError: when the value assigned is not an LRDistribution.
    )");
  // Checked only for being finite, as the maximum and the mean are; negative values are valid for
  // all three.
  c.def_property("linear_regression_min_x", &PMH::linearRegressionMinX,
                 &PMH::setLinearRegressionMinX, R"(
    The minimum of the values of X in linear regression training with uniform or
    unknown distribution.

    :raises ValueError: when the value assigned is NaN or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  c.def_property("linear_regression_max_x", &PMH::linearRegressionMaxX,
                 &PMH::setLinearRegressionMaxX, R"(
    The maximum of the values of X in linear regression training with uniform or
    unknown distribution.

    :raises ValueError: when the value assigned is NaN or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  c.def_property("linear_regression_mean_x", &PMH::linearRegressionMeanX,
                 &PMH::setLinearRegressionMeanX, R"(
    The mean of the values of X in linear regression training with uniform or
    unknown distribution.

    :raises ValueError: when the value assigned is NaN or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  // Zero is accepted, which describes an X that does not vary; only the sign and finiteness are
  // checked.
  c.def_property("linear_regression_std_x", &PMH::linearRegressionStdX,
                 &PMH::setLinearRegressionStdX, R"(
    The standard deviation of the values of X in linear regression training with
    uniform or unknown distribution.

    :raises ValueError: when the value assigned is negative, NaN or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  // An integer setting and not an error tolerance, so a fraction such as 0.01 is a TypeError.
  c.def_property("inverse_approximation_precision", &PMH::inverseApproximationPrecision,
                 &PMH::setInverseApproximationPrecision, R"(
    The approximation precision of the linear regression inverse operation.

    :raises ValueError: when the value assigned is below 1.
    :raises TypeError: when the value assigned is not an int.
    )");
  c.def_property("negate_sigmoid_input", &PMH::negateSigmoidInput, &PMH::setNegateSigmoidInput, R"(
    Whether to negate the input to the Sigmoid activation function.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  // Order of the autoregressive part, up to 10. An ARIMA model of order p has p phi coefficients,
  // so p = 2 goes with two values in set_phi.
  c.def_property("p", &PMH::p, &PMH::setP, R"(
    Arima model parameter: number of past values effecting current value.

    :raises ValueError: when the value assigned is outside 1 to 10.
    :raises TypeError: when the value assigned is not an int.
    )");
  // Only 0 (the series as it is) and 1 (differences of neighbouring values) are accepted; with 1,
  // the series 3, 5, 4 becomes 2, -1.
  c.def_property("d", &PMH::d, &PMH::setD, R"(
    Arima model parameter: number of differentiations.

    :raises ValueError: when the value assigned is outside 0 to 1.
    :raises TypeError: when the value assigned is not an int.
    )");
  // The only value accepted is 1, which fits the single moving-average coefficient theta1 below;
  // assigning 0 or 2 raises ValueError.
  c.def_property("q", &PMH::q, &PMH::setQ, R"(
    Arima model parameter: number of past errors effecting current value.

    :raises ValueError: when the value assigned is not 1.
    :raises TypeError: when the value assigned is not an int.
    )");
  // Here 0 passes as well as -1, unlike num_samples below, which refuses 0.
  c.def_property("num_values_used_for_prediction", &PMH::numValuesUsedForPrediction,
                 &PMH::setNumValuesUsedForPrediction, R"(
    The number of previous values of the time series to be used in prediction. A
    greater value raises the precision against a plain ARIMA model at the cost of
    multiplication depth.

    :raises ValueError: when the value assigned is below -1.
    :raises TypeError: when the value assigned is not an int.
    )");
  // Accepts -1 or a count from 1 upwards, so a reader of this property has to handle the negative
  // marker apart from real counts.
  c.def_property("num_samples", &PMH::numSamples, &PMH::setNumSamples, R"(
    Number of values to use for fitting and training.

    :raises ValueError: when the value assigned is 0 or below -1.
    :raises TypeError: when the value assigned is not an int.
    )");
  // NaN is not among the refused values, unlike for min_rand_value. JSON has no NaN, so in a file
  // null stands for it; code using mu, theta1 or varw must be ready for NaN.
  c.def_property("mu", &PMH::mu, &PMH::setMu, R"(
    The mu coefficient of the Arima model.

    :raises ValueError: when the value assigned is infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  c.def_property("theta1", &PMH::theta1, &PMH::setTheta1, R"(
    The theta1 coefficient of the Arima model.

    :raises ValueError: when the value assigned is infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  // A variance cannot be negative, hence the extra check compared with mu and theta1; 0 and NaN
  // are not refused.
  c.def_property("varw", &PMH::varw, &PMH::setVarw, R"(
    The error variance of the Arima model.

    :raises ValueError: when the value assigned is negative or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  // A method pair takes the place of a property because the coefficients cross as numpy arrays.
  // The whole list is replaced at once, and a NaN in it is refused although mu and theta1 take
  // one.
  c.def(
      "set_phi",
      [](PMH& self, const NumpyArray<double>& phiVals) {
        self.setPhi(numpyToVectorDouble(phiVals));
      },
      py::arg("phiVals"), R"(
    Sets the phi coefficients of the Arima model.

    :param phiVals: The array of phi vals.
    :type phiVals: numpy double array
    :raises TypeError: if phiVals does not convert to an array of numbers.
    :raises ValueError: if a value is NaN or infinite.
    )");
  // Can fail after a load that succeeded, since the form of phi is checked when it is read. To
  // change one coefficient, alter an array and pass all of it to set_phi.
  c.def(
      "get_phi", [](const PMH& self) { return vectorDoubleToNumpy(self.phi()); }, R"(
    Gets the phi coefficients of the Arima model.

    :rtype: numpy double array
    :raises RuntimeError: if a loaded file gave phi anything but a list of numbers.
    )");
  c.def_property("num_centers", &PMH::numCenters, &PMH::setNumCenters, R"(
    The number of centers for KMeans.

    :raises ValueError: when the value assigned is 0 or below -1.
    :raises TypeError: when the value assigned is not an int.
    )");
  // Works together with features_bin_size: their quotient is the number of bins. The default of
  // 500 with a bin size of 5 gives 100 bins, so raising the target alone makes the bins finer.
  c.def_property("features_scale_target", &PMH::featuresScaleTarget,
                 &PMH::setFeaturesScaleTarget, R"(
    Controls the scale of the features and thresholds for XGBoost and DTree. They
    are scaled into [0, featuresScaleTarget]. Defaults to 500.

    :raises ValueError: when the value assigned is not positive, NaN or infinite.
    :raises TypeError: when the value assigned is not a number.
    )");
  // With a bin size of 5, the value 12 goes to 10 and a threshold of 12 goes to 12.5, midway
  // between 10 and 15. Values and thresholds thus never coincide after rounding, and each
  // comparison keeps a distance of at least 2.5, half a bin.
  c.def_property("features_bin_size", &PMH::featuresBinSize, &PMH::setFeaturesBinSize, R"(
    Controls the approximation of the feature values and thresholds for XGBoost and
    DTree. Values go to the closest multiple of features_bin_size, thresholds to the
    mid-point between the two closest multiples.

    :raises ValueError: when the value assigned is below 1.
    :raises TypeError: when the value assigned is not an int.
    )");
  // For a range of (0, 10), a scale target of 500 and a bin size of 50 there are 10 bins of width
  // 1, so the value 3.5 counts as right of a threshold of 4. The list conversions of
  // pybind11/stl.h copy, so appending to the list read from here leaves the object unchanged;
  // assign a complete list instead.
  c.def_property("feature_ranges", &PMH::featureRanges, &PMH::setFeatureRanges, R"(
    Gets a list of pairs specifying the minimum and maximum supported values for
    each feature for XGBoost and DTree. Values and thresholds are then binned into
    features_scale_target / features_bin_size bins of each range: a value less than
    one bin below a threshold goes right of it, and values outside the range count as
    beyond every threshold on their side.

    :raises TypeError: when the value assigned is not a list of (minimum, maximum) pairs
        of numbers.
    )");
  // Acts as a lower limit and not as a fixed setting when an XGBoost model uses feature_ranges or
  // store_thresholds: a value that is too small is accepted here and raised by the model. 0 is the
  // smallest accepted value.
  c.def_property("grep", &PMH::gRep, &PMH::setGRep, R"(
    Controls the accuracy of the comparison approximation in XGBoost and DTree
    prediction. A higher grep increases the accuracy on the account of deeper and
    slower computation. With feature_ranges or store_thresholds an XGBoost model
    raises grep and frep to the cheapest pair that keeps every comparison right when
    they fall short (see XGBoostPlain.get_comparison_precision).

    :raises ValueError: when the value assigned is negative.
    :raises TypeError: when the value assigned is not an int.
    )");
  // Chosen together with grep, as the pair decides both accuracy and depth; tuning one while
  // ignoring the other can cost depth for little gain.
  c.def_property("frep", &PMH::fRep, &PMH::setFRep, R"(
    Controls the accuracy of the comparison approximation in XGBoost and DTree
    prediction. A higher frep increases the accuracy on the account of deeper and
    slower computation. With feature_ranges or store_thresholds an XGBoost model
    raises grep and frep when they fall short, as grep says.

    :raises ValueError: when the value assigned is negative.
    :raises TypeError: when the value assigned is not an int.
    )");
  // 0 is accepted and there is no -1 marker.
  c.def_property("number_of_cached_nodes", &PMH::numberOfCachedNodes,
                 &PMH::setNumberOfCachedNodes, R"(
    Number of nodes that are shared among trees and their results are cached as an
    optimization.

    :raises ValueError: when the value assigned is negative.
    :raises TypeError: when the value assigned is not an int.
    )");
  // Moves information as well as work: turning it on gives the client the model's thresholds, so
  // it is a decision about who may know the model and not only about speed. It also brings
  // round_before_storing_thresholds into play.
  c.def_property("store_thresholds", &PMH::storeThresholds, &PMH::setStoreThresholds, R"(
    If true, XGBoost and DTree will store all thresholds of the model in the user
    side, in the plain. Prediction is faster and more accurate, at the cost of
    keeping more, possibly sensitive, data and some pre-processing on the user side;
    nothing is exposed to the server. Every comparison is then exact, and the client
    (and whoever gets its encoder's saved form) learns every threshold of the model.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  // For 100 boosting rounds with a best_iteration of 59, counted from 0, False reads the trees of
  // the first 60 rounds and True those of all 100. It governs the reading of the model, so set it
  // before the model is loaded.
  c.def_property("read_all_trees", &PMH::readAllTrees, &PMH::setReadAllTrees, R"(
    If true, an xgboost model trained with early stopping is read with every tree, as
    a bare Booster predicts. By default (False) it is read with the trees of the rounds
    up to its best_iteration, as xgboost's scikit-learn wrapper (XGBClassifier,
    XGBRegressor) predicts, and reading says so with a ConversionWarning.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  // Has no effect while store_thresholds is off, as no thresholds are stored then.
  c.def_property("round_before_storing_thresholds", &PMH::roundBeforeStoringThresholds,
                 &PMH::setRoundBeforeStoringThresholds, R"(
    In case storeThresholds is true, decides whether the thresholds should be scaled
    and rounded before they are stored.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  // With a model batch size of 16, a prediction on 10 samples does not fit once this is on; the
  // caller has to supply 16.
  c.def_property("model_specified_fixed_batch_size", &PMH::modelSpecifiedFixedBatchSize,
                 &PMH::setModelSpecifiedFixedBatchSize, R"(
    Indication to whether a model-specified fixed batch size is effective (default:
    false). When on, the batch size is fixed to the one of the plain NN model and
    every prediction must provide exactly that many elements per batch; when off the
    batch size is dynamic and the NN must not touch the batch dimension. An ONNX model
    whose batch dimension is symbolic (no size stored) needs it on when it holds a
    Reshape with -1, a Slice or a Shape operator on the data.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  c.def_property("num_accounts", &PMH::numAccounts, &PMH::setNumAccounts, R"(
    The combined number of accounts at all banks in the Aml model.

    :raises ValueError: when the value assigned is negative.
    :raises TypeError: when the value assigned is not an int.
    )");
  // A weight with both ends allowed: 0 leaves the risk of the other banks out of the next
  // iteration, and larger values let it count for more.
  c.def_property("aml_delta", &PMH::amlDelta, &PMH::setAmlDelta, R"(
    The weight of the risk of the other banks in the evaluation of the risks of the
    next iteration in the Aml model

    :raises ValueError: when the value assigned is outside [0, 1] or NaN.
    :raises TypeError: when the value assigned is not a number.
    )");
  // 0 is a valid setting with its own meaning, so it must not be treated as "not set".
  c.def_property("aml_iterations", &PMH::amlIterations, &PMH::setAmlIterations, R"(
    The number of iterations in the AML model; 0 sums the batches without propagating.

    :raises ValueError: when the value assigned is negative.
    :raises TypeError: when the value assigned is not an int.
    )");
  // True trades confidentiality of these coefficients for plaintext operands. It covers polynomial
  // activations only; batch normalization constants have their own switch below.
  c.def_property("plain_poly_activation_coeffs_in_encrypted_nn",
                 &PMH::plainPolyActivationCoeffsInEncryptedNn,
                 &PMH::setPlainPolyActivationCoeffsInEncryptedNn, R"(
    An indication to whether the coefficients of a polynomial activation function of
    an encrypted NN should remain exposed in a plaintext form and not be encrypted.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
  c.def_property("plain_batch_norm_in_encrypted_nn", &PMH::plainBatchNormInEncryptedNn,
                 &PMH::setPlainBatchNormInEncryptedNn, R"(
    An indication to whether the batch normalization constants of an encrypted NN
    should remain exposed in a plaintext form and not be encrypted.

    :raises TypeError: when the value assigned is not a bool (numpy's included).
    )");
}

} // namespace

// The entry point for both classes; the two helpers have internal linkage, so other source files
// can reach them only through this call. It is meant to run once per module, because pybind11
// refuses to register the same type twice.
void bindHyperParams(py::module_& m)
{
  // Comes first because fit_hyper_params in the second class uses FitHyperParams in its
  // signatures. pybind11 writes signature texts when a function is defined, and a type not yet
  // registered would appear there under its C++ name.
  bindFitHyperParams(m);
  bindPlainModelHyperParams(m);
}

} // namespace norvanta::python
