// The encrypted unit of a table (a batch of one column, a compare value, an indicator
// or a query result) and its kinds. A field travels between parties as bytes or as a
// file in its saved form.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyCheckedEnum.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/db/Field.h"
#include "norvanta/db/FieldType.h"
#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>

#include <istream>
#include <memory>
#include <ostream>

namespace py = pybind11;

namespace norvanta::python {

// Binds the Field class and its FieldType enum into the Python module. A Field is created empty on
// a context, and its contents come from a load or from the table calls that work with it. Saving
// goes through the library's stream form into Python bytes, or straight to a file whose name is
// converted by FileName. Loading from bytes makes two passes, first into a scratch field and then
// into the real one, so that a refused buffer changes nothing.
void bindField(py::module_& m)
{
  // The values are not exported to the module, so Python code writes FieldType.NUM and not NUM.
  py::enum_<FieldType>(m, "FieldType", "Type of field in an encrypted database (Table).")
      .value("HYBRID_BITWISE", HYBRID_BITWISE)
      .value("NUM", NUM)
      .value("INDICATORS", INDICATORS)
      .value("MASK", MASK);
  // A pybind11 enum can be built from a plain integer, also one with no enumerator behind it. This
  // call has to follow the enum's registration, because it is given the class by its name in the
  // module.
  refuseValuesOutsideEnum<FieldType>(m, "FieldType");

  // Fields are held by shared_ptr, so a binding that returns a std::shared_ptr<Field> can share
  // ownership with Python.
  py::class_<Field, std::shared_ptr<Field>>(m, "Field", R"(
    This class may be used as an input to FHE SQL queries implemented by Table class.
    A Field may be created with Table.create_compare_value() and then used as an input
    to queries such as Table.count_query().
    )")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(), R"(
    Constructs an empty Field: no tiles, no mask, of type NUM.

    :param he: The context to initialize the Field with.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )")
      .def(
          "save_to_buffer",
          [](const Field& f) { return saveToBytes([&](std::ostream& out) { f.save(out); }); },
          R"(
    Saves this Field into a buffer.

    :rtype: bytes
    :raises RuntimeError: if the saved form cannot be written.
    :raises MemoryError: if the buffer cannot be allocated; save_to_file needs no buffer.
    )")
      .def(
          "load_from_buffer",
          [](Field& f, const py::bytes& buf) {
            // Read into a scratch field first, so that bytes after the saved form are
            // refused before this field changes.
            Field trial(f.getHeContext());
            // The scratch field uses the same context as f, so it reads the bytes under the same
            // conditions. An exception here leaves the lambda before f is touched.
            loadWholeFromBytes(buf, [&](std::istream& in) { trial.load(in); });
            // This pass starts again at the first byte. The bytes object is immutable, so it reads
            // exactly what the scratch field accepted, and the check for trailing bytes need not
            // be repeated. The price is parsing twice and holding a second field for a while.
            loadFromBytes(buf, [&](std::istream& in) { f.load(in); });
          },
          py::arg("buf"), R"(
    Loads this Field from a buffer. A refused buffer leaves the Field as it was.

    :param buf: The saved Field, and nothing after it.
    :type buf: bytes
    :raises RuntimeError: for a buffer that holds no saved Field or holds bytes after it.
    )")
      .def(
          "save_to_file", [](const Field& f, const FileName& name) { return f.saveToFile(name); },
          py::arg("file_name"), R"(
    Saves this Field to a file in binary form.

    :param file_name: The file to write.
    :type file_name: str or os.PathLike
    :return: The number of bytes written.
    :rtype: int
    :raises RuntimeError: if the file cannot be written, or the path names a symbolic link,
        a directory or anything but a regular file; a file already there is left as it was.
    )")
      .def(
          "load_from_file", [](Field& f, const FileName& name) { return f.loadFromFile(name); },
          py::arg("file_name"), R"(
    Loads this Field from a file saved by save_to_file().

    :param file_name: The file to read.
    :type file_name: str or os.PathLike
    :return: The number of bytes read.
    :rtype: int
    :raises RuntimeError: for a file that cannot be read or holds no saved Field.
    )");
}

} // namespace norvanta::python
