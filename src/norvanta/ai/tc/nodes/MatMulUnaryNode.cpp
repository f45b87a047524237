/*
 * Multiplies one input by a constant matrix on its left or right, in plain form, as value bounds
 * and under encryption, and computes gradients for both. The plain methods choose the side by
 * weightIsLeft; the encrypted ones follow matMulMethod and binaryOpInfo, which must be in place
 * before stepInitHe. That step settles the weight's chain index and scale and encodes it, on
 * assumptions about clearing and bootstrapping that forwardHe has to repeat exactly. backwardHe
 * supports only DIAGONALIZED_MAT_MAT.
 */
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/evaluator/MatrixEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace norvanta {

// Registers a single weight, which the code below reaches at index 0.
MatMulUnaryNode::MatMulUnaryNode() : TcNodeKind({"weights"}) {}

MatMulUnaryNode::~MatMulUnaryNode() = default;

void MatMulUnaryNode::takeConstantOperand(const DoubleTensor& constant, bool constantIsLeft,
                                          bool withValues)
{
  // The shape is recorded even without values, so that shape inference can run on a weight whose
  // values are not supplied.
  setPlainWeightShape(0, constant.getShape());
  weightIsLeft = constantIsLeft;
  if (withValues)
    setPlainWeight(0, constant);
}

// The sequence of writes is the record format. load reads the same fields in the same order, so
// the two must change together.
std::streamoff MatMulUnaryNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeBool(out, weightIsLeft);
  BinIoUtils::writeDouble(out, weightScaleMultiplier);
  binaryOpInfo.save(out);
  BinIoUtils::writeInt32(out, matMulMethod);
  return out.tellp() - start;
}

std::streamoff MatMulUnaryNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const std::function<void()> commitBase = readBaseRecord(in);
  const bool left = BinIoUtils::readBool(in);
  const double multiplier = BinIoUtils::readDouble(in);
  BinaryOpInfo info;
  info.load(in);
  const int32_t method = BinIoUtils::readInt32(in);
  // Nothing is assigned until each field has been read, so a read that throws leaves the node
  // unchanged.
  commitBase();
  weightIsLeft = left;
  weightScaleMultiplier = multiplier;
  binaryOpInfo = std::move(info);
  matMulMethod = static_cast<MatMulMethod>(method);
  return in.tellg() - start;
}

// The product of the weight's dimensions: a {3, 4} matrix has 12 parameters.
int MatMulUnaryNode::getNumParameters() const
{
  int res = 1;
  for (int s : plainWeightShapes.at(0))
    res *= s;
  return res;
}

void MatMulUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const std::vector<int>& otherShape = plainWeightShapes.at(0);
  always_assert(otherShape.size() > 1);
  const PlainShape& in = inputShapes.at(0);
  const bool fixedBatch = getTensorCircuitConfig().fixedBatchSize;
  // A fixed batch is an ordinary dimension that may be broadcast or multiplied over, so the checks
  // apply to a dynamic one only.
  if (!fixedBatch) {
    const std::string prefix =
        "NN cannot matrix-multiply a tensor of shape " + in.toString(VERBOSITY_REGULAR) +
        " and a weight of shape " + PrintUtils::toString(otherShape) +
        " with broadcasting. The batch dimension must not be manipulated. ";
    const int order = in.getOrder();
    if (order <= 1)
      throw std::runtime_error(prefix +
                               "Since dimensions are added at the beginning of a shape with too "
                               "few dimensions, both tensors must be at least 2D to avoid "
                               "involving the batch dimension in the matrix multiplication");
    if (order < static_cast<int>(otherShape.size()))
      throw std::runtime_error(
          prefix + "Since dimensions are added at the beginning of a shape with too few "
                   "dimensions, and since the batch dimension must stay at location 0, the "
                   "order of the weight's shape cannot be bigger than that of the input");
    // A left weight sums over the input's second-to-last dimension, which in [batch, n] is the
    // batch itself. A right weight sums over the last one, so a 2-D input is fine there.
    if (weightIsLeft && order <= 2)
      throw std::runtime_error(
          prefix + "When the weight tensor is the left tensor of the multiplication, the input "
                   "must be at least 3D to avoid involving the batch dimension of the input in "
                   "the matrix multiplication");
  }
  // An input [batch, 3, 4] gives [batch, 3, 5] with a {4, 5} weight on the right, and [batch, 2,
  // 4] with a {2, 3} weight on the left. The dynamic batch marker is restored at index 0
  // afterwards.
  const std::vector<int> inSizes = in.getShapeWithNonDegenerateBatchSize();
  std::vector<int> sizes =
      weightIsLeft
          ? DoubleTensorOperators::calcMatBroadcastingOutputShape(otherShape, inSizes, true)
          : DoubleTensorOperators::calcMatBroadcastingOutputShape(inSizes, otherShape, true);
  if (!fixedBatch)
    sizes.at(0) = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  outputShape = in.copyWithNewDimSizes(sizes);
}

