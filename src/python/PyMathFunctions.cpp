// The module functions of tile tensors and data sets: loaders of saved encrypted data
// sets and ciphertext tile tensors, and the default AES path (plain blocks for the
// client, decryption under HE for the server) with its key and data-packing classes.
// Every loaded object and every key keeps the Python object of its context alive.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/AesTtPacker.h"
#include "norvanta/math/aes/NumberConfig.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// The bytes of a Python bytes object, copied.
std::vector<uint8_t> bytesToVector(const py::bytes& b)
{
  // The view reads the Python object's own buffer without copying, so it is valid only while b
  // lives. Its length comes from the object and not from a terminator, so zero bytes inside a key
  // or a block are kept.
  const std::string_view v = b;
  // The copy turns each char into an unsigned byte, so a char of -1 becomes 255. Empty bytes give
  // an empty vector, and no length is checked here. The result no longer depends on the Python
  // object.
  return std::vector<uint8_t>(v.begin(), v.end());
}

} // namespace

// No constructor is bound, so calling DataPacking() from Python raises a TypeError. The shared_ptr
// holder lets Python and the library share one object. It is registered before bindMathFunctions
// runs, whose decryption call names it in its signature.
void bindDataPacking(py::module_& m)
{
  // Made and read by the library only; Python passes it along.
  py::class_<DataPacking, std::shared_ptr<DataPacking>>(
      m, "DataPacking",
      "How the numbers of AES blocks are packed into tile tensors. Made by the library "
      "only: Python receives one and passes it on.");
}

// An AesKey is made in two steps: the constructor ties it to a context and leaves it without round
// keys, then he_encrypt fills that same object. Only after the second step is it of use to
// decrypt_default_aes_encrypted_blocks_under_fhe, which takes it by const reference and does not
// fill it.
void bindAesKey(py::module_& m)
{
  // pybind11 looks up the base class while registering this one, so Saveable has to be registered
  // first or the import fails. In return, the key inherits the methods bound on Saveable.
  py::class_<AesKey, Saveable, std::shared_ptr<AesKey>>(m, "AesKey", R"(
    A class to hold the AES secret key encrypted under FHE, required for decryption
    of AES ciphertexts under FHE.
  )")
      .def(py::init([](const HeContext& he) { return std::make_shared<AesKey>(he, VERBOSITY_NONE); }),
           py::arg("he"), keep_context_alive<1>(), R"(
    A constructor from HeContext, constructs a key with no round keys yet.

    :param he: The HE context.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )")
      .def(
          "he_encrypt",
          [](AesKey& self, const py::bytes& plainKey, bool compress) {
            // The copied key bytes are a temporary that lives until heEncrypt returns. The binding
            // does not look at their number; a key of a wrong size is refused by the library call,
            // whose exception reaches Python.
            self.heEncrypt(bytesToVector(plainKey), compress);
          },
          py::arg("plain_key"), py::arg("compress") = true, R"(
    Encrypts the given AES key under FHE, in place.

    :param plain_key: The AES key: 16, 24 or 32 bytes.
    :type plain_key: bytes
    :param compress: Whether to store the key compressed (recommended): much smaller
                     when saved, but slower to uncompress when loaded. Defaults to True.
    :type compress: bool
    :raises RuntimeError: for a key of another size.
    :raises ValueError: compressed, for a context of fewer slots than the bits of the
                        round keys; uncompressed, for a context that is not
                        bootstrappable. The key is then unchanged.
    )");
}

