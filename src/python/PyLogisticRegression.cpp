// Logistic regression: its enumerations (also the value types of two hyper-parameter
// properties) and its model classes.

#include "PyBindings.h"

#include "norvanta/math/LRTypes.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

void bindLogisticRegression(py::module_& m)
{
  // A value outside the members constructs; every entry point that takes one refuses
  // it with ValueError naming the value, so none reaches a model.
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
}

} // namespace norvanta::python
