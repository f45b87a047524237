#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"

#include <map>
#include <set>
#include <stdexcept>

namespace norvanta {

namespace {

// The opsets of the standard domain whose operators the importer reads as they are; an
// operator of an older one that changed since fails the checks of its attributes.
constexpr int64_t MIN_OPSET = 1;
constexpr int64_t MAX_OPSET = 22;

bool isStandardDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// The system's own operators, which no standard domain defines.
bool isOwnOperator(const std::string& opType)
{
  return opType == "PolyApprox" || opType == "RotaryEmbedding";
}

// The type of each attribute of the standard operators that the importer reads; an
// attribute of another type would be read as a default (an empty list, a zero).
const std::map<std::string, onnx::AttributeProto::AttributeType>& standardAttributeTypes()
{
  using A = onnx::AttributeProto;
  static const std::map<std::string, A::AttributeType> types = {
      {"allowzero", A::INT},     {"alpha", A::FLOAT},        {"auto_pad", A::STRING},
      {"axes", A::INTS},         {"axis", A::INT},           {"beta", A::FLOAT},
      {"ceil_mode", A::INT},     {"count_include_pad", A::INT}, {"dilations", A::INTS},
      {"end", A::INT},           {"ends", A::INTS},          {"epsilon", A::FLOAT},
      {"group", A::INT},         {"keepdims", A::INT},       {"kernel_shape", A::INTS},
      {"mode", A::STRING},       {"momentum", A::FLOAT},     {"noop_with_empty_axes", A::INT},
      {"paddings", A::INTS},     {"pads", A::INTS},          {"perm", A::INTS},
      {"shape", A::INTS},        {"start", A::INT},          {"starts", A::INTS},
      {"strides", A::INTS},      {"to", A::INT},             {"training_mode", A::INT},
      {"transA", A::INT},        {"transB", A::INT},         {"value", A::TENSOR},
  };
  return types;
}

std::string typeName(int type)
{
  using A = onnx::AttributeProto;
  switch (type) {
  case A::FLOAT:
    return "a float";
  case A::INT:
    return "an integer";
  case A::STRING:
    return "a string";
  case A::TENSOR:
    return "a tensor";
  case A::FLOATS:
    return "a list of floats";
  case A::INTS:
    return "a list of integers";
  case A::STRINGS:
    return "a list of strings";
  default:
    return "of type " + std::to_string(type);
  }
}

std::string nodeName(const onnx::NodeProto& node)
{
  return node.op_type() + " node \"" + node.name() + "\"";
}

} // namespace

void NeuralNetOnnxParser::validateGraph() const
{
  for (const onnx::OperatorSetIdProto& opset : model->opset_import())
    if (isStandardDomain(opset.domain()) && (opset.version() < MIN_OPSET || opset.version() > MAX_OPSET))
      throw std::runtime_error(
          "The model imports opset " + std::to_string(opset.version()) +
          " of the standard domain; opsets " + std::to_string(MIN_OPSET) + " to " +
          std::to_string(MAX_OPSET) + " are supported. Write the model for opset " +
          std::to_string(MAX_OPSET) + " or below: onnx.helper.make_model(graph, "
          "opset_imports=[helper.make_opsetid(\"\", " + std::to_string(MAX_OPSET) +
          ")]) (recent onnx releases write a newer opset by default), or the "
          "exporter's opset_version=" + std::to_string(MAX_OPSET));
  const onnx::GraphProto& graph = model->graph();
  // Every value has one producer: a graph input, an initializer or one node's output.
  std::map<std::string, std::string> producers;
  const auto produce = [&](const std::string& name, const std::string& by) {
    auto [it, fresh] = producers.emplace(name, by);
    if (!fresh)
      throw std::runtime_error("The value \"" + name + "\" is produced twice, by " + it->second +
                               " and by " + by);
  };
  std::set<std::string> inputs;
  for (const onnx::ValueInfoProto& input : graph.input())
    if (!inputs.insert(input.name()).second)
      throw std::runtime_error("The graph declares the input \"" + input.name() + "\" twice");
  std::set<std::string> initializers;
  for (const onnx::TensorProto& tensor : graph.initializer()) {
    if (!initializers.insert(tensor.name()).second)
      throw std::runtime_error("The graph declares the initializer \"" + tensor.name() + "\" twice");
    produce(tensor.name(), "the initializer");
  }
  // An input that is also an initializer gives the initializer's value a default.
  for (const std::string& input : inputs)
    if (!initializers.count(input))
      produce(input, "the graph input");
  const auto& types = standardAttributeTypes();
  for (const onnx::NodeProto& node : graph.node()) {
    if (!isStandardDomain(node.domain()) && !isOwnOperator(node.op_type()))
      throw std::runtime_error(nodeName(node) + " is of the domain \"" + node.domain() +
                               "\"; only the standard domain's operators are supported");
    for (const std::string& output : node.output())
      if (!output.empty())
        produce(output, nodeName(node));
    if (isOwnOperator(node.op_type()))
      continue;
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      auto it = types.find(attribute.name());
      if (it != types.end() && attribute.type() != it->second)
        throw std::runtime_error(nodeName(node) + " has the attribute \"" + attribute.name() +
                                 "\" as " + typeName(attribute.type()) + ", while " +
                                 typeName(it->second) + " is expected");
    }
  }
  // The network's output is the last node's: a graph that declares another is refused
  // rather than answered with a value it did not ask for.
  if (graph.output_size() == 0 || graph.node_size() == 0)
    return;
  if (graph.output_size() > 1)
    throw std::runtime_error("The graph declares " + std::to_string(graph.output_size()) +
                             " outputs; networks of one output are supported");
  const onnx::NodeProto& last = graph.node(graph.node_size() - 1);
  const std::string& declared = graph.output(0).name();
  if (last.output_size() == 0 || last.output(0) != declared)
    throw std::runtime_error("The graph declares the output \"" + declared + "\", but its last node, " +
                             nodeName(last) + ", produces \"" +
                             (last.output_size() ? last.output(0) : std::string()) +
                             "\"; the output must be the last node's");
}

} // namespace norvanta
