/*
 * Builds the tensor circuit from files, streams or a ready architecture and gives it weights. The
 * number and extensions of the file names choose the path, even when the data comes from streams:
 * one ONNX file, one JSON file with random weights, or HDF5 weights followed by a JSON
 * architecture. Weights read from a file are in place before completeArchInit ties the circuit to
 * its context and validates it, while random weights are drawn after it. A failure while building
 * clears the partly built network and passes the exception on.
 */
#include "norvanta/ai/H5Parser.h"
#include "norvanta/ai/ModelFileKind.h"
#include "norvanta/ai/nn/NeuralNetJsonParser.h"
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/nn/WrapFailure.h"
#include "norvanta/ai/tc/WeightValues.h"
#include "norvanta/ai/tc/steps/StepGenerationUnfolding.h"
#include "norvanta/ai/tc/steps/StepInitRandomWeights.h"
#include "norvanta/ai/tc/steps/StepLoadWeightsFromH5.h"
#include "norvanta/ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/InternalFlags.h"

#include <stdexcept>

namespace norvanta {

namespace {

// The file and the stream variant of a step hand the same text to runWrapped, so both report a
// failure in the same words.
const std::string JSON_FAILED = "Neural network architecture initialization from JSON failed";
const std::string ONNX_FAILED = "Neural network architecture initialization from ONNX failed";
const std::string HDF5_FAILED = "Neural network loading weights from HDF5 failed";

} // namespace

// Runs before the circuit is touched, so a refused set of names leaves the network as it was. The
// branches of initHelper rely on the combinations accepted here.
void NeuralNetPlain::validateInitParams(const PlainModelHyperParams& hyperParams,
                                        const std::vector<std::string>& files) const
{
  const std::string& json = FileUtils::JSON_EXTENSION;
  const std::string& onnx = FileUtils::ONNX_EXTENSION;
  const std::string& h5 = FileUtils::H5_EXTENSION;
  if (files.empty())
    throw std::runtime_error(
        "Neural network initialization takes at least one file/stream, none were given");
  // Another family's file is refused by what it holds, not by what a network's would
  // need: random weights for an xgboost model would make a random network.
  for (const std::string& file : files) {
    // A list this long is refused for its length at the end, so its files are not looked into.
    if (files.size() > 2)
      break;
    const ModelFileKind kind = ModelFileKind::ofFile(file);
    // A file whose kind is not recognized passes this test and is judged by its extension alone.
    if (kind.known() && kind.reader != "NeuralNetPlain")
      throw std::runtime_error(
          "NeuralNetPlain reads a network: an ONNX file, or a Keras architecture "
          "(model.to_json()) with its weights in HDF5 (model.save_weights); the file named " +
          file + " holds " + kind.text);
  }
  if (files.size() == 1) {
    const std::string ext = FileUtils::extractExtension(files[0]);
    // A JSON file holds only the architecture, so without random weights the network would have
    // none. An ONNX file is accepted with the flag on or off.
    if (ext == json && !hyperParams.initRandomWeights())
      throw std::runtime_error(
          "Neural network initialization from a single JSON file is supported only while "
          "initializing random weights, by setting the hyperparameters initRandomWeights flag to "
          "true.");
    if (ext != json && ext != onnx)
      throw std::runtime_error(
          "Neural network initialization from a single file: The provided file named " + files[0] +
          " has a name with invalid file extension. Extension must either be " + json + " or " +
          onnx);
    return;
  }
  if (files.size() == 2) {
    if (hyperParams.initRandomWeights())
      throw std::runtime_error(
          "Neural network initialization from two files: cannot initialize random weights, "
          "Hyperparameters initRandomWeights flag was set to true");
    // The order is fixed, weights at index 0 and architecture at index 1. The same two files the
    // other way round are refused, because initHelper picks them by index.
    if (FileUtils::extractExtension(files[0]) != h5 ||
        FileUtils::extractExtension(files[1]) != json)
      throw std::runtime_error("Neural network initialization from two files: The provided files "
                               "named " +
                               files[0] + " and " + files[1] +
                               " have names with invalid file extensions. Extensions must be " +
                               h5 + " and " + json);
    return;
  }
  throw std::runtime_error("Neural network initialization takes no more than two files/streams, " +
                           std::to_string(files.size()) + " were given");
}

void NeuralNetPlain::doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                            const std::vector<std::string>& files)
{
  // Checked up front because initHelper dereferences the streams directly.
  for (const std::shared_ptr<std::istream>& stream : streams)
    if (!stream)
      throw std::invalid_argument("Neural network initialization was given a null stream");
  initHelper(hyperParams, streams, files);
}

