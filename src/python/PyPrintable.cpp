/*
 * Binds the base classes through which the module's objects give their text and their bytes, along
 * with the verbosity levels and the settings that steer printing. Printable has to be registered
 * before SaveableBasic, which derives from it, and both before the classes built on them. A repr
 * goes through printableSummary, which chooses a text by the object's dynamic type, while
 * to_string calls Printable::toString directly. The print settings are one process-wide object
 * that Python edits in place.
 */
#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyConversions.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/base/JsonBasedParameters.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/Printable.h"
#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/Padding2d.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/math/tiletensor/TTDim.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Classes whose whole content is a configuration: their text is what a user wants to
// see in a repr, and holds nothing secret.
bool describesConfiguration(const Printable& p)
{
  // A pointer dynamic_cast gives null instead of throwing, so the chain works as a plain test. It
  // matches subclasses too: whatever derives from JsonBasedParameters shows its regular text in a
  // repr. Before deriving from a listed class, or listing another, make sure that its toString
  // reveals no weights, data or keys.
  return dynamic_cast<const HeConfigRequirement*>(&p) || dynamic_cast<const HeContext*>(&p) ||
         dynamic_cast<const HeProfile*>(&p) || dynamic_cast<const JsonBasedParameters*>(&p) ||
         dynamic_cast<const NumberConfig*>(&p) || dynamic_cast<const Padding2d*>(&p) ||
         dynamic_cast<const PlainShape*>(&p) || dynamic_cast<const TTDim*>(&p) ||
         dynamic_cast<const TTShape*>(&p);
}

// A repr appears in every TypeError text ("Invoked with: ..."), traceback and log line,
// where nobody asked to see an object's content, and with a context that holds the
// secret key the content would be decrypted. So a repr says what an object is and never
// shows the values it holds (weights, rows, keys); to_string() is the explicit way to
// look inside. Classes added later fall to the name-only form unless listed above.
std::string printableSummary(const py::object& self)
{
  // self is taken as a py::object because the last line needs its Python type as well. The cast
  // yields a reference to the existing C++ object, without a copy, and throws py::cast_error for
  // an object that is no Printable.
  const auto& p = self.cast<const Printable&>();
  // Tiles and tile tensors are caught first and get a metadata summary in place of toString, which
  // may decrypt. A PTile, for instance, is a Tile and ends here.
  if (const auto* t = dynamic_cast<const Tile*>(&p))
    return tileSummary(*t);
  if (const auto* t = dynamic_cast<const TileTensor*>(&p))
    return tileTensorSummary(*t);
  // Uses the level that to_string has as its default. A Padding2d, for instance, is neither a tile
  // nor a tile tensor, is on the list, and so returns here.
  if (describesConfiguration(p))
    return p.toString(VERBOSITY_REGULAR);
  // The name is that of the Python type, so a Python subclass called Mine of a class that falls
  // through prints as <Mine>.
  return "<" + py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() + ">";
}

} // namespace

void bindPrintable(py::module_& m)
{
  // The enum must be registered before Printable's to_string is bound: pybind11 converts the
  // default VERBOSITY_REGULAR to a Python object when def runs, and throws if the type is unknown
  // by then.
  py::enum_<Verbosity> verbosity(m, "Verbosity", "Verbosity levels.");
  verbosity.value("VERBOSITY_NONE", VERBOSITY_NONE)
      .value("VERBOSITY_LOW", VERBOSITY_LOW)
      .value("VERBOSITY_REGULAR", VERBOSITY_REGULAR)
      .value("VERBOSITY_DETAILED", VERBOSITY_DETAILED)
      .value("VERBOSITY_EXTRA_DETAILED", VERBOSITY_EXTRA_DETAILED)
      .export_values();
  // pybind11's own enum constructor takes any integer that fits the underlying type, including one
  // that names no level.
  refuseValuesOutsideEnum<Verbosity>(m, "Verbosity");
  // Levels compare with levels only: VERBOSITY_DETAILED == 3 is False, as a level is
  // not a number (pybind11 would compare the numbers of an unscoped C++ enum).
  auto sameLevel = [](const py::object& a, const py::object& b) {
    // The type test comes first and short-circuits, so py::int_ sees only two levels. Comparing a
    // level with the string "x" is False, where converting "x" to an int would throw.
    return py::type::handle_of(a).is(py::type::handle_of(b)) && py::int_(a).equal(py::int_(b));
  };
  // Assigning the attribute replaces the __eq__ that py::enum_ installed, whereas def could chain
  // the new function to the old one as an overload. __hash__ is untouched by the assignment, so
  // levels still work as dict keys.
  verbosity.attr("__eq__") = py::cpp_function(sameLevel, py::name("__eq__"),
                                              py::is_method(verbosity), py::arg("other"));
  // Has to be replaced together with __eq__, since pybind11 installs its own __ne__ too: otherwise
  // VERBOSITY_DETAILED == 3 and VERBOSITY_DETAILED != 3 would both be False. sameLevel is captured
  // by value because the function outlives this scope.
  verbosity.attr("__ne__") = py::cpp_function(
      [sameLevel](const py::object& a, const py::object& b) { return !sameLevel(a, b); },
      py::name("__ne__"), py::is_method(verbosity), py::arg("other"));

  // No constructor is bound, so Python cannot create a bare Printable. Bound classes derived from
  // it inherit to_string and __repr__ unless they define their own.
  py::class_<Printable, std::shared_ptr<Printable>>(
      m, "Printable",
      "A base class of objects that print themselves. repr gives to_string() at "
      "VERBOSITY_REGULAR for configurations (requirements, contexts, profiles, shapes, "
      "parameters); tiles and tile tensors show their metadata, and every other object "
      "its class name only, never the values it holds. to_string() decrypts the values "
      "of encrypted objects when the context holds the secret key.")
      .def("to_string", &Printable::toString, py::arg("verbosity") = VERBOSITY_REGULAR,
           R"(Convert object to string.

This decrypts: for an object that holds encrypted values (a CTile, a CTileTensor,
EncryptedData, an encrypted model), the text shows the decrypted values or weights
(the first and last few, as get_print_options() sets) when its context holds the
secret key. Keep such text where the values may be seen. repr() never decrypts: it
shows metadata or the class name only.

:param verbosity: how much detail to print.
:type verbosity: Verbosity
:rtype: str
:raises TypeError: if verbosity is not a Verbosity.)")
      .def("__repr__", &printableSummary);
}

