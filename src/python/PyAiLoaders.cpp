// The module-level loaders of models, encoders and statistic outputs whose exact class
// the caller does not know: each result comes back as its own registered class.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Registers the bytes and file forms of one loader. The result refers to the context,
// which it keeps alive; bytes left after the object are refused.
template <typename T>
void bindLoader(py::module_& m, const char* name, const std::string& className, const char* article,
                std::shared_ptr<T> (*load)(const HeContext&, std::istream&),
                std::shared_ptr<T> (*loadFromFile)(const HeContext&, const std::string&))
{
  const std::string params = "\n    :param context: The HeContext to initialize the " + className +
                             " with.\n    :type context: HeContext\n";
  const std::string object = std::string(article) + " " + className;
  const std::string loads = className == "HeModel" ? object : object + " object";
  const std::string bytesDoc =
      "\n    Loads " + loads + " from the given buffer.\n" +
      params + "    :param buf: The buffer to load from.\n    :type buf: bytes\n    :rtype: " +
      className + "\n    :raises RuntimeError: If the given buffer does not contain " + article +
      " " + className +
      " object, if bytes follow it, or if the object was saved with a mismatching Norvanta "
      "version.\n    ";
  const std::string fileDoc =
      "\n    Loads " + loads + " from the given file.\n" +
      params +
      "    :param file_name: The name of the file to load from.\n    :type file_name: str\n"
      "    :rtype: " +
      className + "\n    :raises RuntimeError: If the given file does not contain " + article +
      " " + className +
      " or if loading fails due to an illegal header of the " + className +
      " object in the given file.\n    ";
  m.def(
      name,
      [load](const HeContext& he, const py::bytes& buf) {
        std::shared_ptr<T> res;
        loadWholeFromBytes(buf, [&](std::istream& in) { res = load(he, in); });
        return res;
      },
      py::arg("context"), py::arg("buf"), keep_alive_after_call<0, 1>(), bytesDoc.c_str());
  m.def((std::string(name) + "_from_file").c_str(), loadFromFile, py::arg("context"),
        py::arg("file_name"), keep_alive_after_call<0, 1>(), fileDoc.c_str());
}

} // namespace

void bindAiLoaders(py::module_& m)
{
  bindLoader<StatisticOutput>(m, "load_statistic_output", "StatisticOutput", "a",
                              &loadStatisticOutput, &loadStatisticOutputFromFile);
  bindLoader<HeModel>(m, "load_he_model", "HeModel", "an", &loadHeModel, &loadHeModelFromFile);
  bindLoader<ModelIoEncoder>(m, "load_io_encoder", "ModelIoEncoder", "a", &loadIoEncoder,
                             &loadIoEncoderFromFile);
}

} // namespace norvanta::python
