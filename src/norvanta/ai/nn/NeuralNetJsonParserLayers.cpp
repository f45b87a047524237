/*
 * Turns the settings of single Keras layers into circuit nodes: dense, convolution, pooling, batch
 * normalization, activation, flatten, add and concatenate. The creators add their node to the
 * parser's shared circuit and return it without edges; parseArch links it afterwards. For each
 * layer parseArch asks passedOnActivation first, then parseLayer picks a creator, and last
 * parseLayerActivation may add a second node for the layer's own activation. Settings are read
 * after the node is added in most creators, so a refused setting can leave a half-filled node in
 * the circuit.
 */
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
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/Warnings.h"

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
  // Read before addNode, so a layer without a name fails while the circuit is still unchanged. The
  // empty list passes no inputs: parseArch adds the edges once the creator has returned.
  const std::string name = layer.getString("config.name");
  const std::shared_ptr<Node> node = circuit.addNode<Node>({});
  node->setName(name);
  return node;
}

// The key is looked up under "config.", while the message shows it without that prefix. For
// example [3, 3] is accepted for kernel_size, but [3] and [3, 3, 3] are refused.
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
  // The comparison is exact, so "SAME" is refused as an unknown mode.
  const std::string padding = layer.getString("config.padding");
  if (padding == "valid")
    return 0;
  if (padding == "same")
    return 1;
  throw std::runtime_error("Supported padding modes for " + what +
                           " are \"valid\" or \"same\", \"" + padding + "\" given");
}

// parseArch marks the whole circuit as channels-last, so one layer in another format would have
// its dimensions taken in the wrong order. The layer is refused rather than transposed.
void checkChannelsLast(const JsonSubtree& layer)
{
  const std::string format = layer.getString("config.data_format");
  if (format != "channels_last")
    throw std::runtime_error("Only channels_last data format is supported, " + format + " given");
}

// A layer's "activation" as Keras writes it: the name of one of its own ("relu"), or a
// function of the user's, registered with Keras, as {"class_name": "function", "config":
// "<package>><name>"}, read as its name ("square"); "linear" when the layer has none.
std::string kerasActivationName(const JsonSubtree& layer)
{
  if (!layer.doesChildExist("config.activation"))
    return "linear";
  // A class_name child tells the object form from the plain string form. It has to be tested
  // first, because getString below expects the setting itself to be a string.
  if (!layer.doesChildExist("config.activation.class_name"))
    return layer.getString("config.activation");
  const std::string kind = layer.getString("config.activation.class_name");
  // An object that is not a registered function is known only by its class name, which the callers
  // then compare with the names they accept, like any other activation.
  if (kind != "function" || !layer.doesChildExist("config.activation.config"))
    return kind;
  const std::string registered = layer.getString("config.activation.config");
  // "my_package>square" gives "square". Without a '>' rfind returns npos, and npos + 1 wraps to 0,
  // so the whole string is kept.
  return registered.substr(registered.rfind('>') + 1);
}

// The node of a ReLU, approximated by a polynomial on the default range, said on standard
// error.
std::shared_ptr<PolyApproxNode> approximatedRelu(TensorCircuit& circuit, const std::string& layer,
                                                 const std::string& nodeName)
{
  // The layer's name serves only the warning, the node's name the circuit. They are the same for
  // an Activation layer, and differ for a layer's own activation, such as "fc1" and "fc1/relu".
  const auto node = circuit.addNode<PolyApproxNode>({});
  node->setName(nodeName);
  node->function = PolyApproxNode::FUNCTION_RELU;
  node->approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS;
  // Both ends come from one constant, so the range is symmetric about zero.
  node->minInput = -PolyApproxNode::defaultReluBound;
  node->maxInput = PolyApproxNode::defaultReluBound;
  std::ostringstream warning;
  warning << "Keras layer " << layer << ": the activation relu is replaced by the "
          << "polynomial approximation " << node->approximationMethod
          << ", which holds for inputs in [" << -node->getReluBound() << ", "
          << node->getReluBound() << "]; the plain network computes the same approximation";
  warn(WarningKind::PRECISION, "NeuralNetJsonParser", warning.str());
  return node;
}

// A dilated kernel reaches farther than its size: the node's windows are dense.
void checkNotDilated(const JsonSubtree& layer)
{
  // A layer that gives no dilation_rate counts as not dilated.
  if (!layer.doesChildExist("config.dilation_rate"))
    return;
  // Both forms are brought to a list, so that one test serves a single number and a pair.
  const std::vector<int> dilation = layer.doesIntExist("config.dilation_rate")
                                        ? std::vector<int>{layer.getInt("config.dilation_rate")}
                                        : layer.getIntArray("config.dilation_rate");
  // One entry other than 1 is enough: [1, 2] is refused.
  if (std::any_of(dilation.begin(), dilation.end(), [](int d) { return d != 1; }))
    throw std::runtime_error("Keras layer " + layer.getString("config.name") +
                             " has the dilation_rate " + PrintUtils::toString(dilation) +
                             ": a dilated convolution is not read, only dilation_rate [1, 1]");
}

