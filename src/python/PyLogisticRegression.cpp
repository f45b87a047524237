// Logistic regression: its enumerations (also the value types of two hyper-parameter
// properties) and its model classes.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/LRTypes.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

void bindLogisticRegression(py::module_& m)
{
  py::enum_<LRActivationType>(m, "LRActivation",
                              "Types of logistic regression activation functions.")
      .value("SIGMOID_POLY_3", LR_SIGMOID_POLY_3_APPROXIMATION)
      .value("SIGMOID_POLY_7", LR_SIGMOID_POLY_7_APPROXIMATION)
      .value("SIGMOID_POLY_9", LR_SIGMOID_POLY_9_APPROXIMATION)
      .value("SIGN", LR_SIGN_ACTIVATION)
      .value("NONE", LR_NO_ACTIVATION)
      // A second name of the same value: name and repr show SIGMOID_POLY_9.
      .value("DEFAULT", LR_SIGMOID_POLY_9_APPROXIMATION);
  py::enum_<LRDistribution>(m, "LRDistribution",
                            "Types of linear regression input distributions.")
      .value("LR_NORMAL_DISTRIBUTION", LR_NORMAL_DISTRIBUTION)
      .value("LR_UNIFORM_DISTRIBUTION", LR_UNIFORM_DISTRIBUTION)
      .value("LR_UNKNOWN_DISTRIBUTION", LR_UNKNOWN_DISTRIBUTION);
  refuseValuesOutsideEnum<LRActivationType>(m, "LRActivation");
  refuseValuesOutsideEnum<LRDistribution>(m, "LRDistribution");

  using LR = LogisticRegression;
  py::class_<LR, HeModel, std::shared_ptr<LR>>(m, "LogisticRegression", R"(
    An encrypted logistic regression model that supports training and inference.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty object.
    )")
      // The model refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor from HeContext, constructs an empty object.

    :param he: The heContext.
    :type he: HeContext
    )")
      .def("get_activation", &LR::getActivation, R"(
    Gets the activation to be used in the LogisticRegression prediction.

    :rtype: LRActivation
    )")
      .def("get_negate_sigmoid", &LR::getNegateSigmoid, R"(
    Whether the input of the activation will be negated before applying the activation

    :rtype: bool
    )")
      .def("get_num_features", &LR::getNumFeatures, R"(
    Gets the number of columns in the data.

    :rtype: int
    )");

  using LRP = LogisticRegressionPlain;
  py::class_<LRP, PlainModel, std::shared_ptr<LRP>>(m, "LogisticRegressionPlain", R"(
    A plaintext representation of a LogisticRegression model.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty, not initialized object.
    )")
      .def("get_activation", &LRP::getActivation, R"(
    Gets the activation to be used in the LogisticRegressionPlain prediction.

    :rtype: LRActivation
    )")
      .def(
          "get_weights", [](const LRP& self) { return doubleTensorToNumpy(self.getWeights()); },
          R"(
    Returns the model weights (a copy), of shape (number of features, 1, 1).

    :rtype: numpy.ndarray[numpy.float64]
    )")
      .def(
          "get_bias", [](const LRP& self) { return doubleTensorToNumpy(self.getBias()); }, R"(
    Returns the model bias (a copy), of shape (1, 1, 1).

    :rtype: numpy.ndarray[numpy.float64]
    )");
}

} // namespace norvanta::python
