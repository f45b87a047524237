// What a model family's calls return, typed by the family: decrypt_decode of a
// LogisticRegression gives a LogisticRegressionPlain, and get_empty_he_model of a
// LogisticRegressionPlain a LogisticRegression, so that code written on them (and a
// type checker reading the stubs) reaches that class's own methods, such as
// get_weights, without a cast. Bound once every family's classes are registered, so that
// each signature names its Python class.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyProgress.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/aml/Aml.h"
#include "norvanta/ai/aml/AmlPlain.h"
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/ai/arima/ArimaPlain.h"
#include "norvanta/ai/kmeans/KMeans.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/base/AlwaysAssert.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Adds decrypt_decode to a model class that is already registered. The two strings have to name
// the Python classes of Model and Plain; the compiler cannot check that they match the template
// arguments.
template <typename Model, typename Plain>
void bindDecryptDecode(py::module_& m, const char* model, const char* plain)
{
  // A missing class makes attr throw, which fails the import. The borrow itself checks nothing
  // about the type, so a wrong name would put the method on the wrong class.
  auto c = py::reinterpret_borrow<py::class_<Model, HeModel, std::shared_ptr<Model>>>(
      m.attr(model));
  // pybind11 copies the help text when the method is defined, so this local string may end with
  // the function.
  const std::string doc =
      "\n    Decrypts a model trained by fit() into a trained " + std::string(plain) +
      ". The context must hold a secret key.\n\n    :rtype: " + plain +
      "\n    :raises RuntimeError: when the model is not encoded, or the context holds no "
      "secret key.\n    ";
  // The LongCall guard covers the whole lambda, so the body must not touch Python objects; the
  // result is converted after the guard has ended.
  c.def(
      "decrypt_decode",
      [](const Model& self) {
        // decryptDecode returns a pointer to a more general type. The cast checks the real type at
        // run time and shares ownership with the original pointer.
        std::shared_ptr<Plain> res = std::dynamic_pointer_cast<Plain>(self.decryptDecode());
        // The cast gives null when the plain model is of another family. Without this check Python
        // would receive None in place of a model.
        always_assert(res != nullptr);
        return res;
      },
      py::call_guard<LongCall>(), doc.c_str());
}

// The opposite direction: the method goes on the plain class and returns the HE model. The
// template arguments keep the order of bindDecryptDecode, model first.
template <typename Model, typename Plain>
void bindEmptyHeModel(py::module_& m, const char* model, const char* plain)
{
  // The class is fetched by the plain name here, while the model name is used only in the help
  // text.
  auto c = py::reinterpret_borrow<py::class_<Plain, PlainModel, std::shared_ptr<Plain>>>(
      m.attr(plain));
  const std::string doc =
      "\n    Returns an empty, not initialized " + std::string(model) +
      ", the HE model of this plain model. It refers to he_context, which it keeps alive.\n\n"
      "    :param he_context: The context of the HE model.\n    :type he_context: HeContext\n"
      "    :rtype: " + model + "\n    :raises TypeError: when he_context is not an HeContext.\n    ";
  // In the keep-alive policy 0 is the returned model and 2 the context, since 1 is self. The model
  // refers to the context, so the context must not be freed before it.
  c.def(
      "get_empty_he_model",
      [](const Plain& self, const HeContext& he) {
        std::shared_ptr<Model> res = std::dynamic_pointer_cast<Model>(self.getEmptyHeModel(he));
        always_assert(res != nullptr);
        return res;
      },
      py::arg("he_context"), keep_alive_after_call<0, 2>(), doc.c_str());
}

} // namespace

// Every class named below has to be registered before this runs, both for the lookup by name and
// for the signatures.
void bindModelFamilyResults(py::module_& m)
{
  // Each call states its pair twice, as types and as names, and the two have to agree.
  bindDecryptDecode<LogisticRegression, LogisticRegressionPlain>(m, "LogisticRegression",
                                                                 "LogisticRegressionPlain");
  bindDecryptDecode<NeuralNet, NeuralNetPlain>(m, "NeuralNet", "NeuralNetPlain");
  bindDecryptDecode<Arima, ArimaPlain>(m, "Arima", "ArimaPlain");
  bindDecryptDecode<Aml, AmlPlain>(m, "Aml", "AmlPlain");
  bindEmptyHeModel<LogisticRegression, LogisticRegressionPlain>(m, "LogisticRegression",
                                                                "LogisticRegressionPlain");
  bindEmptyHeModel<NeuralNet, NeuralNetPlain>(m, "NeuralNet", "NeuralNetPlain");
  bindEmptyHeModel<Arima, ArimaPlain>(m, "Arima", "ArimaPlain");
  bindEmptyHeModel<Aml, AmlPlain>(m, "Aml", "AmlPlain");
  // KMeans appears only in this direction: no typed decrypt_decode is added for it here.
  bindEmptyHeModel<KMeans, KMeansPlain>(m, "KMeans", "KMeansPlain");
}

} // namespace norvanta::python
