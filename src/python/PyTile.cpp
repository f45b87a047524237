// Tile: what ciphertext and plaintext tiles share (scale, chain index, slots).

#include "PyBindings.h"

#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/Tile.h"

#include <pybind11/pybind11.h>

#include <sstream>

namespace py = pybind11;

namespace norvanta::python {

// Serves as both __repr__ and __str__. Exceptions from the getters are caught here, because one
// leaving a repr would replace the error message or traceback that asked for it. With chain index
// 5, scale 1024 and 8192 slots, the part in brackets reads chain_index=5, scale=1024, slots=8192.
std::string tileSummary(const Tile& t)
{
  // Metadata only: a repr appears in every TypeError text and traceback, and must
  // never decrypt (debug_print is the explicit way to look inside).
  std::ostringstream out;
  out << t.getClassNameImpl() << "(";
  // Stays false for a Tile that is neither a CTile nor a PTile, which then goes on to the getters.
  // Emptiness is asked first because an empty tile may have no scale or chain index to return.
  bool empty = false;
  if (const auto* c = dynamic_cast<const CTile*>(&t))
    empty = c->isEmpty();
  else if (const auto* p = dynamic_cast<const PTile*>(&t))
    empty = p->getPlaintext().isEmpty();
  if (empty) {
    out << "empty";
  } else {
    // The stream keeps its default of six significant digits, so a scale of 2 to the 40th,
    // 1099511627776, shows as 1.09951e+12.
    try {
      out << "chain_index=" << t.getChainIndex() << ", scale=" << t.getScale();
    } catch (const std::exception&) {
      out << "no metadata";
    }
  }
  try {
    // Read into a local before anything is written, so that a throw from slotCount leaves no label
    // without a number in the text.
    const int slots = t.slotCount();
    out << ", slots=" << slots;
  } catch (const std::exception&) {
  }
  out << ")";
  return out.str();
}

void bindTile(py::module_& m)
{
  // Saveable must be bound before this runs, since pybind11 refuses an unknown base class. No
  // py::init is given, so Python cannot construct a bare Tile.
  py::class_<Tile, Saveable, std::shared_ptr<Tile>>(
      m, "Tile", "A class representing a tile: a vector of numbers, either encrypted or encoded.")
      .def("__repr__", &tileSummary,
           "The tile's class, chain index, scale and slot count; never its values.")
      .def("__str__", &tileSummary,
           "The tile's class, chain index, scale and slot count; never its values.")
      .def("set_scale", &Tile::setScale, py::arg("scale"),
           R"(Sets the attached metadata scale of the plaintext or ciphertext. This may
change the way its content is interpreted.

:param scale: the new scale.
:type scale: float
:raises RuntimeError: if not supported.)")
      .def("get_scale", &Tile::getScale, R"(Returns the attached metadata scale.

:rtype: float
:raises RuntimeError: for an empty tile on OpenFHE, which keeps no scale for it.)")
      .def("reduce_chain_index", &Tile::reduceChainIndex,
           R"(Reduces the chain index by 1. Ignored if not supported.

:raises ValueError: if a ciphertext's chain index is already at its lowest value.
:raises RuntimeError: if a plaintext's chain index is already at its lowest value.)")
      .def("set_chain_index", &Tile::setChainIndex, py::arg("chain_index"),
           R"(Sets the chain index to the given value, which must not exceed the current
one. Ignored if not supported.

:param chain_index: the new chain index.
:type chain_index: int
:raises ValueError: if the value is above the top chain index, or for a ciphertext
    above the current one or below 0.
:raises RuntimeError: for a plaintext set below 0.)")
      .def("get_chain_index", &Tile::getChainIndex,
           R"(Returns the chain index: a non-negative integer, or a negative value if not
supported.

:rtype: int
:raises RuntimeError: for an empty tile on OpenFHE, which keeps no chain index for it.)")
      .def("slot_count", &Tile::slotCount, R"(Returns the number of slots of the plaintext or
ciphertext.

:rtype: int
:raises RuntimeError: if the context has not been initialised.)");
}

} // namespace norvanta::python
