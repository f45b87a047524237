// The plain tensor of doubles: a bridge between numpy arrays and the library's
// tensor. Every conversion copies, so no tensor shares memory with an array.

#include "PyBindings.h"
#include "PyConversions.h"

#include "norvanta/math/DoubleTensor.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

// An array comes in through the constructor, the tensor is then changed or compared as an object,
// and to_numpy gives its values back. Because that array is a copy, it does not follow a later
// add_scalar; to_numpy has to be called again to see the new values.
void bindDoubleTensor(py::module_& m)
{
  // With a unique_ptr holder the Python object is the sole owner of its tensor. A bound function
  // that takes or returns a shared_ptr to DoubleTensor would not fit this holder, so both sides
  // would have to change together.
  py::class_<DoubleTensor, std::unique_ptr<DoubleTensor>>(m, "DoubleTensor", R"(
        A thin wrapper over a boost::numeric::ublas::tensor<double> object.
        Uses the first-order convention.
      )")
      .def(py::init([](const NumpyArray<double>& arr) {
             // The temporary tensor made from the array initialises the heap object that Python
             // then owns, so the array may be changed or released afterwards. An array of shape
             // (2, 3) gives a 2 by 3 tensor.
             return std::make_unique<DoubleTensor>(numpyToDoubleTensor(arr));
           }),
           py::arg("values"),
           "Constructs a tensor holding the values of an array, with its shape.\n\n"
           ":param values: the values.\n:type values: numpy.ndarray\n"
           ":raises ValueError: for a dimension above 2^31-1, a dimension of size 0 in an "
           "array of two or more dimensions, or too many elements.\n"
           ":raises TypeError: for values that do not convert to an array of numbers.")
      .def("to_numpy", &doubleTensorToNumpy,
           "Returns the tensor as a numpy array of its shape.\n\n:rtype: numpy.ndarray\n"
           ":raises MemoryError: if the array cannot be allocated.")
      .def("add_scalar", &DoubleTensor::addScalar, py::arg("val"), R"(
        Adds given scalar to all elements.

        :param val: the scalar to add.
        :type val: double

        Raises nothing.
      )")
      .def("assert_equals", &DoubleTensor::assertEquals, py::arg("other"), py::arg("title"),
           py::arg("eps") = 1e-05, py::arg("relative") = false, R"(
        Verifies this tensor equals other tensor. Returns the mean squared
        error (MSE).

        :param other: The other tensor to verify equality to.
        :type other: DoubleTensor
        :param title: A title to print in case the assertion fails.
        :type title: str
        :param eps: The maximal diff allowed in each slot between this and
                    other. Defaults to 1e-5.
        :type eps: float
        :param relative: Whether to apply comparison with respect to relative
                         difference between values. Defaults to false.
        :type relative: bool
        :raises ValueError: if the shapes differ.
        :raises RuntimeError: if a value differs by more than eps (or is NaN), after
                              printing the first such value, with title, to standard
                              output.
      )");
}

} // namespace norvanta::python
