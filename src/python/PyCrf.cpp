// The completely random forest: CrfPlain, its plain form that predicts, and Crf, the
// forest trained on encrypted data, with the number of label categories.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/ai/decision_tree/Crf.h"
#include "norvanta/ai/decision_tree/CrfPlain.h"
#include "norvanta/ai/decision_tree/PredictorDescription.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using Predictors = std::vector<std::set<int>>;
using Pair = std::pair<double, double>;

// Runs one of the forest's predictions on a plain array.
template <void (CrfPlain::*Predict)(DoubleTensor&, const DoubleTensor&) const>
NumpyArray<double> predictWith(const CrfPlain& self, const NumpyArray<double>& input)
{
  // The prediction is a template argument, so each instantiation is an ordinary function of a
  // forest and an array that .def can bind directly. The forest fills out, which starts empty. The
  // converted input is a temporary that lives until the prediction returns.
  DoubleTensor out;
  (self.*Predict)(out, numpyToDoubleTensor(input));
  // The result is copied, so the array outlives out. Two-dimensional results go through the
  // transpose: for 3 samples and 2 categories, element (2, 0) moves from index 0 * 3 + 2 = 2 in
  // the tensor to 2 * 2 + 0 = 4 in the array. The per-tree counts have three dimensions and are
  // flattened by the tensor instead.
  return doubleTensorToNumpy(out);
}

} // namespace

// No method here needs a context policy: the constructor takes no context, and the predictions
// return numpy arrays that own their values. The three setters are bound directly, with pybind11
// converting a Python pair to std::pair, and they affect later predictions on the same object.
void bindCrfPlain(py::module_& m)
{
  // pybind11 must already know Saveable when this line runs, or making the class fails and the
  // module does not import. The shared_ptr holder has to match the kind of holder that the base
  // class uses.
  py::class_<CrfPlain, Saveable, std::shared_ptr<CrfPlain>>(m, "CrfPlain", R"(
    Plaintext implementation of Completely Random Forest model.
    )")
      .def(py::init<>(), R"(
    A constructor. Creates an empty object.

    Raises nothing.
    )")
      .def("set_category_weights", &CrfPlain::setCategoryWeights, py::arg("category_weights"), R"(
    Sets the category weights. Weight i is the weight given to a tree's count of
    category i. The probabilities used for samples without evidence become the
    weighted training-data ratio.

    :param category_weights: The weights of categories 0 and 1.
    :type category_weights: Tuple[float, float]
    :raises TypeError: if category_weights is not a pair of numbers.
    )")
      .def("set_prediction_method", &CrfPlain::setPredictionMethod, py::arg("pm") = "sum", R"(
    Sets the prediction method. With "sum" the leaf counters that a sample reaches in the
    trees are summed without normalizing; with "voting" each tree's counters are
    normalized before summing.

    :param pm: "sum" or "voting".
    :type pm: str
    :raises ValueError: for any other name.
    )")
      .def("set_nan_handling_method", &CrfPlain::setNanHandlingMethod, py::arg("nan_handling"),
           py::arg("nan_proba") = Pair(0.0, 0.0), R"(
    Specifies the handling of the cases in which both the positive and the negative
    counts are 0.

    :param nan_handling: "data_ratio" (the training-data ratio), "nan" (NaN) or "value"
                         (nan_proba).
    :type nan_handling: str
    :param nan_proba: The probabilities of categories 0 and 1, used only with "value".
    :type nan_proba: Tuple[float, float]
    :raises ValueError: for any other name.
    )")
      .def("predict_count_all_trees", &predictWith<&CrfPlain::predictCountAllTrees>,
           py::arg("input"), R"(
    Returns, per tree, sample and category, the number of training samples of the
    category that reached the leaf the sample reaches.

    :param input: The samples, of shape [s, get_num_input_cols()].
    :type input: numpy.ndarray[numpy.float64]
    :return: An array of shape [number of trees, s, 2].
    :rtype: numpy.ndarray[numpy.float64]
    :raises ValueError: unless input is two-dimensional with get_num_input_cols() columns,
        each predictor one-hot (one column of 1 at most) in every sample.
    :raises RuntimeError: if the forest has no trees.
    )")
      .def("predict", &predictWith<&CrfPlain::predict>, py::arg("input"), R"(
    Predicts the categories of the given input samples.

    :param input: The samples, of shape [s, get_num_input_cols()].
    :type input: numpy.ndarray[numpy.float64]
    :return: An array of shape [s, 1] holding 0.0 or 1.0.
    :rtype: numpy.ndarray[numpy.float64]
    :raises ValueError: unless input is two-dimensional with get_num_input_cols() columns,
        each predictor one-hot (one column of 1 at most) in every sample.
    )")
      .def("predict_proba", &predictWith<&CrfPlain::predictProba>, py::arg("input"), R"(
    Predicts the probabilities of the categories of the given input samples.

    :param input: The samples, of shape [s, get_num_input_cols()].
    :type input: numpy.ndarray[numpy.float64]
    :return: An array of shape [s, 2].
    :rtype: numpy.ndarray[numpy.float64]
    :raises ValueError: unless input is two-dimensional with get_num_input_cols() columns,
        each predictor one-hot (one column of 1 at most) in every sample.
    )")
      .def("get_num_input_cols", &CrfPlain::getNumInputCols, R"(
    Returns the number of columns that the input samples should have.

    :rtype: int

    Raises nothing.
    )");
}

