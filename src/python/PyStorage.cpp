// Storage, FileStorage and PythonBackedStorage: named-buffer stores that saved
// objects are written into and read from.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyContextTie.h"
#include "PythonBackedStorage.h"

#include "norvanta/base/FileStorage.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Storage.h"
#include "norvanta/base/Saveable.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace norvanta::python {

// Gives Python one common save and load interface over named buffers, with a folder-backed store
// and a handler-backed store behind it. The base class is looked up in the module, not created
// here, so it must be registered before this function runs. Both stores are registered as its
// subclasses and inherit save and load, which are bound once on the base. An object passed to save
// goes to the C++ store under its name, and load brings it back with a context.
void bindStorage(py::module_& m)
{
  // The arguments of save and load are positional only, as in the library.
  auto storage =
      py::reinterpret_borrow<py::class_<Storage, std::shared_ptr<Storage>>>(m.attr("Storage"));
  // The class object already exists, so its docstring is set as an attribute; a second py::class_
  // registration of the same C++ type would raise an error.
  storage.attr("__doc__") = "An abstract class that allows saving Saveable objects to storage "
                            "and loading them from storage.";
  // Neither method names its arguments with py::arg, so save(sav=x, name="a") raises TypeError.
  storage
      .def(
          "save",
          [](Storage& self, const Saveable& sav, const std::string& name) { self.save(sav, name); },
          R"(save(self, sav, name)

Saves a Saveable object into the named buffer of this storage.

:param sav: the object to save.
:type sav: Saveable
:param name: the name of the buffer; it must not exist yet.
:type name: str
:raises ValueError: (a FileStorage) for an illegal buffer name, or one that exists.
:raises RuntimeError: if the buffer cannot be written, or sav is attached to a storage
    itself.)")
      .def(
          "load",
          [](Storage& self, const HeContext& context, const std::string& name) {
            // Policy index 0 below means the return value, so it is the loaded object, not the
            // storage, that holds the context.
            return self.load(context, name);
          },
          // The loaded object refers to the context.
          keep_context_alive<0>(),
          R"(load(self, context, name)

Loads a Saveable object from the named buffer of this storage.

:param context: the context the object belongs to.
:type context: HeContext
:param name: the name of the buffer.
:type name: str
:returns: the loaded object, as its own class.
:rtype: Saveable
:raises ValueError: for an illegal buffer name.
:raises RuntimeError: if the buffer cannot be opened or holds no object saved by this
    library version.)");

  // The std::shared_ptr holder matches the one of Storage; pybind11 needs a base and its subclass
  // to agree on this.
  py::class_<FileStorage, Storage, std::shared_ptr<FileStorage>>(
      m, "FileStorage", "A file system implementation of Storage: one file per buffer.")
      .def(py::init([](const FileName& rootPath, int create) {
             // create is declared int, so the strict integer caster reads it: False and 0 open the
             // folder as it is, True, 1 and also 2 create or clean it, while 1.0 and None raise
             // TypeError.
             return std::make_shared<FileStorage>(rootPath, create != 0);
           }),
           py::arg("root_path"), py::arg("create") = false,
           R"(Opens a storage over a folder.

:param root_path: the folder where the data is stored.
:type root_path: str or os.PathLike
:param create: when true, the folder is created if it doesn't exist or cleaned if it
               exists; when false, a ValueError is raised if it doesn't exist.
:type create: bool
:raises ValueError: if root_path holds a NUL character, does not exist (create off) or
    is not a folder.
:raises RuntimeError: if the folder cannot be created or cleaned.)");

  // The constructor takes a plain py::object, so pybind11 accepts a handler of any type, and a
  // missing method can be reported only by the C++ constructor.
  py::class_<PythonBackedStorage, Storage, std::shared_ptr<PythonBackedStorage>>(
      m, "PythonBackedStorage",
      "A class that allows hooking Python code to handle load and save operations to "
      "implement a custom storage engine.")
      .def(py::init<const py::object&>(),
           R"(__init__(self, handler)

Creates a storage served by a handler object. The handler may be of any class but
must implement these three methods:

    get_buffer_for_read(self, name: str) -> bytes
        returns the whole content of the named buffer.
    on_buffer_write_open(self, name: str)
        called when a buffer is opened for writing, before any data is written.
    on_buffer_write_close(self, name: str, data: bytes)
        called with the buffer's entire content when it is closed.

The handler must store each buffer under its name and give the same bytes back for
that name. An exception raised by on_buffer_write_close reaches the caller of save or
flush_to_storage; where no caller can receive it (a buffer released while another
error unwinds) it is reported through sys.unraisablehook.

:param handler: the object that keeps the buffers.
:raises AttributeError: if handler lacks one of the three methods.)");
}

} // namespace norvanta::python