DoubleTensor MatMulUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("MatMulUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(plainWeights.at(0), inputs.at(0), res);
  else
    DoubleTensorOperators::broadcastingMatMul(inputs.at(0), plainWeights.at(0), res);
  return res;
}

// Describes the product as a linear function and leaves the bounding to TcValueBounds::linear. The
// function has to use the tensors it is given and not plainWeights, since it may be called with
// others. The missing third operand stands for no bias.
std::optional<TcValueBounds>
MatMulUnaryNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  const bool left = weightIsLeft;
  return TcValueBounds::linear(
      inputs.at(0), plainWeights.at(0), std::nullopt,
      [left](const DoubleTensor& x, const DoubleTensor& w, const std::optional<DoubleTensor>&) {
        DoubleTensor res;
        if (left)
          DoubleTensorOperators::broadcastingMatMul(w, x, res);
        else
          DoubleTensorOperators::broadcastingMatMul(x, w, res);
        return res;
      });
}

// With the weight on the right, dW is X transposed times G and dX is G times W transposed; on the
// left, dW is G times X transposed and dX is W transposed times G. Only dX is returned, while dW
// goes into the node's own gradient store.
std::vector<DoubleTensor> MatMulUnaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("MatMulUnaryNode::tcComputeBackwardPlain");
  const DoubleTensor& x = inputs.at(0);
  const DoubleTensor& w = plainWeights.at(0);
  DoubleTensor dW;
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(outputGradient, DoubleTensorOperators::swapLastTwo(x), dW);
  else
    DoubleTensorOperators::broadcastingMatMul(DoubleTensorOperators::swapLastTwo(x), outputGradient, dW);
  // The store is created on first use. It has to exist before the next step, which takes its
  // target shape from it.
  if (plainGradients.empty())
    resetPlainGradients();
  DoubleTensorOperators::reduceSumToShape(dW, plainGradients.at(0).getShape());
  updatePlainGradient(0, dW);
  if (getVerbosity() >= VERBOSITY_EXTRA_DETAILED) {
    std::cout << "   Gradient update" << std::endl;
    dW.debugPrint();
    std::cout << std::endl;
  }
  DoubleTensor dX;
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(DoubleTensorOperators::swapLastTwo(w), outputGradient, dX);
  else
    DoubleTensorOperators::broadcastingMatMul(outputGradient, DoubleTensorOperators::swapLastTwo(w), dX);
  DoubleTensorOperators::reduceSumToShape(dX, x.getShape());
  return {dX};
}

// The weight's scale can be chosen freely, so the output need not keep the input's scale;
// stepInitHe picks the weight scale that bridges the two.
ScaleInfo MatMulUnaryNode::getScaleInfo() const
{
  ScaleInfo res = TcNode::getScaleInfo();
  res.canChangeScale = true;
  return res;
}

int MatMulUnaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 1);
  return BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
      inputShapes[0].getShapeWithNonDegenerateBatchSize(), plainWeightShapes.at(0));
}

std::vector<int> MatMulUnaryNode::getDimsDuplicated() const
{
  return {binaryOpInfo.stableDimsToDuplicate.begin(), binaryOpInfo.stableDimsToDuplicate.end()};
}

int MatMulUnaryNode::getDimSummedOver() const { return binaryOpInfo.getDimSummedOver(); }

// True when a dimension about to be duplicated may hold unknown values in its unused slots. Both
// stepInitHe and forwardHe ask this: clearing the slots costs one chain index, and the weight must
// be encoded to match.
bool MatMulUnaryNode::requiresClear() const
{
  const TTShape& shape = getInputMetadata(0).ttShape;
  bool res = false;
  for (int d : getDimsDuplicated()) {
    shape.validateDimExists(d);
    res = res || shape.getDim(d).getAreUnusedSlotsUnknown();
  }
  return res;
}

