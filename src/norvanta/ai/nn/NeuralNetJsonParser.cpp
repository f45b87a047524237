#include "norvanta/ai/nn/NeuralNetJsonParser.h"
#include "norvanta/ai/ModelFileKind.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/base/Warnings.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

const std::string SEQUENTIAL = "Sequential";
const std::string FUNCTIONAL = "Functional";
const std::string INPUT_LAYER = "InputLayer";
// Keras 2 writes a layer's input shape as batch_input_shape, Keras 3 as batch_shape.
const std::string BATCH_INPUT_SHAPE = "config.batch_input_shape";
const std::string BATCH_SHAPE = "config.batch_shape";
const std::string KERAS_TENSOR = "__keras_tensor__";

bool hasInputShape(const JsonSubtree& layer)
{
  return layer.doesChildExist(BATCH_INPUT_SHAPE) || layer.doesChildExist(BATCH_SHAPE);
}

// Keras 3 names each input of a call as a tensor, {"class_name": "__keras_tensor__",
// "config": {"keras_history": [layer, node, tensor], ...}}, alone or in a list (the
// inputs of Add or Concatenate).
void kerasTensorSources(const JsonSubtree& arg, const std::string& layerName,
                        std::vector<std::string>& names)
{
  if (arg.doesChildExist("class_name")) {
    if (arg.getString("class_name") != KERAS_TENSOR)
      throw std::runtime_error("Keras layer " + layerName + " is called on a " +
                               arg.getString("class_name") + ", where a tensor (" +
                               KERAS_TENSOR + ") is expected");
    const std::vector<JsonSubtree> history = arg.getArrayChild("config.keras_history");
    if (history.empty())
      throw std::runtime_error("Keras layer " + layerName + " has an empty keras_history");
    names.push_back(history.front().getString(""));
    return;
  }
  for (const JsonSubtree& element : arg.getArrayChild(""))
    kerasTensorSources(element, layerName, names);
}

// The name of the source layer of each connection of a Functional layer's first
// inbound entry, in connection order: Keras 2 lists [layer, node, tensor, kwargs] per
// connection, Keras 3 the call's "args".
std::vector<std::string> inboundSourceNames(const JsonSubtree& layer)
{
  std::vector<std::string> names;
  const std::vector<JsonSubtree> inbound = layer.getArrayChild("inbound_nodes");
  if (inbound.empty())
    return names;
  const std::string layerName = layer.getString("config.name");
  // Each later call of a shared layer is another output, which the model's other layers
  // name by its node index; the circuit keeps one node a layer.
  if (inbound.size() > 1)
    throw std::runtime_error("Keras layer " + layerName + " is called " +
                             std::to_string(inbound.size()) +
                             " times (a shared layer), which is not read: each layer is read "
                             "with one call; give each call a layer of its own");
  if (inbound.front().doesChildExist("args")) {
    for (const JsonSubtree& arg : inbound.front().getArrayChild("args"))
      kerasTensorSources(arg, layerName, names);
    return names;
  }
  for (const JsonSubtree& connection : inbound.front().getArrayChild("")) {
    const std::vector<JsonSubtree> parts = connection.getArrayChild("");
    if (parts.empty())
      throw std::runtime_error("Keras layer " + layerName + " has an empty inbound connection");
    names.push_back(parts.front().getString(""));
  }
  return names;
}

// The Keras layer classes that the import reads (parseLayer), in the order a refusal
// lists them.
const std::vector<std::string> READ_CLASSES = {
    INPUT_LAYER, "Dense", "Conv2D", "DepthwiseConv2D", "AveragePooling2D", "BatchNormalization",
    "Activation", "SquareActivation", "PolyActivation", "Flatten", "Add", "Concatenate"};

// What to build instead, for the refused classes users most often have.
std::string remedyFor(const std::string& layerClass)
{
  if (layerClass == "Conv1D" || layerClass == "AveragePooling1D" || layerClass == "DepthwiseConv1D")
    return ": build the network with " + layerClass.substr(0, layerClass.size() - 2) +
           "2D over inputs of height 1 ((1, length, channels), a kernel of (1, k))";
  if (layerClass == "MaxPooling2D" || layerClass == "MaxPooling1D" ||
      layerClass == "GlobalMaxPooling2D")
    return ": no polynomial computes a maximum under encryption; AveragePooling2D pools by "
           "the mean";
  if (layerClass == "Dropout" || layerClass == "GaussianNoise")
    return ": it changes nothing at prediction; build the network for prediction without it";
  return "";
}