// Window, strides and padding of a convolution or pooling layer, in the order read.
void readSlidingWindow(Sliding2DNode& node, const JsonSubtree& layer, const std::string& what,
                       const std::string& windowKey)
{
  // Keras writes these pairs as height, then width, and they are handed to the node in that order.
  // When several settings are wrong, the first one read here decides the message.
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
  // Only the output count comes from the file's settings; the number of inputs is not read here.
  node->setNumOutputs(layer.getInt("config.units"));
  node->setHasBias(layer.getBool("config.use_bias"));
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseConv2DLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<ConvolutionNode> node = createNamed<ConvolutionNode>(circuit, layer);
  node->setNumFilters(layer.getInt("config.filters"));
  // An optional setting: when the file gives no number, the node keeps its own default. The other
  // settings read here are required.
  if (layer.doesIntExist("config.groups"))
    node->setNumGroups(layer.getInt("config.groups"));
  node->setHasBias(layer.getBool("config.use_bias"));
  readSlidingWindow(*node, layer, "Conv2D", "kernel_size");
  checkNotDilated(layer);
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseDepthwiseConv2DLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<ConvolutionNode> node = createNamed<ConvolutionNode>(circuit, layer);
  const std::string name = node->getName();
  // An absent multiplier counts as 1, the one value that agrees with the filter count set below.
  const int multiplier =
      layer.doesChildExist("config.depth_multiplier") ? layer.getInt("config.depth_multiplier") : 1;
  if (multiplier != 1)
    throw std::runtime_error("Keras layer " + name + " has the depth_multiplier " +
                             std::to_string(multiplier) +
                             ": a DepthwiseConv2D layer is read with one filter a channel, "
                             "depth_multiplier 1");
  // One filter a channel: the channels are the last entry of the layer's input shape.
  if (!layer.doesChildExist("build_config.input_shape"))
    throw std::runtime_error("Keras layer " + name +
                             " is a DepthwiseConv2D whose input shape the file does not give "
                             "(build_config.input_shape): it has one filter for each of its "
                             "input's channels");
  const std::vector<int> shape = layer.getIntArray("build_config.input_shape");
  if (shape.empty())
    throw std::runtime_error("Keras layer " + name + " has an empty build_config.input_shape");
  // With a last entry of 32 the node gets 32 filters in 32 groups, so each filter sees 32 / 32 = 1
  // channel. The two counts must stay equal for that.
  node->setNumFilters(shape.back());
  node->setNumGroups(shape.back());
  // Tells this node from a Conv2D with the same filter and group counts, for which
  // parseConv2DLayer leaves the flag alone.
  node->setKerasDepthwise(true);
  node->setHasBias(layer.getBool("config.use_bias"));
  readSlidingWindow(*node, layer, "DepthwiseConv2D", "kernel_size");
  checkNotDilated(layer);
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseAveragePooling2DLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<AveragePoolingNode> node = createNamed<AveragePoolingNode>(circuit, layer);
  readSlidingWindow(*node, layer, "AveragePooling2D", "pool_size");
  // Keras averages a border window of padding "same" over the cells inside the image.
  node->setAveragesInsideOnly(true);
  return node;
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseBatchNormLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<BatchNormNode> node = createNamed<BatchNormNode>(circuit, layer);
  node->setEpsilon(layer.getDouble("config.epsilon"));
  // Without "scale" the layer has no gamma, without "center" no beta.
  node->setKerasScaleAndCenter(
      !layer.doesChildExist("config.scale") || layer.getBool("config.scale"),
      !layer.doesChildExist("config.center") || layer.getBool("config.center"));
  // Keras 2 lists the axes, [3]; Keras 3 writes one axis as a number, -1.
  const std::vector<int> axis = layer.doesIntExist("config.axis")
                                    ? std::vector<int>{layer.getInt("config.axis")}
                                    : layer.getIntArray("config.axis");
  if (axis.size() != 1)
    throw std::runtime_error(
        "Batch normalization axis attribute is expected to include a single axis, " +
        PrintUtils::toString(axis) + " given");
  int a = axis[0];
  // For the input shape [null, 28, 28, 16] the axis -1 becomes -1 + 4 = 3, the same as Keras 2's
  // [3]. A non-negative axis needs no shape and is stored as read.
  if (a < 0) {
    // Counted from the end of the layer's input shape, which Keras 3 records.
    if (!layer.doesChildExist("build_config.input_shape"))
      throw std::runtime_error("Keras layer " + layer.getString("config.name") +
                               " has the axis " + std::to_string(a) +
                               ", counted from the end of an input shape that the file does "
                               "not give (build_config.input_shape)");
    // The shape's first entry is the batch, null or a number; the axis counts it.
    a += static_cast<int>(layer.getArrayChild("build_config.input_shape").size());
  }
  node->setAxis(a);
  return node;
}

