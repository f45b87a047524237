// Tile: what ciphertext and plaintext tiles share (scale, chain index, slots).

#include "PyBindings.h"

#include "norvanta/hebase/Tile.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

void bindTile(py::module_& m)
{
  py::class_<Tile, Saveable, std::shared_ptr<Tile>>(
      m, "Tile", "A class representing a tile: a vector of numbers, either encrypted or encoded.")
      .def("set_scale", &Tile::setScale, py::arg("scale"),
           R"(Sets the attached metadata scale of the plaintext or ciphertext. This may
change the way its content is interpreted.

:param scale: the new scale.
:type scale: float
:raises RuntimeError: if not supported.)")
      .def("get_scale", &Tile::getScale, R"(Returns the attached metadata scale.

:rtype: float)")
      .def("reduce_chain_index", &Tile::reduceChainIndex,
           R"(Reduces the chain index by 1. Ignored if not supported.

:raises RuntimeError: if the chain index is already at its lowest value.)")
      .def("set_chain_index", &Tile::setChainIndex, py::arg("chain_index"),
           R"(Sets the chain index to the given value, which must not exceed the current
one. Ignored if not supported.

:param chain_index: the new chain index.
:type chain_index: int
:raises RuntimeError: if the value is higher than the current one.)")
      .def("get_chain_index", &Tile::getChainIndex,
           R"(Returns the chain index: a non-negative integer, or a negative value if not
supported.

:rtype: int)")
      .def("slot_count", &Tile::slotCount, R"(Returns the number of slots of the plaintext or
ciphertext.

:rtype: int)");
}

} // namespace norvanta::python
