#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>
#include <map>
#include <stdexcept>

// Converters write a Flatten of a symbolic batch as a Reshape whose target they compute
// from the batch at run time: tf2onnx (Keras's own ONNX export among its callers) reads
// Shape of the layer, picks its dimensions in channels-last order (Gather), takes the
// first (Slice) and appends the features of one sample (Concat), with Casts between. The
// batch is not known at import, so the value carries which entries stand for it; the one
// use that needs no size is the batch entry of a Reshape.

namespace norvanta {

namespace {

// The operators a shape computed from the symbolic batch may pass through, with the input
// whose entries their output takes (-1: every input), as the value itself does.
const std::map<std::string, int>& batchPassingOperators()
{
  static const std::map<std::string, int> operators = {
      {"Cast", 0},    {"Concat", -1},   {"Gather", 0},  {"Identity", 0},
      {"Slice", 0},   {"Squeeze", 0},   {"Unsqueeze", 0},
  };
  return operators;
}

bool passesBatch(const std::string& opType, int input)
{
  const auto& operators = batchPassingOperators();
  const auto it = operators.find(opType);
  return it != operators.end() && (it->second == -1 || it->second == input);
}

} // namespace

std::string NeuralNetOnnxParser::fixedBatchAdvice() const
{
  std::vector<int> dims = getInputShapeByName(extractSingleInputName());
  std::string shape = "(1";
  for (size_t i = 1; i < dims.size(); ++i)
    shape += ", " + (dims[i] > 0 ? std::to_string(dims[i]) : std::string("None"));
  shape += dims.size() == 1 ? ",)" : ")";
  return "Export the model at a fixed batch, as tf2onnx.convert.from_function(f, "
         "input_signature=[tf.TensorSpec(" +
         shape + ")]) or Keras's model.export(path, format=\"onnx\", "
                 "input_signature=[keras.InputSpec(shape=" +
         shape +
         ", dtype=\"float32\")]) do: a model exported at a fixed batch of 1 still predicts "
         "batches of any size here";
}

void NeuralNetOnnxParser::checkSymbolicBatchReaders(const onnx::NodeProto& node) const
{
  for (int i = 0; i < node.input_size(); ++i) {
    const std::string& name = node.input(i);
    if (name.empty() || !doesConnectionInfoExist(name))
      continue;
    const ConnectionInfo& value = getConnectionInfo(name);
    if (value.batchEntries.size() == 0)
      continue;
    // The Shape of a shape is its length; a Reshape takes it as its target, whose entries
    // takeSymbolicBatchEntry checks, when it reshapes a layer's output.
    const bool reshapesLayer = node.op_type() == "Reshape" && i == 1 &&
                               !isWeight(getInputNameByIndex(node, 0));
    if (node.op_type() == "Shape" || reshapesLayer || passesBatch(node.op_type(), i))
      continue;
    const onnx::NodeProto& shape = getNodeByOutputName(value.batchReadBy);
    throw std::runtime_error(
        node.op_type() + " node " + node.name() + " reads " + name +
        ", computed from the batch size that Shape node " + shape.name() + " reads from " +
        shape.input(0) +
        ", which the model leaves symbolic; such a size is read only as the first entry of "
        "the shape of a Reshape of a layer's output, the batch. " +
        fixedBatchAdvice());
  }
}

void NeuralNetOnnxParser::followSymbolicBatch(const onnx::NodeProto& node)
{
  // An Identity's output continues its input, entries and all.
  if (node.op_type() == "Identity" || batchPassingOperators().count(node.op_type()) == 0)
    return;
  std::vector<std::string> inputs;
  std::string readBy;
  for (int i = 0; i < node.input_size(); ++i) {
    const std::string& name = node.input(i);
    if (name.empty() || !passesBatch(node.op_type(), i) ||
        std::find(inputs.begin(), inputs.end(), name) != inputs.end())
      continue;
    inputs.push_back(name);
    if (readBy.empty())
      readBy = getConnectionInfo(name).batchReadBy;
  }
  if (readBy.empty())
    return;
  // The entries go where the values go: the node runs once more on the entries of its
  // inputs (zeros for an input computed without the batch) in place of their values.
  std::map<std::string, DoubleTensor> values;
  for (const std::string& name : inputs) {
    ConnectionInfo& input = getMutableConnectionInfo(name);
    DoubleTensor entries = input.batchEntries;
    if (entries.size() == 0)
      entries.init(input.tensor.getShape(), 0.0);
    values[name] = std::move(input.tensor);
    input.tensor = std::move(entries);
  }
  const std::string& outputName = node.output(0);
  ConnectionInfo output = std::move(connectionInfos.at(outputName));
  connectionInfos.erase(outputName);
  (this->*getParseOperations().at(node.op_type()))(node);
  DoubleTensor entries = std::move(connectionInfos.at(outputName).tensor);
  connectionInfos[outputName] = std::move(output);
  for (auto& [name, value] : values)
    getMutableConnectionInfo(name).tensor = std::move(value);
  const std::vector<double> flags = entries.getFlattened(false);
  if (std::all_of(flags.begin(), flags.end(), [](double f) { return f == 0; }))
    return;
  ConnectionInfo& result = getMutableConnectionInfo(outputName);
  result.batchEntries = std::move(entries);
  result.batchReadBy = readBy;
}

void NeuralNetOnnxParser::takeSymbolicBatchEntry(const onnx::NodeProto& reshape,
                                                 std::vector<int>& shape) const
{
  const std::string& target = reshape.input(1);
  const ConnectionInfo& value = getConnectionInfo(target);
  const std::vector<double> entries = value.batchEntries.getFlattened(false);
  if (entries.size() != shape.size() || entries.at(0) == 0 ||
      std::any_of(entries.begin() + 1, entries.end(), [](double f) { return f != 0; })) {
    std::vector<int> at;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i] != 0)
        at.push_back(static_cast<int>(i));
    const onnx::NodeProto& shapeNode = getNodeByOutputName(value.batchReadBy);
    throw std::runtime_error(
        "Reshape node " + reshape.name() + " takes the entries " +
        PrintUtils::toString(at, false, true) + " of its shape " + target +
        " from the batch size that Shape node " + shapeNode.name() + " reads from " +
        shapeNode.input(0) +
        ", which the model leaves symbolic; such a size is read only as the first entry of "
        "the shape, the batch. " +
        fixedBatchAdvice());
  }
  // The other entries describe one sample; a -1 among them is what one sample leaves.
  const std::vector<int> input = getLayerOutputShape(getInputNameByIndex(reshape, 0)).getShape();
  int64_t perSample = 1;
  for (size_t i = 1; i < input.size(); ++i)
    perSample *= input[i];
  int64_t given = 1;
  int minusOne = -1;
  for (size_t i = 1; i < shape.size(); ++i) {
    if (shape[i] == -1 && minusOne == -1)
      minusOne = static_cast<int>(i);
    else if (shape[i] <= 0)
      given = 0; // an entry that checkTargetShape refuses
    else
      given = std::min(given * shape[i], perSample + 1);
  }
  if (minusOne != -1 && given > 0 && perSample % given == 0)
    shape[minusOne] = static_cast<int>(perSample / given);
  shape[0] = -1;
}

} // namespace norvanta
