/*
 * Multiplies two computed tensors as matrices, in plain form, as value bounds and under
 * encryption, and computes their gradients. stepConfigurePacking picks one of two encrypted
 * schemes by the mode, remaps the inputs to fit and records the choice in binaryOpInfo;
 * performBinaryOp picks by the mode again, so the mode must not change in between. In the
 * transformer scheme the tiles hold transposed matrices, which reverses the order of the factors
 * in the encrypted products.
 */
#include "norvanta/ai/tc/nodes/MatMulBinaryNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/evaluator/MatrixEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace norvanta {

MatMulBinaryNode::~MatMulBinaryNode() = default;

void MatMulBinaryNode::stepConfigurePacking(TcPacking& packing)
{
  // The stable operand is only read by performBinaryOp, while the other one is overwritten with
  // the product. With two inputs their indices are 0 and 1, hence 1 - other.
  const int other = getIndexOfOther();
  const int stable = 1 - other;
  const HeTensorMetadata& s = inputNodes.at(stable)->getOutputMetadata();
  if (!ModelMode::isTransformerFamily(getMode())) {
    const HeTensorMetadata& o = inputNodes.at(other)->getOutputMetadata();
    // The stable operand keeps its layout and the other one is moved to match it. The flag other
    // == 0 tells which of them is the left factor.
    binaryOpInfo = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        s.tensorDimensionMapping, o.tensorDimensionMapping, s.ttShape, o.ttShape, other == 0,
        getConfig().fixedBatchSize);
    remapInputIfNeeded(packing, binaryOpInfo.newOtherMapping, binaryOpInfo.newOtherTtShape,
                       other);
    return;
  }
  // Both operands take their tile sizes from the stable one, so that they share one tile grid.
  const TTShape shape = s.ttShape.getIncompleteTileSizesAndInterleaved();
  const int stableOrder = inputShapes.at(stable).getOrder();
  const int otherOrder = inputShapes.at(other).getOrder();
  BinaryOpInfo info;
  // A 2-D operand has no leading dimension and is duplicated over packed dimension 2 to meet each
  // matrix of a 3-D partner. One 3-D operand is enough to make the output 3-D: a stable operand of
  // order 3 and another of order 2 give otherDimsToDuplicate = {2} and the 3-D layout.
  info.outputMapping = MatMulUnaryNode::transposedLayout(2);
  if (stableOrder == 2)
    info.stableDimsToDuplicate = {2};
  else
    info.outputMapping = MatMulUnaryNode::transposedLayout(3);
  if (otherOrder == 2)
    info.otherDimsToDuplicate = {2};
  else
    info.outputMapping = MatMulUnaryNode::transposedLayout(3);
  remapInputIfNeeded(packing, MatMulUnaryNode::transposedLayout(stableOrder), shape, stable);
  remapInputIfNeeded(packing, MatMulUnaryNode::transposedLayout(otherOrder), shape, other);
  // Stored only after both remaps have succeeded, so a throw from either leaves the earlier
  // binaryOpInfo in place.
  binaryOpInfo = info;
}

void MatMulBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& s0 = inputShapes.at(0);
  const PlainShape& s1 = inputShapes.at(1);
  const bool fixedBatch = getTensorCircuitConfig().fixedBatchSize;
  if (!fixedBatch) {
    const std::string prefix = "NN cannot matrix-multiplay two tensors of shapes " +
                               s0.toString(VERBOSITY_REGULAR) + " and " +
                               s1.toString(VERBOSITY_REGULAR) +
                               " with broadcasting. The batch dimension must not be manipulated. ";
    if (s0.getOrder() != s1.getOrder())
      throw std::runtime_error(
          prefix + "Since dimensions are added at the beginning of a shape with too few "
                   "dimensions, and since the batch dimension must stay at location 0, the "
                   "order of input shapes must be the same");
    if (s0.getOrder() <= 2)
      throw std::runtime_error(
          prefix + "Therefore, both tensors must be at least 3D to avoid involving the batch "
                   "dimension in the matrix multiplication that's performed on the last two "
                   "dimensions of each tensor");
  }
  // The shapes go in with a usable batch size, and the dynamic marker is put back at index 0
  // afterwards. Inputs [batch, 2, 3] and [batch, 3, 4] give [batch, 2, 4].
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      s0.getShapeWithNonDegenerateBatchSize(), s1.getShapeWithNonDegenerateBatchSize(), true);
  if (!fixedBatch)
    sizes.at(0) = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  outputShape = s0.copyWithNewDimSizes(sizes);
}

DoubleTensor MatMulBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("MatMulBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), inputs.at(1), res);
  return res;
}

