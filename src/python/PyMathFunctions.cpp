// The module functions of tile tensors and data sets: loaders of saved encrypted data
// sets and ciphertext tile tensors. Every loaded object keeps the Python object of
// its context alive.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/CTileTensor.h"
#include "norvanta/math/DataPacking.h"
#include "norvanta/math/EncryptedData.h"

#include <pybind11/pybind11.h>

#include <istream>
#include <memory>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

void bindDataPacking(py::module_& m)
{
  // Made and read by the library only; Python passes it along.
  py::class_<DataPacking, std::shared_ptr<DataPacking>>(m, "DataPacking");
}

void bindMathFunctions(py::module_& m)
{
  m.def(
      "load_encrypted_data",
      [](const HeContext& context, const py::bytes& buf) {
        std::shared_ptr<EncryptedData> res;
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
  m.def(
      "load_encrypted_data_from_file",
      [](const HeContext& context, const std::string& fileName) {
        return loadEncryptedDataFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), keep_context_alive<0>(), R"(
    )");
  m.def(
      "load_ctiletensor",
      [](const HeContext& context, const py::bytes& buf) {
        std::shared_ptr<CTileTensor> res;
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
  m.def(
      "load_ctiletensor_from_file",
      [](const HeContext& context, const std::string& fileName) {
        return loadCTileTensorFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), keep_context_alive<0>(), R"(
    )");
}

} // namespace norvanta::python
