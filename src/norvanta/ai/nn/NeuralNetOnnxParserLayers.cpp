/*
 * Builds network nodes for the convolution, average pooling, Gemm, MatMul and batch normalization
 * operators of an ONNX graph. The parse methods check input counts and attributes first, pass
 * their data inputs to addActivationLayerIfNeeded, add a node under the ONNX output's name,
 * configure it, and end in finalizeNode. Weights are copied out of the connection infos, converted
 * to the layout the node expects, and left unset by the layers when initRandomWeights is on.
 * Window layers share the helpers that read and bound kernel, strides and pads. Right-hand dense
 * weights pass through inFeatureOrder, which applies the feature order a preceding Reshape may
 * have recorded.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/Warnings.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace norvanta {

namespace {

// Used in error messages for strides, kernel sizes and tensor shapes as well as for pads.
std::string padsToString(const std::vector<int>& pads)
{
  return PrintUtils::toString(pads, false, true);
}

// Throws on a wrong count, so callers can index the result up to expected without a check of their
// own. The text in what opens the message and should name the layer and the attribute.
std::vector<int> readIntsOfSize(const onnx::AttributeProto& attribute, size_t expected,
                                const std::string& what)
{
  std::vector<int> values = NeuralNetOnnxParser::attributeIntsToVector(attribute);
  if (values.size() != expected)
    throw std::runtime_error(what + " should contain " + std::to_string(expected) +
                             " integers, " + std::to_string(values.size()) + " found");
  return values;
}

// Window and strides of a Conv or an AveragePool; strides default to 1.
void readWindow(const onnx::NodeProto& node, Sliding2DNode& sliding, const std::string& layer)
{
  std::vector<int> kernel = readIntsOfSize(
      NeuralNetOnnxParser::getNodeAttributeByName(node, "kernel_shape"), 2,
      layer + " layer kernel_shape");
  // The first entry belongs to the image rows and the second to the columns, the same order in
  // which checkWindowFits pairs them with dimensions 2 and 3 of the input.
  sliding.setWindow(kernel[0], kernel[1]);
  std::vector<int> strides = {1, 1};
  if (auto attribute = NeuralNetOnnxParser::getNodeAttributeByNameIfExists(node, "strides"))
    strides = readIntsOfSize(*attribute, 2, layer + " layer strides");
  sliding.setStrides(strides[0], strides[1]);
}

// The node's own pads [top, left, bottom, right]; all zero when absent.
std::vector<int> readOwnPads(const onnx::NodeProto& node, const std::string& layer)
{
  if (auto attribute = NeuralNetOnnxParser::getNodeAttributeByNameIfExists(node, "pads"))
    return readIntsOfSize(*attribute, 4, layer + " layer pads");
  return {0, 0, 0, 0};
}

// A window layer's kernel_shape and strides (1, 1 where the file gives none).
std::pair<std::vector<int>, std::vector<int>> windowOf(const onnx::NodeProto& node)
{
  // Does not check how many entries the lists have. The callers return early on a wrong count, and
  // readWindow reports it with the attribute's name.
  std::vector<int> kernel = NeuralNetOnnxParser::attributeIntsToVector(
      NeuralNetOnnxParser::getNodeAttributeByName(node, "kernel_shape"));
  const auto stridesAttribute = NeuralNetOnnxParser::getNodeAttributeByNameIfExists(node, "strides");
  std::vector<int> strides = stridesAttribute
                                 ? NeuralNetOnnxParser::attributeIntsToVector(*stridesAttribute)
                                 : std::vector<int>{1, 1};
  return {std::move(kernel), std::move(strides)};
}

// Refuses, naming the attribute, a window whose sizes are not positive or whose output
// would hold more values than a tensor can, before any size is computed in int.
void checkWindowFits(const onnx::NodeProto& node, const std::vector<int>& inputShape,
                     const std::vector<int>& pads, const std::string& layer)
{
  const auto [kernel, strides] = windowOf(node);
  // Each tuple holds an attribute's name, its values and the least value allowed. Strides must be
  // at least 1 because they are divisors below; a pad may be 0, but a negative one, which would
  // crop the image, is refused. This runs before the count check, so a bad value is reported even
  // in a list of the wrong length.
  for (const auto& [name, values, least] : {std::tuple{"kernel_shape", &kernel, 1},
                                           std::tuple{"strides", &strides, 1},
                                           std::tuple{"pads", &pads, 0}})
    for (int v : *values)
      if (v < least)
        throw std::runtime_error(layer + " layer " + node.name() + ": the attribute " + name + " " +
                                 padsToString(*values) + " must hold " +
                                 (least > 0 ? "positive" : "non-negative") + " sizes");
  // Without a 4D input and complete lists there is no output size to bound; readWindow refuses the
  // wrong counts of kernel_shape and strides.
  if (inputShape.size() != 4 || kernel.size() != 2 || strides.size() != 2 || pads.size() != 4)
    return;
  // A batch or channel size below 1, such as that of a symbolic batch, counts as 1, so it cannot
  // turn the product zero or negative and hide a large image.
  int64_t elements = std::max(1, inputShape[0]) * static_cast<int64_t>(std::max(1, inputShape[1]));
  for (int axis = 0; axis < 2; ++axis) {
    // Axis 0 adds top and bottom (pads 0 and 2), axis 1 left and right (pads 1 and 3). The cast
    // comes first so that the sum is made in 64 bits: three large int values would overflow an
    // int.
    const int64_t padded = static_cast<int64_t>(inputShape[2 + axis]) + pads[axis] + pads[axis + 2];
    // The division rounds down: 28 rows with pads 1 and 1 make 30, and a kernel of 3 at stride 2
    // gives (30 - 3) / 2 + 1 = 14 outputs. An image smaller than its kernel counts as one output,
    // to keep the bound positive.
    const int64_t out = padded < kernel[axis] ? 1 : (padded - kernel[axis]) / strides[axis] + 1;
    elements *= out;
    // Tested for each axis in turn, so that a first axis that is already too large throws before
    // the second is multiplied onto it.
    if (padded > INT32_MAX || elements > INT32_MAX)
      throw std::runtime_error(layer + " layer " + node.name() + ": the attribute pads " +
                               padsToString(pads) + " make an output of more than " +
                               std::to_string(INT32_MAX) + " values from an input of " +
                               padsToString(inputShape));
  }
}

// The encrypted convolution keeps the image in the slots of its input and the padding in
// the slots it leaves unused, each output where its window starts: it takes pads smaller
// than the kernel on every side and gives an output no larger than its input. A Conv
// beyond that is refused here, where the plain network would compute it and compile
// would refuse it, in the words of the tiles.
void checkEncryptedPads(const onnx::NodeProto& node, const std::vector<int>& inputShape,
                        const std::vector<int>& pads)
{
  // Must run after checkWindowFits, which has refused zero strides and bounded the padded sizes
  // that are narrowed to int here.
  const auto [kernel, strides] = windowOf(node);
  if (inputShape.size() != 4 || kernel.size() != 2 || strides.size() != 2 || pads.size() != 4)
    return;
  bool fits = true;
  int out[2];
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t padded = static_cast<int64_t>(inputShape[2 + axis]) + pads[axis] + pads[axis + 2];
    // The cast to int holds because checkWindowFits has limited padded to INT32_MAX for the same
    // input and pads.
    out[axis] = static_cast<int>((padded - kernel[axis]) / strides[axis] + 1);
    // At a stride of a power of 2 the windows may be taken one slot apart before the
    // stride keeps every stride-th: the pads together must then leave no more windows
    // than the image has positions.
    const bool pairFits = !MathUtils::isPowerOf2(strides[axis]) ||
                          pads[axis] + pads[axis + 2] < kernel[axis];
    // Take 28 rows and a kernel of 3. Pads 1 and 1 at stride 1 give 28 outputs and fit. Pads 2 and
    // 2 at stride 2 give (32 - 3) / 2 + 1 = 15 outputs, yet are refused by pairFits, since 2 + 2
    // is not less than 3. The same pads at stride 3 give 10 outputs and are accepted, 3 being no
    // power of 2.
    fits = fits && pads[axis] < kernel[axis] && pads[axis + 2] < kernel[axis] && pairFits &&
           out[axis] <= inputShape[2 + axis];
  }
  if (fits)
    return;
  const auto sizes = [](int rows, int cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
  };
  // The message gives the limits for this very kernel and input, so a change to the conditions
  // above has to be made in its wording too.
  throw std::runtime_error(
      "Conv node " + node.name() + " pads its " + sizes(inputShape[2], inputShape[3]) +
      " images by " + padsToString(pads) + " (top, left, bottom, right) around a " +
      sizes(kernel[0], kernel[1]) + " kernel at strides " + padsToString(strides) + ", for " +
      sizes(out[0], out[1]) +
      " outputs, which the encrypted convolution does not compute: it takes pads smaller "
      "than the kernel on every side (here at most " +
      std::to_string(kernel[0] - 1) + " rows and " + std::to_string(kernel[1] - 1) +
      " columns), along an axis of stride 1, 2, 4, ... pads that add up to less than the "
      "kernel, and gives outputs no larger than its input (" +
      sizes(inputShape[2], inputShape[3]) +
      "). Export the layer with such pads (Keras's padding \"valid\" and \"same\" give them), or "
      "pad the images before encrypting them and export the layer without pads");
}

// ONNX orders pads top, left, bottom, right, while Padding2d is given left, right, top, bottom:
// {1, 2, 3, 4} becomes Padding2d(2, 4, 1, 3). The vector must hold four entries, which readOwnPads
// and getPadOperatorPads ensure.
Padding2d toPadding(const std::vector<int>& pads)
{
  return Padding2d(pads[1], pads[3], pads[0], pads[2]);
}

} // namespace

// The window and pads are checked before the ConvolutionNode is added, so a refused layer throws
// without leaving a half-configured node behind. Groups and the bias flag must be set before
// parseConv2DWeights, which reads both from the node to choose the filter layout and to decide
// whether a bias is loaded.
void NeuralNetOnnxParser::parseConv2DLayer(const onnx::NodeProto& node)
{
  // The inputs are the data, the filters and an optional bias, so a third input is what tells that
  // the layer has a bias.
  int numInputs = assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node,
                         {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
  // Padding is taken from the explicit pads alone and the window sizes are computed without
  // dilation, so these two attributes are validated against the values that mean just that.
  validateNodeAttributeIfExists(node, "auto_pad", std::string("NOTSET"));
  validateNodeAttributeIfExists(node, "dilations", std::vector<int>{1, 1});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  const std::vector<int> inputShape = getLayerOutputShape(input).getShape();
  const std::vector<int> pads = readOwnPads(node, "Conv2D");
  checkWindowFits(node, inputShape, pads, "Conv2D");
  // Relies on the sizes checkWindowFits has just bounded; the two calls must keep this order.
  checkEncryptedPads(node, inputShape, pads);
  auto& conv = addNode<ConvolutionNode>(node.output(0), {input});
  conv.setName(node.name());
  conv.setHasBias(numInputs > 2);
  readWindow(node, conv, "Conv2D");
  conv.setPadding(toPadding(pads));
  // ONNX takes a missing group attribute as one group, an ordinary convolution. The count also
  // decides how parseConv2DWeights orders the filter dimensions.
  int groups = 1;
  setNodeAttributeByNameWithDefault(groups, node, "group", 1);
  conv.setNumGroups(groups);
  // The filter shape is needed even when the weights are to be random, because the number of
  // filters is read from it.
  std::vector<int> filtersShape = getTensorShapeByName(getInputNameByIndex(node, 1));
  if (filtersShape.size() != 4)
    throw std::runtime_error("Conv2D layer filters is expected to have 4D shape, while shape is " +
                             std::to_string(filtersShape.size()) + "D");
  // ONNX puts the filters first: a shape of {32, 3, 5, 5} means 32 filters over 3 channels with a
  // 5x5 window.
  conv.setNumFilters(filtersShape[0]);
  if (!initRandomWeights)
    parseConv2DWeights(node, conv);
  // Comes last, once window, padding, groups, filter count and any weights are in place.
  finalizeNode(conv);
}

// Loads the filters as weight 0 and the bias, if the layer has one, as weight 1. The tensors are
// copied from the connection infos before they are reshaped, because the same initializer may be
// an input of another node.
void NeuralNetOnnxParser::parseConv2DWeights(const onnx::NodeProto& node,
                                             ConvolutionNode& conv) const
{
  assertNumInputs(node, 2, 3);
  // ONNX keeps [filters, channels, rows, cols]; the node wants the window first, and a
  // depthwise node its filters before their single channel.
  DoubleTensor filters = getConnectionInfo(getInputNameByIndex(node, 1)).tensor;
  // Filters of shape {32, 3, 5, 5} become {5, 5, 3, 32} in an ordinary convolution. With more than
  // one group the last two stay in file order, so {8, 1, 3, 3} becomes {3, 3, 8, 1}.
  filters.reorderDims(conv.getNumGroups() <= 1 ? std::vector<int>{2, 3, 1, 0}
                                               : std::vector<int>{2, 3, 0, 1});
  conv.setPlainWeight(0, std::move(filters));
  if (!conv.getHasBias())
    return;
  // The bias flag was set from the input count, so this only confirms that node and layer still
  // agree before input 2 is read.
  assertNumInputs(node, 3);
  DoubleTensor bias = getConnectionInfo(getInputNameByIndex(node, 2)).tensor;
  // The file holds the bias as a plain list with one value per filter; it gets a further dimension
  // before it is handed over.
  bias.addDim(0, 1);
  conv.setPlainWeight(1, std::move(bias));
}

// Padding may come from the pool itself or from a Pad operator just before it. parsePadOperator
// adds no node for that Pad and only lets it through in front of an AveragePool, so this method
// has to fetch the pads from the Pad's NodeProto and apply them in the pool.
void NeuralNetOnnxParser::parseAveragePooling2DLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"auto_pad", "ceil_mode", "count_include_pad", "dilations",
                                "kernel_shape", "pads", "strides"});
  validateNodeAttributeIfExists(node, "auto_pad", std::string("NOTSET"));
  // Output sizes are rounded down, as in checkWindowFits, which is what a ceil_mode of 0 means.
  validateNodeAttributeIfExists(node, "ceil_mode", 0);
  validateNodeAttributeIfExists(node, "dilations", std::vector<int>{1, 1});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  auto& pool = addNode<AveragePoolingNode>(node.output(0), {input});
  pool.setName(node.name());
  readWindow(node, pool, "AveragePooling2D");

  std::vector<int> previousPads;
  // Looks the producer up by the name of the pool's input, which is the Pad's own output name even
  // though no network node was made for it. There may be no producer, for example when the input
  // is the model's own.
  const onnx::NodeProto* previous = findNodeByOutputName(input);
  if (previous != nullptr && previous->op_type() == "Pad") {
    previousPads = getPadOperatorPads(*previous);
    always_assert(previousPads.size() == 4);
  }
  std::vector<int> ownPads = readOwnPads(node, "AveragePooling2D");
  // The pool has room for one set of pads, so two non-zero sets are refused instead of being added
  // up. A Pad of zeros together with pads on the pool, or the reverse, is accepted.
  if (!isAllZeros(ownPads) && !isAllZeros(previousPads))
    throw std::runtime_error("AveragePooling2D layer cannot specify non-zero pads if previous Pad "
                             "operator specifies non-zero pads, received pads of " +
                             padsToString(ownPads) + " in AveragePooling2D layer and pads of " +
                             padsToString(previousPads) + " in previous Pad operator");
  // Without a Pad operator previousPads is empty and has to count as all zeros here, so that the
  // pool's own four pads are chosen. An empty vector must not reach toPadding, which indexes four
  // entries.
  const std::vector<int>& pads = isAllZeros(previousPads) ? ownPads : previousPads;
  checkWindowFits(node, getLayerOutputShape(input).getShape(), pads, "AveragePooling2D");
  pool.setPadding(toPadding(pads));
  // Whether pads count in the average matters only when there are some. A missing
  // count_include_pad leads to a warning and the import goes on, whereas one that is given is
  // validated against 1, the only behaviour the pool has.
  if (!isAllZeros(pads)) {
    if (!getNodeAttributeByNameIfExists(node, "count_include_pad"))
      warn(WarningKind::CONVERSION, "NeuralNetOnnxParser",
           "AveragePooling2D node " + node.name() +
               " has non-zero padding and excludes the \"count_include_pad\" attribute "
               "which in ONNX has a default value of 0. Norvanta supported behaviour is to "
               "include the pads when averaging, which may contradict the model expected "
               "behaviour.");
    else
      validateNodeAttributeIfExists(node, "count_include_pad", 1);
  }
  finalizeNode(pool);
}

// Reduces the pads of a 4D tensor to the [top, left, bottom, right] order of readOwnPads. ONNX
// lists the starts of all dimensions and then the ends, so {0, 0, 1, 2, 0, 0, 3, 4} gives {1, 2,
// 3, 4}.
std::vector<int> NeuralNetOnnxParser::getPadOperatorPads(const onnx::NodeProto& node) const
{
  assertNumInputs(node, 1, 2);
  // Newer ONNX operator sets pass the pads as a second input, older ones as an attribute; both
  // forms are read.
  std::vector<int> pads = parseIntsFromInputOrAttributes(
      node, getInputNameByIndexIfExists(node, 1), {"pads", "paddings"}, false);
  if (pads.size() != 8)
    throw std::runtime_error("Pad operator pads should contain 8 integers, " +
                             std::to_string(pads.size()) + " found");
  // Entries 0 and 1 are the starts of batch and channels, 4 and 5 their ends. A pooling window
  // covers only rows and columns, so padding there could not be absorbed by the pool.
  if (pads[0] != 0 || pads[1] != 0 || pads[4] != 0 || pads[5] != 0)
    throw std::runtime_error("Pad operator pads should contain 0 padding for the channels and "
                             "batch dimensions, received " +
                             padsToString(pads));
  return {pads[2], pads[3], pads[6], pads[7]};
}

// Maps a Gemm with a constant second input to a fully connected node. Only transA is held to one
// value; transB, alpha and beta are folded into the weights by parseDenseNodeWeights. The bias
// flag must be set before that call, which reads it back from the node.
void NeuralNetOnnxParser::parseGemmOperator(const onnx::NodeProto& node)
{
  int numInputs = assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"alpha", "beta", "transA", "transB"});
  validateNodeAttributeIfExists(node, "transA", 0);
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  auto& fc = addNode<FcNode>(node.output(0), {input});
  fc.setName(node.name());
  fc.setHasBias(numInputs > 2);
  std::vector<int> weightsShape = getTensorShapeByName(getInputNameByIndex(node, 1));
  if (weightsShape.size() != 2)
    throw std::runtime_error("Dense layer weights is expected to have 2D shape, while shape is " +
                             std::to_string(weightsShape.size()) + "D");
  auto transB = getNodeAttributeByNameIfExists(node, "transB");
  // The outputs are the columns of the matrix as it is multiplied. With transB at 1 the file holds
  // it transposed, so {10, 784} then means 10 outputs, just as {784, 10} does without transB.
  fc.setNumOutputs(transB && transB->i() == 1 ? weightsShape[0] : weightsShape[1]);
  if (!initRandomWeights)
    parseDenseNodeWeights(node, fc);
  finalizeNode(fc);
}

// Brings the weights to [features, outputs] and loads them as weight 0, with the bias as weight 1.
// Scaling and transposing work on copies, so the tensors in the connection infos stay as the file
// gave them.
void NeuralNetOnnxParser::parseDenseNodeWeights(const onnx::NodeProto& node, FcNode& fc) const
{
  assertNumInputs(node, 2, 3);
  DoubleTensor weights = getConnectionInfo(getInputNameByIndex(node, 1)).tensor;
  // Gemm computes alpha * A * B + beta * C. Multiplying the weights by alpha, and the bias by beta
  // below, gives the same result without scaling at run time.
  if (auto alpha = getNodeAttributeByNameIfExists(node, "alpha"))
    weights.multiplyScalar(alpha->f());
  auto transB = getNodeAttributeByNameIfExists(node, "transB");
  // Has to happen before inFeatureOrder, which takes the rows as features. The test is the same as
  // the one parseGemmOperator uses for the number of outputs, and the two must agree.
  if (transB && transB->i() == 1)
    weights.transpose(0, 1);
  fc.setPlainWeight(0, inFeatureOrder(weights, getInputNameByIndex(node, 0)));
  // The assertion makes sure that a third input is not dropped silently when the node was set up
  // without a bias.
  if (!fc.getHasBias()) {
    assertNumInputs(node, 2);
    return;
  }
  assertNumInputs(node, 3);
  DoubleTensor bias = getConnectionInfo(getInputNameByIndex(node, 2)).tensor;
  if (auto beta = getNodeAttributeByNameIfExists(node, "beta"))
    bias.multiplyScalar(beta->f());
  fc.setPlainWeight(1, bias);
}

// Entry i of fileFeatureOf is the row in the file's weights that belongs to feature i of the
// network's input, as recorded by parseReshapeOperator. An order of {0, 2, 1, 3} thus yields file
// rows 0, 2, 1 and 3. The weights come back unchanged when the input has no recorded order, or
// when they are not a matrix with one row per recorded feature.
DoubleTensor NeuralNetOnnxParser::inFeatureOrder(const DoubleTensor& weights,
                                                 const std::string& input) const
{
  const std::vector<int>& fileFeatureOf = getConnectionInfo(input).fileFeatureOf;
  if (fileFeatureOf.empty() || weights.order() != 2 ||
      weights.getDimSize(0) != static_cast<int>(fileFeatureOf.size()))
    return weights;
  const size_t cols = static_cast<size_t>(weights.getDimSize(1));
  // Row f has to occupy positions f * cols up to (f + 1) * cols of the flattened values for the
  // copying below to pick whole rows. The tensor is rebuilt with the same false flag, so both
  // directions use one layout.
  const std::vector<double> rows = weights.getFlattened(false);
  std::vector<double> values;
  values.reserve(rows.size());
  for (int f : fileFeatureOf)
    values.insert(values.end(), rows.begin() + f * cols, rows.begin() + (f + 1) * cols);
  DoubleTensor res;
  res.init(weights.getShape(), values, false);
  return res;
}

// Chooses the node by which operands are weights: two computed tensors make a binary MatMul, one
// weight makes a unary node that holds it as a constant, and two weights are refused.
void NeuralNetOnnxParser::parseMatMulOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string a = getInputNameByIndex(node, 0);
  const std::string b = getInputNameByIndex(node, 1);
  // Scalars are refused first, so that the tests below deal only with non-scalar weights and
  // computed tensors. Only a computed operand can have an activation to settle, hence the isWeight
  // test.
  for (const std::string& operand : {a, b}) {
    if (isScalarWeight(operand))
      throw std::runtime_error("Performing MatMul operation involving a scalar weight (" +
                               operand + ") is not supported");
    if (!isWeight(operand))
      addActivationLayerIfNeeded(operand);
  }
  const bool aWeight = isWeight(a);
  const bool bWeight = isWeight(b);
  if (aWeight && bWeight)
    throw std::runtime_error("Performing MatMul operation on two non-scalar weights tensors (" +
                             a + " and " + b + ") is not supported");
  // Neither operand is constant here, so both become inputs of the node, in the order of the file
  // because a matrix product does not commute.
  if (!aWeight && !bWeight) {
    TcNode& matMul = addNode(node.output(0), MATMUL_BINARY_NODE, {a, b});
    matMul.setName(node.name());
    finalizeNode(matMul);
    return;
  }
  const std::string& weight = aWeight ? a : b;
  const std::string& other = aWeight ? b : a;
  auto& matMul = addNode<MatMulUnaryNode>(node.output(0), {other});
  matMul.setName(node.name());
  const DoubleTensor& value = getConnectionInfo(weight).tensor;
  // Only a weight on the right has rows that line up with the features of the other operand, so
  // only that one is put into feature order. The flag aWeight tells the node on which side the
  // constant stands. Unlike in the other layers this call is made for random weights too, with the
  // last argument false.
  matMul.takeConstantOperand(aWeight ? value : inFeatureOrder(value, other), aWeight,
                             !initRandomWeights);
  finalizeNode(matMul);
}

// Loads an inference-time normalization over the channels. The five inputs are the data followed
// by scales, biases, means and variances, all of which have to be present.
void NeuralNetOnnxParser::parseBatchNormLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"epsilon", "momentum", "training_mode"});
  // In training mode the statistics would come from the batch itself; here the means and variances
  // of the file are used.
  validateNodeAttributeIfExists(node, "training_mode", 0);
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  auto& batchNorm = addNode<BatchNormNode>(node.output(0), {input});
  batchNorm.setName(node.name());
  // This is the default ONNX gives for a missing epsilon.
  double epsilon = 1e-05;
  if (auto attribute = getNodeAttributeByNameIfExists(node, "epsilon")) {
    epsilon = attribute->f();
    // Epsilon is added to the variance before the division, so a zero would leave a channel of
    // zero variance without a finite scale.
    if (epsilon == 0)
      throw std::runtime_error(
          "Batch normalization layer epsilon attribute should contain a non-zero float value");
  }
  batchNorm.setEpsilon(epsilon);
  // Dimension 1 holds the channels in ONNX's batch-first, channels-first layout.
  batchNorm.setAxis(1);
  if (!initRandomWeights)
    parseBatchNormLayerWeights(node, batchNorm);
  finalizeNode(batchNorm);
}

void NeuralNetOnnxParser::parseBatchNormLayerWeights(const onnx::NodeProto& node,
                                                     TcNode& batchNorm) const
{
  assertNumInputs(node, 5);
  // The order follows inputs 1 to 4 of the ONNX operator, so it must not be rearranged. The node's
  // own weight index is looked up by name, which keeps the two orders independent.
  const std::vector<std::string> names = {"scales", "biases", "means", "vars"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string input = getInputNameByIndex(node, static_cast<int>(i) + 1);
    DoubleTensor values = getConnectionInfo(input).tensor;
    // Flattens the values to one dimension with one entry per channel, whatever shape the file
    // stores them in.
    values.reshape(std::vector<int>{values.size()}, false, false);
    batchNorm.setPlainWeight(batchNorm.getWeightIndexByName(names[i]), values);
  }
}

} // namespace norvanta
