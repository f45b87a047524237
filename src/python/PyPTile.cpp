/*
 * Registers PTile with a Python module as a subclass of Tile, held by std::shared_ptr. The
 * constructor from a context, the copy constructor and the two copy hooks each carry a
 * keep_context_alive policy, so that a new tile reachable from Python is tied to its HE context.
 * The remaining methods are bound straight to their C++ counterparts, and an exception they throw
 * reaches Python through pybind11's translation.
 */
#include "PyBindings.h"
#include "PyContextTie.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace norvanta::python {

void bindPTile(py::module_& m)
{
  // Tile must be registered before this runs, since pybind11 throws on an unknown base class. The
  // policy's index follows pybind11's counting: 1 is self, the object under construction, and 0 is
  // the return value, which is where __copy__ and __deepcopy__ deliver theirs. copy.deepcopy
  // passes a memo dict; it is accepted and ignored, so both hooks run the same C++ copy
  // constructor.
  py::class_<PTile, Tile, std::shared_ptr<PTile>>(m, "PTile", R"(
A class representing an encoded (unencrypted) plaintext. It is called a tile because
several of them are usually combined to hold a larger object, such as a matrix. A PTile
keeps its HE context alive.)")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
           "A constructor from HeContext, constructs an empty object.\n\n"
           ":param he: the context the plaintext belongs to.\n:type he: HeContext\n\n"
           "Raises nothing.")
      .def(py::init([](const PTile& src) { return std::make_shared<PTile>(src); }),
           py::arg("src"), keep_context_alive<1>(),
           "Copy constructor.\n\n:param src: the object to copy.\n:type src: PTile\n"
           ":raises MemoryError: if the copy cannot be allocated.")
      .def("add", &PTile::add, py::arg("other"),
           "Adds the content of other to this plaintext, slot by slot.\n\n:type other: PTile\n"
           ":raises ValueError: if other belongs to another HE context.")
      .def("to_device", &PTile::toDevice, py::arg("type"), py::arg("device_id") = 0,
           R"(Moves the plaintext to a device.

:param type: the device type.
:type type: DeviceType
:param device_id: the device id, from 0 to n-1 for n devices of the type.
:type device_id: int
:raises ValueError: for a type other than DEVICE_CPU and DEVICE_GPU.)")
      .def("get_current_device", &PTile::getCurrentDevice,
           "Returns the device the plaintext is on.\n\n:rtype: DeviceType, int\n\nRaises nothing.")
      .def("is_all_zeroes", &PTile::isAllZeroes,
           "Returns whether the plaintext encodes all zeroes.\n\n:rtype: bool\n"
           ":raises RuntimeError: on OpenFHE and lattigo, which do not tell.")
      .def("__copy__", [](const PTile& self) { return std::make_shared<PTile>(self); },
           keep_context_alive<0>())
      .def(
          "__deepcopy__",
          [](const PTile& self, const py::dict&) { return std::make_shared<PTile>(self); },
          keep_context_alive<0>());
}

} // namespace norvanta::python