void NeuralNetPlain::doInitFromFiles(const PlainModelHyperParams& hyperParams,
                                     const std::vector<std::string>& files)
{
  // An empty list of streams tells initHelper to open the files by their names.
  initHelper(hyperParams, {}, files);
}

void NeuralNetPlain::initHelper(const PlainModelHyperParams& hyperParams, const Streams& streams,
                                const std::vector<std::string>& files)
{
  validateInitParams(hyperParams, files);
  const bool fromStreams = !streams.empty();
  // Stream i belongs to name i, so unequal counts would pair a stream with the wrong format or
  // read past the end of the list.
  if (fromStreams && streams.size() != files.size())
    throw std::invalid_argument("Neural network initialization expects one stream per file name, " +
                                std::to_string(streams.size()) + " streams and " +
                                std::to_string(files.size()) + " names were given");
  try {
    setCircuitFlags(hyperParams);
    // The weights come with the architecture from the same ONNX file, unless the flag asks for
    // random ones to be drawn afterwards.
    if (files.size() == 1 && FileUtils::extractExtension(files[0]) == FileUtils::ONNX_EXTENSION) {
      fromStreams ? initArchFromOnnxStream(*streams[0]) : initArchFromOnnxFile(files[0]);
      completeArchInit();
      if (hyperParams.initRandomWeights())
        initRandomWeights(hyperParams);
    } else if (files.size() == 1) {
      fromStreams ? initArchFromJsonStream(*streams[0]) : initArchFromJsonFile(files[0]);
      completeArchInit();
      // validateInitParams has already refused a lone JSON file without this flag; the assertion
      // keeps the two methods in step.
      always_assert(hyperParams.initRandomWeights());
      initRandomWeights(hyperParams);
    } else {
      always_assert(!hyperParams.initRandomWeights());
      fromStreams ? initArchFromJsonStream(*streams[1]) : initArchFromJsonFile(files[1]);
      // The weights are loaded by node name before the architecture is validated.
      fromStreams ? initWeightsFromHdf5Stream(*streams[0]) : initWeightsFromHdf5File(files[0]);
      completeArchInit();
    }
    // Comes last, when the circuit has been validated and has its weights on every path above.
    applyUnfolding();
  } catch (...) {
    // Parsing may have stopped halfway, so the circuit, the context and the recorded values are
    // all reset before the original exception goes on to the caller.
    clearArchitecture();
    throw;
  }
}

void NeuralNetPlain::initFromArch(const PlainModelHyperParams& hyperParams,
                                  const TensorCircuit& arch)
{
  // An architecture passed as an object is used here for its layers only, so the weights have to
  // be drawn.
  if (!hyperParams.initRandomWeights())
    throw std::runtime_error(
        "Neural network initialization from architecture object must include initializing random "
        "weights, using Hyperparameters initRandomWeights flag");
  initCommonThen(hyperParams, [&] {
    try {
      tensorCircuit.setNeuralNetConfig(&neuralNetContext.getConfig());
      tensorCircuit = arch;
      // Comes after the assignment, so that the hyperparameters given here win over whatever
      // settings the assigned circuit brought along.
      setCircuitFlags(hyperParams);
      completeArchInit();
      initRandomWeights(hyperParams);
    } catch (...) {
      clearArchitecture();
      throw;
    }
  });
}

void NeuralNetPlain::setCircuitFlags(const PlainModelHyperParams& hyperParams)
{
  // The settings are written into the circuit's own config, where code that holds only the circuit
  // can read them.
  TensorCircuitConfig& config = tensorCircuit.getConfig();
  config.plainPolyActivationCoeffsInEncryptedNn =
      hyperParams.plainPolyActivationCoeffsInEncryptedNn();
  config.plainBatchNormInEncryptedNn = hyperParams.plainBatchNormInEncryptedNn();
  config.fixedBatchSize = hyperParams.modelSpecifiedFixedBatchSize();
}

void NeuralNetPlain::initArchFromJsonFile(const std::string& path)
{
  runWrapped(JSON_FAILED, [&] { NeuralNetJsonParser::loadArchFromFile(path, tensorCircuit); });
}

void NeuralNetPlain::initArchFromJsonStream(std::istream& in)
{
  runWrapped(JSON_FAILED, [&] { NeuralNetJsonParser::loadArchFromStream(in, tensorCircuit); });
}