// The refusal of a layer of a class the import does not read, naming the layer.
std::string unreadClass(const JsonSubtree& layer, const std::string& layerClass)
{
  const std::string name =
      layer.doesChildExist("config.name") ? layer.getString("config.name") : std::string("(unnamed)");
  std::string read;
  for (size_t i = 0; i < READ_CLASSES.size(); ++i)
    read += (i ? ", " : "") + READ_CLASSES[i];
  return "Neural network initialization from JSON encountered an operator type that is "
         "currently not supported: " + layerClass + ", Keras layer " + name +
         " (the layer classes read are " + read + ")" + remedyFor(layerClass);
}

// Every layer is checked before any is read, so that a network with a class the import
// does not read is refused by that layer, not by what the layers before it imply (the
// input of a Conv1D is refused as a shape that neither Dense nor Conv2D takes).
void refuseUnreadClasses(const JsonSubtree& root)
{
  for (const JsonSubtree& layer : root.getArrayChild("config.layers")) {
    const std::string layerClass = layer.getString("class_name");
    if (std::find(READ_CLASSES.begin(), READ_CLASSES.end(), layerClass) == READ_CLASSES.end())
      throw std::runtime_error(unreadClass(layer, layerClass));
  }
}

} // namespace

void NeuralNetJsonParser::loadArchFromFile(const std::string& path, TensorCircuit& circuit)
{
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::in | std::ios_base::binary,
                                             std::ios_base::failbit | std::ios_base::badbit);
  loadArchFromStream(in, circuit);
}

void NeuralNetJsonParser::loadArchFromStream(std::istream& in, TensorCircuit& circuit)
{
  JsonWrapper json;
  json.load(in);
  NeuralNetJsonParser parser(circuit);
  parser.parseArch(json.getRoot());
}

void NeuralNetJsonParser::loadArchFromString(const std::string& json, TensorCircuit& circuit)
{
  std::istringstream in(json);
  loadArchFromStream(in, circuit);
}

int NeuralNetJsonParser::getIndexInVector(const std::vector<std::string>& names,
                                          const std::string& name)
{
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name)
      return static_cast<int>(i);
  return -1;
}

