/*
 * Fixes how matrix products are computed on tiles, for a product by a weight and for a product of
 * two inputs. For a weight, the method is chosen first, then the input and output mapping is
 * stored as a BinaryOpInfo, and last the weight's own layout is derived from that info and the
 * input's layout, so the stages must run in this order. Transformer modes favour the diagonalized
 * methods and transposed layouts; otherwise a product of two inputs is deduced as a
 * multiply-and-sum. Where the method allows it, an input in another layout gets a remap node in
 * front of the product.
 */
#include "norvanta/ai/tc/steps/StepPacking.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/ai/tc/nodes/MatMulBinaryNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/InternalFlags.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <optional>
#include <stdexcept>

namespace norvanta {

namespace {

// Both weight dimensions up to this size are diagonalised in the transformer modes.
constexpr int maxDiagonalizedWeightSize = 40000;

// Entry d names the tensor dimension that tile dimension d holds. Here tile dimension 0 holds the
// columns (2), 1 the rows (1) and 2 the leading dimension (0). The order-2 form has nothing to put
// on tile dimension 2, which is why the code below duplicates along it.
const TensorDimensionMapping transposedOrder3({2, 1, 0});
const TensorDimensionMapping transposedOrder2({1, 0, std::nullopt});

// The layout the first input of node currently has.
const HeTensorMetadata& inputLayout(const TcNode& node)
{
  return node.getInputNodes().at(0)->getOutputMetadata();
}

// Whether the single input of a product by a weight must be brought to mapping, in tiles
// of shape's sizes.
bool inputNeedsRemap(const TcNode& node, const TensorDimensionMapping& mapping,
                     const TTShape& shape)
{
  const HeTensorMetadata& in = inputLayout(node);
  return in.tensorDimensionMapping != mapping ||
         in.ttShape.getIncompleteTileSizesAndInterleaved() !=
             shape.getIncompleteTileSizesAndInterleaved();
}

} // namespace

bool StepPacking::isTransformerMode() const
{
  return ModelMode::isTransformerFamily(getMode());
}

void StepPacking::configMatMulUnaryNode(MatMulUnaryNode& n)
{
  const MatMulUnaryNode::MatMulMethod saved = n.getMatMulMethod();
  if (isTransformerMode()) {
    const std::vector<int>& w = n.getPlainWeightShapes().at(0);
    // Both sizes must fit: a 768 by 3072 weight is switched to a diagonalized method, while a 768
    // by 50000 one keeps the method the node already had.
    if (w.at(0) <= maxDiagonalizedWeightSize && w.at(1) <= maxDiagonalizedWeightSize)
      n.setMatMulMethod(circuit.getNeuralNetConfig().getFitMode()
                            ? MatMulUnaryNode::DIAGONALIZED_MAT_MAT
                            : MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
  }
  try {
    matMulUnaryComputeWeightAndOutputMapping(n);
  } catch (...) {
    // A refused layout leaves the node's method as it was.
    n.setMatMulMethod(saved);
    throw;
  }
  matMulUnaryNodeConfigWeightMetadata(n);
}

void StepPacking::matMulUnaryComputeWeightAndOutputMapping(MatMulUnaryNode& n)
{
  switch (n.getMatMulMethod()) {
  case MatMulUnaryNode::MULTIPLY_AND_SUM: {
    const HeTensorMetadata& in = inputLayout(n);
    const std::vector<int>& wShape = n.getPlainWeightShapes().at(0);
    // The weight is first laid out trivially in tiles of the input's sizes. The deduction then
    // yields the layout to use, which the metadata stage takes from newOtherMapping and
    // newOtherTtShape.
    const TensorDimensionMapping wMapping = TensorDimensionMapping::createTrivial(
        static_cast<int>(wShape.size()), in.ttShape.getNumDims());
    const TTShape wTtShape = wMapping.buildSimpleTtShape(
        PlainShape(wShape), in.ttShape.getIncompleteTileSizesAndInterleaved(), false);
    n.setBinaryOpInfo(BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        in.tensorDimensionMapping, wMapping, in.ttShape, wTtShape, n.getWeightIsLeft(),
        circuit.getConfig().fixedBatchSize));
    return;
  }
  case MatMulUnaryNode::DIAGONALIZED_MAT_VEC: {
    if (n.getWeightIsLeft())
      throw std::invalid_argument(
          "DIAGONALIZED_MAT_VEC currently not supported when \"other\" is left");
    always_assert(n.getInputShapes().at(0).getOrder() == 3);
    always_assert(n.getPlainWeightShapes().at(0).size() == 2);
    const TensorDimensionMapping& inMapping = inputLayout(n).tensorDimensionMapping;
    BinaryOpInfo info;
    info.extraDims = {0, 1, 2, 3};
    info.outputMapping = inMapping;
    if (inMapping.isGeneral()) {
      const std::vector<int> ex{2, 0};
      always_assert(inMapping.getOrder() == 3);
      always_assert(inMapping.origToPackedDims(2) == ex);
      if (inMapping.origToPackedDims(0) == std::vector<int>{1})
        always_assert(inMapping.origToPackedDims(1) == std::vector<int>{});
      else {
        always_assert(inMapping.origToPackedDims(0) == std::vector<int>{});
        always_assert(inMapping.origToPackedDims(1) == std::vector<int>{1});
      }
    }
    n.setBinaryOpInfo(info);
    return;
  }
  case MatMulUnaryNode::DIAGONALIZED_MAT_MAT: {
    // The tiles hold transposed matrices, so the product is only right with the weight
    // on the right.
    if (n.getWeightIsLeft())
      throw std::invalid_argument(
          "DIAGONALIZED_MAT_MAT currently not supported when \"other\" is left");
    const bool order2 = n.getInputShapes().at(0).getOrder() == 2;
    const TensorDimensionMapping& target = order2 ? transposedOrder2 : transposedOrder3;
    // The target keeps the input's own tile sizes, so a remap changes which dimension lies where
    // and not the tile shape.
    const TTShape shape = inputLayout(n).ttShape.getIncompleteTileSizesAndInterleaved();
    if (inputNeedsRemap(n, target, shape))
      insertRemapNode(n, 0, target, shape);
    BinaryOpInfo info;
    info.outputMapping = target;
    info.otherDimsToDuplicate = {2};
    if (order2)
      info.stableDimsToDuplicate = {2};
    n.setBinaryOpInfo(info);
    return;
  }
  default:
    throw std::runtime_error("Unknown mat-mul algorithm");
  }
}

void StepPacking::matMulUnaryNodeConfigWeightMetadata(MatMulUnaryNode& n)
{
  std::vector<HeTensorMetadata> mds = n.getWeightMetadata();
  mds.resize(1);
  HeTensorMetadata& md = mds[0];
  double multiplier = 1.0;
  std::vector<DoubleTensor> preprocessed = n.getPreprocessedPlainWeights();
  const HeTensorMetadata& in = inputLayout(n);
  const BinaryOpInfo& info = n.getBinaryOpInfo();
  switch (n.getMatMulMethod()) {
  case MatMulUnaryNode::MULTIPLY_AND_SUM:
    md.tensorDimensionMapping = info.newOtherMapping;
    md.ttShape = info.newOtherTtShape;
    break;
  case MatMulUnaryNode::DIAGONALIZED_MAT_MAT:
    md.tensorDimensionMapping = transposedOrder2;
    md.ttShape = in.ttShape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(
        std::vector<int>(info.otherDimsToDuplicate.begin(), info.otherDimsToDuplicate.end()));
    break;
  case MatMulUnaryNode::DIAGONALIZED_MAT_VEC: {
    md.tensorDimensionMapping =
        TensorDimensionMapping({0, 1, std::nullopt, std::nullopt});
    TTShape s = in.ttShape.getIncompleteTileSizesAndInterleaved();
    // Input dimensions from 1 on hold no weight data and are duplicated; then a dimension of tile
    // size 1 goes in front and shifts the rest by one. Input tiles of 128 x 64 x 2 thus give
    // weight tiles of 1 x 128 x 64 x 2, with the weight's columns on dimension 1, which was the
    // input's dimension 0.
    for (int d = 1; d < s.getNumDims(); ++d) {
      s.getDim(d).setOriginalSize(1, false);
      s.getDim(d).setFullyDuplicated();
    }
    s.insertDimAt(TTDim(-1, 1, 1, false, false, false), 0);
    const bool transformer = isTransformerMode();
    const TransformerComplexPackedMode complexMode =
        norvantaInternalFlags().transformerComplexPackedMode();
    if (transformer && complexMode != TransformerComplexPackedMode::NONE) {
      s.getDim(complexMode == TransformerComplexPackedMode::OTHER_DIM ? 1 : 0)
          .setIsComplexPacked(true);
      multiplier = 0.5;
    }
    s.setDiagonalized(true);
    md.ttShape = s;
    if (!transformer)
      break;
    const TensorDimensionMapping& inMapping = in.tensorDimensionMapping;
    always_assert(in.ttShape.getNumDims() >= 3);
    const TTDim& last = in.ttShape.getDim(2);
    const DoubleTensor& weight = n.getPlainWeights().at(0);
    const int cols = n.getPlainWeightShapes().at(0).at(1);
    const int t1 = md.ttShape.getDim(1).getTileSize();
    // Splitting the columns needs room on the input's tile dimension 2: either a general mapping
    // already spreads the input over it, or it is vacant, with original size 1, more than one slot
    // and no duplication yet.
    const bool splitAllowed = inMapping.isGeneral() ||
                              (last.getNumDuplicated() == 1 && last.getTileSize() > 1 &&
                               last.getOriginalSize() == 1);
    // Clearing the lowest set bit of a positive number leaves zero only for a power of two: 1024 &
    // 1023 is 0, but 768 & 767 is 512.
    const bool powerOf2 = cols > 0 && (cols & (cols - 1)) == 0;
    if (cols % t1 == 0 && cols > t1 && cols % last.getTileSize() == 0 && powerOf2 &&
        splitAllowed) {
      int columnsMoved = 0;
      // Cuts the columns into as many blocks as the last dimension can hold while a block still
      // fills dimension 1. With 1024 columns and t1 = 128, a last tile size of 4 gives 1024 / 4 =
      // 256 >= 128, so 4 blocks of 256; a last tile size of 16 gives only 64, so 1024 / 128 = 8
      // blocks of 128 are used.
      if (cols / last.getTileSize() >= t1) {
        columnsMoved = last.getTileSize();
      } else {
        columnsMoved = cols / t1;
        always_assert(columnsMoved > 1);
        always_assert(columnsMoved <= last.getTileSize());
        const int numWeightColumns = cols;
        always_assert((numWeightColumns / columnsMoved) % md.ttShape.getDim(1).getTileSize() == 0);
      }
      const int rows = n.getPlainWeightShapes().at(0).at(0);
      DoubleTensor w = weight;
      // Column c = a * (cols / columnsMoved) + b goes to [a][b]: a row-major reshape.
      w.reshapeLastOrder({rows, columnsMoved, cols / columnsMoved, 1});
      // Turns [rows, blocks, block size, 1] into [rows, block size, 1, blocks], so that the
      // mapping below puts the blocks on tile dimension 3. With blocks of 256, column 300 lands in
      // block 1 at position 44.
      w.reorderDims({0, 2, 3, 1});
      preprocessed = {w};
      md.tensorDimensionMapping = TensorDimensionMapping({0, 1, 2, 3});
      md.ttShape.getDim(3) = TTDim(-1, last.getTileSize(), 1, false, false, false);
      BinaryOpInfo split = info;
      split.stableDimsToDuplicate.clear();
      // A vacant dimension 2 must be duplicated so that each weight block meets the same input
      // values; a general mapping already has input data there.
      if (!inMapping.isGeneral())
        split.stableDimsToDuplicate = {2};
      n.setBinaryOpInfo(split);
    } else {
      // An input spread by a general mapping is only accepted with a split weight, so a weight
      // that cannot be split is refused here.
      always_assert(!inMapping.isGeneral());
    }
    break;
  }
  default:
    throw std::runtime_error("Unknown mat-mul algorithm");
  }
  // The checks above work on local copies, so a failed one leaves these three settings of the node
  // untouched.
  n.setWeightScaleMultiplier(multiplier);
  n.setPreprocessedPlainWeights(preprocessed);
  n.setWeightMetadata(mds);
}

void StepPacking::configMatMulBinaryNode(MatMulBinaryNode& b)
{
  const int other = b.getIndexOfOther();
  // The stable input's layout leads: outside the transformer modes only the other input may be
  // remapped, to the layout deduced for it.
  const int stable = 1 - other;
  const HeTensorMetadata& s = b.getInputNodes().at(stable)->getOutputMetadata();
  if (!isTransformerMode()) {
    const HeTensorMetadata& o = b.getInputNodes().at(other)->getOutputMetadata();
    BinaryOpInfo info = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        s.tensorDimensionMapping, o.tensorDimensionMapping, s.ttShape, o.ttShape, other == 0,
        circuit.getConfig().fixedBatchSize);
    b.setBinaryOpInfo(info);
    addRemapNodeToBinaryNodeInputIfNeeded(b, info.newOtherMapping, info.newOtherTtShape, other);
    return;
  }
  const TTShape shape = s.ttShape.getIncompleteTileSizesAndInterleaved();
  BinaryOpInfo info;
  // The output has order 3 as soon as one input has: an order-3 by order-2 product gets the
  // order-3 mapping, and the order-2 side is duplicated along tile dimension 2 to serve the whole
  // leading dimension.
  info.outputMapping = transposedOrder2;
  const bool stable2 = b.getInputShapes().at(stable).getOrder() == 2;
  const bool other2 = b.getInputShapes().at(other).getOrder() == 2;
  const TensorDimensionMapping& stableTarget = stable2 ? transposedOrder2 : transposedOrder3;
  const TensorDimensionMapping& otherTarget = other2 ? transposedOrder2 : transposedOrder3;
  if (stable2)
    info.stableDimsToDuplicate = {2};
  else
    info.outputMapping = transposedOrder3;
  if (other2)
    info.otherDimsToDuplicate = {2};
  else
    info.outputMapping = transposedOrder3;
  addRemapNodeToBinaryNodeInputIfNeeded(b, stableTarget, shape, stable);
  addRemapNodeToBinaryNodeInputIfNeeded(b, otherTarget, shape, other);
  b.setBinaryOpInfo(info);
}

} // namespace norvanta