// The loaders come in pairs, one from bytes and one from a file, under separate names and not as
// overloads, since a bytes object and a file name mean different things. The AES pair spans two
// sides: the client arranges numbers into plain blocks and encrypts them with AES itself, and the
// server passes the encrypted blocks on with the FHE-encrypted key.
void bindMathFunctions(py::module_& m)
{
  // In keep_context_alive the number says which object holds on to the context: 0 is the returned
  // object, as here, while the AesKey constructor uses 1 for the object being built.
  m.def(
      "load_encrypted_data",
      [](const HeContext& context, const py::bytes& buf) {
        // The loader runs inside a callback, so its result has to come out through a variable
        // declared before it.
        std::shared_ptr<EncryptedData> res;
        // The callback captures res and context by reference, so it has to run before
        // loadWholeFromBytes returns; the next line relies on res being set by then. An exception
        // thrown while loading skips the return, so Python gets the error and no half-read object.
        loadWholeFromBytes(buf, [&](std::istream& in) { res = loadEncryptedData(context, in); });
        return res;
      },
      py::arg("context"), py::arg("buf"), keep_context_alive<0>(), R"(
    Loads encrypted data from the given buffer.

    :param context: The HeContext to initialize the EncryptedData with.
    :type context: HeContext
    :param buf: The buffer to load from.
    :type buf: bytes
    :rtype: EncryptedData
    :raises RuntimeError: if the buffer does not contain an EncryptedData object, or if
                          the object was saved with a mismatching Norvanta version.
    )");
  // FileName lets the argument be a str or an os.PathLike, as the help text promises; the bytes
  // loader above takes only the content itself.
  m.def(
      "load_encrypted_data_from_file",
      [](const HeContext& context, const FileName& fileName) {
        // No stream is opened here: the library call opens and reads the file, and its exceptions
        // pass straight through to Python.
        return loadEncryptedDataFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), keep_context_alive<0>(), R"(
    Loads encrypted data from a file written by EncryptedData.save_to_file.

    :param context: The HeContext to initialize the EncryptedData with.
    :type context: HeContext
    :param file_name: The file to read.
    :type file_name: str or os.PathLike
    :rtype: EncryptedData
    :raises RuntimeError: if the file cannot be read, does not contain an
                          EncryptedData object, or was saved with a mismatching
                          Norvanta version.
    )");
  // This follows the same pattern as load_encrypted_data, with a single tile tensor in place of a
  // data set; a change to how one of them reads its buffer most likely belongs in the other too.
  m.def(
      "load_ctiletensor",
      [](const HeContext& context, const py::bytes& buf) {
        std::shared_ptr<CTileTensor> res;
        // The assignment inside the callback replaces the empty pointer above; the type is fixed
        // by the loader called, so a buffer holding another kind of object fails in that loader.
        loadWholeFromBytes(buf, [&](std::istream& in) { res = loadCTileTensor(context, in); });
        return res;
      },
      py::arg("context"), py::arg("buf"), keep_context_alive<0>(), R"(
    Loads CTileTensor from the given buffer.

    :param context: The HeContext to initialize the CTileTensor with.
    :type context: HeContext
    :param buf: The buffer to load from.
    :type buf: bytes
    :rtype: CTileTensor
    :raises RuntimeError: if the buffer does not contain a CTileTensor object, or if
                          the object was saved with a mismatching Norvanta version.
    )");
  // The returned tensor is tied to its context as in the other loaders. Without that tie, Python
  // could free the context while the tensor still needs it.
  m.def(
      "load_ctiletensor_from_file",
      [](const HeContext& context, const FileName& fileName) {
        return loadCTileTensorFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), keep_context_alive<0>(), R"(
    Loads a CTileTensor from a file written by CTileTensor.save_to_file.

    :param context: The HeContext to initialize the CTileTensor with.
    :type context: HeContext
    :param file_name: The file to read.
    :type file_name: str or os.PathLike
    :rtype: CTileTensor
    :raises RuntimeError: if the file cannot be read, does not contain a CTileTensor
                          object, or was saved with a mismatching Norvanta version.
    )");
  // This takes no HeContext, so a client can call it without any HE keys. The blocks come back as
  // lists of ints, while the decryption call takes bytes, so the caller converts each block on the
  // way: [1, 255] becomes bytes([1, 255]), two bytes long.
  m.def(
      "prepare_default_plain_blocks_for_aes_encryption",
      [](const std::vector<NumpyArray<double>>& inputs, const NumberConfig& numberConfig) {
        // The library call takes shared pointers to const tensors, so each array is first turned
        // into a tensor of its own.
        std::vector<std::shared_ptr<const DoubleTensor>> tensors;
        tensors.reserve(inputs.size());
        // The order of the inputs is kept, because the arrangement into blocks follows the list it
        // is given. An empty list leaves tensors empty and goes on to the library call as such.
        for (const auto& arr : inputs)
          tensors.push_back(numpyToDoubleTensorPtr(arr));
        return prepareDefaultPlainBlocksForAesEncryption(tensors, numberConfig);
      },
      py::arg("inputs"), py::arg("number_config"), R"(
    Arranges the given inputs, containing tensors with numbers, into blocks of bytes to
    be encrypted under AES. Returns a default arrangement that does not consider how
    the data will be packed and used after decrypting the AES.

    :param inputs: The inputs to arrange into blocks.
    :type inputs: list of numpy.ndarray[numpy.float64]
    :param number_config: Describes the numbers.
    :type number_config: NumberConfig
    :rtype: list of lists of int
    :raises ValueError: when a value is NaN, infinite or out of the range the number
                        configuration holds.
    :raises RuntimeError: when the number configuration has no byte form.
    )");
  // The result is written into res, which the caller makes beforehand, and the Python call returns
  // None. This is why no keep-alive policy stands here: no new object is handed out.
  m.def(
      "decrypt_default_aes_encrypted_blocks_under_fhe",
      [](EncryptedData& res, const std::vector<py::bytes>& encryptedBlocks, const AesKey& aesKey,
         const py::bytes& iv, const NumberConfig& numberConfig, const DataPacking& dataPacking) {
        std::vector<std::vector<uint8_t>> blocks;
        blocks.reserve(encryptedBlocks.size());
        // The blocks have to stay in the order in which they were encrypted. In counter mode a
        // block's key stream depends on its position: the first block uses the initial counter,
        // the third that counter plus 2, so two swapped blocks would decrypt to wrong bytes.
        for (const py::bytes& b : encryptedBlocks)
          blocks.push_back(bytesToVector(b));
        // The initialisation vector is copied into a temporary that lasts until the call ends.
        // Neither its length nor that of the blocks is checked in the binding. The number
        // configuration has to describe the numbers as they were when the plain blocks were made,
        // or the decrypted bytes would be read as other numbers.
        decryptDefaultAesEncryptedBlocksUnderFhe(res, blocks, aesKey, bytesToVector(iv),
                                                 numberConfig, dataPacking);
      },
      py::arg("res"), py::arg("encrypted_blocks"), py::arg("aes_key"), py::arg("iv"),
      py::arg("number_config"), py::arg("data_packing"), R"(
    Decrypts the given AES-encrypted blocks, running the AES decryption under FHE given
    an FHE-encrypted AES secret key. Supports the AES counter (CTR) mode of operation,
    and assumes the tensors of numbers were first arranged into blocks by the default
    arrangement (prepare_default_plain_blocks_for_aes_encryption).

    :param res: The encrypted data object to populate.
    :type res: EncryptedData
    :param encrypted_blocks: The AES-encrypted blocks.
    :type encrypted_blocks: list of bytes
    :param aes_key: The AES secret key encrypted under FHE.
    :type aes_key: AesKey
    :param iv: The counter-mode initialisation vector; should contain 16 bytes (128 bits).
    :type iv: bytes
    :param number_config: Describes the numbers.
    :type number_config: NumberConfig
    :param data_packing: The desired packing of the numbers.
    :type data_packing: DataPacking
    :raises RuntimeError: when the context is not bootstrappable with automatic
                          bootstrapping, or the blocks, key or packing do not fit together.
    :raises ValueError: when a size is out of range.
    :raises MemoryError: when the ciphertexts cannot get their memory.
    )");
}

} // namespace norvanta::python
