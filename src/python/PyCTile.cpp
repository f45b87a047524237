/*
 * Registers the ciphertext class CTile with Python. In-place operations are mostly bound straight
 * to C++ member functions and change the tile they are called on, while the ones that yield a new
 * tile go through small lambdas that move the result into a std::shared_ptr with share() and tie
 * it to its HE context. Docstrings are joined from a description and shared constants listing the
 * exceptions, so the constant picked for a method has to match what that method does. Arguments
 * that need a stricter reading than pybind11's own, such as a rotation offset or an integer
 * multiplier, arrive as py::object or StrictLong.
 */
#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyNumbers.h"
#include "PyProgress.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// A tile computed from `self`, returned as a new Python object tied to the context.
std::shared_ptr<CTile> share(CTile&& t) { return std::make_shared<CTile>(std::move(t)); }

// What the families of operations check before they change anything, said once here
// so that each method's docstring names the same exceptions as the checks raise.
const std::string RAISES_EMPTY = "\n\n:raises ValueError: if the tile is empty.";
// For methods with a second operand that do not rescale: the additions, the subtractions and the
// raw products. The leading blank line ends the description paragraph, so that the field list is
// read as a block of its own. Keep this definition above RAISES_RESCALED_OPERANDS, which copies
// it: namespace-scope strings of one source file are constructed in the order they are written,
// and reading one before its construction is undefined behaviour.
const std::string RAISES_OPERANDS =
    "\n\n:raises ValueError: if this tile or other is empty, or other belongs to another HE "
    "context.";
// For products that end with a rescale: multiply, multiply_tile, multiply_plain and the get_ forms
// that return a new tile. Rescaling lowers the chain index, so an operand at index 1 can still
// drop to 0 while one at 0 has nowhere to go. The raw products leave rescaling out and therefore
// take RAISES_OPERANDS; a binding that switches between a raw and a full member needs its constant
// switched too. The added entry opens with a single newline because the copied text already holds
// the blank line.
const std::string RAISES_RESCALED_OPERANDS =
    RAISES_OPERANDS + "\n:raises ValueError: if this tile, or other when it is a ciphertext, is at "
                      "chain index 0 on a context with explicit chain indices: no chain index is "
                      "left to rescale into.";
// The one-operand counterpart, used by square, rescale and rescale_raw. square_raw takes
// RAISES_EMPTY instead, as it stops before the step that needs a lower chain index, whereas
// rescale_raw is that step itself and keeps the longer text.
const std::string RAISES_RESCALED =
    RAISES_EMPTY + "\n:raises ValueError: if the tile is at chain index 0 on a context with "
                   "explicit chain indices.";
// For the float and complex scalar overloads, where a NaN or an infinity can arrive:
// add_scalar(float("nan")) is the case meant here, while add_scalar(2.5) passes this check. The
// int overloads use RAISES_EMPTY alone, since a Python int has no non-finite value.
const std::string RAISES_NON_FINITE =
    RAISES_EMPTY + "\n:raises ValueError: if the scalar is not finite.";
// A suffix, not a complete block: it opens with one newline only and so must follow a constant
// that has already started the field list. RAISES_NON_FINITE + RAISES_COMPLEX, for example, gives
// a blank line and then three entries: empty tile, scalar not finite, no complex support. Used
// alone, it would run on from the description's paragraph. The methods without a scalar,
// multiply_imaginary_unit and nullify_imaginary_part, join it to RAISES_EMPTY instead.
const std::string RAISES_COMPLEX =
    "\n:raises RuntimeError: if the context does not support complex numbers.";

} // namespace

