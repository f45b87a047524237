/*
 * Holds what the two-input element-wise kinds have in common: shape inference, matching of the
 * operands' layouts, scale requirements and value bounds. The output shape comes from the input
 * shapes alone, while the packing step reads the output metadata of the input nodes, which must be
 * set by then. The bounds are found by running the derived kind's own plain forward pass, so a new
 * kind gets them without extra code if its extremes lie at the ends of its inputs.
 */
#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"

#include <stdexcept>

namespace norvanta {

ElementwiseBroadcastingBinaryNode::~ElementwiseBroadcastingBinaryNode() = default;

std::optional<TcValueBounds>
ElementwiseBroadcastingBinaryNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  const TcValueBounds& a = inputs.at(0);
  const TcValueBounds& b = inputs.at(1);
  std::optional<TcValueBounds> res;
  // For a product with a in [-2, 3] and b in [-1, 4], the corners are 2, -8, -3 and 12, giving
  // [-8, 12]. Pairing only low with low and high with high would miss -8.
  for (const DoubleTensor* x : {&a.low, &a.high})
    for (const DoubleTensor* y : {&b.low, &b.high}) {
      const DoubleTensor corner = tcComputeForwardPlain({*x, *y});
      if (!res) {
        res = TcValueBounds::of(corner, corner);
        continue;
      }
      // Each hull is used for one end only: the low end of the first and the high end of the
      // second. After corners 2 and -8, the bounds are [-8, 2].
      const TcValueBounds low = TcValueBounds::hull(res->low, corner);
      const TcValueBounds high = TcValueBounds::hull(res->high, corner);
      res = TcValueBounds::of(low.low, high.high);
    }
  return res;
}

void ElementwiseBroadcastingBinaryNode::stepConfigurePacking(TcPacking& packing)
{
  const int other = getIndexOfOther();
  const int stable = 1 - other;
  const HeTensorMetadata& s = inputNodes.at(stable)->getOutputMetadata();
  const HeTensorMetadata& o = inputNodes.at(other)->getOutputMetadata();
  binaryOpInfo = BinaryBroadcastingUtils::deduceElementWiseInfo(
      s.tensorDimensionMapping, o.tensorDimensionMapping, s.ttShape, o.ttShape,
      getConfig().fixedBatchSize);
  // Only the other operand is handed over for remapping; the stable one keeps its layout. This has
  // to follow the deduction, whose mapping and shape it uses.
  remapInputIfNeeded(packing, binaryOpInfo.newOtherMapping, binaryOpInfo.newOtherTtShape, other);
}

bool ElementwiseBroadcastingBinaryNode::isElementwise() const
{
  const std::vector<TcNode*>& parents = inputNodes;
  always_assert(parents.size() == 2);
  return parents[0]->getOutputShape() == parents[1]->getOutputShape();
}

void ElementwiseBroadcastingBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.size() == 2);
  const PlainShape& a = inputShapes[0];
  const PlainShape& b = inputShapes[1];
  const bool fixedBatch = getTensorCircuitConfig().fixedBatchSize;
  if (!fixedBatch && a.getOrder() != b.getOrder())
    throw std::runtime_error(
        "NN cannot perform element-wise binary operation with broadcasting on two tensors of "
        "shapes " +
        a.toString(VERBOSITY_REGULAR) + " and " + b.toString(VERBOSITY_REGULAR) +
        ", the batch dimension must not be manipulated. Since dimensions are added at the "
        "beginning of a shape with too few dimensions, and since the batch dimension must "
        "stay at location 0, the order of input shapes must be the same");
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      a.getShapeWithNonDegenerateBatchSize(), b.getShapeWithNonDegenerateBatchSize(), false);
  // The batch size used in the calculation was only a placeholder, so dimension 0 is made dynamic
  // again. Shapes [*, 1, 5] and [*, 3, 1] give [*, 3, 5].
  if (!fixedBatch)
    sizes.at(0) = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  outputShape = a.copyWithNewDimSizes(sizes);
}

ScaleInfo ElementwiseBroadcastingBinaryNode::getScaleInfo() const
{
  ScaleInfo res = TcNode::getScaleInfo();
  // Scaled values can be added or subtracted only at one scale: 2 at scale 10 and 3 at scale 100
  // are 20 and 300, and their sum 320 fits neither scale.
  res.requiresEqualInputScales = true;
  return res;
}

std::pair<int64_t, int64_t>
ElementwiseBroadcastingBinaryNode::getEstimatedMemoryUsageBytesForLazyMode() const
{
  always_assert(getNeuralNet().getProfile().getLazyMode() != NONE);
  return getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake();
}

// A kind without its own override still compiles and can run its plain passes; it fails only when
// this is called.
void ElementwiseBroadcastingBinaryNode::performBinaryOp(CTileTensor&, const CTileTensor&,
                                                        int) const
{
  NorvantaTimer timer("ElementwiseBroadcastingBinaryNode::performBinaryOp");
  throw std::runtime_error("performBinaryOp not implemented for " + getTypeAndNameAsString());
}

} // namespace norvanta
