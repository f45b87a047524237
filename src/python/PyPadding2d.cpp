// Padding of a two-dimensional array and the metadata of a plain tensor.

#include "PyBindings.h"

#include "norvanta/math/Padding2d.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

// The four amounts are bound as properties with a checking setter instead of def_readwrite, which
// would write any converted int straight into the field.
void bindPadding2d(py::module_& m)
{
  // Each amount refuses a negative number where it is set, naming its side.
  const auto amount = [](int Padding2d::*member, const char* side) {
    // The setter captures by value because pybind11 keeps it long after this function has
    // returned. side may stay a bare pointer, as the callers pass string literals.
    return [member, side](Padding2d& p, int value) {
      // The check runs before the assignment, so a refused value leaves the field alone: with left
      // at 2, setting it to -1 raises ValueError and left still reads 2.
      p.*member = Padding2d::checkedAmount(side, value);
    };
  };
  // Conversion to a C++ int happens in pybind11 before any of this code runs, which is why the two
  // errors differ: 2147483648 or 1.5 fails to convert and gives TypeError, while -1 converts and
  // is then refused with ValueError. Printable must be registered first, as it is the base.
  py::class_<Padding2d, Printable, std::shared_ptr<Padding2d>>(m, "Padding2d", R"(
    A structure to hold padding for a 2d array. Used for specifying
    convolution and mean pooling padding.
    )")
      .def(py::init<>(), R"(
    A constructor that creates a Padding2d with default values (all zero).

    Raises nothing.
    )")
      .def(py::init<int, int, int, int>(), py::arg("left"), py::arg("right"), py::arg("up"),
           py::arg("down"), R"(
    Construct a new Padding 2d object

    :param left: Left padding
    :type left: int
    :param right: Right padding
    :type right: int
    :param up: Up padding
    :type up: int
    :param down: Down padding
    :type down: int
    :raises ValueError: if a value is negative.
    :raises TypeError: if a value is not an integer of 32 bits.
    )")
      .def("all_zero", &Padding2d::allZero, R"(
    Returns whether all padding values are zero.

    Raises nothing.
    )")
      .def("set", &Padding2d::set, py::arg("left"), py::arg("right"), py::arg("up"),
           py::arg("down"), R"(
    Sets the four padding values.

    :param left: the padding on the left.
    :param right: the padding on the right.
    :param up: the padding above.
    :param down: the padding below.
    :raises ValueError: if a value is negative; the padding is then unchanged.
    :raises TypeError: if a value is not an integer of 32 bits.
    )")
      .def("get_max_left_right", &Padding2d::getMaxLeftRight, R"(
    Returns the maximum of left and right padding

    Raises nothing.
    )")
      .def("get_max_up_down", &Padding2d::getMaxUpDown, R"(
    Returns the maximum of up and down padding

    Raises nothing.
    )")
      .def_property("left", [](const Padding2d& p) { return p.left; },
                    amount(&Padding2d::left, "left"), "Left padding"
                    "\n\n:raises ValueError: when set to a negative number."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_property("right", [](const Padding2d& p) { return p.right; },
                    amount(&Padding2d::right, "right"), "Right padding"
                    "\n\n:raises ValueError: when set to a negative number."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_property("up", [](const Padding2d& p) { return p.up; }, amount(&Padding2d::up, "up"),
                    "Up padding"
                    "\n\n:raises ValueError: when set to a negative number."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_property("down", [](const Padding2d& p) { return p.down; },
                    amount(&Padding2d::down, "down"), "Down padding"
                    "\n\n:raises ValueError: when set to a negative number."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.");
}

// Python gets no setters here. An object made with the empty constructor is filled through the
// load_from_buffer it inherits from SaveableBasic; filled ones also come from a plain model's
// get_inputs_plain_tensor_metadata.
void bindPlainShape(py::module_& m)
{
  // Needs bindSaveableBasic to have run, which in turn needs bindPrintable. The sizes reach Python
  // as a list converted by pybind11/stl.h, so changing that list does not change the PlainShape.
  py::class_<PlainShape, SaveableBasic, std::shared_ptr<PlainShape>>(
      m, "PlainShape", "A class to hold metadata of a plain tensor.")
      .def(py::init<>(), "Construct a new empty PlainShape object.\n\nRaises nothing.")
      .def("get_shape", &PlainShape::getShape, R"(Returns the sizes of the dimensions.

:rtype: list of int

Raises nothing.)")
      .def("get_batch_dimension", &PlainShape::getBatchDim,
           R"(Returns the index of the batch dimension, or None when there is none.

:rtype: int or None

Raises nothing.)");
}

} // namespace norvanta::python
