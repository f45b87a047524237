/*
 * Handles the ONNX nodes that produce or select values: Constant, Cast, Shape, Gather and Expand.
 * When the operands are weights, the result is computed during the import and stored under the
 * output's name with insertWeightConnection, so no circuit node is made. On a value the network
 * computes, Cast only continues the connection, Gather adds a SliceNode, Shape still yields a
 * weight and Expand is refused. Weights stored by one handler are read by later ones through
 * getConnectionInfo, so a chain such as Shape, Gather, Cast folds to constants. Unsupported forms
 * throw std::runtime_error.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvanta {

namespace {

// The checks of DoubleTensorOperators::gather, as sentences naming the node.
void checkGatherIndices(const onnx::NodeProto& node, const DoubleTensor& data,
                        const DoubleTensor& indices, int axis)
{
  // Valid axes run from -order to order - 1, so data of order 3 takes -3 to 2. A tensor of order 0
  // has no axis to gather along.
  const int order = data.order();
  if (order == 0 || axis < -order || axis >= order)
    throw std::runtime_error("Gather node " + node.name() + ": the axis " + std::to_string(axis) +
                             " is outside [-" + std::to_string(order) + ", " + std::to_string(order) +
                             ")");
  // A negative axis counts from the end: with order 3, axis -1 reads the size of dimension 2.
  const int size = data.getDimSize(axis < 0 ? axis + order : axis);
  for (int i = 0; i < indices.size(); ++i) {
    const double index = indices.data()[i];
    // The range test is negated so that NaN, for which both comparisons are false, is refused as
    // well. With size 4 the indices -4 to 3 pass, while 4 fails the range and 1.5 fails the
    // comparison with its truncated value.
    if (!(index >= -size && index < size) || index != std::trunc(index))
      throw std::runtime_error("Gather node " + node.name() + ": the index " + std::to_string(index) +
                               " is not an integer in [-" + std::to_string(size) + ", " +
                               std::to_string(size) + ")");
  }
}

// The most values an expanded weight holds (512 MB of doubles): far above any weight
// that an encrypted network can use, far below what a small file could ask for.
constexpr int64_t MAX_EXPANDED_ELEMENTS = int64_t(1) << 26;

} // namespace

namespace {

// Integer attributes are used as 32-bit values, as the node settings store them.
int readInt(const onnx::AttributeProto& attribute)
{
  // The unsigned steps keep the low 32 bits instead of saturating: -1 stays -1, and 2^32 + 5
  // becomes 5.
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(attribute.i())));
}

// Half-precision types do not count as floating here, so parseCastOperator refuses them as
// targets.
bool isFloatingType(int type)
{
  return type == onnx::TensorProto::FLOAT || type == onnx::TensorProto::DOUBLE;
}

// BOOL is left out because parseCastOperator converts it by castToBool, not by castToInt.
bool isIntegerType(int type)
{
  switch (type) {
  case onnx::TensorProto::UINT8:
  case onnx::TensorProto::INT8:
  case onnx::TensorProto::UINT16:
  case onnx::TensorProto::INT16:
  case onnx::TensorProto::INT32:
  case onnx::TensorProto::INT64:
  case onnx::TensorProto::UINT32:
  case onnx::TensorProto::UINT64:
    return true;
  default:
    return false;
  }
}

} // namespace

void NeuralNetOnnxParser::parseConstantOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 0);
  assertNumOutputs(node, 1);
  // ONNX also defines constants given as single numbers or lists, under other attribute names; the
  // tensor form is the one listed here.
  validateNodeAttributes(node, {"value"});
  onnx::AttributeProto value = getNodeAttributeByName(node, "value");
  DoubleTensor tensor;
  parseTensorContent(value.t(), tensor);
  insertWeightConnection(node.output(0), tensor);
}

void NeuralNetOnnxParser::parseCastOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"to"});
  const int to = readInt(getNodeAttributeByName(node, "to"));
  const std::string input = getInputNameByIndex(node, 0);
  // A value computed by the network cannot be truncated or turned into a boolean here, so integer
  // and BOOL targets are refused. A floating target needs no computation: the output name carries
  // on the input's connection and no circuit node is added.
  if (!isWeight(input)) {
    if (!isFloatingType(to))
      throw std::runtime_error(
          "Norvanta only supports Cast operator on a non-weight with \"to\" attribute that "
          "specifies casting into onnx::TensorProto::FLOAT (1) or onnx::TensorProto::DOUBLE "
          "(11), a value of " +
          std::to_string(to) + " given");
    markContinuingConnection(input, node.output(0));
    return;
  }
  if (!isFloatingType(to) && !isIntegerType(to) && to != onnx::TensorProto::BOOL)
    throw std::runtime_error(
        "Cast operator \"to\" attribute encountered data type " + std::to_string(to) +
        " that is not supported. Expecting one of the following types: "
        "onnx::TensorProto::FLOAT (1), TensorProto::DOUBLE (11), TensorProto::BOOL (9), "
        "TensorProto::UINT8 (2), TensorProto::INT8 (3), TensorProto::UINT16 (4), "
        "TensorProto::INT16 (5), TensorProto::UINT32 (12), TensorProto::INT32 (6), "
        "TensorProto::UINT64 (13), TensorProto::INT64 (7)");
  // The cast works on a local tensor that becomes the output's entry. A floating target changes
  // nothing, so a cast to FLOAT does not round the doubles to single precision.
  DoubleTensor result = getConnectionInfo(input).tensor;
  // Integer targets keep the truncated value without reducing it into the target's
  // range; castToInt saturates at the int32 bounds and maps NaN to 0.
  if (isIntegerType(to))
    result.castToInt();
  else if (to == onnx::TensorProto::BOOL)
    result.castToBool();
  insertWeightConnection(node.output(0), result);
}

// Collects the input's dimensions, cuts them to [start, end) and stores them as a one-dimensional
// weight, so that later nodes can treat shape arithmetic as constants.
void NeuralNetOnnxParser::parseShapeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"start", "end"});
  const std::string input = getInputNameByIndex(node, 0);
  std::vector<int> dims;
  bool symbolicBatch = false;
  if (isWeight(input)) {
    const DoubleTensor& tensor = getConnectionInfo(input).tensor;
    // An order-0 weight leaves dims empty. The range check below then accepts only start and end
    // both 0, and the result has shape [0].
    if (tensor.order() > 0)
      dims = tensor.getShape();
  } else {
    addActivationLayerIfNeeded(input);
    // For a channels-last view this is the shape of the layer beneath it, reordered below: [1, 8,
    // 32, 16] becomes [1, 32, 16, 8].
    dims = getLayerOutputShape(input).getShape();
    // A channels-last view waiting for its Reshape holds its input's layer: its own shape
    // is that layer's in channels-last order.
    if (channelsLastViews.count(input) > 0 && dims.size() == 4)
      dims = {dims[0], dims[2], dims[3], dims[1]};
    // A batch size fixed by the model is already right in the layer's shape. Otherwise the first
    // entry is replaced by batchSize, or by -1 when batchSize is not positive.
    if (!modelSpecifiedFixedBatchSize) {
      // A symbolic batch stands as -1, the batch entry of a Reshape; the readers of the
      // value are checked (checkSymbolicBatchReaders), as -1 means nothing elsewhere.
      symbolicBatch = batchSize <= 0;
      dims.at(0) = symbolicBatch ? -1 : batchSize;
    }
  }
  const int order = static_cast<int>(dims.size());
  // The defaults select the whole shape.
  int start = 0;
  int end = order;
  setNodeAttributeByNameWithDefault(start, node, "start", 0);
  setNodeAttributeByNameWithDefault(end, node, "end", order);
  // Negative bounds count from the end, and end is then cut to the order. With order 4, start -2
  // and end 9 select [2, 4). The start is not clamped: -5 becomes -1 and is refused below.
  if (order > 0) {
    if (start < 0)
      start += order;
    if (end < 0)
      end += order;
    end = std::min(end, order);
  }
  if (order > 0 ? !(start >= 0 && start < end) : start != 0 || end != 0)
    throw std::runtime_error("Shape node " + node.name() + ": the range [start, end) of its attributes " +
                             "selects no dimension of the " + std::to_string(order) + " of " + input);
  std::vector<double> values(dims.begin() + start, dims.begin() + end);
  DoubleTensor result;
  result.init(std::vector<int>{end - start}, values, false);
  ConnectionInfo& shape = insertWeightConnection(node.output(0), result);
  // The batch entry is part of the result only when the range begins at dimension 0. The
  // dimensions [-1, 8, 16] with start 1 give [8, 16], which needs no mark; with start 0,
  // batchEntries has the shape of the values and holds 1 at the position of the -1.
  if (symbolicBatch && start == 0) {
    shape.batchEntries.init(std::vector<int>{end - start}, 0.0);
    shape.batchEntries.at(0) = 1;
    shape.batchReadBy = node.output(0);
  }
}

// Two weights are gathered at once into a new weight. Data computed by the network needs a
// constant scalar index and becomes a slice of the circuit; indices computed by the network are
// refused in either case.
void NeuralNetOnnxParser::parseGatherOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  const std::string data = getInputNameByIndex(node, 0);
  const std::string indices = getInputNameByIndex(node, 1);
  const bool dataWeight = isWeight(data);
  const bool indicesWeight = isWeight(indices);
  int axis = 0;
  if (dataWeight && indicesWeight) {
    setNodeAttributeByNameWithDefault(axis, node, "axis", 0);
    checkGatherIndices(node, getConnectionInfo(data).tensor, getConnectionInfo(indices).tensor, axis);
    DoubleTensor result = getConnectionInfo(data).tensor;
    // The gather rewrites its first argument, hence the local tensor in place of the data's own
    // entry.
    DoubleTensorOperators::gather(result, getConnectionInfo(indices).tensor, axis);
    insertWeightConnection(node.output(0), result);
    return;
  }
  if (!indicesWeight)
    throw std::runtime_error("Gather operator is only supported on data and indices which are "
                             "weights, cannot apply it on data and indices associated with "
                             "connections " +
                             data + " and " + indices);
  const DoubleTensor& index = getConnectionInfo(indices).tensor;
  // The order is tested, not the number of values: an index of shape [1] is refused although it
  // holds a single value.
  if (index.order() != 0)
    throw std::runtime_error(
        "Gather operator " + node.name() + " is applied on non-weight data (" + data +
        ") and indices (" + indices +
        "). When applied to non-weight data we currently only support slicing, with indices a "
        "tensor of order 0. The actual order of the indices is " +
        std::to_string(index.order()));
  setNodeAttributeByNameWithDefault(axis, node, "axis", 0);
  // Comes before the shape is read, as in parseShapeOperator, so that the size checks below see
  // the layer the slice will be attached to.
  addActivationLayerIfNeeded(data);
  const int dataOrder = static_cast<int>(getLayerOutputShape(data).getShape().size());
  if (axis < -dataOrder || axis >= dataOrder)
    throw std::runtime_error("Gather node " + node.name() + ": the axis " + std::to_string(axis) +
                             " is outside [-" + std::to_string(dataOrder) + ", " +
                             std::to_string(dataOrder) + ")");
  // From here on the axis is non-negative, as the size lookup and the slice use it: with order 4,
  // axis -1 becomes 3.
  if (axis < 0)
    axis += dataOrder;
  const double value = index.at(0);
  if (!MathUtils::isInt(value))
    throw std::runtime_error("Gather node " + node.name() + " defines indices (" + indices +
                             ") which are non-ints");
  int position = static_cast<int>(value);
  const int size = getLayerOutputShape(data).getDimSize(axis);
  // On this path -1 is the one negative index accepted, unlike for weights, where
  // checkGatherIndices allows down to -size. With size 12, -1 selects position 11, and both -2 and
  // 12 are refused.
  if (position == -1)
    position = size - 1;
  else if (position < 0 || position >= size)
    throw std::runtime_error("Gather node " + node.name() + " has index (" + indices +
                             ") which are outside the valid range for axis=" +
                             std::to_string(axis) + ": [0," + std::to_string(size) + ")");
  // The index becomes a half-open range of length one: index 3 on axis 1 is the slice [3, 4) of
  // axis 1.
  auto& slice = addNode<SliceNode>(node.output(0), {data});
  slice.setName(node.name());
  // The sliced axis stays with size 1, where ONNX would remove it.
  slice.setSlices({position}, {position + 1}, {axis});
  finalizeNode(slice);
}


// Broadcasts a weight to a larger shape at import time. The result is stored as a weight of its
// own that remembers the tensor it was expanded from.
void NeuralNetOnnxParser::parseExpandOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string input = getInputNameByIndex(node, 0);
  if (!isWeight(input))
    throw std::runtime_error(
        "Expand operator is only supported on weights, cannot apply it on connection " + input);
  std::vector<int> shape = parseIntsFromInputOrAttributes(
      node, getInputNameByIndexIfExists(node, 1), {"shape"}, false);
  if (shape.empty())
    throw std::runtime_error("Expand operator shape should not be empty");
  // This also refuses the -1 that parseShapeOperator writes for a symbolic batch, since the number
  // of values to create must be known now.
  if (!isAllPositives(shape))
    throw std::runtime_error(
        "Expand operator shape must include positive values for all dimension sizes, a shape "
        "of " +
        PrintUtils::toString(shape, false, true) + " received");
  const DoubleTensor& original = getConnectionInfo(input).tensor;
  // A few bytes of shape can ask for any amount of memory: the broadcast result is
  // counted first, without overflow, and bounded.
  const std::vector<int> from = original.getShape();
  // Dimensions are matched from the last one backwards, as in broadcasting, and a missing leading
  // one counts as 1. A weight of shape [3, 1] expanded to [2, 1, 4] gives the factors 4, 3 and 2,
  // so 24 values. Sizes that do not match, such as 3 against 4, are not judged here; the larger is
  // counted.
  int64_t elements = 1;
  for (size_t i = 0; i < std::max(from.size(), shape.size()); ++i) {
    const int64_t a = i < from.size() ? from[from.size() - 1 - i] : 1;
    const int64_t b = i < shape.size() ? shape[shape.size() - 1 - i] : 1;
    // Capping at one above the limit after each step keeps the next product, at most about 2^26
    // times 2^31, well within 64 bits. Each factor is at least 1, so a count that has passed the
    // limit never drops back under it.
    elements = std::min<int64_t>(elements * std::max(a, b), MAX_EXPANDED_ELEMENTS + 1);
  }
  if (elements > MAX_EXPANDED_ELEMENTS)
    throw std::runtime_error("Expand operator " + node.name() + ": the shape " +
                             PrintUtils::toString(shape, false, true) + " makes more than " +
                             std::to_string(MAX_EXPANDED_ELEMENTS) + " values from a weight of shape " +
                             PrintUtils::toString(from, false, true));
  DoubleTensor result = original;
  DoubleTensorOperators::expand(result, shape);
  ConnectionInfo& expanded = insertWeightConnection(node.output(0), result);
  // Map entries never move, so the reference stays valid for the whole import.
  expanded.preExpandedTensor = &original;
}

} // namespace norvanta
