// The module-level loaders of models, encoders and statistic outputs whose exact class
// the caller does not know: each result comes back as its own registered class.

#include "PyBindings.h"
#include "PyFileName.h"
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
      "    :param file_name: The name of the file to load from.\n    :type file_name: str or os.PathLike\n"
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
  m.def(
      (std::string(name) + "_from_file").c_str(),
      [loadFromFile](const HeContext& he, const FileName& fileName) {
        return loadFromFile(he, fileName);
      },
      py::arg("context"),
        py::arg("file_name"), keep_alive_after_call<0, 1>(), fileDoc.c_str());
}

// The loaded object as Python sees it, refused unless it is of the class asked for.
py::object asFamily(py::object loaded, const py::type& family, const char* name)
{
  if (!PyType_Check(family.ptr()) || !PyObject_IsSubclass(family.ptr(), py::type::of<HeModel>().ptr()))
    throw py::type_error(std::string(name) + ": model_type must be HeModel or one of its " +
                         "classes (LogisticRegression, NeuralNet, ...), not " +
                         py::repr(family).cast<std::string>());
  if (!py::isinstance(loaded, family))
    throw py::type_error(std::string(name) + ": the saved model is " +
                         py::str(py::type::of(loaded).attr("__name__")).cast<std::string>() +
                         ", not " + py::str(family.attr("__name__")).cast<std::string>() +
                         "; load it with that class as model_type, or with none");
  return loaded;
}

// The docstring of a form of load_he_model that names the class expected, loading from
// the given `source` (buffer or file), which `param` documents.
std::string typedModelDoc(const std::string& source, const std::string& param,
                          const std::string& refusal)
{
  return "\n    Loads an HeModel of the given class from the given " + source +
         ".\n\n"
         "    :param context: The HeContext to initialize the HeModel with.\n"
         "    :type context: HeContext\n" +
         param +
         "    :param model_type: The class the saved model is expected to be (LogisticRegression,\n"
         "        NeuralNet, ... or HeModel); the result is of that class.\n"
         "    :type model_type: type\n"
         "    :rtype: HeModel\n"
         "    :raises TypeError: if the saved model is not of model_type, or model_type is not an\n"
         "        HeModel class.\n"
         "    :raises RuntimeError: If the given " +
         source + " does not contain an HeModel" + refusal + "\n    ";
}

// The forms of load_he_model that name the class expected: the result is of that
// class (type checkers read it so from the stubs), or the call raises TypeError.
void bindTypedModelLoader(py::module_& m)
{
  const std::string bytesDoc =
      typedModelDoc("buffer", "    :param buf: The buffer to load from.\n    :type buf: bytes\n",
                    ", if bytes follow\n        it, or if the object was saved with a "
                    "mismatching Norvanta version.");
  const std::string fileDoc = typedModelDoc(
      "file",
      "    :param file_name: The name of the file to load from.\n"
      "    :type file_name: str or os.PathLike\n",
      " or loading fails.");
  m.def(
      "load_he_model",
      [](const HeContext& he, const py::bytes& buf, const py::type& modelType) {
        std::shared_ptr<HeModel> res;
        loadWholeFromBytes(buf, [&](std::istream& in) { res = loadHeModel(he, in); });
        return asFamily(py::cast(res), modelType, "load_he_model");
      },
      py::arg("context"), py::arg("buf"), py::arg("model_type"), keep_alive_after_call<0, 1>(),
      bytesDoc.c_str());
  m.def(
      "load_he_model_from_file",
      [](const HeContext& he, const FileName& fileName, const py::type& modelType) {
        return asFamily(py::cast(loadHeModelFromFile(he, fileName)), modelType,
                        "load_he_model_from_file");
      },
      py::arg("context"), py::arg("file_name"), py::arg("model_type"),
      keep_alive_after_call<0, 1>(), fileDoc.c_str());
}

} // namespace

void bindAiLoaders(py::module_& m)
{
  bindLoader<StatisticOutput>(m, "load_statistic_output", "StatisticOutput", "a",
                              &loadStatisticOutput, &loadStatisticOutputFromFile);
  bindLoader<HeModel>(m, "load_he_model", "HeModel", "an", &loadHeModel, &loadHeModelFromFile);
  bindTypedModelLoader(m);
  bindLoader<ModelIoEncoder>(m, "load_io_encoder", "ModelIoEncoder", "a", &loadIoEncoder,
                             &loadIoEncoderFromFile);
}

} // namespace norvanta::python
