#pragma once

// Registration functions of the Python module. Each adds its classes, enums and
// functions to the module object; the module body calls each exactly once, in the
// fixed order of PyModule.cpp (a class can be registered only after its bases).

#include <string>

namespace pybind11 {
class module_;
}

namespace norvanta {
class Tile;
class TileTensor;
}

namespace norvanta::python {

/// A docstring followed by the ":raises" fields its family of methods shares: the
/// checks of a family are described once, beside its bindings, and every member's
/// docstring names the same exceptions.
inline std::string withRaises(const char* text, const std::string& raises)
{
  std::string doc(text);
  const size_t lastBreak = doc.rfind('\n');
  const std::string indent = lastBreak == std::string::npos ? "" : doc.substr(lastBreak + 1);
  if (indent.empty() || indent.find_first_not_of(' ') != std::string::npos)
    return doc + raises;
  // A docstring written indented ends in its indentation: the fields go at the same
  // depth, or the reference would read the docstring's own fields as a quotation.
  doc.erase(lastBreak);
  for (char c : raises) {
    doc += c;
    if (c == '\n')
      doc += indent;
  }
  return doc + "\n" + indent;
}

void bindExceptionTranslation(pybind11::module_& m);
/// Shortens the arguments' part of the TypeError of a call that matches no signature,
/// for every function of `m`; called after the last binding.
void briefArgumentsInTypeErrors(pybind11::module_& m);
/// Makes every bool parameter of every function of `m` take True, False and numpy's
/// booleans only; called after the last binding.
void strictBooleans(pybind11::module_& m);
void bindPrintable(pybind11::module_& m);
void bindPrintOptions(pybind11::module_& m);
void bindSaveableBasic(pybind11::module_& m);
void bindSaveable(pybind11::module_& m);
void bindJsonBasedParameters(pybind11::module_& m);
void bindBootstrapConfig(pybind11::module_& m);
void bindPublicFunctions(pybind11::module_& m);
void bindDeviceType(pybind11::module_& m);
void bindHeTraits(pybind11::module_& m);
void bindHeConfigRequirement(pybind11::module_& m);
void bindInternalFlags(pybind11::module_& m);
void bindDoubleTensor(pybind11::module_& m);
void bindTile(pybind11::module_& m);

/// What repr() and str() of a tile show: its class and metadata, never its values.
std::string tileSummary(const Tile& t);
/// What repr() and str() of a tile tensor show: its shape and metadata, never its
/// values.
std::string tileTensorSummary(const TileTensor& t);
/// Fills the class object Storage, which must exist, and binds FileStorage and
/// PythonBackedStorage.
void bindStorage(pybind11::module_& m);
void bindMultiPartyConfig(pybind11::module_& m);
void bindProtocols(pybind11::module_& m);
void bindProtocolMessages(pybind11::module_& m);
void bindHeContext(pybind11::module_& m);
void bindHeFunctions(pybind11::module_& m);
void bindPTile(pybind11::module_& m);
void bindCTile(pybind11::module_& m);
void bindEncoder(pybind11::module_& m);
void bindTTDim(pybind11::module_& m);
void bindTTShape(pybind11::module_& m);
void bindTileTensors(pybind11::module_& m);
void bindCTileVector(pybind11::module_& m);
void bindGenericPackingConfig(pybind11::module_& m);
void bindEncryptedData(pybind11::module_& m);
void bindCTileTensorVector(pybind11::module_& m);
void bindFunctionEvaluator(pybind11::module_& m);
void bindTTFunctionEvaluator(pybind11::module_& m);
void bindNumberConfig(pybind11::module_& m);
void bindDataPacking(pybind11::module_& m);
void bindAesKey(pybind11::module_& m);
void bindMathFunctions(pybind11::module_& m);
void bindSealCkksContext(pybind11::module_& m);
void bindTrackingContext(pybind11::module_& m);
void bindMockupContext(pybind11::module_& m);
void bindDebugContext(pybind11::module_& m);
void bindLattigoContext(pybind11::module_& m);
void bindOpenFheContext(pybind11::module_& m);
void bindPadding2d(pybind11::module_& m);

/// Whether the backend `library` is in the build and registered (the environment
/// variable NORVANTA_DISABLED_BACKENDS may leave a built one out): the module offers
/// its classes only then.
bool backendOffered(const std::string& library);
/// The module's __getattr__: the error for a missing class names its backend and how
/// to build it in.
void bindMissingBackendClasses(pybind11::module_& m);
void bindPlainShape(pybind11::module_& m);

/// The AI bindings, in their fixed order; the module body calls it last.
void bindAi(pybind11::module_& m);
void bindHeProfile(pybind11::module_& m);
void bindHeRunRequirements(pybind11::module_& m);
void bindModelIoEncoder(pybind11::module_& m);
/// FitHyperParams and PlainModelHyperParams; bindPlainModel calls it first.
void bindHyperParams(pybind11::module_& m);
/// Fills the class object PlainModel, which must exist.
void bindPlainModel(pybind11::module_& m);
/// Fills the class object HeModel, which must exist.
void bindHeModel(pybind11::module_& m);
/// The family-typed forms of HeModel calls; after every model family is bound.
void bindModelFamilyResults(pybind11::module_& m);
void bindLinearRegressionEstimator(pybind11::module_& m);
/// LRActivation and LRDistribution, which the hyper-parameters' fields take.
void bindLogisticRegressionTypes(pybind11::module_& m);
void bindLogisticRegression(pybind11::module_& m);
/// set_neural_net_verbosity_level, NeuralNetConfig and the network classes.
void bindNeuralNet(pybind11::module_& m);
/// KMeans and KMeansPlain; the Hamming k-means (bindKMeansOpt) comes last of all.
void bindKMeans(pybind11::module_& m);
void bindKMeansOpt(pybind11::module_& m);
/// The plain random forest, then the encrypted one with CRF_NUM_CATEGORIES.
void bindCrfPlain(pybind11::module_& m);
void bindCrf(pybind11::module_& m);
void bindArima(pybind11::module_& m);
void bindAml(pybind11::module_& m);
/// The module-level loaders of models, encoders and statistic outputs.
void bindAiLoaders(pybind11::module_& m);
/// The set-intersection managers: the clients' side (after CTileTensorVector, which
/// the module body registers) and the aggregator's.
void bindRtsPsiManager(pybind11::module_& m);
void bindAggregatorPsiManager(pybind11::module_& m);
/// The record-linkage classes; the protocol's (packages and manager) come last.
void bindRecordLinkage(pybind11::module_& m);
void bindRecordLinkageProtocol(pybind11::module_& m);
/// FieldType and Field.
void bindField(pybind11::module_& m);
/// ComparisonType, the field list (bindFieldVector) and Table with its queries.
void bindTable(pybind11::module_& m);
/// The list class over table fields, under the given class name.
void bindFieldVector(pybind11::module_& m, const char* name);
/// The aggregate queries of the registered class Table.
void bindTableQueries(pybind11::module_& m);
/// AnalysisDataPlain, the plain input of the statistics.
void bindAnalysisDataPlain(pybind11::module_& m);
void bindAnalysisData(pybind11::module_& m);
void bindAnalysisMetadata(pybind11::module_& m);
/// The statistics and their outputs, each class after its base.
void bindStatistics(pybind11::module_& m);

} // namespace norvanta::python
