// The single entry of the AI bindings: registers their classes in one fixed order. A
// class comes after its Python base, and the class objects PlainModel and HeModel
// exist before the functions that add their members fetch them by name. The order
// also fixes the signature texts: a class registered before a member is bound is
// named by its Python name there.

#include "PyBindings.h"
#include "PyContextTie.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

namespace {

void bindTrainingSetMetadata(py::module_& m)
{
  py::class_<TrainingSetMetadata, Saveable, std::shared_ptr<TrainingSetMetadata>>(
      m, "TrainingSetMetadata", R"(
    A class describing metadata for training. Some HeModels require it for training;
    ModelIoEncoder::preprocessAndCreateMetadata() creates it.
    )")
      // The metadata refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor.

    :param he: The HeContext to initialize the TrainingSetMetadta with.
    :type he: HeContext
    )");
}

} // namespace

void bindAi(py::module_& m)
{
  bindHeProfile(m);
  bindHeRunRequirements(m);
  bindTrainingSetMetadata(m);
  // The class objects alone: their own binding functions add the members.
  py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>(m, "PlainModel");
  py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>(m, "HeModel");
  bindPlainModel(m);
  bindHeModel(m);
  bindLogisticRegression(m);
  bindRtsPsiManager(m);
  bindAggregatorPsiManager(m);
  bindRecordLinkage(m);
  bindField(m);
  bindTable(m);
  bindAnalysisDataPlain(m);
  bindAnalysisData(m);
  bindAnalysisMetadata(m);
  // After the metadata class, which the signature of set_metadata names.
  bindStatistics(m);
}

} // namespace norvanta::python
