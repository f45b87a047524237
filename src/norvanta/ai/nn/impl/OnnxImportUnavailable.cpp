// Compiled only into a build configured without the Protocol Buffers runtime or
// onnx.proto: the importer then refuses every model, saying why.

#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include <stdexcept>

namespace norvanta {

namespace {
// Both constructors end here, so a path and a stream are refused with the same message.
[[noreturn]] void refuse()
{
  throw std::runtime_error("ONNX import is not available in this build: the Protocol "
                           "Buffers lite runtime, protoc or onnx.proto was not found when "
                           "it was configured");
}
} // namespace

// The path parameter has no name because the file is never opened.
NeuralNetOnnxParser::NeuralNetOnnxParser(const std::string&, bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& circuit, bool initRandomWeights,
                                         Verbosity verbosity)
    : modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize), circuit(circuit),
      initRandomWeights(initRandomWeights), verbosity(verbosity)
{
  // Throwing from the body, after the members are initialized, means that no parser object comes
  // into being and its destructor is not run.
  refuse();
}

NeuralNetOnnxParser::NeuralNetOnnxParser(std::istream&, bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& circuit, bool initRandomWeights,
                                         Verbosity verbosity)
    : modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize), circuit(circuit),
      initRandomWeights(initRandomWeights), verbosity(verbosity)
{
  // The stream is left unread, at the position where the caller had it.
  refuse();
}

// Defined although no object outlives its constructor, because code that creates a parser still
// refers to the destructor when linking.
NeuralNetOnnxParser::~NeuralNetOnnxParser() = default;

} // namespace norvanta