// Within parseArch, linear and softmax never get this far, as passedOnActivation takes them out
// first; a direct call with either is refused.
std::shared_ptr<TcNode> NeuralNetJsonParser::parseActivationLayer(const JsonSubtree& layer)
{
  const std::string layerClass = layer.getString("class_name");
  if (layerClass == "Activation") {
    const std::string name = layer.getString("config.name");
    const std::string activation = kerasActivationName(layer);
    if (activation == "relu")
      return approximatedRelu(circuit, name, name);
    if (activation != "square")
      throw std::runtime_error("Keras layer " + name + " is an Activation of " + activation +
                               ", which has no polynomial form here; an Activation layer is "
                               "read for square, relu (approximated), linear and softmax (on "
                               "the output, left out)");
  }
  // An Activation layer that reaches this line is a square, since relu has returned and other
  // names were refused before any node was added.
  const std::shared_ptr<PolyNode> node = createNamed<PolyNode>(circuit, layer);
  if (layerClass == "SquareActivation" || layerClass == "Activation") {
    node->setActivationType(PolyNode::squareActivation);
  } else if (layerClass == "PolyActivation") {
    node->setActivationType(PolyNode::polyActivation);
    // Keras lists the highest power first; the node keeps the constant term first.
    std::vector<double> coefs = layer.getDoubleArray("config.coefs");
    // The coefs [5, 2, 1] stand for 5x^2 + 2x + 1 and are stored as [1, 2, 5]. Without the
    // reversal the node would compute x^2 + 2x + 5.
    std::reverse(coefs.begin(), coefs.end());
    node->setCoeffs(coefs);
  } else {
    // parseLayer sends only the three activation classes here, so this is reached by a direct call
    // with another class.
    throw std::runtime_error("Unsupported activation: " + layerClass);
  }
  return node;
}

std::string NeuralNetJsonParser::passedOnActivation(const JsonSubtree& layer)
{
  // Leaves the circuit untouched, so parseArch can ask it about every layer before a node is
  // created. The returned name matters too: parseArch records a softmax for its output-layer
  // check, but not a linear.
  if (layer.getString("class_name") != "Activation")
    return "";
  const std::string activation = kerasActivationName(layer);
  return activation == "linear" || activation == "softmax" ? activation : "";
}

std::string NeuralNetJsonParser::getLayerActivation(const JsonSubtree& layer)
{
  // An "Activation" layer's own setting is its whole job, read by its parser.
  const std::string layerClass = layer.getString("class_name");
  // Answering "linear" here keeps parseLayerActivation from adding a second node. Otherwise an
  // Activation layer of square would be squared twice, giving x^4 instead of x^2.
  if (layerClass != "Dense" && layerClass != "Conv2D" && layerClass != "DepthwiseConv2D")
    return "linear";
  return kerasActivationName(layer);
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseLayerActivation(const JsonSubtree& layer)
{
  const std::string activation = getLayerActivation(layer);
  // parseArch tells the two apart after a null result by asking getLayerActivation again, and
  // notes the softmax.
  if (activation == "linear" || activation == "softmax")
    return nullptr;
  const std::string name = layer.getString("config.name");
  if (activation == "square") {
    const auto node = circuit.addNode<PolyNode>({});
    // The suffix keeps this node's name apart from its layer's: the square of "fc1" is
    // "fc1/square".
    node->setName(name + "/" + activation);
    node->setActivationType(PolyNode::squareActivation);
    return node;
  }
  if (activation != "relu")
    throw std::runtime_error("Keras layer " + name + " has the activation " + activation +
                             ", which has no polynomial form here; supported activations of a "
                             "layer are linear, square, relu (approximated) and softmax (on "
                             "an output layer, left out)");
  return approximatedRelu(circuit, name, name + "/" + activation);
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseFlattenLayer(const JsonSubtree& layer)
{
  // No setting beyond the name is read for this layer.
  return createNamed<FlattenNode>(circuit, layer);
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseAddLayer(const JsonSubtree& layer)
{
  // The addends are not read here: they come from the layer's inbound connections, which parseArch
  // turns into edges.
  return createNamed<AddBinaryNode>(circuit, layer);
}

std::shared_ptr<TcNode> NeuralNetJsonParser::parseConcatLayer(const JsonSubtree& layer)
{
  const std::shared_ptr<ConcatNode> node = createNamed<ConcatNode>(circuit, layer);
  // Stored as read, a negative axis included; unlike parseBatchNormLayer, nothing is converted
  // with the input shape here.
  node->setAxis(layer.getInt("config.axis"));
  return node;
}

} // namespace norvanta