// The calls build on one another: construct with a context, set the hyperparameters or load a
// saved forest, encrypt samples with encode_encrypt_input, pass them to fit once or more, then
// call decrypt_decode. That last call returns a CrfPlain, so bindCrfPlain must have registered
// that class before Python receives the result.
void bindCrf(py::module_& m)
{
  // A plain constant for Python code. It matches the last dimension of 2 in the arrays of
  // predict_proba and predict_count_all_trees and the pair of category weights; changing it here
  // would not change the forest.
  m.attr("CRF_NUM_CATEGORIES") = 2;
  // In the constructor's policy, 1 is the new forest and 2 is he. Without it, a forest made from a
  // context that Python no longer names would be left with a dangling reference. The context is an
  // argument of the call, so the two are tied directly instead of through tieToContext.
  py::class_<Crf, Saveable, std::shared_ptr<Crf>>(m, "Crf", R"(
    a FHE implementation of Completely Random Forest.
    The method is described in "Encrypted statistical machine learning: new privacy
    preserving methods".
    )")
      // The forest refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor. Creates an empty object. It cannot be trained before its
    hyperparameters are set, by set_hyper_params or by loading a saved Crf.

    :param he: The HE context.
    :type he: HeContext
    :raises RuntimeError: when the system offers no random device.
    )")
      .def(
          "set_hyper_params",
          [](Crf& self, int numTrees, int depth, const Predictors& categorical,
             const Predictors& ordinal, int seed) {
            // Both lists end up in one vector, the categorical predictors first. For categorical
            // [{0, 1}, {2}] and ordinal [{3, 4, 5}], descriptions 0 and 1 are categorical and 2 is
            // ordinal.
            std::vector<PredictorDescription> descriptions;
            // std::set keeps the columns in ascending order, whatever order the Python set had.
            // Columns shared between sets are not looked for here; setHyperParams gets all
            // descriptions at once and can compare them.
            for (const std::set<int>& cols : categorical)
              descriptions.emplace_back(CATEGORICAL, cols);
            // Appended after the categorical ones, so the kind of a predictor is carried by its
            // description and not by its position. An empty list adds nothing.
            for (const std::set<int>& cols : ordinal)
              descriptions.emplace_back(ORDINAL, cols);
            // Widened with its sign: -1 arrives as all ones, which means no seed.
            self.setHyperParams(numTrees, depth, descriptions,
                                static_cast<unsigned long>(static_cast<long>(seed)));
          },
          py::arg("num_trees"), py::arg("depth"), py::arg("categorical_predictors"),
          py::arg("ordinal_predictors"), py::arg("seed") = -1, R"(
    Sets the hyperparameters of the completely random forest.

    :param num_trees: The number of trees.
    :type num_trees: int
    :param depth: The depth of each tree.
    :type depth: int
    :param categorical_predictors: A list of sets of indices, one set per categorical
                                   predictor naming the columns that represent it.
    :type categorical_predictors: List[Set[int]]
    :param ordinal_predictors: A list of sets of indices, one set per ordinal predictor
                               naming the columns that represent it.
    :type ordinal_predictors: List[Set[int]]
    :param seed: the seed of the random trees; -1, the default, draws one.
    :type seed: int
    :raises ValueError: for a number of trees or a depth out of range, or predictors that
        share a column, leave a column out or have none.
    )")
      .def("fit", &Crf::fit, py::arg("x_train"), py::arg("y_train"), R"(
    Fits the model with the given encrypted training data. Each call adds the given
    samples to the forest's counters.

    :param x_train: The encrypted samples, as returned by encode_encrypt_input.
    :type x_train: CTileTensor
    :param y_train: The encrypted labels, as returned by encode_encrypt_input.
    :type y_train: CTileTensor
    :raises RuntimeError: if the hyperparameters are not set, or the sample count would
        pass the range of 32 bits.
    :raises ValueError: for tensors of other shapes or of another context, or a batch
        whose counts the context's integer part precision cannot hold.
    )")
      .def(
          "encode_encrypt_input",
          [](const Crf& self, const NumpyArray<double>& xTrain, const NumpyArray<double>& yTrain) {
            // The tensors are made in the forest's own context, because fit refuses tensors of
            // another one.
            const HeContext& he = self.getHeContext();
            // Made as shared_ptr because castTiedToContext hands this same object to Python,
            // without copying the ciphertexts.
            auto x = std::make_shared<CTileTensor>(he);
            auto y = std::make_shared<CTileTensor>(he);
            // The outputs come first, then the plain arrays as temporary tensors. With 4 samples
            // of 6 columns, sample 1's column 2 is at 1 * 6 + 2 = 8 in the array and at 2 * 4 + 1
            // = 9 in the tensor. If a conversion or the encryption throws, x and y are released
            // and Python gets only the exception.
            self.encodeEncryptInput(*x, *y, numpyToDoubleTensor(xTrain),
                                    numpyToDoubleTensor(yTrain));
            // Each tensor is tied to the context by itself, not the tuple: callers usually unpack
            // the tuple and drop it, and the tensors must keep the context alive after that, each
            // for as long as it lives.
            return py::make_tuple(castTiedToContext(x), castTiedToContext(y));
          },
          py::arg("x_train"), py::arg("y_train"), R"(
    Encodes and encrypts the given training data.

    :param x_train: The plain samples: row s, column f is the f-th one-hot column of
                    sample s.
    :type x_train: numpy.ndarray[numpy.float64]
    :param y_train: The plain labels: row s is the label of sample s.
    :type y_train: numpy.ndarray[numpy.float64]
    :return: The encrypted samples and the encrypted labels.
    :rtype: Tuple[CTileTensor, CTileTensor]
    :raises RuntimeError: if the hyperparameters are not set.
    :raises ValueError: for arrays of other shapes, samples that are not one-hot per
        predictor, or a context too shallow for the forest's depth.
    )")
      .def("decrypt_decode", &Crf::decryptDecode, R"(
    Decrypts and post processes the completely random forest model. The model must have
    been fit.

    :rtype: CrfPlain
    :raises RuntimeError: if the model has not been fit, or the context has no secret key.
    )")
      .def("are_hyper_params_set", &Crf::areHyperParamsSet, R"(
    Returns whether the hyperparameters are set.

    :rtype: bool

    Raises nothing.
    )");
}

} // namespace norvanta::python
