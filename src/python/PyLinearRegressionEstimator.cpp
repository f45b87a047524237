// LinearRegressionEstimator: a closed-form linear regression fitted on encrypted data.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/LinearRegressionEstimator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

// Registers the estimator, whose base SaveableBasic must be registered before this runs. The
// include of pybind11/stl.h matters here although no line names it: it converts the Python lists
// of tensors and arrays to std::vector, and the coefficients back to a list. Without it the module
// may still compile, but those calls would raise TypeError.
void bindLinearRegressionEstimator(py::module_& m)
{
  using L = LinearRegressionEstimator;
  py::class_<L, SaveableBasic, std::shared_ptr<L>>(m, "LinearRegressionEstimator", R"(
    A class for fitting a Linear-Regression Model.
    )")
      // The estimator refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor. Constructs an empty object.

    :param he: An HeContext.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )")
      .def(
          "fit_multiple_linear_regression",
          [](L& self, const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
            // A vector of pointers to CTileTensor does not convert by itself to a vector of
            // pointers to const CTileTensor, hence the helper. pybind11 turns None in the list
            // into a null pointer; the name "inputs" is passed along for the error message.
            self.fitMultipleLinearRegression(toConstTensors(inputs, "inputs"));
          },
          py::arg("inputs"), R"(
    Fits this LinearRegression model on the given inputs: a regression with more than
    one variable. A later fit replaces the coefficients.

    :param inputs: The encrypted xTrain and yTrain, as encode_encrypt of this class
                   produces them.
    :type inputs: List[CTileTensor]
    :raises ValueError: unless inputs are two tensors of this context, two-dimensional
        with a tile of slot_count() rows, of one number of samples, yTrain of one column;
        or if the fit reaches chain index 0.
    :raises RuntimeError: if an input has not been packed.
    :raises TypeError: if an input is None.
    )")
      .def(
          "encode_encrypt",
          [](const L& self, const std::vector<NumpyArray<double>>& inputs) {
            // Output parameter of encodeEncrypt, which fills it with pointers to const tensors.
            std::vector<std::shared_ptr<const CTileTensor>> out;
            self.encodeEncrypt(out, numpyToDoubleTensors(inputs));
            py::list res;
            // Python has no const, and the binding works with pointers to non-const tensors, so
            // the const is cast off; the cast shares the tensor and does not copy it. The list is
            // built by hand so that each tensor passes through castTiedToContext, which returning
            // the vector directly would skip. The order is kept, so the result can go straight
            // into fit_multiple_linear_regression.
            for (const auto& t : out)
              res.append(castTiedToContext(std::const_pointer_cast<CTileTensor>(t)));
            return res;
          },
          py::arg("inputs"), R"(
    Encodes and encrypts the given inputs to be sent to fitMultipleLinearRegression()
    function.

    :param inputs: Two elements: xTrain and yTrain.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :rtype: List[CTileTensor]
    :raises ValueError: unless inputs are two two-dimensional arrays.
    )")
      .def("set_inverse_approximation_precision", &L::setInverseApproximationPrecision,
           py::arg("precision"), R"(
    Controls the precision of the inverse approximation used by this
    LinearRegressionEstimator. A higher value increases accuracy at the cost of run
    time.

    :param precision: The precision.
    :type precision: int
    :raises TypeError: if precision is not an integer of 32 bits.
    )")
      .def("decrypt_decode_phi", &L::decryptDecodePhi, R"(
    Decrypts and decodes the model coefficients which were computed by
    fitMultipleLinearRegression() function.

    :return: The intercept, then the coefficient of each feature column; empty before a
        fit.
    :rtype: List[float]
    :raises RuntimeError: if the context has no secret key.
    )");
}

} // namespace norvanta::python