void bindPrintOptions(py::module_& m)
{
  // Without a bound constructor, get_print_options is the way to reach an instance. Each member
  // writes straight into the C++ field, so the next print sees the change. With the default counts
  // 4 and 1, a decrypted vector of the values 0 to 99 shows 0, 1, 2, 3 and 99.
  py::class_<PrintOptions>(m, "PrintOptions", R"(The process-wide settings of debug prints.

There is one PrintOptions object, obtained by get_print_options(); changing its
members affects every later debug print. When the secret key is available, a
ciphertext's print shows numPrintedElements (default 4) values from the start of its
decrypted vector and numPrintedLastElements (default 1) from its end.)")
      .def_readwrite("num_printed_elements", &PrintOptions::numPrintedElements,
                     "How many elements from the start of an array are printed."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("num_printed_last_elements", &PrintOptions::numPrintedLastElements,
                     "How many further elements from the end of an array are printed."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("print_complex_numbers", &PrintOptions::printComplexNumbers,
                     "When false, the imaginary part of complex numbers is not printed "
                     "(useful for CKKS when it carries nothing)."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("use_scientific_notation", &PrintOptions::useScientificNotation,
                     "When false, numbers are printed in fixed decimal form (such as 1.234)."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("precision", &PrintOptions::precision,
                     "The precision of printed floating-point numbers."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("table_cell_width", &PrintOptions::tableCellWidth,
                     "The width of an element in printed tables of numbers."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("factor", &PrintOptions::factor,
                     "When not 1, some ciphertext prints also show the values multiplied by "
                     "this factor."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("print_encrypted_content", &PrintOptions::printEncryptedContent,
                     "When true, some ciphertext prints show the ciphertext itself."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("tt_demo_tiles", &PrintOptions::ttDemoTiles,
                     "When true, tile-tensor prints add a demonstration of the tiles (for 2 "
                     "non-trivial tile dimensions only)."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.");

  // The reference policy wraps the existing object without owning it. By default pybind11 would
  // copy a returned reference, and edits would then miss the real settings, or take ownership of a
  // returned pointer and delete it with the wrapper.
  m.def("get_print_options", &getPrintOptions, py::return_value_policy::reference,
        R"(Returns the process-wide print options (the object itself, not a copy).

:rtype: PrintOptions

Raises nothing.)");
}

void bindSaveableBasic(py::module_& m)
{
  // With no class header in the bytes, the caller has to know the class: make an empty object of
  // it, such as PlainShape(), and call load_from_buffer on that.
  py::class_<SaveableBasic, Printable, std::shared_ptr<SaveableBasic>>(
      m, "SaveableBasic",
      "A base class of objects saved as bytes without a class header: save_to_buffer "
      "and load_from_buffer.")
      .def(
          "save_to_buffer",
          [](const SaveableBasic& self) {
            // saveToBytes supplies the stream and the object writes itself into it. The lambda may
            // capture self by reference, as it is used within this call.
            return saveToBytes([&](std::ostream& out) { self.save(out); });
          },
          R"(Saves this object into a buffer and returns the memory buffer.

:rtype: bytes
:raises MemoryError: if the buffer cannot be allocated; save_to_file needs no buffer.
:raises RuntimeError: if the object is attached to a storage (flush_to_storage saves it
    then), or its class cannot save it as it is (see the class).)")
      .def(
          "load_from_buffer",
          [](SaveableBasic& self, const py::bytes& buf) {
            // Loads into the existing object, so every Python reference to it sees the new
            // content; nothing is returned.
            loadIntoFromBytes(self, buf);
          },
          py::arg("buf"), R"(Loads this object from a buffer written by save_to_buffer.

:param buf: the saved object.
:type buf: bytes
:raises RuntimeError: if the buffer holds no valid object of this class, or bytes after
    it; this object is then left as it was.)");
}

} // namespace norvanta::python
