// Saveable: the Python base of every object saved on its own, with its class name,
// files and named-buffer storage.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyConversions.h"

#include "norvanta/base/Storage.h"
#include "norvanta/base/Saveable.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

// Gives Python one shared interface for saving an object with a header that names its class. Two
// routes exist side by side: a file is written or read whole in a single call, while a storage is
// attached first, receives its header at once, and is completed by flush_to_storage at the end. An
// object attached to a storage refuses save_to_file, so the routes are not mixed. Classes that
// list Saveable as their base inherit these methods.
void bindSaveable(py::module_& m)
{
  // No constructor is bound, so Python cannot create a bare Saveable; instances come from derived
  // classes. These must be registered after this class, and SaveableBasic before it, as pybind11
  // throws on an unknown base.
  py::class_<Saveable, SaveableBasic, std::shared_ptr<Saveable>>(
      m, "Saveable",
      "A base class of objects saved with a header naming their class, to bytes, files "
      "or storages; load them with the loader of their kind (load_ctile, "
      "load_ctiletensor, ...) or load_from_file.")
      .def("get_class_name", &Saveable::getClassNameImpl,
           R"(Returns the class name of the Saveable object.

:rtype: str

Raises nothing.)")
      .def(
          "save_to_file",
          [](const Saveable& self, const FileName& fileName) {
            // The cast gives pybind11 a plain 64-bit integer whatever stream type the library
            // counts in, so a file of 3221225472 bytes, beyond 32 bits, is still reported in full.
            return static_cast<int64_t>(self.saveToFile(fileName));
          },
          py::arg("file_name"), R"(Saves this Saveable object to a file in binary form.

:param file_name: the file to write.
:type file_name: str or os.PathLike
:returns: the number of bytes written.
:rtype: int
:raises RuntimeError: if the object is attached to a storage (flush_to_storage saves it
    then), or the file cannot be written (a path to a symbolic link, a directory or
    anything but a regular file included); a file already there is left as it was.)")
      .def(
          "load_from_file",
          [](Saveable& self, const FileName& fileName) {
            // Loads into the existing object, so its class decides which files are accepted. The
            // helper's byte count is returned as it is.
            return loadIntoFromFile(self, fileName);
          },
          py::arg("file_name"), R"(Loads this Saveable object from a file saved by save_to_file(). A
refused file leaves the object as it was.

:param file_name: the file to read.
:type file_name: str or os.PathLike
:returns: the number of bytes read.
:rtype: int
:raises MissingFileError: for a file that does not exist (a FileNotFoundError and a
    RuntimeError).
:raises RuntimeError: if the file cannot be opened or does not hold an object of this
    class that this library version saved.)")
      .def("attach_input_storage", &Saveable::attachInputStorage, py::arg("storage").none(false),
           R"(Attaches an input Storage, immediately looks for a header inside the storage
and verifies it. The object keeps the storage alive.

:param storage: the storage to read from.
:type storage: Storage
:raises TypeError: if storage is None.
:raises RuntimeError: if objects of this class cannot use a storage, the object is
    attached already or holds content, or the storage holds no header of this class (or
    cannot be read); the object is then left unattached.)")
      .def("attach_output_storage", &Saveable::attachOutputStorage, py::arg("storage").none(false),
           R"(Attaches an output Storage and immediately writes a header to it. The object
keeps the storage alive.

:param storage: the storage to write to.
:type storage: Storage
:raises TypeError: if storage is None.
:raises RuntimeError: if objects of this class cannot use a storage, the object is
    attached already or holds content, or the header cannot be written; the object is
    then left unattached.)")
      .def("flush_to_storage", &Saveable::flushToStorage,
           R"(For an object attached to an output storage, flushes the remaining data into
the storage. Must be called once when finishing with the object in order to
finalise its storing.

:raises RuntimeError: if the object is not attached to an output storage, or the
    storage cannot be written.)");
}

} // namespace norvanta::python