void NeuralNetPlain::initArchFromOnnxFile(const std::string& path)
{
  runWrapped(ONNX_FAILED, [&] {
    // The hyperparameters are read from the model rather than passed in, so they must be stored
    // before initHelper gets here.
    const PlainModelHyperParams& hp = getHyperParams();
    // All parsing happens in the constructor, which fills tensorCircuit; the parser object itself
    // is dropped at once.
    NeuralNetOnnxParser(path, hp.modelSpecifiedFixedBatchSize(), tensorCircuit,
                        hp.initRandomWeights(), VERBOSITY_NONE);
    // Weight values are checked only when they came from the file; random ones do not exist yet at
    // this point.
    if (!hp.initRandomWeights())
      WeightValues::validate(tensorCircuit);
  });
}

void NeuralNetPlain::initArchFromOnnxStream(std::istream& in)
{
  runWrapped(ONNX_FAILED, [&] {
    const PlainModelHyperParams& hp = getHyperParams();
    // As in the file variant, the constructor does the work and the circuit carries the result.
    NeuralNetOnnxParser(in, hp.modelSpecifiedFixedBatchSize(), tensorCircuit,
                        hp.initRandomWeights(), VERBOSITY_NONE);
    if (!hp.initRandomWeights())
      WeightValues::validate(tensorCircuit);
  });
}

void NeuralNetPlain::initWeightsFromHdf5File(const std::string& path)
{
  runWrapped(HDF5_FAILED, [&] {
    const auto parser = std::make_shared<H5Parser>(path);
    initWeightsFromHdf5(*parser);
  });
}

void NeuralNetPlain::initWeightsFromHdf5Stream(std::istream& in)
{
  runWrapped(HDF5_FAILED, [&] {
    const auto parser = std::make_shared<H5Parser>(in);
    initWeightsFromHdf5(*parser);
  });
}

void NeuralNetPlain::initWeightsFromHdf5(const H5Parser& parser)
{
  // The file and the stream variant both end here, so loading does not depend on where the bytes
  // came from. The parser has to outlive only this call.
  StepLoadWeightsFromH5(parser).apply(tensorCircuit);
}

void NeuralNetPlain::initRandomWeights(const PlainModelHyperParams& hyperParams)
{
  const double sparseRate = hyperParams.sparseRate();
  const double maxRandValue = hyperParams.maxRandValue();
  const double minRandValue = hyperParams.minRandValue();
  // Each caller runs completeArchInit first, so values are drawn for a circuit that has passed
  // validation.
  StepInitRandomWeights(minRandValue, maxRandValue, sparseRate).apply(tensorCircuit);
}

void NeuralNetPlain::completeArchInit()
{
  // Ranges and sensitivities recorded earlier belong to another circuit or other weights and would
  // give wrong bounds for this one.
  clearValueRanges();
  // Circuit and context get raw pointers to members of this object. They stay valid only while the
  // object remains at its address, and they are set before validation so that its steps can follow
  // them.
  tensorCircuit.setNeuralNetConfig(&neuralNetContext.getConfig());
  neuralNetContext.setTensorCircuit(&tensorCircuit);
  tensorCircuit.validateLegalSimpleCircuit();
  StepValidatePlainCircuitAndInitPlainInfo().apply(tensorCircuit);
  NeuralNetConfig& config = neuralNetContext.getConfig();
  // Copied once the steps above have been over the circuit, so that the config agrees with the
  // circuit as validated.
  config.setChannelsLast(tensorCircuit.getConfig().channelsLast);
  config.setFitMode(isFitMode());
}

void NeuralNetPlain::applyUnfolding()
{
  const int iterations = norvantaInternalFlags().numUnfoldIterations();
  // The value -1 turns unfolding off; any other number goes on to the step.
  if (iterations == -1)
    return;
  StepGenerationUnfolding unfolding(tensorCircuit);
  unfolding.setNumUnfoldIterations(iterations);
  unfolding.apply();
}

void NeuralNetPlain::clearArchitecture()
{
  tensorCircuit = TensorCircuit();
  // The pointers are nulled explicitly, so that the emptied circuit and the fresh context no
  // longer refer to each other or to this network.
  tensorCircuit.setNeuralNetConfig(nullptr);
  tensorCircuit.setNeuralNet(nullptr);
  neuralNetContext = NeuralNetContext();
  neuralNetContext.setTensorCircuit(nullptr);
  layersOutputs.clear();
  layersInGradients.clear();
  layersWeightsGradients.clear();
  clearValueRanges();
}

} // namespace norvanta