void MatMulUnaryNode::stepInitHe()
{
  TcNode::stepInitHe();
  const HeTensorMetadata& in = getInputMetadata(0);
  const HeContext& he = getHeContext();
  int ci = 0;
  if (matMulMethod == DIAGONALIZED_MAT_VEC && he.getAutomaticBootstrapping() &&
      in.tensorDimensionMapping.isGeneral()) {
    // A split input is merged and cleared in forwardHe, after a bootstrap if its chain index is 4
    // or less. This predicts the result: an input at 7 gives a weight at 6, while one at 3 gives
    // the index after bootstrapping minus one. The minus one pays for the clearing.
    int c = in.chainIndex;
    if (c <= 4)
      c = he.getChainIndexAfterBootstrapping();
    ci = c - 1;
  } else {
    ci = getAdjustedWeightCi(in.chainIndex - (requiresClear() ? 1 : 0), true);
  }
  std::vector<HeTensorMetadata> mds = weightMetadata;
  mds.at(0).chainIndex = ci;
  outputMetadata.tensorDimensionMapping = binaryOpInfo.outputMapping;
  // Input scale times weight scale should give the output scale, apart from the multiplier. With
  // multiplier 1, input scale 2 and output scale 10, the weight is encoded at 5.
  mds.at(0).scaleFactor =
      weightScaleMultiplier * outputMetadata.scaleFactor / getInputScaleFactor(0);
  weightMetadata = std::move(mds);
  // Comes last because the encoding depends on the metadata just stored.
  encryptWeights();
}

std::shared_ptr<const CTileTensor> MatMulUnaryNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("MatMulUnaryNode::forwardHe");
  // The input is shared and const, so the in-place steps below work on a copy.
  auto output = std::make_shared<CTileTensor>(*inputs.at(0));
  {
    NorvantaTimer pre("preprocessing");
    // Clearing has to come before duplication, which would otherwise spread the unknown values
    // into slots that count.
    if (requiresClear())
      output->clearUnknowns();
    for (int d : getDimsDuplicated())
      output->duplicateOverDim(d);
    TensorCircuitUtils::bootstrapIfNeededInPlace(*output, 1, false);
  }
  TileTensor& weight = *weights.at(0);
  // Paired with sleepWeights at the end of the method; a new early return in between would have to
  // call it too.
  wakeupWeights(weight);
  const bool verbose = isVerbose();
  const TensorDimensionMapping& inMapping = getInputMapping();
  if (matMulMethod == DIAGONALIZED_MAT_VEC) {
    const bool split = inMapping.isGeneral();
    const bool transformer = ModelMode::isTransformerFamily(getMode());
    const TransformerComplexPackedMode complexMode =
        norvantaInternalFlags().transformerComplexPackedMode();
    if (split) {
      if (verbose)
        std::cout << "       Preprocessing: merging dimensions of input" << std::endl;
      // This limit must stay equal to the one in stepInitHe, which chose the weight's chain index
      // on the same condition.
      if (output->getChainIndex() <= 4 && getHeContext().getAutomaticBootstrapping())
        output->bootstrap();
      // Joins the two packed dimensions that share one logical dimension. The slots left over are
      // then cleared, so that duplicating over dimension 2 copies only real values.
      TTRemapOps::mergeLogicalDimensions(*output, 2, 0);
      output->clearUnknowns();
      output->duplicateOverDim(2);
      if (verbose)
        output->printInfo("       ");
    }
    // COMMON_DIM packs the dimension the product sums over, so it acts on the input beforehand.
    // OTHER_DIM concerns a dimension that survives the product and is unpacked after it.
    if (transformer && complexMode == TransformerComplexPackedMode::COMMON_DIM) {
      TTRemapOps::compressDimensionByComplexPacking(*output, 0, true);
      if (verbose)
        output->printInfo("       ");
    }
    if (verbose)
      std::cout << "   Matrix multiplication with weights using DIAGONALIZED_MAT_VEC" << std::endl;
    *output = output->getMatrixMultiplication(weight, 0);
    // Dimension 0 has been summed over and is dropped. The remaining dimensions move down by one,
    // so what was dimension 1 is dimension 0 in the steps below.
    output->removeDim(0);
    if (transformer && complexMode == TransformerComplexPackedMode::OTHER_DIM) {
      always_assert(output->getShape().getComplexPackedDim() == 0);
      if (verbose) {
        std::cout << "       Postprocessing: unpacking complex packed dimension" << std::endl;
        output->printInfo("       ");
      }
      TTRemapOps::uncompressComplexPackedDimension(*output, 0, false);
      if (verbose)
        output->printInfo("       ");
    }
    // A weight with a fourth dimension larger than one spreads the output over two packed
    // dimensions, which are joined again here. After the removal above, the weight's dimensions 3
    // and 1 are numbers 2 and 0. The count is tested first, so that getDim(3) exists.
    if (transformer && weight.getShape().getNumDims() > 3 &&
        weight.getShape().getDim(3).getOriginalSize() > 1 && !split) {
      if (verbose) {
        std::cout << "       Postprocessing: merging dimensions of output" << std::endl;
        output->printInfo("       ");
      }
      TTRemapOps::mergeLogicalDimensions(*output, 2, 0);
    }
  } else if (matMulMethod == DIAGONALIZED_MAT_MAT) {
    if (verbose)
      std::cout << "   Matrix multiplication with weights using DIAGONALIZED_MAT_MAT" << std::endl;
    *output = TensorCircuitUtils::matrixMultiplication(*output, inMapping, weight, inMapping);
  } else {
    if (verbose)
      std::cout << "   Matrix multiplication with weights using MULTIPLY_AND_SUM" << std::endl;
    // Sums over the dimensions recorded in binaryOpInfo and leaves the result in output.
    weight.multiplyAndSumTo(*output, std::vector<int>(binaryOpInfo.dimsSummedOver.begin(),
                                                      binaryOpInfo.dimsSummedOver.end()));
  }
  sleepWeights(weight);
  return output;
}

