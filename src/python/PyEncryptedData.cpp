// Encrypted data sets: EncryptedBatch and EncryptedData, and the decryption protocol's
// inputs and outputs of tile tensors and data sets. The protocol class is registered
// before the tile tensors exist, so its overloads for them are added here.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/protocol/Protocol.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Binds the container of tile tensors that together form one batch. Items enter by copy through
// add_item but leave by shared pointer through get_item, so the two directions behave differently
// when a tensor is changed later.
void bindEncryptedBatch(py::module_& m)
{
  // The holder has to be shared_ptr because get_batch returns batches in that form. Saveable must
  // already be registered, or pybind11 refuses the class and the import fails.
  py::class_<EncryptedBatch, Saveable, std::shared_ptr<EncryptedBatch>>(m, "EncryptedBatch", R"(
    A class to hold an encrypted batch of elements. Each batch may have several
    items (for example one for "samples" and one for "labels"). All items must
    have the same number of elements along the batch dimension.
  )")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(), R"(
             A constructor from HeContext, constructs an empty object.

             :param he: The HE context.
             :raises TypeError: if he is not an HeContext.
           )")
      .def("get_num_items", &EncryptedBatch::getNumItems, R"(
             Returns the number of different items in the batch.

             Raises nothing.
           )")
      .def(
          "get_item",
          // The batch's own item, shared: changing it in place changes the batch.
          [](const EncryptedBatch& self, unsigned long i) {
            // getItem yields a pointer to const, and the cast removes the const for the Python
            // object, which has no such notion. Ownership is shared, so the tensor outlives the
            // batch if Python still holds it; the context it refers to is not owned that way and
            // needs the tie.
            return std::const_pointer_cast<CTileTensor>(self.getItem(i));
          },
          py::arg("i"), keep_context_alive<0>(), R"(
             Returns a specific item of the batch.

             :param i: The index of item to get.
             :raises IndexError: if the batch has no item i.
             :raises TypeError: if i is negative or not an integer.
           )")
      .def(
          "add_item",
          [](EncryptedBatch& self, const CTileTensor& item) {
            // Copies the whole tensor, so later changes to the caller's item do not reach the
            // batch. For large tensors this means that both copies take up memory until the caller
            // drops its own.
            self.addItem(std::make_shared<const CTileTensor>(item));
          },
          py::arg("item"), R"(
             Adds an item to the batch.

             :param item: The item to add.
             :raises ValueError: if item belongs to another context than the batch.
           )");
}