std::optional<TcValueBounds>
MatMulBinaryNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  const TcValueBounds& a = inputs.at(0);
  const TcValueBounds& b = inputs.at(1);
  const DoubleTensor ac = a.centre(), ar = a.radius(), bc = b.centre(), br = b.radius();
  const DoubleTensor centre = tcComputeForwardPlain({ac, bc});
  // A scalar example: [1, 3] is 2 give or take 1 and [2, 6] is 4 give or take 2. The centre is 8
  // and the spread 2 * 2 + 1 * 4 + 1 * 2 = 10, so the bounds are -2 and 18, which enclose the true
  // range 2 to 18.
  DoubleTensor spread = tcComputeForwardPlain({TcValueBounds::absolute(ac), br});
  spread.elementAdd(tcComputeForwardPlain({ar, TcValueBounds::absolute(bc)}));
  spread.elementAdd(tcComputeForwardPlain({ar, br}));
  DoubleTensor low = centre, high = centre;
  low.elementSub(spread);
  high.elementAdd(spread);
  // Sums in progress can exceed the final value when terms cancel, as 5 + (-5) passes through 5 on
  // its way to 0. Multiplying the magnitudes rules out such cancelling.
  const double held =
      TcValueBounds::largestOf(tcComputeForwardPlain({a.magnitude(), b.magnitude()}));
  return TcValueBounds::of(std::move(low), std::move(high), held);
}

// For Y = A B with output gradient G, the gradient of A is G times B transposed, and that of B is
// A transposed times G.
std::vector<DoubleTensor> MatMulBinaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("MatMulBinaryNode::tcComputeBackwardPlain");
  always_assert(inputs.size() == 2);
  std::vector<DoubleTensor> res(2);
  DoubleTensorOperators::broadcastingMatMul(outputGradient, DoubleTensorOperators::swapLastTwo(inputs[1]), res[0]);
  DoubleTensorOperators::broadcastingMatMul(DoubleTensorOperators::swapLastTwo(inputs[0]), outputGradient, res[1]);
  // An input that was broadcast contributed to several output matrices, so its gradients are added
  // up: [1, 2, 3] spread over [5, 2, 3] receives the sum of five.
  for (int k = 0; k < 2; ++k)
    DoubleTensorOperators::reduceSumToShape(res[k], inputs[k].getShape());
  return res;
}

// Declares the output scale to be the product of the two input scales, as neither operand is a
// weight whose scale could be chosen freely.
ScaleInfo MatMulBinaryNode::getScaleInfo() const
{
  ScaleInfo res = TcNode::getScaleInfo();
  res.functionType = ScaleInfo::INPUT_PRODUCT;
  return res;
}

int MatMulBinaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 2);
  return BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
      inputShapes[0].getShapeWithNonDegenerateBatchSize(),
      inputShapes[1].getShapeWithNonDegenerateBatchSize());
}

int MatMulBinaryNode::getConsumedDepth() const { return ModelMode::isTransformerFamily(getMode()) ? 3 : 1; }

void MatMulBinaryNode::performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                                       int indexOfOther) const
{
  NorvantaTimer timer("MatMulBinaryNode::performBinaryOp");
  if (!ModelMode::isTransformerFamily(getMode())) {
    other.multiplyAndSum(stable, binaryOpInfo.getDimSummedOver());
    return;
  }
  if (isVerbose())
    std::cout << "Cipher-cipher matrix multiplication using diagonalization."
              << (indexOfOther == 1 ? " FIRST*SECOND" : " SECOND*FIRST") << std::endl;
  if (indexOfOther != 1)
    throw std::runtime_error("not supported yet");
  // The tiles hold the transposed matrices, so the evaluator's other x stable is
  // (input 0 x input 1) transposed: the product in the original layout.
  const TensorDimensionMapping& m = getInputMetadata(0).tensorDimensionMapping;
  other = TensorCircuitUtils::matrixMultiplication(stable, m, other, m);
}

// With transposed tiles, transposing the inputs yields A and B themselves, and outputGradient
// holds G transposed. So g1 is G transposed times A, and g0 is B times G transposed: the
// transposes of the two plain gradients, in the layout of the inputs.
void MatMulBinaryNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("MatMulBinaryNode::backward");
  always_assert(getMode() == ModelMode::TRANSFORMER_MODE);
  always_assert(inputs.size() == 2);
  always_assert(getIndexOfOther() == 1);
  const HeContext& he = getHeContext();
  MatrixEvaluator ev(he, inputs[0]->getShape().getTileSizes(), true);
  CTileTensor t0(he);
  CTileTensor t1(he);
  ev.transpose(*inputs[0], t0);
  ev.transpose(*inputs[1], t1);
  auto g0 = std::make_shared<CTileTensor>(he);
  auto g1 = std::make_shared<CTileTensor>(he);
  ev.mult(*outputGradient, t0, *g1);
  ev.mult(t1, *outputGradient, *g0);
  // Sums over the broadcast dimensions, so that each gradient takes the shape of its own input.
  TensorCircuitUtils::reduceSumToShape(*g0, inputs[0]->getShape(), {});
  TensorCircuitUtils::reduceSumToShape(*g1, inputs[1]->getShape(), {});
  const std::vector<double> s = getInputScaleFactors();
  const double out = getOutputScaleFactor();
  // For a gradient arriving at the output scale, the raw product g0 is at out * s1 and has to move
  // to s0. With s0 = 2, s1 = 3 and out = 6 it goes from 18 to 2 through the factor 2 / 18. The
  // roles swap for g1.
  g0->multiplyScalar(s.at(0) / (out * s.at(1)));
  g1->multiplyScalar(s.at(1) / (out * s.at(0)));
  // Replaces the list's contents, in the order of the inputs.
  inputGradients.assign({g0, g1});
}

} // namespace norvanta