// With transposed tiles and the weight on the right, transposing the input yields X, and g holds G
// transposed. So g times t is the transpose of the plain dW, and wt times g that of dX. The
// weight's gradient is stored in the node, the input's goes to the caller.
void MatMulUnaryNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                                 const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                 std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("MatMulUnaryNode::backwardHe");
  always_assert(matMulMethod == DIAGONALIZED_MAT_MAT);
  always_assert(inputs.size() == 1);
  const HeContext& he = getHeContext();
  const CTileTensor& x = *inputs[0];
  const CTileTensor& outGradient = *outputGradient;
  const CTileTensor& g = outGradient;
  MatrixEvaluator ev(he, x.getShape().getTileSizes(), true);
  CTileTensor t(he);
  ev.transpose(x, t);
  const double weightScale = weightMetadata.at(0).scaleFactor;
  const double outScale = getOutputScaleFactor();
  const double inScale = getInputScaleFactor(0);
  CTileTensor dW(he);
  if (g.getShape().getDim(1).getTileSize() == t.getShape().getDim(0).getTileSize()) {
    ev.mult(g, t, dW);
  } else {
    // Here g repeats one value along the summed dimension, so the matrix product reduces to that
    // value times a column sum: 2 * 3 + 2 * 4 equals 2 * (3 + 4). This holds only under full
    // duplication, hence the assertion.
    always_assert(outGradient.getShape().getDim(1).isFullyDuplicated());
    t.sumOverDim(0);
    dW = g.getMultiply(t);
  }
  if (gradients.empty())
    resetGradientsHe();
  TensorCircuitUtils::reduceSumToShape(dW, gradients.at(0)->getShape(), {});
  // For a gradient at the output scale, the raw product is at outScale * inScale and moves to the
  // weight's scale. With inScale = 2, weightScale = 3 and outScale = 6, the factor 3 / 12 takes it
  // from 12 to 3.
  dW.multiplyScalar(weightScale / (outScale * inScale));
  updateGradient(0, dW);
  if (isExtraVerbose()) {
    std::cout << "   Gradient update" << std::endl;
    TensorCircuitUtils::extractLogicalTensor(dW, weightMetadata.at(0).tensorDimensionMapping,
                                             weightScale)
        .debugPrint();
  }
  // Training needs an encrypted weight: the reference cast throws std::bad_cast for another kind
  // of tile tensor.
  const CTileTensor& w = dynamic_cast<const CTileTensor&>(*weights.at(0));
  CTileTensor wt(he);
  ev.transpose(w, wt);
  auto dX = std::make_shared<CTileTensor>(he);
  if (g.getShape().getDim(0).isFullyDuplicated() &&
      wt.getShape().getDim(1).getOriginalSize() == 1) {
    // An inner dimension of one: the product is the outer product of the weight's single
    // column and the gradient's single row, which the gradient already holds duplicated.
    wt.duplicateOverDim(1);
    *dX = wt.getMultiply(g);
  } else {
    ev.mult(wt, g, *dX);
  }
  TensorCircuitUtils::reduceSumToShape(*dX, x.getShape(), {});
  // As for dW, but the raw product is at outScale * weightScale and moves to the input's scale.
  dX->multiplyScalar(inScale / (outScale * weightScale));
  // Appended, so the caller must pass an empty list for the gradient to land at index 0.
  inputGradients.push_back(dX);
}

} // namespace norvanta
