#include "norvanta/ai/nn/NeuralNetJsonParser.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConcatNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/ElementwiseBinaryNodes.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/hebase/utils/JsonWrapper.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/hebase/utils/Warnings.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <sstream>

namespace norvanta {

namespace {

// The creators' node, named from the layer before any of its settings is read.
template <typename Node>
std::shared_ptr<Node> createNamed(TensorCircuit& circuit, const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  const std::shared_ptr<Node> node = circuit.addNode<Node>({});
  node->setName(name);
  return node;
}

std::vector<int> readPair(const JsonSubtree& layer, const std::string& key, const std::string& what)
{
  const std::vector<int> values = layer.getIntArray("config." + key);
  if (values.size() != 2)
    throw std::runtime_error(what + " " + key + " must consist of 2 legal integers, " +
                             PrintUtils::toString(values) + " given");
  return values;
}

// Padding mode 0 (none) for "valid", 1 (computed for a same-sized output) for "same".
int readPaddingType(const JsonSubtree& layer, const std::string& what)
{
  const std::string padding = layer.getString("config.padding");
  if (padding == "valid")
    return 0;
  if (padding == "same")
    return 1;
  throw std::runtime_error("Supported padding modes for " + what +
                           " are \"valid\" or \"same\", \"" + padding + "\" given");
}

void checkChannelsLast(const JsonSubtree& layer)
{
  const std::string format = layer.getString("config.data_format");
  if (format != "channels_last")
    throw std::runtime_error("Only channels_last data format is supported, " + format + " given");
}

// Window, strides and padding of a convolution or pooling layer, in the order read.
void readSlidingWindow(Sliding2DNode& node, const JsonSubtree& layer, const std::string& what,
                       const std::string& windowKey)
{
  const std::vector<int> window = readPair(layer, windowKey, what);
  node.setWindow(window[0], window[1]);
  const std::vector<int> strides = readPair(layer, "strides", what);
  node.setStrides(strides[0], strides[1]);
  node.setPaddingType(readPaddingType(layer, what));
  checkChannelsLast(layer);
}

} // namespace

std::shared_ptr<TcNode> NeuralNetJsonParser::parseDenseLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<FcNode> node = createNamed<FcNode>(circuit, layer);
  node->setNumOutputs(layer.getInt("config.units"));
  node->setHasBias(layer.getBool("config.use_bias"));
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseConv2DLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<ConvolutionNode> node = createNamed<ConvolutionNode>(circuit, layer);
  node->setNumFilters(layer.getInt("config.filters"));
  if (layer.doesIntExist("config.groups"))
    node->setNumGroups(layer.getInt("config.groups"));
  node->setHasBias(layer.getBool("config.use_bias"));
  readSlidingWindow(*node, layer, "Conv2D", "kernel_size");
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseAveragePooling2DLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<AveragePoolingNode> node = createNamed<AveragePoolingNode>(circuit, layer);
  readSlidingWindow(*node, layer, "AveragePooling2D", "pool_size");
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseBatchNormLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<BatchNormNode> node = createNamed<BatchNormNode>(circuit, layer);
  node->setEpsilon(layer.getDouble("config.epsilon"));
  // Keras 2 lists the axes, [3]; Keras 3 writes one axis as a number, -1.
  const std::vector<int> axis = layer.doesIntExist("config.axis")
                                    ? std::vector<int>{layer.getInt("config.axis")}
                                    : layer.getIntArray("config.axis");
  if (axis.size() != 1)
    throw std::runtime_error(
        "Batch normalization axis attribute is expected to include a single axis, " +
        PrintUtils::toString(axis) + " given");
  int a = axis[0];
  if (a < 0) {
    // Counted from the end of the layer's input shape, which Keras 3 records.
    if (!layer.doesChildExist("build_config.input_shape"))
      throw std::runtime_error("Keras layer " + layer.getString("config.name") +
                               " has the axis " + std::to_string(a) +
                               ", counted from the end of an input shape that the file does "
                               "not give (build_config.input_shape)");
    // The integer reader drops the null batch entry; the axis counts it.
    a += static_cast<int>(layer.getIntArray("build_config.input_shape").size()) + 1;
  }
  node->setAxis(a);
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseActivationLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<PolyNode> node = createNamed<PolyNode>(circuit, layer);
  const std::string layerClass = layer.getString("class_name");
  if (layerClass == "SquareActivation") {
    node->setActivationType(PolyNode::squareActivation);
  } else if (layerClass == "Activation") {
    if (layer.getString("config.activation") != "square")
      throw std::runtime_error(
          "Using the \"Activation\" class is deprecated, please use the SquareActivation class");
    node->setActivationType(PolyNode::squareActivation);
  } else if (layerClass == "PolyActivation") {
    node->setActivationType(PolyNode::polyActivation);
    // Keras lists the highest power first; the node keeps the constant term first.
    std::vector<double> coefs = layer.getDoubleArray("config.coefs");
    std::reverse(coefs.begin(), coefs.end());
    node->setCoeffs(coefs);
  } else {
    throw std::runtime_error("Unsupported activation: " + layerClass);
  }
  return node;
}

std::string NeuralNetJsonParser::getLayerActivation(const JsonSubtree& layer)
{
  // An "Activation" layer's own setting is its whole job, read by its parser.
  const std::string layerClass = layer.getString("class_name");
  if ((layerClass != "Dense" && layerClass != "Conv2D") ||
      !layer.doesStringExist("config.activation"))
    return "linear";
  return layer.getString("config.activation");
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseLayerActivation(const JsonSubtree& layer)
{
  const std::string activation = getLayerActivation(layer);
  if (activation == "linear" || activation == "softmax")
    return nullptr;
  const std::string name = layer.getString("config.name");
  if (activation == "square") {
    const auto node = circuit.addNode<PolyNode>({});
    node->setName(name + "/" + activation);
    node->setActivationType(PolyNode::squareActivation);
    return node;
  }
  if (activation != "relu")
    throw std::runtime_error("Keras layer " + name + " has the activation " + activation +
                             ", which has no polynomial form here; supported activations of a "
                             "layer are linear, square, relu (approximated) and softmax (on "
                             "an output layer, left out)");
  const auto node = circuit.addNode<PolyApproxNode>({});
  node->setName(name + "/" + activation);
  node->function = PolyApproxNode::FUNCTION_RELU;
  node->approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS;
  node->minInput = -PolyApproxNode::defaultReluBound;
  node->maxInput = PolyApproxNode::defaultReluBound;
  std::ostringstream warning;
  warning << "Keras layer " << name << ": the activation relu is replaced by the "
            << "polynomial approximation " << node->approximationMethod
            << ", which holds for inputs in [" << -node->getReluBound() << ", "
            << node->getReluBound() << "]; the plain network computes the same approximation";
  warn(WarningKind::PRECISION, "NeuralNetJsonParser", warning.str());
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseFlattenLayer(const JsonSubtree& layer)
{
  return createNamed<FlattenNode>(circuit, layer);
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseAddLayer(const JsonSubtree& layer)
{
  return createNamed<AddBinaryNode>(circuit, layer);
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseConcatLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<ConcatNode> node = createNamed<ConcatNode>(circuit, layer);
  node->setAxis(layer.getInt("config.axis"));
  return node;
}

} // namespace norvanta
