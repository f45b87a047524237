/*
 * Answers questions about the model's graph: which node makes or uses a value, what shapes inputs
 * and initializers have, and whether a node has the expected number of inputs and outputs. Lookups
 * by name scan the protobuf lists from the start and compare exact names, so each costs time in
 * proportion to the list, and the first match wins. Nodes are returned as references or pointers
 * into the model and are valid as long as it is neither changed nor destroyed, whereas inputs and
 * tensors come back as copies. Most lookups that find nothing throw; those returning an optional,
 * a pointer or a list report it in their result.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

bool contains(const google::protobuf::RepeatedPtrField<std::string>& names,
              const std::string& name)
{
  return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// The index is not checked here and must lie within the graph's nodes.
const onnx::NodeProto& NeuralNetOnnxParser::getNode(int index) const
{
  return model->graph().node(index);
}

const onnx::NodeProto& NeuralNetOnnxParser::getNode(const std::string& nodeName) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    if (node.name() == nodeName)
      return node;
  throw std::runtime_error("Node " + nodeName + " not found");
}

// Returns the first user in graph order, even if the value has several; getNodesByInputName gives
// them all.
const onnx::NodeProto& NeuralNetOnnxParser::getNodeByInputName(const std::string& name) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    if (contains(node.input(), name))
      return node;
  throw std::runtime_error("Node with input name " + name + " not found");
}

// For callers to whom a value without a producing node is normal, such as a graph input or an
// initializer. In a graph that passed validateGraph, a non-empty name has at most one producer, so
// the first match is the only one.
const onnx::NodeProto* NeuralNetOnnxParser::findNodeByOutputName(const std::string& name) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    if (contains(node.output(), name))
      return &node;
  return nullptr;
}

const onnx::NodeProto& NeuralNetOnnxParser::getNodeByOutputName(const std::string& name) const
{
  const onnx::NodeProto* node = findNodeByOutputName(name);
  if (node == nullptr)
    throw std::runtime_error("Node with output name " + name + " not found");
  return *node;
}

// A node that uses the value twice, as in Mul(x, x), is listed once. The result follows graph
// order and is empty if nothing uses the value.
std::vector<const onnx::NodeProto*> NeuralNetOnnxParser::getNodesByInputName(
    const std::string& name) const
{
  std::vector<const onnx::NodeProto*> res;
  for (const onnx::NodeProto& node : model->graph().node())
    if (contains(node.input(), name))
      res.push_back(&node);
  return res;
}

bool NeuralNetOnnxParser::isGraphOutput(const std::string& name) const
{
  const auto& outputs = model->graph().output();
  return std::any_of(outputs.begin(), outputs.end(),
                     [&](const onnx::ValueInfoProto& output) { return output.name() == name; });
}

// Steps forward along a chain. It throws when no node uses the output, as at the end of the
// network, and it does not notice when there are more users than one.
const onnx::NodeProto& NeuralNetOnnxParser::getNextNode(const onnx::NodeProto& node) const
{
  assertNumOutputs(node, 1);
  return getNodeByInputName(node.output(0));
}

// Steps backward, and throws when the input is a graph input or an initializer, since no node
// produces those.
const onnx::NodeProto& NeuralNetOnnxParser::getPrevNode(const onnx::NodeProto& node) const
{
  assertNumInputs(node, 1);
  return getNodeByOutputName(node.input(0));
}

std::optional<onnx::ValueInfoProto> NeuralNetOnnxParser::getInputByName(
    const std::string& name) const
{
  for (const onnx::ValueInfoProto& input : model->graph().input())
    if (input.name() == name)
      return input;
  return std::nullopt;
}

// An unknown name throws, but an input that is not a tensor gives an empty shape, the same result
// as for a scalar.
std::vector<int> NeuralNetOnnxParser::getInputShapeByName(const std::string& name) const
{
  std::optional<onnx::ValueInfoProto> input = getInputByName(name);
  if (!input)
    throw std::runtime_error("No input exists under the name " + name);
  std::vector<int> shape;
  if (!input->type().has_tensor_type())
    return shape;
  // A dimension without a fixed number becomes 0, so a batch dimension named N followed by 3, 224,
  // 224 gives {0, 3, 224, 224}.
  for (const auto& dim : input->type().tensor_type().shape().dim())
    // Dimensions are kept to their low 32 bits, as models have always been read.
    shape.push_back(dim.has_dim_value() ? static_cast<int>(dim.dim_value()) : 0);
  return shape;
}

// Counts the graph's declared inputs, which may include names that are also initializers.
std::string NeuralNetOnnxParser::getInputNameByIndex(int index) const
{
  return model->graph().input(index).name();
}

// Copies the whole tensor with its data, which is costly for large weights. When the dimensions
// are enough, getTensorShapeByName reads them without that copy.
std::optional<onnx::TensorProto> NeuralNetOnnxParser::getTensorByName(const std::string& name) const
{
  for (const onnx::TensorProto& tensor : model->graph().initializer())
    if (tensor.name() == name)
      return tensor;
  return std::nullopt;
}

std::vector<int> NeuralNetOnnxParser::getTensorShapeByName(const std::string& name) const
{
  for (const onnx::TensorProto& tensor : model->graph().initializer())
    if (tensor.name() == name)
      return std::vector<int>(tensor.dims().begin(), tensor.dims().end());
  throw std::runtime_error("No tensor exists under the name " + name);
}

int NeuralNetOnnxParser::getNumInputs(const onnx::NodeProto& node)
{
  return node.input_size();
}

// Does not check the index, which is why the operator parsers call assertNumInputs before it.
std::string NeuralNetOnnxParser::getInputNameByIndex(const onnx::NodeProto& node,
                                                     int index) const
{
  return node.input(index);
}

// Tells apart just whether the position exists. An optional input that is left out before a later
// one is present in ONNX as an empty name, and comes back as an empty string rather than nullopt.
std::optional<std::string> NeuralNetOnnxParser::getInputNameByIndexIfExists(
    const onnx::NodeProto& node, int index) const
{
  if (index < node.input_size())
    return node.input(index);
  return std::nullopt;
}

int NeuralNetOnnxParser::assertNumInputs(const onnx::NodeProto& node, int expected)
{
  int count = node.input_size();
  if (count != expected)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have " +
                             std::to_string(expected) + " input(s), " + std::to_string(count) +
                             " found");
  return count;
}

// A max of -1 means no upper limit: with min 1 and max -1, five inputs pass and none throws. The
// count is returned so that callers can branch on the optional inputs.
int NeuralNetOnnxParser::assertNumInputs(const onnx::NodeProto& node, int min, int max)
{
  int count = node.input_size();
  if (count < min)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have at least " +
                             std::to_string(min) + " input(s), " + std::to_string(count) +
                             " found");
  if (max != -1 && count > max)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have at most " +
                             std::to_string(max) + " input(s), " + std::to_string(count) +
                             " found");
  return count;
}

// Parsers rely on this check before they take output(0) as the name of their result.
int NeuralNetOnnxParser::assertNumOutputs(const onnx::NodeProto& node, int expected)
{
  int count = node.output_size();
  if (count != expected)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have " +
                             std::to_string(expected) + " output(s), " +
                             std::to_string(count) + " found");
  return count;
}

} // namespace norvanta
