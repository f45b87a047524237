/*
 * Exposes HE contexts to Python through pybind11: creating and initialising them, querying them,
 * saving and loading them with their keys, and reading serialised contexts and tiles. Simple
 * queries bind a HeContext member directly; lambdas stand in where Python values must become
 * streams, file names or arrays, or where a copy is handed out. Saves to memory write into a
 * stream that saveToBytes supplies, and loads from memory go through loadWholeFromBytes, which
 * refuses bytes left over. Loaded tiles stay tied to the context passed in. A context must be
 * initialised before it is saved and uninitialised before one is loaded into it.
 */
#include "PyBindings.h"
#include "PyFileName.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyProgress.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace norvanta::python {

// Registers the class on m. Printable has to be bound before this runs, because pybind11 refuses a
// class whose base type it does not know. Overloads under one name are tried in the order they are
// registered here, first without implicit conversions and then with them, so reordering the
// definitions of create, save_to_file or save_to_buffer can change which one a call reaches.
void bindHeContext(py::module_& m)
{
  // The shared_ptr holder lets Python and C++ own a context together, so it lives until the last
  // owner on either side lets go. No constructor is bound: calling HeContext() from Python raises
  // TypeError, and contexts come from functions such as create and clone instead.
  py::class_<HeContext, Printable, std::shared_ptr<HeContext>>(m, "HeContext", R"(
An abstract main class representing an underlying HE library and scheme, configured,
initialised and ready to work. It bundles the keys (a public and secret key pair, which
allows decryption, or the public keys only) and is the input of the constructors of many
other classes. Objects made from a context (tiles, encoders) keep it alive.)")
      .def_static(
          "create",
          [](const std::string& name, const HeConfigRequirement& req) {
            // The result leaves through this variable because the callback below returns nothing.
            // The two create overloads also differ in what they hand back: a name with a
            // requirement gives an initialised context, while a list of names gives one that still
            // has to be initialised or loaded into. A lone str without req fits neither overload,
            // since pybind11 does not accept a str as a list, and raises TypeError.
            std::shared_ptr<HeContext> res;
            // The callback holds name, req and res by reference, so it has to run before
            // initWithProgress returns. The requirement is passed twice: initWithProgress uses it
            // for the progress lines, and HeContext::create uses it to initialise the context. An
            // exception from create leaves this lambda before res is returned.
            initWithProgress(req, [&] { res = HeContext::create(name, req); });
            return res;
          },
          py::arg("context_name"), py::arg("req"),
          R"(Creates and initialises a context of the backend registered under a name.

:param context_name: the registered name (library name, "_", scheme name).
:type context_name: str
:param req: the requirement to initialise the context with.
:type req: HeConfigRequirement
:rtype: HeContext
:raises RuntimeError: if no backend is registered under the name, or it cannot meet req.

With req.bootstrappable set and req.bootstrap_config.verbose above VERBOSITY_NONE, prints
progress lines to standard output as the backend's init does.)")
      .def_static(
          "create",
          [](const std::vector<std::string>& names) { return HeContext::create(names); },
          py::arg("prioritized_context_names"),
          R"(Creates an uninitialised context of the first registered name of a list.

:param prioritized_context_names: names in order of preference.
:type prioritized_context_names: List[str]
:rtype: HeContext
:raises ValueError: if no name of the list is registered.)")
      .def_static("is_registered_context", &HeContext::isRegisteredHeContext,
                  py::arg("context_name"),
                  "Returns whether a backend is registered under the name.\n\n:rtype: bool\n"
                  ":raises TypeError: when context_name is not a str.")
      .def("clone", &HeContext::clone,
           R"(Returns a new, uninitialised context of the same backend.

:rtype: HeContext
:raises RuntimeError: if the backend cannot be cloned.)")
      .def("init_for_generic_packing", &HeContext::initForGenericPacking,
           py::arg("light") = false,
           R"(Initialises the context with a configuration suited to generic packing.

:param light: whether to use the light configuration.
:type light: bool
:raises RuntimeError: if the context is already initialised.)")
      .def("has_secret_key", &HeContext::hasSecretKey,
           "Returns whether the context holds the secret key.\n\n:rtype: bool\n\nRaises nothing.")
      .def("slot_count", &HeContext::slotCount,
           "Returns the number of slots of each ciphertext.\n\n:rtype: int\n:raises RuntimeError: when the context is not initialized yet.")
      .def("get_context_id", &HeContext::getContextId, "Returns the context's id.\n\n:rtype: int\n\nRaises nothing.")
      .def("get_top_chain_index", &HeContext::getTopChainIndex,
           "Returns the chain index of fresh ciphertexts.\n\n:rtype: int\n:raises RuntimeError: when the context is not initialized yet.")
      .def("get_security_level", &HeContext::getSecurityLevel,
           "Returns the security level in bits.\n\n:rtype: int\n\nRaises nothing.")
      .def(
          "get_modulus_chain",
          [](const HeContext& he) {
            // Holding the shared_ptr in a local keeps the vector alive while it is being read,
            // whatever happens to other owners.
            const std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
            // A null chain gives an array of length 0, so the pointer is not dereferenced; an
            // exception thrown by getModulusChain passes through to Python instead. The
            // conditional mixes an existing vector with a temporary one, so its result is a
            // temporary copy, and the conversion does not work on the storage that chain points
            // to.
            return vectorUint64ToNumpy(chain ? *chain : std::vector<uint64_t>());
          },
          R"(Returns the primes of the modulus chain, in chain order.

:rtype: numpy.ndarray[numpy.uint64]
:raises RuntimeError: if the backend has no modulus chain.)")
      .def(
          "get_traits", [](const HeContext& he) { return he.getTraits(); },
          "Returns a copy of the context's traits.\n\n:rtype: HeTraits\n\nRaises nothing.")
      .def(
          "get_public_functions",
          [](const HeContext& he) { return std::make_shared<PublicFunctions>(he.getPublicFunctions()); },
          "Returns a copy of the context's public functions.\n\n:rtype: PublicFunctions\n\nRaises nothing.")
      .def("public_functions_supported", &HeContext::publicFunctionsSupported,
           py::arg("public_functions"),
           "Returns whether the context supports the given public functions.\n\n"
           ":param public_functions: the functions.\n:type public_functions: PublicFunctions\n:rtype: bool\n"
           ":raises TypeError: when public_functions is not a PublicFunctions.")
      .def(
          "get_he_config_requirement",
          [](const HeContext& he) {
            // The copy gets a shared_ptr of its own, so the Python object can outlive the context
            // and assigning to it does not replace the requirement the context holds.
            // get_public_functions above does the same with PublicFunctions. Returning a reference
            // instead would tie the Python object to memory owned by the context.
            return std::make_shared<HeConfigRequirement>(he.getHeConfigRequirement());
          },
          "Returns a copy of the requirement the context was initialised with.\n\n"
          ":rtype: HeConfigRequirement\n\nRaises nothing.")
      .def("get_min_feasible_num_slots", &HeContext::getMinFeasibleNumSlots, py::arg("req"),
           R"(Returns the smallest slot count that makes req feasible, or -1 (req.num_slots is ignored).

:type req: HeConfigRequirement
:rtype: int
:raises ValueError: if the depth or a precision of req is not set.)")
      .def("get_operation_noise", &HeContext::getOperationNoise, py::arg("req"),
           py::arg("rotations") = true,
           R"(Returns the largest error that the noise of products of ciphertexts, and with rotations of a rotation after them, leaves on values of magnitude at most 1 encrypted under req, as measured on this backend: 2 ** (b - f) for req's f fractional bits, where the b bits the noise takes grow with req's slot count; the bounds models state on their encrypted results take it. NaN where the backend states none; 0 on the simulators, which add no noise.

:type req: HeConfigRequirement
:param rotations: whether a rotation follows the products (its key switch adds more noise on SEAL and lattigo).
:type rotations: bool
:rtype: float

Raises nothing.)")
      .def("get_library_name", &HeContext::getLibraryName,
           "Returns the name of the HE library.\n\n:rtype: str\n\nRaises nothing.")
      .def("get_scheme_name", &HeContext::getSchemeName,
           "Returns the name of the HE scheme.\n\n:rtype: str\n\nRaises nothing.")
      .def("get_signature", &HeContext::getSignature,
           "Returns a short text naming the context and its configuration.\n\n:rtype: str\n:raises RuntimeError: when the context is not initialized yet.")
      .def(
          "print_signature",
          [](const HeContext& he) {
            // printSignature writes to a std::ostream, which a Python caller does not have, so
            // printToString supplies one and returns the text written to it. Saves to a buffer
            // below follow the same pattern with saveToBytes, which returns bytes because that
            // content is binary.
            return printToString([&](std::ostream& out) { he.printSignature(out); });
          },
          "Returns the printed signature of the context.\n\n:rtype: str\n\nRaises nothing.")
      .def("get_num_devices_of_type", &HeContext::getNumDevicesOfType, py::arg("type"),
           "Returns the number of devices of a type.\n\n:type type: DeviceType\n:rtype: int\n"
           ":raises TypeError: when type is not a DeviceType.")
      .def("get_default_device", &HeContext::getDefaultDevice,
           "Returns the default device as a (DeviceType, device id) pair.\n\n"
           ":rtype: Tuple[DeviceType, int]\n\nRaises nothing.")
      .def("get_hybrid_device_utilization", &HeContext::getHybridDeviceUtilization,
           "Returns whether devices of different types are used together.\n\n:rtype: bool\n\nRaises nothing.")
      .def("set_default_device", &HeContext::setDefaultDevice, py::arg("type"),
           py::arg("device_id") = 0, py::arg("hybrid_utilization") = false,
           R"(Sets the default device of new ciphertexts and plaintexts.

:param type: the device type.
:type type: DeviceType
:param device_id: the device id, 0 to n-1 for n devices of the type.
:type device_id: int
:param hybrid_utilization: whether to use devices of different types together.
:type hybrid_utilization: bool
:raises RuntimeError: if hybrid_utilization is True and type is not DEVICE_CPU.)")
      .def("get_default_scale", &HeContext::getDefaultScale,
           "Returns the default scale.\n\n:rtype: float\n\nRaises nothing.")
      .def("set_default_scale", &HeContext::setDefaultScale, py::arg("v"),
           "Sets the default scale.\n\n:type v: float\n"
           ":raises ValueError: unless v is positive and finite.")
      .def("get_automatic_bootstrapping", &HeContext::getAutomaticBootstrapping,
           "Returns whether ciphertexts are bootstrapped automatically.\n\n:rtype: bool\n\n"
           "Raises nothing.")
      .def("set_automatic_bootstrapping", &HeContext::setAutomaticBootstrapping, py::arg("v"),
           R"(Turns automatic bootstrapping on or off.

:type v: bool
:raises RuntimeError: if turned on for a context that is not bootstrappable.)")
      .def(
          "save_to_file",
          [](const HeContext& he, const FileName& fileName, bool verbose) {
            // The saving itself happens in the callback, so that the progress lines can be printed
            // around it. Its result is the byte count, which goes back to Python as the value of
            // save_to_file. With verbose false the call still takes this path, so both settings
            // save through the same code.
            return saveWithProgress(verbose, fileName, [&] {
              return static_cast<int64_t>(he.saveToFile(fileName));
            });
          },
          py::arg("file_name"), py::arg("verbose") = false,
          R"(Saves the context with its public keys into a file; returns the bytes written.

:param file_name: the file to write.
:type file_name: str or os.PathLike
:param verbose: whether to print progress lines to standard output as the saving starts
    and ends (with the bytes written and the time taken); a context with keys at 8192
    slots or more takes seconds to save.
:type verbose: bool
:rtype: int
:raises RuntimeError: if the context has not been initialised, or the file cannot be
    written (a path to a symbolic link, a directory or anything but a regular file
    included).)")
      .def(
          "save_to_file",
          [](const HeContext& he, const FileName& fileName, const PublicFunctions& pf,
             bool verbose) {
            // A call such as save_to_file(name, pf) does not stop at the overload above: there the
            // second argument is a bool, which a PublicFunctions object is not, so pybind11 moves
            // on to this one. save_to_file(name, True) matches the first overload. Here verbose
            // comes third, so a positional True must follow the public functions.
            return saveWithProgress(verbose, fileName, [&] {
              return static_cast<int64_t>(he.saveToFile(fileName, pf));
            });
          },
          py::arg("file_name"), py::arg("public_fuctions"), py::arg("verbose") = false,
          R"(Saves the context with only the public keys that the given public functions
select; returns the bytes written.

:param file_name: the file to write.
:type file_name: str or os.PathLike
:param public_fuctions: the functions whose keys to save (the keyword is spelled so, as
    programs written for this call pass it; save_to_buffer's is public_functions).
:type public_fuctions: PublicFunctions
:param verbose: whether to print progress lines to standard output, as the other
    overload does.
:type verbose: bool
:rtype: int
:raises RuntimeError: if the context has not been initialised, or the file cannot be
    written (a path to a symbolic link, a directory or anything but a regular file
    included).
:raises ValueError: if the public functions are not of this context's kind, or select
    keys the context does not have.)")
      .def(
          "load_from_file",
          [](HeContext& he, const FileName& fileName) {
            // The content is read into the existing object, which is why he is not const and why
            // the context must be uninitialised. Only the byte count is returned; the caller goes
            // on using the context the method was called on. To let the file decide the kind of
            // context, load_he_context_from_file is the entry to use.
            return static_cast<int64_t>(he.loadFromFile(fileName));
          },
          py::arg("file_name"),
          "Loads an uninitialised context from a file; returns the bytes read.\n\n"
          ":param file_name: the file to read.\n:type file_name: str or os.PathLike\n:rtype: int\n"
          ":raises MissingFileError: for a file that does not exist (a FileNotFoundError and a "
          "RuntimeError).\n"
          ":raises RuntimeError: if the file cannot be opened or holds no context of this kind "
          "that this library version saved.")
      .def(
          "save_to_buffer",
          [](const HeContext& he) {
            // he.save writes into the stream that saveToBytes hands to the callback, and the
            // collected content becomes a Python bytes object. The whole serialised context is
            // therefore held in memory, which for large key sets can be a lot; the file form
            // avoids that buffer.
            return saveToBytes([&](std::ostream& out) { he.save(out); });
          },
          "Saves the context with its public keys and returns the buffer.\n\n:rtype: bytes\n"
          ":raises RuntimeError: if the context has not been initialised.\n"
          ":raises MemoryError: if the buffer cannot be allocated; save_to_file needs no buffer.")
      .def(
          "save_to_buffer",
          [](const HeContext& he, const PublicFunctions& pf) {
            // Only the selection of keys differs from the overload above. The two cannot be
            // confused, since one takes no argument and the other requires public_functions.
            return saveToBytes([&](std::ostream& out) { he.save(out, pf); });
          },
          py::arg("public_functions"),
          "Saves the context with only the public keys that the given public functions "
          "select.\n\n:param public_functions: the functions whose keys to save.\n"
          ":type public_functions: PublicFunctions\n:rtype: bytes\n"
          ":raises RuntimeError: if the context has not been initialised.\n"
          ":raises MemoryError: if the buffer cannot be allocated; save_to_file needs no buffer.\n"
          ":raises ValueError: if the public functions are not of this context's kind, or "
          "select keys the context does not have.")
      .def(
          "load_from_buffer",
          [](HeContext& he, const py::bytes& buf) {
            // Tried on a fresh context of the same kind first, so that bytes left after
            // the context are refused before this one changes.
            std::shared_ptr<HeContext> trial;
            // A backend that cannot be cloned answers with std::runtime_error. That error is
            // swallowed on purpose: trial stays null, the rehearsal is skipped and the buffer goes
            // directly into this context. Exceptions of other types are not caught here and end
            // the call.
            try {
              trial = he.clone();
            } catch (const std::runtime_error&) {
            }
            // The rehearsal reads the entire buffer, so a successful load parses it twice and for
            // a while holds a second context with its keys. If it throws, the line after it is not
            // reached and he has not been touched. The trial context is dropped when the lambda
            // ends.
            if (trial)
              loadWholeFromBytes(buf, [&](std::istream& in) { trial->load(in); });
            loadWholeFromBytes(buf, [&](std::istream& in) { he.load(in); });
          },
          py::arg("buf"),
          "Loads an uninitialised context from a buffer.\n\n:type buf: bytes\n"
          ":raises RuntimeError: if the buffer holds no context of this kind that this library "
          "version saved, or bytes after it; the context is then unchanged.")
      .def(
          "save_secret_key_to_file",
          [](HeContext& he, const FileName& name, bool seedOnly) {
            // seedOnly decides what is written, the full key or just its seed. The same value has
            // to be given again when loading, because load_secret_key_from_file is told by its own
            // seed_only argument which of the two to expect.
            he.saveSecretKeyToFile(name, seedOnly);
          },
          py::arg("file_name"),
           py::arg("seed_only") = false,
           "Saves the secret key (or only its seed) into a file readable by its owner only.\n\n"
           ":param file_name: the file to write.\n:type file_name: str or os.PathLike\n"
           ":param seed_only: whether to save only the seed the key is made from.\n"
           ":type seed_only: bool\n"
           ":raises ValueError: if file_name holds a NUL character.\n"
           ":raises RuntimeError: if the context has no secret key, seed_only is set and the "
           "backend keeps no seed, or the file cannot be written.")
      .def(
          "load_secret_key_from_file",
          [](HeContext& he, const FileName& name, bool seedOnly) {
            // Adds the key to a context that has none yet; a context already holding one refuses
            // it. This is how a context saved with its public keys gets back the ability to
            // decrypt: load the context first, then its secret key.
            he.loadSecretKeyFromFile(name, seedOnly);
          },
          py::arg("file_name"),
           py::arg("seed_only") = false,
           "Loads the secret key (or its seed) from a file.\n\n:param file_name: the file to read.\n"
           ":type file_name: str or os.PathLike\n:param seed_only: whether the file holds only the seed.\n"
           ":type seed_only: bool\n:raises MissingFileError: for a file that does not exist (a "
           "FileNotFoundError and a RuntimeError).\n:raises RuntimeError: if the file cannot be "
           "opened or read, "
           "or the context has a secret key already.")
      .def(
          "save_secret_key",
          [](HeContext& he, bool seedOnly) {
            // The in-memory form of save_secret_key_to_file, with the same meaning of seedOnly.
            // The returned bytes go back in through load_secret_key, which needs the same
            // seed_only value and refuses extra bytes at the end.
            return saveToBytes([&](std::ostream& out) { he.saveSecretKey(out, seedOnly); });
          },
          py::arg("seed_only") = false,
          "Saves the secret key (or only its seed) and returns the buffer.\n\n"
          ":param seed_only: whether to save only the seed the key is made from.\n"
          ":type seed_only: bool\n:rtype: bytes\n"
          ":raises RuntimeError: if the context has no secret key, or seed_only is set and "
          "the backend keeps no seed.")
      .def(
          "load_secret_key",
          [](HeContext& he, const py::bytes& buf, bool seedOnly) {
            // As the file form: the buffer holds the key and nothing after it.
            loadWholeFromBytes(buf, [&](std::istream& in) { he.loadSecretKey(in, seedOnly); });
          },
          py::arg("buf"), py::arg("seed_only") = false,
          "Loads the secret key (or its seed) from a buffer.\n\n:type buf: bytes\n"
          ":param seed_only: whether the buffer holds only the seed.\n:type seed_only: bool\n"
          ":raises RuntimeError: if the buffer cannot be read as a secret key, holds bytes "
          "after it (naming their count), or the context has a secret key already.");
}

// Registers the free functions that create an object from serialised content, and the name
// constants. HeContext, CTile and PTile should be bound before this runs: pybind11 writes the
// signatures at registration, and a type it does not know yet appears there under its C++ name.
void bindHeFunctions(py::module_& m)
{
  // Unlike HeContext.load_from_buffer, this needs no trial run: the context is new, so if
  // loadWholeFromBytes throws, over bad content or bytes left at the end, res is discarded and no
  // existing object has changed.
  m.def(
      "load_he_context",
      [](const py::bytes& buf) {
        std::shared_ptr<HeContext> res;
        loadWholeFromBytes(buf, [&](std::istream& in) { res = loadHeContext(in); });
        return res;
      },
      py::arg("buf"),
      R"(Loads an HE context from a memory buffer; its type is determined by the content.

:type buf: bytes
:rtype: HeContext
:raises RuntimeError: if the buffer holds no HE context, or one saved by another library version.)");
  // The lambda makes the FileName conversion part of the binding, so str and os.PathLike arguments
  // are both accepted, as in the methods of HeContext.
  m.def(
      "load_he_context_from_file", [](const FileName& name) { return loadHeContextFromFile(name); },
      py::arg("file_name"),
        R"(Loads an HE context from a file; its type is determined by the content.

:type file_name: str or os.PathLike
:rtype: HeContext
:raises RuntimeError: if the file holds no HE context, or one saved by another library version.)");
  // The context is taken by reference, so pybind11 refuses None with a TypeError before the body
  // runs. keep_context_alive<0>() applies to the return value, index 0 in pybind11's numbering:
  // the tile works with the context it was loaded for, so that context has to live at least as
  // long as the tile does.
  m.def(
      "load_ctile",
      [](const HeContext& he, const py::bytes& buf) {
        std::shared_ptr<CTile> res;
        loadWholeFromBytes(buf, [&](std::istream& in) { res = loadCTile(he, in); });
        return res;
      },
      py::arg("context"), py::arg("buf"), keep_context_alive<0>(),
      R"(Loads a CTile from a memory buffer, initialised with the given context.

:type context: HeContext
:type buf: bytes
:rtype: CTile
:raises RuntimeError: if the buffer holds no CTile, or one saved by another library version.)");
  // Carries the same tie between tile and context as load_ctile. Dropping it would let Python
  // release the context while the loaded tile is still in use.
  m.def(
      "load_ctile_from_file",
      [](const HeContext& he, const FileName& name) { return loadCTileFromFile(he, name); },
      py::arg("context"), py::arg("file_name"),
        keep_context_alive<0>(),
        R"(Loads a CTile from a file, initialised with the given context.

:type context: HeContext
:type file_name: str or os.PathLike
:rtype: CTile
:raises RuntimeError: if the file holds no CTile, or one saved by another library version.)");
  // The plaintext counterpart of load_ctile. The caller chooses between the two by name, since
  // neither looks at the buffer to decide which type of tile to return.
  m.def(
      "load_ptile",
      [](const HeContext& he, const py::bytes& buf) {
        std::shared_ptr<PTile> res;
        loadWholeFromBytes(buf, [&](std::istream& in) { res = loadPTile(he, in); });
        return res;
      },
      py::arg("context"), py::arg("buf"), keep_context_alive<0>(),
      R"(Loads a PTile from a memory buffer, initialised with the given context.

:type context: HeContext
:type buf: bytes
:rtype: PTile
:raises RuntimeError: if the buffer holds no PTile, or one saved by another library version.)");
  m.def(
      "load_ptile_from_file",
      [](const HeContext& he, const FileName& name) { return loadPTileFromFile(he, name); },
      py::arg("context"), py::arg("file_name"),
        keep_context_alive<0>(),
        R"(Loads a PTile from a file, initialised with the given context.

:type context: HeContext
:type file_name: str or os.PathLike
:rtype: PTile
:raises RuntimeError: if the file holds no PTile, or one saved by another library version.)");

  // These are the parts from which the names given to HeContext.create are put together: a library
  // name, an underscore and a scheme name, for example SEAL_LIBRARY_NAME + "_" + CKKS_SCHEME_NAME.
  // Having a constant here does not mean that a backend is registered for it;
  // is_registered_context answers that.
  m.attr("SEAL_LIBRARY_NAME") = SEAL_LIBRARY_NAME;
  m.attr("HEAAN_LIBRARY_NAME") = HEAAN_LIBRARY_NAME;
  m.attr("OPENFHE_LIBRARY_NAME") = OPENFHE_LIBRARY_NAME;
  m.attr("LATTIGO_LIBRARY_NAME") = LATTIGO_LIBRARY_NAME;
  m.attr("MOCKUP_LIBRARY_NAME") = MOCKUP_LIBRARY_NAME;
  m.attr("EMPTY_LIBRARY_NAME") = EMPTY_LIBRARY_NAME;
  // The scheme half of a context name. Each assignment stores a Python value on the module, so
  // rebinding the attribute in Python has no effect on the C++ constant.
  m.attr("CKKS_SCHEME_NAME") = CKKS_SCHEME_NAME;
  m.attr("TFHE_SCHEME_NAME") = TFHE_SCHEME_NAME;
  m.attr("BGV_SCHEME_NAME") = BGV_SCHEME_NAME;
  m.attr("MOCKUP_SCHEME_NAME") = MOCKUP_SCHEME_NAME;
  m.attr("EMPTY_SCHEME_NAME") = EMPTY_SCHEME_NAME;
}

} // namespace norvanta::python
