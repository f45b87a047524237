/*
 * Combines a single input with a constant of the model, covering everything but the operation
 * itself. The constant's shape and side come first, and the output shape is inferred from them.
 * stepInitHe then deduces how the two layouts meet, stores this in binaryOpInfo and encodes the
 * constant to match. requiresClear, getDimsDuplicated and prepareInput read that stored result, so
 * they are meaningful only after stepInitHe or load has filled it.
 */
#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <stdexcept>

namespace norvanta {

ElementwiseBroadcastingUnaryNode::ElementwiseBroadcastingUnaryNode() : TcNode({"weights"}) {}

ElementwiseBroadcastingUnaryNode::~ElementwiseBroadcastingUnaryNode() = default;

void ElementwiseBroadcastingUnaryNode::takeConstantOperand(const DoubleTensor& constant,
                                                           bool constantIsLeft, bool withValues)
{
  // The shape is recorded even without values, since shape inference, isElementwise and
  // getNumParameters need nothing more. boundValues does read the values.
  setPlainWeightShape(0, constant.getShape());
  weightIsLeft = constantIsLeft;
  if (withValues)
    setPlainWeight(0, constant);
}

std::streamoff ElementwiseBroadcastingUnaryNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeBool(out, weightIsLeft);
  // The 1 counts the byte of weightIsLeft. The order of the three parts must stay the same as in
  // load.
  return res + 1 + binaryOpInfo.save(out);
}

std::streamoff ElementwiseBroadcastingUnaryNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reading the base record does not apply it yet; the returned function does. Everything is read
  // into locals first, so a stream that fails halfway changes no member.
  const std::function<void()> commitBase = readBaseRecord(in);
  const bool left = BinIoUtils::readBool(in);
  BinaryOpInfo info;
  info.load(in);
  commitBase();
  weightIsLeft = left;
  binaryOpInfo = std::move(info);
  return in.tellg() - start;
}

int ElementwiseBroadcastingUnaryNode::getNumParameters() const
{
  // Starting at 1 makes a constant with an empty shape count as one element; shape [3, 4] gives
  // 12.
  int res = 1;
  for (int s : plainWeightShapes.at(0))
    res *= s;
  return res;
}

std::optional<TcValueBounds>
ElementwiseBroadcastingUnaryNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  // Both ends are evaluated and joined because the operation may reverse their order: an input in
  // [1, 2] times -3 yields -3 and -6, so the input's high end gives the low bound.
  return TcValueBounds::hull(forwardOverEnds(inputs, false), forwardOverEnds(inputs, true),
                             TcValueBounds::largestOf(plainWeights.at(0)));
}

bool ElementwiseBroadcastingUnaryNode::isElementwise() const
{
  const std::vector<TcNode*>& parents = inputNodes;
  always_assert(parents.size() == 1);
  const std::vector<int>& constant = plainWeightShapes.at(0);
  const std::vector<int>& input = parents[0]->getOutputShape().getShape();
  if (constant.size() > input.size())
    return false;
  // Shapes are aligned at their last dimension, as in numpy. A constant [5] against an input [8,
  // 5] has offset 1, so 5 is compared with 5; a constant [3, 5] against [1, 5] fails, as the input
  // would have to be stretched.
  const size_t offset = input.size() - constant.size();
  for (size_t i = 0; i < constant.size(); ++i) {
    // A dynamic batch size (negative) holds whatever the constant brings along it.
    const int in = input[offset + i];
    if (in >= 0 && constant[i] > in)
      return false;
  }
  return true;
}

void ElementwiseBroadcastingUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const std::vector<int>& w = plainWeightShapes.at(0);
  const PlainShape& in = inputShapes.at(0);
  const bool fixedBatch = getTensorCircuitConfig().fixedBatchSize;
  // With a dynamic batch, an input [*, 8, 5] accepts constants of shape [5] or [1, 8, 5] but not
  // [4, 8, 5]. With a fixed batch size, dimension 0 broadcasts like the others and both checks are
  // skipped.
  if (!fixedBatch) {
    const std::string t =
        "NN cannot perform element-wise binary operation with broadcasting on a tensor of shape " +
        in.toString(VERBOSITY_REGULAR) + " and a weight of shape " +
        PrintUtils::toString<int>(w, false, false) +
        ", the batch dimension must not be manipulated. ";
    if (in.getOrder() < static_cast<int>(w.size()))
      throw std::runtime_error(
          t + "Since dimensions are added at the beginning of a shape with too few dimensions, "
              "and since the batch dimension must stay at location 0, the order of the "
              "weight's shape cannot be bigger than that of the input");
    if (in.getOrder() == static_cast<int>(w.size()) && w.at(0) != 1)
      throw std::runtime_error(
          t + "The given input and weight have shapes of the same order, but dimension 0 of "
              "the weight (the batch dimension) must be of size 1 in order to be duplicated "
              "against the batch dimension of the input");
  }
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      in.getShapeWithNonDegenerateBatchSize(), w, false);
  if (!fixedBatch)
    sizes.at(0) = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  outputShape = in.copyWithNewDimSizes(sizes);
}

