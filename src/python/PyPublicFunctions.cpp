// PublicFunctions: which public keys (encryption, relinearization, rotations,
// conjugation) a context generates and saves.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyConversions.h"
#include "PyIntVectors.h"

#include "norvanta/hebase/PublicFunctions.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

// Lets Python choose which public keys a context should have, through a parameter class with one
// property for each kind of key. The two enums are registered ahead of that class, so that the
// signatures of its rotate and conjugate properties can show their Python names. The rotation
// offsets are kept apart from the rotate property, and a non-empty set is supported only together
// with CUSTOM_ROTATIONS. They enter through two overloads of set_rotation_steps, tried in the
// order written, and come back as an int32 array.
void bindPublicFunctions(py::module_& m)
{
  // No export_values: the members are reached through their enum only, since
  // "FALSE" and "TRUE" would be confusing names at module level.
  py::enum_<RotationSetType>(m, "RotationSetType",
                             "A type describing the set of rotations supported by an HeContext.")
      .value("NO_ROTATIONS", NO_ROTATIONS, "Rotations are not supported")
      .value("DEFAULT_ROTATIONS", DEFAULT_ROTATIONS,
             "The default rotation set of the used HeContext is supported")
      .value("CUSTOM_ROTATIONS", CUSTOM_ROTATIONS, "A user-specified rotation set is supported");
  // The text must be the name under which the enum was registered just above; when one is renamed,
  // the other has to follow.
  refuseValuesOutsideEnum<RotationSetType>(m, "RotationSetType");

  py::enum_<ConjugationSupport>(m, "ConjugationSupport",
                                "A type describing the conjugation support of an HeContext.")
      .value("FALSE", CONJUGATION_SUPPORT_FALSE, "Conjugation is not supported")
      .value("DEFAULT", CONJUGATION_SUPPORT_DEFAULT,
             "Conjugation support is set to the default option for the used library")
      .value("TRUE", CONJUGATION_SUPPORT_TRUE, "Conjugation is supported");
  // Without this, a ConjugationSupport built from an integer that matches no member could reach
  // setConjugate through the conjugate property.
  refuseValuesOutsideEnum<ConjugationSupport>(m, "ConjugationSupport");

  using PF = PublicFunctions;
  // JsonBasedParameters has to be registered before this function runs, as pybind11 raises an
  // error for a class whose base it does not know.
  py::class_<PF, JsonBasedParameters, std::shared_ptr<PF>>(
      m, "PublicFunctions",
      "A struct specifying the functionalities that should be supported by the public keys of "
      "an HeContext.")
      .def(py::init<>(),
           "Constructor. Creates a PublicFunctions with support for default functionalities."
           "\n\nRaises nothing.")
      .def_property("encrypt", &PF::encrypt, &PF::setEncrypt,
                    "Whether the public keys support encryption (bool)."
                    "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_property("relinearize", &PF::relinearize, &PF::setRelinearize,
                    "Whether the public keys support relinearization (bool)."
                    "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_property("rotate", &PF::rotate, &PF::setRotate,
                    "Which rotation keys are made (RotationSetType); with CUSTOM_ROTATIONS "
                    "the offsets of set_rotation_steps."
                    "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_property("conjugate", &PF::conjugate, &PF::setConjugate,
                    "Whether the public keys support conjugation (ConjugationSupport)."
                    "\n\n:raises TypeError: when set to a value that does not convert to it.")
      // Two forms: an int32 array is taken as it is; anything else goes through a
      // checked conversion, so that no step is silently truncated or wrapped.
      .def(
          "set_rotation_steps",
          [](PF& self, const NumpyArray<int32_t>& steps) {
            // Reached only by arrays that are int32 already. noconvert keeps pybind11 from casting
            // other arrays, so a float array with 1.5 in it moves on to the second overload
            // instead of being cut to 1 here.
            self.setRotationSteps(numpyToVectorInt(steps));
          },
          py::arg("rotation_steps").noconvert(),
          R"(Sets the set of rotation offsets that can be performed with one step.

A non-empty set is supported only when rotate is CUSTOM_ROTATIONS.

:param rotation_steps: the rotation offsets, in order.
:type rotation_steps: numpy.ndarray[numpy.int32]
:raises ValueError: if an offset is not a whole number or does not fit in 32 bits.)")
      .def(
          "set_rotation_steps",
          [](PF& self, const py::object& steps) {
            // A py::object parameter accepts every argument, so this overload has to stay second;
            // placed first, it would also catch the int32 arrays. An offset of 2.5 is refused as
            // not whole, and 2147483648 as one more than the largest 32-bit value.
            self.setRotationSteps(toExactIntVector(steps, "set_rotation_steps"));
          },
          py::arg("rotation_steps"))
      .def(
          "get_rotation_steps",
          [](const PF& self) { return vectorIntToNumpy(self.getRotationSteps()); },
          R"(When rotate is CUSTOM_ROTATIONS, returns the set of rotation offsets that can be
performed with one step.

:rtype: numpy.ndarray[numpy.int32]

Raises nothing.)")
      .def("clear", &PF::clear, "Turns off support for all functionalities.\n\nRaises nothing.");
}

} // namespace norvanta::python