// Binds the data set and the mark that says what it holds. Batches enter in two ways that treat
// the mark differently: add_batch resets it, while add_encrypted_data combines the marks of the
// two sets.
void bindEncryptedDataClass(py::module_& m)
{
  // Registered before EncryptedData so that the signature generated for get_content shows the
  // Python name of the enum instead of the C++ one.
  py::enum_<EncryptedDataContent>(m, "EncryptedDataContent", R"(
    What an EncryptedData holds, as marked by the call that wrote it and saved with it:
    UNKNOWN (batches added by hand, or data saved before the mark was kept), INPUTS
    (ModelIoEncoder.encode_encrypt and the packing of AES or generically packed
    inputs), OUTPUTS (HeModel.predict) or INTERMEDIATE (a fit's encrypted internals).
    The decryption of outputs refuses inputs and intermediate data.
  )")
      .value("UNKNOWN", EncryptedDataContent::UNKNOWN)
      .value("INPUTS", EncryptedDataContent::INPUTS)
      .value("OUTPUTS", EncryptedDataContent::OUTPUTS)
      .value("INTERMEDIATE", EncryptedDataContent::INTERMEDIATE);
  py::class_<EncryptedData, Saveable, std::shared_ptr<EncryptedData>>(m, "EncryptedData", R"(
    A class to hold encrypted data. Each data object may have multiple
    batches, and the mark of what they are (get_content).
  )")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(), R"(
             A constructor from HeContext, constructs an empty object.

             :param he: The HE context.
             :raises TypeError: if he is not an HeContext.
           )")
      .def("get_num_batches", &EncryptedData::getNumBatches, R"(
             Returns the number of batches.

             Raises nothing.
           )")
      .def(
          "get_batch",
          [](const EncryptedData& self, unsigned long i) {
            // Makes a new batch object from what getBatch returns, so it stays valid when the data
            // set is gone. Calling add_item on it does not add anything to the data set; the
            // extended batch has to be passed to add_batch, which appends it as a further batch.
            return std::make_shared<EncryptedBatch>(self.getBatch(i));
          },
          py::arg("i"), keep_context_alive<0>(), R"(
             Returns a specific batch.

             :param i: The index of batch to get.
             :raises ValueError: if i is not below the number of batches.
             :raises TypeError: if i is negative or not an integer.
             :raises RuntimeError: if the batch cannot be read from the attached input
                                   storage.
           )")
      .def(
          "get_content", &EncryptedData::getContent, R"(
             Returns what the data set holds, as marked by the calls that wrote it.

             :rtype: EncryptedDataContent

             Raises nothing.
           )")
      .def(
          "add_batch",
          [](EncryptedData& self, const EncryptedBatch& batch) {
            // The batch is added before the mark is changed, so when addBatch throws, the data set
            // keeps the mark it had. For example, a set marked INPUTS still says INPUTS after a
            // refused batch and says UNKNOWN after an accepted one.
            self.addBatch(batch);
            // A batch added by hand may be anything: the data set no longer says.
            self.markContent(EncryptedDataContent::UNKNOWN, "add_batch");
          },
          py::arg("batch"), R"(
             Adds a batch. The data set's content becomes UNKNOWN (get_content): a
             batch added by hand carries no mark.

             :param batch: The batch to add.
             :raises ValueError: if batch belongs to another context than this object.
             :raises RuntimeError: if this object reads its batches from a storage, or the
                                   batch cannot be written to its output storage.
           )")
      .def("add_encrypted_data", &EncryptedData::addEncryptedData, py::arg("other"), R"(
             Adds the batches of the other EncryptedData to this object, with its mark
             (get_content): an empty object takes it, and batches of unknown content make
             this object's content unknown.

             :param other: The other EncryptedData object.
             :raises ValueError: if other belongs to another context than this object, or
                                 both hold batches marked as different contents (inputs
                                 and outputs, say); then nothing is added.
             :raises RuntimeError: if a batch of other cannot be read from its storage (then
                                   nothing is added), this object reads its batches from a
                                   storage, or a batch cannot be written to its output
                                   storage.
           )");
}

// Adds methods to a Python class that already exists. The type passed to set_input decides which
// of the two getters applies afterwards: a data set leads to the list of arrays, a tile tensor to
// the single array.
void bindDecryptProtocolTensors(py::module_& m)
{
  using Class = py::class_<DecryptProtocol, Protocol, std::shared_ptr<DecryptProtocol>>;
  // Looks up the existing class object and registers nothing new; if the module has no such
  // attribute yet, this throws and the import fails. reinterpret_borrow does not check the type,
  // so the alias must name the same class, base and holder as the original registration.
  auto c = py::reinterpret_borrow<Class>(m.attr("DecryptProtocol"));
  // pybind11 chains a def onto a method of the same name that the class already has, so these
  // overloads join earlier ones instead of replacing them. The lambdas choose the C++ overload of
  // setInput by their parameter type.
  c.def(
       "set_input", [](DecryptProtocol& self, const EncryptedData& input) { self.setInput(input); },
       py::arg("input"), R"(Set the encrypted input to decrypt.

:param input: the encrypted data set to decrypt.
:type input: EncryptedData.
:raises RuntimeError: if an input is already set.
:raises ValueError: if input holds no batch, belongs to another context than the protocol,
    or holds a tile tensor that is not packed or is of another context.)")
      .def(
          "set_input", [](DecryptProtocol& self, const CTileTensor& input) { self.setInput(input); },
          py::arg("input"), R"(Set the encrypted input to decrypt.

:param input: the tile tensor to decrypt.
:type input: CTileTensor.
:raises RuntimeError: if an input is already set.
:raises ValueError: if input has not been packed or belongs to another context than the
    protocol.)")
      .def(
          "get_output_vector_double_tensor",
          [](const DecryptProtocol& self) {
            // The list keeps the order of the protocol's output vector, with one array per tensor:
            // three tensors give a list of three arrays, and an empty vector gives an empty list.
            py::list res;
            for (const auto& t : self.getOutputVectorDoubleTensorCPtr())
              res.append(doubleTensorToNumpy(*t));
            return res;
          },
          R"(Get the decrypted output. Should be used only if the input was set using
set_input(EncryptedData).

:rtype: list of numpy.ndarray[numpy.float64]
:raises RuntimeError: if the input was not set with set_input(EncryptedData).)")
      .def(
          "get_output_double_tensor",
          [](const DecryptProtocol& self) { return doubleTensorToNumpy(self.getOutputDoubleTensor()); },
          R"(Get the decrypted output. Should be used only if the input was set using
set_input(CTileTensor).

:rtype: numpy.ndarray[numpy.float64]
:raises RuntimeError: if the input was not set with set_input(CTileTensor).)");
}

} // namespace

// Entry point for the module setup. It has to run after Saveable, Protocol and DecryptProtocol are
// registered, since the first is a base class here and the last is extended here.
void bindEncryptedData(py::module_& m)
{
  // Batches come before data sets so that the signatures of get_batch and add_batch can show the
  // Python class name.
  bindEncryptedBatch(m);
  bindEncryptedDataClass(m);
  bindDecryptProtocolTensors(m);
}

} // namespace norvanta::python