BinaryOpInfo ElementwiseBroadcastingUnaryNode::deduceInfo() const
{
  const TcNode& in = *inputNodes.at(0);
  const std::vector<int>& w = plainWeightShapes.at(0);
  const TTShape& layout = in.getOutputMetadata().ttShape;
  const TensorDimensionMapping m =
      TensorDimensionMapping::createTrivial(static_cast<int>(w.size()), layout.getNumDims());
  // The constant is laid out with the input layout's own tile sizes, so that the two can be
  // matched tile by tile. The input is passed below as the stable operand and the constant as the
  // other.
  const TTShape t =
      m.buildSimpleTtShape(PlainShape(w), layout.getIncompleteTileSizesAndInterleaved(), false);
  return BinaryBroadcastingUtils::deduceElementWiseInfo(
      in.getOutputMetadata().tensorDimensionMapping, m, layout, t,
      getTensorCircuitConfig().fixedBatchSize, false);
}

bool ElementwiseBroadcastingUnaryNode::requiresClear() const
{
  // Only the duplicated dimensions count; unknown slots along the others do not call for a clear.
  for (int d : binaryOpInfo.stableDimsToDuplicate) {
    const TTShape& shape = inputNodes.at(0)->getOutputMetadata().ttShape;
    shape.validateDimExists(d);
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  }
  return false;
}

void ElementwiseBroadcastingUnaryNode::stepInitHe()
{
  TcNode::stepInitHe();
  const BinaryOpInfo info = deduceInfo();
  const BinaryOpInfo oldInfo = binaryOpInfo;
  const std::vector<HeTensorMetadata> oldMetadata = weightMetadata;
  try {
    // Has to be stored before the chain index is computed, because requiresClear reads the member
    // and not the local.
    binaryOpInfo = info;
    HeTensorMetadata md = weightMetadata.empty() ? HeTensorMetadata() : weightMetadata[0];
    // A factor's scale must bring the product to the output scale: with input scale 1000 and
    // output scale 40000 the constant gets 40. A constant that is added or subtracted takes the
    // input's scale instead.
    md.scaleFactor = multipliesByConstant() ? getOutputScaleFactor() / getInputScaleFactor(0)
                                            : getInputScaleFactor(0);
    md.tensorDimensionMapping = info.newOtherMapping;
    md.ttShape = info.newOtherTtShape;
    // Clearing the input's unknown slots takes a level before the constant meets it.
    md.chainIndex = inputNodes.at(0)->getOutputMetadata().chainIndex - (requiresClear() ? 1 : 0);
    // The adjustment starts from the level left after clearing: an input at chain index 7 that
    // needs a clear passes in 6.
    md.chainIndex = getAdjustedWeightCi(md.chainIndex, multipliesByConstant());
    weightMetadata = {md};
    encryptWeights();
  } catch (...) {
    // Layout info and weight metadata describe the same encoding, so they are put back together
    // when encoding fails.
    binaryOpInfo = oldInfo;
    weightMetadata = oldMetadata;
    throw;
  }
  outputMetadata.tensorDimensionMapping = info.outputMapping;
}

std::shared_ptr<CTileTensor> ElementwiseBroadcastingUnaryNode::prepareInput(
    const CTileTensor& input) const
{
  auto r = std::make_shared<CTileTensor>(input);
  // This is the same test by which stepInitHe lowered the constant's chain index, so the two must
  // agree. Clearing comes before duplication, or unknown values would be there when the slots are
  // filled with copies.
  if (requiresClear())
    r->clearUnknowns();
  for (int d : getDimsDuplicated())
    r->duplicateOverDim(d);
  return r;
}

} // namespace norvanta
