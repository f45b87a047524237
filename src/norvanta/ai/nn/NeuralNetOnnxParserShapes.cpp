/*
 * Reads the ONNX operators that change a tensor's shape, order or extent: flatten, concat, pad,
 * squeeze, unsqueeze, reshape, slice, transpose and the two reductions. Several of them compute
 * the result at once when the input is a weight and store it as a new weight connection; computed
 * inputs get a network node, or just a continuing connection where nothing changes. A
 * channels-last Transpose in front of a Reshape is held back in channelsLastViews. The Reshape
 * then either flattens channels-first and records fileFeatureOf for the dense layer, or adds the
 * Transpose after all, so the Transpose has to be parsed first.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/nodes/ConcatNode.h"
#include "norvanta/ai/tc/nodes/ReduceNode.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/ai/tc/nodes/SqueezeNode.h"
#include "norvanta/ai/tc/nodes/TransposeNode.h"
#include "norvanta/ai/tc/nodes/UnsqueezeNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensorOperators.h"

#include <climits>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

std::string shapeToString(const std::vector<int>& shape)
{
  return PrintUtils::toString(shape, false, true);
}

// a * b, saturated at the int64 bounds: a product that large matches no tensor, and
// the messages that show it still say so.
int64_t saturatedProduct(int64_t a, int64_t b)
{
  int64_t res = 0;
  // An overflowing product has no zero factor, so comparing the signs is enough to tell which
  // bound was passed.
  if (__builtin_mul_overflow(a, b, &res))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  return res;
}

// The product of the positive entries, and the index of the single -1 (or -1 for none).
// @throws std::runtime_error for a 0, another negative value or a second -1.
std::pair<int64_t, int> checkTargetShape(const std::vector<int>& shape)
{
  // For {2, -1, 8} the result is 16 and index 1. An empty shape gives 1 and -1, the product of no
  // entries.
  int64_t product = 1;
  int minusOne = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] > 0) {
      product = saturatedProduct(product, shape[i]);
    } else if (shape[i] == -1 && minusOne == -1) {
      minusOne = static_cast<int>(i);
    } else {
      // A 0, which ONNX can use to copy a size from the input, ends up here too, as does a second
      // -1, whose size could not be told from the first.
      throw std::runtime_error("Cannot reshape into shape " + shapeToString(shape) +
                               ", shape must include positive values only, with the exception "
                               "of an optional single -1 value");
    }
  }
  return {product, minusOne};
}

// Writes into shape[minusOne] the size that makes the shape hold numElements.
void resolveMinusOne(std::vector<int>& shape, int64_t product, int minusOne, int64_t numElements)
{
  // The product comes from checkTargetShape and is at least 1, so the remainder is defined. With a
  // product of 16, 96 elements put 6 in place of the -1, while 100 leave a remainder of 4 and
  // throw.
  if (numElements % product != 0)
    throw std::runtime_error("Cannot reshape into shape " + shapeToString(shape) +
                             ". The new shape defines " + std::to_string(product) +
                             " slots and a \"-1\" value, while the original shape has " +
                             std::to_string(numElements) +
                             " slots. No integer value can replace the \"-1\" value such that "
                             "the new shape has the same number of slots.");
  shape[minusOne] = static_cast<int>(numElements / product);
}

// For each feature of a channels-first flattening of C x H x W, its index in the
// channels-last flattening of the same image.
std::vector<int> channelsLastIndexes(int channels, int rows, int cols)
{
  // With 2 channels, 1 row and 3 columns the result is {0, 2, 4, 1, 3, 5}: channel 0 sits at every
  // second place of the channels-last order, starting at 0, and channel 1 starts at 1.
  // inFeatureOrder uses these values as row numbers of the dense weights.
  std::vector<int> res;
  // The cast makes the whole product a size_t computation, so it cannot overflow an int.
  res.reserve(static_cast<size_t>(channels) * rows * cols);
  for (int c = 0; c < channels; ++c)
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < cols; ++k)
        res.push_back((r * cols + k) * channels + c);
  return res;
}

// The permutation from [batch, channels, rows, cols] to [batch, rows, cols, channels].
// parseTransposeOperator recognizes a view by it, and parseReshapeOperator uses it to add the
// Transpose it had held back.
const std::vector<int> toChannelsLast = {0, 2, 3, 1};

} // namespace

// Treats the input by its number of dimensions: 2 passes through without a node, 4 becomes a
// flatten node, and other orders become a Reshape.
void NeuralNetOnnxParser::parseFlattenLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  // Axis 1 keeps the batch dimension apart and flattens all the others, the only form handled
  // below.
  validateNodeAttributeIfExists(node, "axis", 1);
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  const std::vector<int> shape = getLayerOutputShape(input).getShape();
  if (shape.size() == 2) {
    // Each sample is already flat.
    markContinuingConnection(input, node.output(0));
    return;
  }
  if (shape.size() != 4) {
    // The flattening of an image is a layer of its own; of any other order it is the
    // Reshape into [batch, features] that ONNX defines it as.
    int64_t features = 1;
    // Starts at 1 to leave the batch out: an input of {batch, 4, 5} has 20 features. The product
    // saturates, so an oversized shape is still caught by the INT32_MAX test before the cast to
    // int.
    for (size_t i = 1; i < shape.size(); ++i)
      features = saturatedProduct(features, shape[i]);
    if (shape.size() < 2 || features > INT32_MAX)
      throw std::runtime_error("Flatten node " + node.name() + " flattens " + input + " of shape " +
                               shapeToString(shape) +
                               ", where a tensor of 2 or more dimensions, the batch first, and "
                               "fewer than 2^31 values a sample is read");
    auto& reshape = addNode<ReshapeNode>(node.output(0), {input});
    reshape.setName(node.name());
    // The batch entry is carried over as the input's shape gives it, so only the sizes after it
    // change.
    reshape.setNewShape(PlainShape(std::vector<int>{shape[0], static_cast<int>(features)}, 0));
    finalizeNode(reshape);
    return;
  }
  TcNode& flatten = addNode(node.output(0), FLATTEN_NODE, {input});
  flatten.setName(node.name());
  finalizeNode(flatten);
}

// The first input decides the mode. Weights are joined here at parse time, in any number from two
// on, while computed tensors are joined by a node that takes exactly two. Mixing the kinds is
// refused in both modes.
void NeuralNetOnnxParser::parseConcatLayer(const onnx::NodeProto& node)
{
  int numInputs = assertNumInputs(node, 2, -1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  int axis = 0;
  setNodeAttributeByName(axis, node, "axis");
  const std::string first = getInputNameByIndex(node, 0);
  // Builds the exception without throwing it, so the throw stays visible at the call. The weight's
  // name goes first.
  auto mixed = [](const std::string& weight, const std::string& nonWeight) {
    return std::runtime_error("Performing Concat operation between a weight and a non-weight "
                              "tensors (" +
                              weight + " and " + nonWeight + ") is not supported");
  };
  if (isWeight(first)) {
    // A copy that grows with each further input; the first weight itself stays as it was for other
    // readers.
    DoubleTensor result = getConnectionInfo(first).tensor;
    for (int i = 1; i < numInputs; ++i) {
      const std::string next = getInputNameByIndex(node, i);
      if (!isWeight(next))
        throw mixed(first, next);
      const DoubleTensor& slice = getConnectionInfo(next).tensor;
      // A negative axis counts from the end: -1 on a tensor of 3 dimensions is axis 2.
      result.putSlice(axis < 0 ? axis + result.order() : axis, -1, slice);
    }
    insertWeightConnection(node.output(0), result);
    return;
  }
  assertNumInputs(node, 2);
  const std::string second = getInputNameByIndex(node, 1);
  // Checked before any node is added. The first input is known not to be a weight here, hence the
  // swapped arguments.
  if (isWeight(second))
    throw mixed(second, first);
  addActivationLayerIfNeeded(first);
  addActivationLayerIfNeeded(second);
  auto& concat = addNode<ConcatNode>(node.output(0), {first, second});
  concat.setName(node.name());
  concat.setAxis(axis);
  finalizeNode(concat);
}

// Adds no node. The output becomes a continuation of the input, and parseAveragePooling2DLayer
// later finds this operator by its output name and takes the pads over. Letting any other operator
// follow would lose the padding.
void NeuralNetOnnxParser::parsePadOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"mode", "paddings", "pads", "value"});
  validateNodeAttributeIfExists(node, "mode", std::string("constant"));
  // The pool pads with zeros, so a constant mode with another value could not be reproduced.
  validateNodeFloatAttributeIfExists(node, "value", 0);
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  // The pool that follows absorbs the pads; they are read and checked there.
  if (getNextNode(node).op_type() != "AveragePool")
    throw std::runtime_error("Pad operator must be followed by an AveragePool operator");
  markContinuingConnection(input, node.output(0));
}

// Takes the axes from the second input or from the attribute, since ONNX moved them from one to
// the other between operator sets. A weight is squeezed on the spot, a computed tensor by a node.
void NeuralNetOnnxParser::parseSqueezeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  // ONNX lets Squeeze leave out its axes, so an empty list is passed on here, whereas
  // parseUnsqueezeOperator refuses one.
  std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, true);
  const std::string input = getInputNameByIndex(node, 0);
  if (isWeight(input)) {
    // Works on a copy, because the original weight may feed other operators in its old shape.
    DoubleTensor result = getConnectionInfo(input).tensor;
    DoubleTensorOperators::squeeze(result, axes);
    insertWeightConnection(node.output(0), result);
    return;
  }
  addActivationLayerIfNeeded(input);
  auto& squeeze = addNode<SqueezeNode>(node.output(0), {input});
  squeeze.setName(node.name());
  squeeze.setAxes(axes);
  finalizeNode(squeeze);
}

// Mirrors parseSqueezeOperator, except that the axes are required: without them there is no
// telling where the new dimensions go.
void NeuralNetOnnxParser::parseUnsqueezeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  if (axes.empty())
    throw std::runtime_error("Unsqueeze layer axes should not be empty");
  const std::string input = getInputNameByIndex(node, 0);
  if (isWeight(input)) {
    DoubleTensor result = getConnectionInfo(input).tensor;
    DoubleTensorOperators::unsqueeze(result, axes);
    insertWeightConnection(node.output(0), result);
    return;
  }
  addActivationLayerIfNeeded(input);
  auto& unsqueeze = addNode<UnsqueezeNode>(node.output(0), {input});
  unsqueeze.setName(node.name());
  unsqueeze.setAxes(axes);
  finalizeNode(unsqueeze);
}

// For a weight, the -1 is resolved from the element count and the tensor is reshaped at once. For
// a computed tensor the order matters: the symbolic batch entry is taken first, then the -1 is
// resolved, then the batch entry is checked and replaced by the dynamic marker, and only with that
// final shape is a held-back channels-last view settled.
void NeuralNetOnnxParser::parseReshapeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"shape", "allowzero"});
  validateNodeAttributeIfExists(node, "allowzero", 0);
  std::vector<int> shape =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"shape"}, false);
  if (shape.empty())
    throw std::runtime_error("Reshape layer shape should not be empty");
  const std::string input = getInputNameByIndex(node, 0);
  // A weight has no batch, so none of the batch rules further down apply to it.
  if (isWeight(input)) {
    DoubleTensor result = getConnectionInfo(input).tensor;
    auto [product, minusOne] = checkTargetShape(shape);
    if (minusOne != -1)
      resolveMinusOne(shape, product, minusOne, result.size());
    result.reshape(shape, false, false);
    insertWeightConnection(node.output(0), result);
    return;
  }
  addActivationLayerIfNeeded(input);
  // The target shape may itself have been computed from the symbolic batch, which its connection
  // info records in batchEntries. This is handled before replaceMinusOneInShape, which would
  // otherwise see the shape in its raw form. The test for an empty name is there because ONNX
  // writes an omitted optional input that way.
  if (const auto target = getInputNameByIndexIfExists(node, 1);
      target && !target->empty() && getConnectionInfo(*target).batchEntries.size() > 0)
    takeSymbolicBatchEntry(node, shape);
  replaceMinusOneInShape(shape, input);
  // Unless the model fixes its batch size, the first entry must be the batch and is then made
  // dynamic: with a batchSize of 8, {8, 784} passes and {16, 392} throws. A leading -1 of a
  // symbolic batch has already been replaced by batchSize, so it passes this comparison as well.
  if (!modelSpecifiedFixedBatchSize) {
    if (shape[0] != batchSize)
      throw std::runtime_error("Cannot reshape into shape " + shapeToString(shape) +
                               ". The shape has batch size of " + std::to_string(shape[0]) +
                               " while the batch size of the model input is " +
                               std::to_string(batchSize) +
                               ". The batch size must not be manipulated");
    shape[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  }
  // An entry under the input's name means that parseTransposeOperator skipped a Transpose to
  // channels-last, so the connection still holds the image channels-first.
  if (const auto view = channelsLastViews.find(input); view != channelsLastViews.end()) {
    // Refers to the NodeProto that the map entry points to, not to the entry, so it stays valid
    // after the erase.
    const onnx::NodeProto& transpose = *view->second;
    channelsLastViews.erase(view);
    if (flattensForDenseLayer(node, shape, input)) {
      // A channels-last Flatten is a change of layout, as the Transpose to channels-first
      // before the convolution is: the features are flattened channels-first, as the
      // encrypted layers hold them, and the dense layer takes its weight rows in that order.
      const std::vector<int> image = getLayerOutputShape(input).getShape();
      TcNode& flatten = addNode(node.output(0), FLATTEN_NODE, {input});
      flatten.setName(node.name());
      finalizeNode(flatten);
      // The view's shape is still channels-first, so entries 1, 2 and 3 are channels, rows and
      // columns. The order must be recorded before the dense layer is parsed, since inFeatureOrder
      // reads it there to pick the weight rows.
      getMutableConnectionInfo(node.output(0)).fileFeatureOf =
          channelsLastIndexes(image.at(1), image.at(2), image.at(3));
      return;
    }
    // Any other reshape reads the channels-last order itself.
    connectionInfos.erase(input);
    // The erased info was the continuing connection made under the Transpose's output name. The
    // real node now takes that name, so the Reshape added below reads channels-last values.
    addTransposeNode(transpose, toChannelsLast);
  }
  auto& reshape = addNode<ReshapeNode>(node.output(0), {input});
  reshape.setName(node.name());
  reshape.setNewShape(PlainShape(shape, 0));
  finalizeNode(reshape);
}

// Leaves the shape alone if it is empty or has no -1, although checkTargetShape still throws for
// invalid entries. With a batch size that is not fixed by the model, the input's first dimension
// cannot be used as it stands and is replaced by batchSize, if that is known.
void NeuralNetOnnxParser::replaceMinusOneInShape(std::vector<int>& shape,
                                                 const std::string& inputName) const
{
  if (shape.empty())
    return;
  auto [product, minusOne] = checkTargetShape(shape);
  if (minusOne == -1)
    return;
  std::vector<int> inputShape = getLayerOutputShape(inputName).getShape();
  if (!modelSpecifiedFixedBatchSize) {
    // A leading -1 whose other entries hold one sample exactly is the batch itself,
    // whatever its size: converters close a graph with Reshape [-1, outputs].
    if (batchSize <= 0 && minusOne == 0) {
      // For an input of [batch, 2, 5] a sample holds 10 values: the target {-1, 10} matches and
      // its -1 is the batch, while {-1, 5} would split each sample in two and throws.
      int64_t perSample = 1;
      for (size_t i = 1; i < inputShape.size(); ++i)
        perSample = saturatedProduct(perSample, inputShape[i]);
      if (perSample == product) {
        // Stores batchSize although it is not positive here; parseReshapeOperator compares the
        // entry with the same value and then replaces it by the dynamic marker.
        shape[0] = batchSize;
        return;
      }
      throw std::runtime_error(
          "Cannot reshape into shape " + shapeToString(shape) + ": a sample of its input holds " +
          std::to_string(perSample) + " values and the entries after the -1 hold " +
          std::to_string(product) +
          ", so the -1 would merge or split the samples of the batch. The batch size must not "
          "be manipulated");
    }
    // Reached with the -1 behind the first entry, where its size would follow from an element
    // count that is unknown without the batch.
    if (batchSize <= 0)
      throw std::runtime_error("Cannot reshape into shape " + shapeToString(shape) +
                               ": its -1 stands for a size that depends on the batch, which the "
                               "model leaves symbolic; give the batch a fixed size");
    // With a batchSize of 8, an input of [batch, 3, 4] and a target of {8, -1} count 96 elements,
    // so the -1 becomes 96 / 8 = 12.
    inputShape.at(0) = batchSize;
  }
  int64_t numElements = 1;
  for (int d : inputShape)
    numElements = saturatedProduct(numElements, d);
  resolveMinusOne(shape, product, minusOne, numElements);
}

// Normalizes starts, ends and axes against the input's shape, keeps only the axes that are really
// cut, and then slices a weight at once or adds a node for a computed tensor. If no axis is cut,
// the output is simply the input under another name.
void NeuralNetOnnxParser::parseSliceOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "ends", "starts"});
  // Kept in 64 bits, because files commonly write "up to the end" as the largest int64, which an
  // int cannot hold.
  std::vector<int64_t> starts = parseInts64FromInputOrAttributes(
      node, getInputNameByIndexIfExists(node, 1), {"starts"}, false);
  std::vector<int64_t> ends = parseInts64FromInputOrAttributes(
      node, getInputNameByIndexIfExists(node, 2), {"ends"}, false);
  std::vector<int64_t> axes = parseInts64FromInputOrAttributes(
      node, getInputNameByIndexIfExists(node, 3), {"axes"}, true);
  std::vector<int64_t> steps;
  // Steps are read from the fifth input only; a steps attribute is not in the list validated
  // above.
  if (auto stepsInput = getInputNameByIndexIfExists(node, 4))
    steps = parseInts64FromInputOrAttributes(node, stepsInput, {"steps"}, true);

  const std::string input = getInputNameByIndex(node, 0);
  const bool weight = isWeight(input);
  std::vector<int> shape;
  if (weight) {
    shape = getConnectionInfo(input).tensor.getShape();
  } else {
    addActivationLayerIfNeeded(input);
    shape = getLayerOutputShape(input).getShape();
    // The batch dimension is only ever taken whole here, so a symbolic batch can stand
    // as unbounded: a slice to the largest end keeps all of it, any other is refused.
    if (!modelSpecifiedFixedBatchSize)
      shape.at(0) = batchSize > 0 ? batchSize : INT32_MAX;
  }
  const int64_t order = static_cast<int64_t>(shape.size());
  const std::string where = "Slice node " + node.name() + ": ";
  const auto counts = [&] {
    return " (starts " + std::to_string(starts.size()) + ", ends " + std::to_string(ends.size()) +
           ", axes " + std::to_string(axes.size()) + ", steps " + std::to_string(steps.size()) +
           ", input dimensions " + std::to_string(order) + ")";
  };
  // Without axes there must be one start for each dimension of the input, and with axes one for
  // each axis named. The steps may be missing, but if given they must match the starts in number.
  if (order == 0 || starts.empty() || starts.size() != ends.size() ||
      starts.size() > static_cast<size_t>(order) ||
      (axes.empty() ? starts.size() != static_cast<size_t>(order) : axes.size() != starts.size()) ||
      (!steps.empty() && steps.size() != starts.size()))
    throw std::runtime_error(where + "starts, ends, axes and steps must name the same axes" + counts());
  // Missing axes stand for all dimensions in order; the check above has made sure that there are
  // as many starts.
  if (axes.empty()) {
    for (int64_t i = 0; i < order; ++i)
      axes.push_back(i);
  }
  if (!steps.empty()) {
    for (int64_t step : steps)
      if (step != 1)
        throw std::runtime_error("Slice operator is currently supported only with steps equal 1, " +
                                 std::to_string(step) + " received");
  }

  // These lists get an entry only for axes that lose something, so all three stay empty for a
  // slice that keeps everything.
  std::vector<int> effectiveStarts;
  std::vector<int> effectiveEnds;
  std::vector<int> effectiveAxes;
  for (size_t i = 0; i < starts.size(); ++i) {
    int64_t axis = axes[i] < 0 ? axes[i] + order : axes[i];
    if (axis < 0 || axis >= order)
      throw std::runtime_error(where + "the axis " + std::to_string(axes[i]) + " is outside [-" +
                               std::to_string(order) + ", " + std::to_string(order) + ")");
    const int64_t dimSize = shape[axis];
    // Negative bounds count from the end. On a dimension of 10, a start of -3 with the largest
    // int64 as end becomes 7 and, after clamping, 10.
    int64_t start = starts[i] < 0 ? starts[i] + dimSize : starts[i];
    int64_t end = ends[i] < 0 ? ends[i] + dimSize : ends[i];
    if (end > dimSize)
      end = dimSize;
    // Only the end is clamped. A start at or past the end of the dimension fails here, and so does
    // one that is still negative, such as -12 on a dimension of 10.
    if (!(start >= 0 && start < end))
      throw std::runtime_error(where + "the range [" + std::to_string(starts[i]) + ", " +
                               std::to_string(ends[i]) + ") of axis " + std::to_string(axis) +
                               " selects nothing of its " + std::to_string(dimSize) + " entries");
    // Must come before the batch test below, so that a slice naming the batch axis but keeping all
    // of it is accepted. For a symbolic batch that means a start of 0 and an end of INT32_MAX or
    // more.
    if (start == 0 && end == dimSize)
      continue;
    // Dimension 0 of a weight is no batch, so weights may be cut along it.
    if (!modelSpecifiedFixedBatchSize && axis == 0 && !weight)
      throw std::runtime_error("Cannot slice along a batch dimension (0) unless a "
                               "model-specified fixed batch size is effective.");
    // The casts cannot lose anything: 0 <= start < end <= dimSize, and dimSize came from an int.
    effectiveStarts.push_back(static_cast<int>(start));
    effectiveEnds.push_back(static_cast<int>(end));
    effectiveAxes.push_back(static_cast<int>(axis));
  }

  if (weight) {
    const DoubleTensor& tensor = getConnectionInfo(input).tensor;
    insertWeightConnection(node.output(0),
                           effectiveAxes.empty()
                               ? tensor
                               : tensor.getMultiDimSlice(effectiveStarts, effectiveEnds,
                                                         effectiveAxes));
    return;
  }
  // Nothing is cut, so no node is needed and readers of the output are led to the input.
  if (effectiveAxes.empty()) {
    markContinuingConnection(input, node.output(0));
    return;
  }
  auto& slice = addNode<SliceNode>(node.output(0), {input});
  slice.setName(node.name());
  slice.setSlices(effectiveStarts, effectiveEnds, effectiveAxes);
  finalizeNode(slice);
}

// A weight is reordered at once. For a computed image, a change to channels-last that only serves
// one Reshape is not carried out but noted in channelsLastViews, which spares a transposition if
// the Reshape turns out to flatten for a dense layer. Anything else becomes a Transpose node here.
void NeuralNetOnnxParser::parseTransposeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"perm"});
  std::vector<int> perm = attributeIntsToVector(getNodeAttributeByName(node, "perm"));
  if (perm.empty())
    throw std::runtime_error("Transpose layer perm should not be empty");
  const std::string input = getInputNameByIndex(node, 0);
  if (isWeight(input)) {
    DoubleTensor result = getConnectionInfo(input).tensor;
    result.reorderDims(perm);
    insertWeightConnection(node.output(0), result);
    return;
  }
  addActivationLayerIfNeeded(input);
  const std::string& output = node.output(0);
  // Shape nodes before the Reshape may read the view too (parseShapeOperator reads its
  // channels-last shape): a Flatten of a symbolic batch written without a Gather takes
  // its target from the Shape of the channels-last view.
  std::vector<const onnx::NodeProto*> readers;
  // Shape nodes are skipped only while no other reader has been found. One listed after the
  // Reshape is counted, makes the size 2 and prevents the view, because parseReshapeOperator
  // removes the view's entry and a later Shape could no longer read it.
  for (const onnx::NodeProto* reader : getNodesByInputName(output))
    if (reader->op_type() != "Shape" || !readers.empty())
      readers.push_back(reader);
  // The output must have no reader that could notice that the values are still channels-first. It
  // therefore must not be a graph output, and the Reshape must read it as its data, not as its
  // target shape.
  if (perm == toChannelsLast && getLayerOutputShape(input).getOrder() == 4 &&
      readers.size() == 1 && readers[0]->op_type() == "Reshape" &&
      readers[0]->input(0) == output && !isGraphOutput(output)) {
    markContinuingConnection(input, output);
    // Stores a pointer to the node, which must stay valid until the Reshape that reads this output
    // has been parsed.
    channelsLastViews.emplace(output, &node);
    return;
  }
  addTransposeNode(node, perm);
}

// Called by parseTransposeOperator at once or by parseReshapeOperator later. In both cases the
// name and the input come from the Transpose's own NodeProto, so the node lands under the name its
// readers use.
void NeuralNetOnnxParser::addTransposeNode(const onnx::NodeProto& node,
                                           const std::vector<int>& perm)
{
  auto& transpose = addNode<TransposeNode>(node.output(0), {getInputNameByIndex(node, 0)});
  transpose.setName(node.name());
  transpose.setPerm(perm);
  finalizeNode(transpose);
}

// Tells whether a Reshape of a channels-last view may be replaced by a channels-first flatten.
// That is right only if the sole reader is a dense layer whose weight rows can be reordered to
// match, so a condition loosened here has to be matched in inFeatureOrder.
bool NeuralNetOnnxParser::flattensForDenseLayer(const onnx::NodeProto& reshape,
                                                const std::vector<int>& shape,
                                                const std::string& view) const
{
  const std::vector<int> image = getLayerOutputShape(view).getShape();
  // The target has to be [batch, all features of the image]: an image of {1, 16, 7, 7} needs 784
  // as its second entry. The product is made in 64 bits to avoid overflowing an int. A fixed batch
  // must also stay the same size.
  if (shape.size() != 2 || image.size() != 4 ||
      static_cast<int64_t>(image[1]) * image[2] * image[3] != shape[1] ||
      (modelSpecifiedFixedBatchSize && shape[0] != image[0]))
    return false;
  const std::string& output = reshape.output(0);
  const std::vector<const onnx::NodeProto*> readers = getNodesByInputName(output);
  // A second reader, or the user of a graph output, would get the features in channels-first order
  // without any correction.
  if (readers.size() != 1 || isGraphOutput(output))
    return false;
  const onnx::NodeProto& dense = *readers[0];
  // The features must be the left operand, since reordering the rows of a weight only makes up for
  // the order of features multiplied from the left.
  if (dense.input_size() < 2 || dense.input(0) != output || dense.input(1) == output)
    return false;
  const std::string& weight = dense.input(1);
  // The existence test comes first so that an operand with no connection info is not looked up.
  // The weight has to be a matrix because inFeatureOrder returns other orders unchanged.
  if (!doesConnectionInfoExist(weight) || !isNonScalarWeight(weight) ||
      getConnectionInfo(weight).tensor.order() != 2)
    return false;
  if (dense.op_type() == "MatMul")
    return true;
  // A transposed left operand would no longer have the features along its columns, so a Gemm
  // qualifies only with transA missing or 0.
  const auto transA = getNodeAttributeByNameIfExists(dense, "transA");
  return dense.op_type() == "Gemm" && (!transA || transA->i() == 0);
}

void NeuralNetOnnxParser::parseReduceSumOperator(const onnx::NodeProto& node)
{
  parseReduceOperator(node, "sum");
}

void NeuralNetOnnxParser::parseReduceMeanOperator(const onnx::NodeProto& node)
{
  parseReduceOperator(node, "mean");
}

// Shared by ReduceSum and ReduceMean, which differ only in the node type. It reduces along exactly
// one axis and always adds a node, with no separate path for weights.
void NeuralNetOnnxParser::parseReduceOperator(const onnx::NodeProto& node, const std::string& op)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  // noop_with_empty_axes is accepted without being read: it matters only for empty axes, and those
  // are refused below.
  validateNodeAttributes(node, {"axes", "keepdims", "noop_with_empty_axes"});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  if (axes.size() != 1)
    throw std::runtime_error("Reduce layer axes should contain a single integer, " +
                             std::to_string(axes.size()) + " found");
  // ONNX keeps the reduced dimension with size 1 when the attribute is missing.
  bool keepDims = true;
  if (auto keepdimsAp = getNodeAttributeByNameIfExists(node, "keepdims")) {
    if (keepdimsAp->i() != 0 && keepdimsAp->i() != 1)
      throw std::runtime_error("Reduce node " + node.name() + ": the attribute keepdims is " +
                               std::to_string(keepdimsAp->i()) + ", while 0 or 1 is expected");
    keepDims = keepdimsAp->i() == 1;
  }
  // Any op other than "sum" and "mean" is an error of the calling code, not of the model, hence
  // the different exception type.
  NodeType type;
  if (op == "sum")
    type = REDUCE_SUM_NODE;
  else if (op == "mean")
    type = REDUCE_MEAN_NODE;
  else
    throw std::invalid_argument("Unknown op type '" + op + "'");
  // The node is created by type and returned as a general one; the cast to a reference throws
  // std::bad_cast if that type does not yield a ReduceNode.
  auto& reduce = dynamic_cast<ReduceNode&>(addNode(node.output(0), type, {input}));
  reduce.setName(node.name());
  reduce.setAxis(axes[0]);
  reduce.setKeepDims(keepDims);
  finalizeNode(reduce);
}

} // namespace norvanta