// Adds the class to m. Tile has to be registered before this runs, because pybind11 refuses a
// class whose named base it does not know yet. The docstrings built with withRaises() or + are
// temporaries whose c_str() is handed to def(); they live until the end of the full expression and
// pybind11 copies the text while it registers the function, so no pointer into them outlasts the
// chain.
void bindCTile(py::module_& m)
{
  using C = CTile;
  // Naming Tile as the base lets a CTile be passed wherever a binding takes a Tile, as add_tile
  // and multiply_tile do, and lets Python see the methods bound on Tile. The holder is
  // std::shared_ptr to match what share() and the copying lambdas return; with another holder
  // type, those returned pointers could not be adopted by the Python object.
  py::class_<C, Tile, std::shared_ptr<C>> c(m, "CTile", R"(
A class representing a ciphertext. It is called a tile because several of them are
usually combined to hold a more complicated object, such as a matrix. For lower-level
effects of the operations (for example on the chain index) see the documentation of the
underlying encryption scheme. A CTile keeps its HE context alive.)");
  // In keep_context_alive the number names the object to be tied, counted as in pybind11's call
  // policies: 1 is the object under construction, 0 the returned value. A new binding that returns
  // a CTile needs the 0 form, as get_multiply has. __deepcopy__ ignores its memo dictionary
  // because Python's copy.deepcopy records the result itself. In the scalar overloads further
  // down, multiply_scalar(3) reaches the integer form, 2.5 the float form and 1j the complex one;
  // multiply_scalar_raw has no integer form, so there 3 arrives as the double 3.0.
  // rotate(2147483648), one past the 32-bit range, gives the ValueError of its docstring.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        "A constructor from HeContext, constructs an empty object.\n\n"
        ":param he: the context the ciphertext belongs to.\n:type he: HeContext\n\n"
        "Raises nothing.")
      .def(py::init([](const C& src) { return std::make_shared<C>(src); }), py::arg("src"),
           keep_context_alive<1>(),
           "Copy constructor.\n\n:param src: the object to copy.\n:type src: CTile\n"
           ":raises MemoryError: if the copy cannot be allocated.")
      .def("__copy__", [](const C& self) { return std::make_shared<C>(self); },
           keep_context_alive<0>())
      .def(
          "__deepcopy__",
          [](const C& self, const py::dict&) { return std::make_shared<C>(self); },
          keep_context_alive<0>())
      .def("conjugate", &C::conjugate, withRaises("Conjugates every slot, in place.",
                                                  RAISES_EMPTY).c_str())
      .def(
          "get_conjugate", [](const C& self) { return share(self.getConjugate()); },
          keep_context_alive<0>(), withRaises("Returns a conjugated copy.\n\n:rtype: CTile",
                                              RAISES_EMPTY).c_str())
      .def("conjugate_raw", &C::conjugateRaw, withRaises("See conjugate().", RAISES_EMPTY).c_str())
      .def("add", &C::add, py::arg("other"), (R"(Adds other to this ciphertext, in place.

The chain indices are matched first; other is never changed.

:param other: the ciphertext to add.
:type other: CTile)" + RAISES_OPERANDS).c_str())
      .def("add_raw", &C::addRaw, py::arg("other"), withRaises("See add().\n\n:type other: CTile",
                                                               RAISES_OPERANDS).c_str())
      .def("add_tile", &C::addTile, py::arg("other"),
           withRaises("Adds a CTile or a PTile, in place.\n\n:type other: Tile",
                      RAISES_OPERANDS).c_str())
      .def("add_tile_raw", &C::addTileRaw, py::arg("other"),
           withRaises("See add_tile().\n\n:type other: Tile", RAISES_OPERANDS).c_str())
      .def("sub_tile", &C::subTile, py::arg("other"),
           withRaises("Subtracts a CTile or a PTile, in place.\n\n:type other: Tile",
                      RAISES_OPERANDS).c_str())
      .def("sub_tile_raw", &C::subTileRaw, py::arg("other"),
           withRaises("See sub_tile().\n\n:type other: Tile", RAISES_OPERANDS).c_str())
      .def("multiply_tile", &C::multiplyTile, py::arg("other"),
           withRaises("Multiplies by a CTile or a PTile, in place.\n\n:type other: Tile",
               RAISES_RESCALED_OPERANDS).c_str())
      .def("multiply_tile_raw", &C::multiplyTileRaw, py::arg("other"),
           withRaises("See multiply_tile().\n\n:type other: Tile", RAISES_OPERANDS).c_str())
      .def("multiply", &C::multiply, py::arg("other"),
           (R"(Multiplies this ciphertext by other, in place.

With automatic bootstrapping on, an operand at the minimal chain index for
bootstrapping is bootstrapped first (other only as a copy).

:type other: CTile)" + RAISES_RESCALED_OPERANDS).c_str())
      .def("multiply_raw", &C::multiplyRaw, py::arg("other"),
           withRaises("See multiply(); without relinearization and rescaling.\n\n:type other: CTile",
               RAISES_OPERANDS).c_str())
      .def(
          "get_multiply", [](const C& self, const C& other) { return share(self.getMultiply(other)); },
          py::arg("other"), keep_context_alive<0>(),
          withRaises("Returns the product as a new object.\n\n:type other: CTile\n:rtype: CTile",
              RAISES_RESCALED_OPERANDS).c_str())
      .def(
          "get_multiply_raw",
          [](const C& self, const C& other) { return share(self.getMultiplyRaw(other)); },
          py::arg("other"), keep_context_alive<0>(),
          withRaises("See get_multiply().\n\n:type other: CTile\n:rtype: CTile",
                     RAISES_OPERANDS).c_str())
      .def("sub", &C::sub, py::arg("other"),
           withRaises("Subtracts other from this ciphertext, in place.\n\n:type other: CTile",
               RAISES_OPERANDS).c_str())
      .def("sub_raw", &C::subRaw, py::arg("other"), withRaises("See sub().\n\n:type other: CTile",
                                                               RAISES_OPERANDS).c_str())
      .def("add_plain", &C::addPlain, py::arg("other"),
           withRaises("Adds a plaintext, in place; other is never changed.\n\n:type other: PTile",
               RAISES_OPERANDS).c_str())
      .def("add_plain_raw", &C::addPlainRaw, py::arg("other"),
           withRaises("See add_plain().\n\n:type other: PTile", RAISES_OPERANDS).c_str())
      .def("sub_plain", &C::subPlain, py::arg("other"),
           withRaises("Subtracts a plaintext, in place.\n\n:type other: PTile",
                      RAISES_OPERANDS).c_str())
      .def("sub_plain_raw", &C::subPlainRaw, py::arg("other"),
           withRaises("See sub_plain().\n\n:type other: PTile", RAISES_OPERANDS).c_str())
      .def("multiply_plain", &C::multiplyPlain, py::arg("other"),
           withRaises("Multiplies by a plaintext, in place.\n\n:type other: PTile",
                      RAISES_RESCALED_OPERANDS)
               .c_str())
      .def("multiply_plain_raw", &C::multiplyPlainRaw, py::arg("other"),
           withRaises("See multiply_plain().\n\n:type other: PTile", RAISES_OPERANDS).c_str())
      .def(
          "get_multiply_plain",
          [](const C& self, const PTile& other) { return share(self.getMultiplyPlain(other)); },
          py::arg("other"), keep_context_alive<0>(),
          withRaises("Returns the product with a plaintext as a new object.\n\n:type other: PTile\n"
              ":rtype: CTile",
              RAISES_RESCALED_OPERANDS)
              .c_str())
      .def(
          "get_multiply_plain_raw",
          [](const C& self, const PTile& other) { return share(self.getMultiplyPlainRaw(other)); },
          py::arg("other"), keep_context_alive<0>(),
          withRaises("See get_multiply_plain().\n\n:type other: PTile\n:rtype: CTile",
                     RAISES_OPERANDS)
              .c_str())
      .def("square", &C::square, withRaises("Squares every slot, in place.",
                                            RAISES_RESCALED).c_str())
      .def("square_raw", &C::squareRaw, withRaises("See square().", RAISES_EMPTY).c_str())
      .def(
          "rotate", [](C& self, py::object n) { self.rotate(toInt32(n, "rotation offset")); },
          py::arg("n"), R"(Rotates left by n slots, in place.

Afterwards slot i holds what slot i + n held (cyclically); a negative n rotates right.

:type n: int
:raises TypeError: if n is not an integer.
:raises ValueError: if n is outside the 32-bit range, or the tile is empty.)")
      .def("multiply_by_changing_scale", &C::multiplyByChangingScale, py::arg("factor"),
           R"(Multiplies every slot by factor by changing only the attached scale.

:type factor: float
:raises RuntimeError: if the backend does not support it.)")
      // Overloads of a scalar member go from the narrowest type to the widest:
      // pybind11 takes the first that accepts the argument, and its float accepts
      // an int and its complex a float, so a wider type listed first would take a
      // narrower value through its own path.
      .def("add_scalar", py::overload_cast<int>(&C::addScalar), py::arg("scalar"),
           withRaises("Adds a scalar to every slot.\n\n:type scalar: int", RAISES_EMPTY).c_str())
      .def("add_scalar", py::overload_cast<double>(&C::addScalar), py::arg("scalar"),
           withRaises("Adds a scalar to every slot.\n\n:type scalar: float",
                      RAISES_NON_FINITE).c_str())
      .def("add_scalar", py::overload_cast<const std::complex<double>&>(&C::addScalar),
           py::arg("scalar"),
           withRaises("Adds a scalar to every slot.\n\n:type scalar: complex",
               RAISES_NON_FINITE + RAISES_COMPLEX)
               .c_str())
      // The integer overload takes only integers: a float of any kind (a numpy
      // float32 scalar included) goes on to the float or complex overload.
      .def(
          "multiply_scalar", [](C& self, StrictLong s) { self.multiplyScalar(s.value); },
          py::arg("scalar"),
          withRaises("Multiplies every slot by an integer (no automatic bootstrapping).\n\n:type "
                     "scalar: int",
              RAISES_EMPTY)
              .c_str())
      .def("multiply_scalar", py::overload_cast<double>(&C::multiplyScalar), py::arg("scalar"),
           withRaises("Multiplies every slot by a scalar; a whole number takes the integer "
                      "path.\n\n"
               ":type scalar: float",
               RAISES_NON_FINITE)
               .c_str())
      .def("multiply_scalar", py::overload_cast<const std::complex<double>&>(&C::multiplyScalar),
           py::arg("scalar"),
           withRaises("Multiplies every slot by a scalar.\n\n:type scalar: complex",
               RAISES_NON_FINITE + RAISES_COMPLEX)
               .c_str())
      .def("multiply_scalar_raw", py::overload_cast<double>(&C::multiplyScalarRaw),
           py::arg("scalar"),
           withRaises("See multiply_scalar().\n\n:type scalar: float", RAISES_NON_FINITE).c_str())
      .def("multiply_scalar_raw",
           py::overload_cast<const std::complex<double>&>(&C::multiplyScalarRaw),
           py::arg("scalar"),
           withRaises("See multiply_scalar().\n\n:type scalar: complex",
                      RAISES_NON_FINITE + RAISES_COMPLEX)
               .c_str())
      .def("multiply_imaginary_unit", &C::multiplyImaginaryUnit,
           withRaises("Multiplies every slot by the imaginary unit, in place.",
                      RAISES_EMPTY + RAISES_COMPLEX)
               .c_str())
      .def("nullify_imaginary_part", &C::nullifyImaginaryPart,
           withRaises("Sets the imaginary part of every slot to zero, in place.",
               RAISES_EMPTY + RAISES_COMPLEX)
               .c_str())
      .def("relinearize", &C::relinearize,
           "Relinearizes the ciphertext; ignored when not needed or not supported.\n\n"
           ":raises RuntimeError: if the backend needs relinearization keys and the context has "
           "none.")
      .def("rescale", &C::rescale, withRaises("Rescales the ciphertext, lowering its chain index.",
                                              RAISES_RESCALED).c_str())
      .def("rescale_raw", &C::rescaleRaw, withRaises("See rescale().", RAISES_RESCALED).c_str())
      .def("negate", &C::negate, withRaises("Negates every slot, in place.", RAISES_EMPTY).c_str())
      .def("inner_sum", py::overload_cast<>(&C::innerSum),
           "The same as inner_sum(1, slot_count(), False): every slot gets the sum of all slots.")
      .def("inner_sum", py::overload_cast<int, int, bool>(&C::innerSum), py::arg("rot1"),
           py::arg("rot2"), py::arg("reverse") = false,
           R"(For r = rot1, 2*rot1, 4*rot1, ... below rot2, adds a copy rotated by r (by -r when reverse).

:type rot1: int
:type rot2: int
:type reverse: bool
:raises ValueError: if an offset is below 1.)")
      .def("sum_exp_by_squaring_left_to_right", &C::sumExpBySquaringLeftToRight, py::arg("n"),
           withRaises("Slot i gets the sum of slots i to i+n-1 (cyclically).\n\n:type n: int",
               RAISES_EMPTY)
               .c_str())
      .def("sum_exp_by_squaring_right_to_left", &C::sumExpBySquaringRightToLeft, py::arg("n"),
           withRaises("See sum_exp_by_squaring_left_to_right().\n\n:type n: int",
               RAISES_EMPTY)
               .c_str())
      .def("clear_last_n_slots", &C::clearLastNSlots,
           R"(clear_last_n_slots(self, n)

Sets the last n slots to zero (through a plaintext multiplication).

:type n: int
:raises ValueError: if n is below 0 or above the slot count.)")
      .def("bootstrap", &C::bootstrap, py::arg("bootstrap_config") = py::none(),
           py::call_guard<LongCall>(),
           R"(Bootstraps the ciphertext, raising its chain index.

:type bootstrap_config: Optional[BootstrapConfig]
:raises RuntimeError: if the context does not support bootstrapping.)")
      .def("to_device", &C::toDevice, py::arg("type"), py::arg("device_id") = 0,
           R"(Moves the ciphertext to a device.

:type type: DeviceType
:param device_id: from 0 to n-1 for n devices of the type.
:type device_id: int
:raises ValueError: for a type other than DEVICE_CPU and DEVICE_GPU.)")
      .def("get_current_device", &C::getCurrentDevice,
           "Returns the device the ciphertext is on.\n\n:rtype: DeviceType, int\n\nRaises nothing.")
      .def("get_size", &C::getSize,
           "Returns the number of polynomials of the ciphertext.\n\n:rtype: int\n"
           ":raises RuntimeError: if the backend does not report it.")
      .def("is_empty", &C::isEmpty,
           "Returns whether the tile holds no encryption.\n\n:rtype: bool\n\nRaises nothing.")
      .def("get_estimated_memory_usage_bytes", &C::getEstimatedMemoryUsageBytes,
           "Returns the backend's estimate of the memory used, or -1.\n\n:rtype: int\n\n"
           "Raises nothing.")
      .def(
          "get_he_context",
          [](const C& self) {
            // Looks up the Python object that already stands for the context instead of casting
            // the C++ reference, which could make pybind11 build a second wrapper. The caller thus
            // gets the context object that Python code holds.
            py::object he = findContextObject(self.getHeContext());
            // Tests for a null handle, not for Python truthiness: a py::object holding None would
            // count as present. Without this test a null result would reach pybind11, which
            // reports it as a TypeError about an unconvertible return value; std::runtime_error
            // becomes the RuntimeError promised in the docstring.
            if (!he)
              throw std::runtime_error("The HE context of this CTile is not held by Python");
            // Returned by value, so the caller receives a strong reference of its own and the
            // context object stays alive even after this tile is gone. That is why this binding
            // needs no keep_context_alive.
            return he;
          },
          "Returns the context of this ciphertext.\n\n:rtype: HeContext\n"
          ":raises RuntimeError: if no Python object holds the context.")
      .def("assert_correct_scale", &C::assertCorrectScale, py::arg("message") = "",
           py::arg("warn_epsilon") = 1e-20, py::arg("error_epsilon") = 1e-10,
           py::arg("fix") = true, py::arg("target_scale") = -1.0,
           R"(Checks the attached scale against the expected one; optionally sets it.

:type message: str
:type warn_epsilon: float
:type error_epsilon: float
:type fix: bool
:param target_scale: the expected scale; negative for the context's accurate scale.
:type target_scale: float
:raises RuntimeError: if the scale differs beyond error_epsilon.)");
}

} // namespace norvanta::python