void NeuralNetJsonParser::parseArch(const JsonSubtree& root)
{
  // Functional sources are looked up by node index, which counts from the first node
  // this import creates.
  if (circuit.getNumNodes() != 0)
    throw std::invalid_argument(
        "Keras model import expects an empty tensor circuit, received one with " +
        std::to_string(circuit.getNumNodes()) + " nodes");
  circuit.getConfig().channelsLast = true;
  if (!root.doesChildExist("class_name") || !root.doesChildExist("config"))
    throw std::runtime_error("Keras model import reads a Keras architecture as model.to_json() "
                             "writes it, whose top level holds \"class_name\" and \"config\"" +
                             ModelFileKind::ofJsonKeys(root.getAllKeys()).clause());
  const std::string modelClass = root.getString("class_name");
  if (modelClass != SEQUENTIAL && modelClass != FUNCTIONAL)
    throw std::runtime_error("Only Keras Sequential or Functional APIs supported, received " +
                             modelClass);
  const bool functional = modelClass == FUNCTIONAL;
  refuseUnreadClasses(root);

  // The layer whose output each node carries, by node index: a layer's own activation
  // is a node after it that carries the layer's name, and its first node none.
  std::vector<std::string> names;
  // Layers that add no node (an Activation of linear, or of softmax left out), by name:
  // the node whose output they pass on.
  std::map<std::string, int> passedOn;
  const auto sourceIndex = [&](const std::string& name) {
    const auto found = passedOn.find(name);
    return found != passedOn.end() ? found->second : getIndexInVector(names, name);
  };
  // Each layer whose softmax is left out, and the node that then carries its output.
  std::vector<std::pair<std::string, const TcNode*>> softmaxDropped;
  bool inputCreated = false;
  for (const JsonSubtree& layer : root.getArrayChild("config.layers")) {
    const std::string layerClass = layer.getString("class_name");
    if (layerClass == INPUT_LAYER && inputCreated)
      continue;
    if (!functional && !inputCreated && hasInputShape(layer)) {
      parseInputLayer(layer, false);
      inputCreated = true;
      if (layerClass == INPUT_LAYER)
        continue;
    }
    // The previous layer's output, read before this layer adds any node.
    const int previous = circuit.getNumNodes() - 1;
    const std::string passed = passedOnActivation(layer);
    if (!passed.empty()) {
      const std::string name = layer.getString("config.name");
      int source = previous;
      if (functional) {
        const std::vector<std::string> sources = inboundSourceNames(layer);
        source = sources.size() == 1 ? sourceIndex(sources.front()) : -1;
      }
      if (source < 0)
        throw std::runtime_error("Keras layer " + name + " is an Activation of " + passed +
                                 " without an input: it passes on one layer's output");
      passedOn[name] = source;
      if (passed == "softmax")
        softmaxDropped.emplace_back(name, &circuit.getNode(source));
      continue;
    }
    const std::shared_ptr<TcNode> node = parseLayer(layer);
    if (node->getType() == INPUT_NODE)
      inputCreated = true;

    std::vector<int> sources;
    if (functional) {
      for (const std::string& source : inboundSourceNames(layer))
        sources.push_back(sourceIndex(source));
    } else if (previous >= 0) {
      sources.push_back(previous);
    }
    for (int source : sources)
      circuit.addEdge(circuit.getNode(source), *node);

    const std::shared_ptr<TcNode> activation = parseLayerActivation(layer);
    if (activation) {
      circuit.addEdge(*node, *activation);
      names.push_back("");
    } else if (getLayerActivation(layer) == "softmax") {
      softmaxDropped.emplace_back(node->getName(), node.get());
    }
    names.push_back(node->getName());
  }
  circuit.validateLegalSimpleCircuit();
  // A softmax keeps the order of its inputs: left out of an output layer, the network
  // answers with the logits, whose argmax is the same. Anywhere else it would change
  // what the layers after it compute.
  for (const auto& [layerName, node] : softmaxDropped) {
    if (!node->getOutputNodes().empty())
      throw std::runtime_error("Keras layer " + layerName +
                               " has the activation softmax, which only an output layer may "
                               "have: no polynomial evaluates it under encryption");
    std::ostringstream warning;
    warning << "Keras layer " << layerName
            << ": the activation softmax is left out; the network outputs its logits, "
               "whose largest entry is the same";
    warn(WarningKind::CONVERSION, "NeuralNetJsonParser", warning.str());
  }
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseLayer(const JsonSubtree& layer)
{
  const std::string layerClass = layer.getString("class_name");
  if (layerClass == INPUT_LAYER)
    return parseInputLayer(layer, true);
  if (layerClass == "Dense")
    return parseDenseLayer(layer);
  if (layerClass == "Conv2D")
    return parseConv2DLayer(layer);
  if (layerClass == "DepthwiseConv2D")
    return parseDepthwiseConv2DLayer(layer);
  if (layerClass == "AveragePooling2D")
    return parseAveragePooling2DLayer(layer);
  if (layerClass == "BatchNormalization")
    return parseBatchNormLayer(layer);
  if (layerClass == "Activation" || layerClass == "SquareActivation" ||
      layerClass == "PolyActivation")
    return parseActivationLayer(layer);
  if (layerClass == "Flatten")
    return parseFlattenLayer(layer);
  if (layerClass == "Add")
    return parseAddLayer(layer);
  if (layerClass == "Concatenate")
    return parseConcatLayer(layer);
  throw std::runtime_error(unreadClass(layer, layerClass));
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseInputLayer(const JsonSubtree& layer,
                                                             bool readName)
{
  const std::shared_ptr<TcNode> node = circuit.addNode(INPUT_NODE, {});
  node->setName("");
  if (readName)
    node->setName(layer.getString("config.name"));
  if (!hasInputShape(layer))
    throw std::runtime_error("Keras layer " + layer.getString("config.name") +
                             " gives no input shape: neither batch_input_shape (Keras 2) nor "
                             "batch_shape (Keras 3)");
  // Keras writes the batch first: null, or the number of Input(batch_size=n) or of the
  // first batch that fit() built the model with.
  const std::string key = layer.doesChildExist(BATCH_INPUT_SHAPE) ? BATCH_INPUT_SHAPE : BATCH_SHAPE;
  const std::vector<JsonSubtree> entries = layer.getArrayChild(key);
  std::optional<int> batch;
  if (!entries.empty() && entries.front().doesIntExist(""))
    batch = entries.front().getInt("");
  std::vector<int> sizes;
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].doesIntExist(""))
      sizes.push_back(entries[i].getInt(""));
  if (sizes.size() != 1 && sizes.size() != 3)
    throw std::runtime_error(
        "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer "
        "must be "
        "(height,), any other shape is not supported. Received the following input sizes: " +
        PrintUtils::toString(sizes));
  std::vector<int> shape{PlainShape::DYNAMIC_SIZED_BATCH_DIM};
  if (circuit.getConfig().fixedBatchSize) {
    if (!batch || *batch < 1)
      throw std::runtime_error(
          "Keras layer " + layer.getString("config.name") + " gives the batch size " +
          (batch ? std::to_string(*batch) : std::string("None")) + " in its input shape (" +
          key.substr(key.find('.') + 1) +
          "), and model_specified_fixed_batch_size asks for the file's own: build the model "
          "with Input(shape, batch_size=n), or leave model_specified_fixed_batch_size False");
    shape[0] = *batch;
  }
  shape.insert(shape.end(), sizes.begin(), sizes.end());
  node->setInputShapes({PlainShape(shape, 0)});
  return node;
}

} // namespace norvanta
