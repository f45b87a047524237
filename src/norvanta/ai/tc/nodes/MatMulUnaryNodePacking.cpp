/*
 * Settles how a product by a constant weight is laid out in tiles before anything is encoded. The
 * method is chosen first, then binaryOpInfo is derived from the input's layout, and the weight's
 * metadata is derived last from both. That order matters: the last step reads binaryOpInfo, and
 * for DIAGONALIZED_MAT_MAT also the layout the input has after a remap. When DIAGONALIZED_MAT_VEC
 * splits the weight's columns, the last step also rewrites binaryOpInfo, so the description is
 * final once both steps have run.
 */
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/TcPacking.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"

#include <optional>
#include <stdexcept>

namespace norvanta {

namespace {

// Both weight dimensions up to this size are diagonalised in the transformer modes.
constexpr int maxDiagonalizedWeightSize = 40000;

// Whether the single input of a product by a weight must be brought to mapping, in tiles
// of shape's sizes.
bool inputNeedsRemap(const HeTensorMetadata& in, const TensorDimensionMapping& mapping,
                     const TTShape& shape)
{
  // Both shapes go through the same reduction before they are compared, so a difference that the
  // reduction drops does not force a remap.
  return in.tensorDimensionMapping != mapping ||
         in.ttShape.getIncompleteTileSizesAndInterleaved() !=
             shape.getIncompleteTileSizesAndInterleaved();
}

} // namespace

const TensorDimensionMapping& MatMulUnaryNode::transposedLayout(int order)
{
  // Function-local statics are built once and live until the program ends, so callers may keep the
  // returned reference.
  static const TensorDimensionMapping order2({1, 0, std::nullopt});
  static const TensorDimensionMapping order3({2, 1, 0});
  return order == 2 ? order2 : order3;
}

void MatMulUnaryNode::stepConfigurePacking(TcPacking& packing)
{
  const MatMulMethod saved = matMulMethod;
  if (ModelMode::isTransformerFamily(getMode())) {
    // Both sizes must be within the limit: a 768 by 40001 weight keeps the method set earlier, as
    // does any weight outside the transformer modes.
    const std::vector<int>& w = plainWeightShapes.at(0);
    if (w.at(0) <= maxDiagonalizedWeightSize && w.at(1) <= maxDiagonalizedWeightSize)
      matMulMethod = getNeuralNetConfig().getFitMode() ? DIAGONALIZED_MAT_MAT
                                                       : DIAGONALIZED_MAT_VEC;
  }
  try {
    computeWeightAndOutputMapping(packing);
  } catch (...) {
    // A refused layout leaves the node's method as it was.
    matMulMethod = saved;
    throw;
  }
  configWeightMetadata();
}

void MatMulUnaryNode::computeWeightAndOutputMapping(TcPacking& packing)
{
  // This reference is read before a remap and not after it, since remapping changes what feeds the
  // node.
  const HeTensorMetadata& in = inputNodes.at(0)->getOutputMetadata();
  switch (matMulMethod) {
  case MULTIPLY_AND_SUM: {
    const std::vector<int>& wShape = plainWeightShapes.at(0);
    const TensorDimensionMapping wMapping = TensorDimensionMapping::createTrivial(
        static_cast<int>(wShape.size()), in.ttShape.getNumDims());
    // The weight takes the input's tile sizes, so that the tiles of both operands line up slot by
    // slot.
    const TTShape wTtShape = wMapping.buildSimpleTtShape(
        PlainShape(wShape), in.ttShape.getIncompleteTileSizesAndInterleaved(), false);
    binaryOpInfo = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        in.tensorDimensionMapping, wMapping, in.ttShape, wTtShape, weightIsLeft,
        getConfig().fixedBatchSize);
    return;
  }
  case DIAGONALIZED_MAT_VEC: {
    if (weightIsLeft)
      throw std::invalid_argument(
          "DIAGONALIZED_MAT_VEC currently not supported when \"other\" is left");
    always_assert(inputShapes.at(0).getOrder() == 3);
    always_assert(plainWeightShapes.at(0).size() == 2);
    const TensorDimensionMapping& inMapping = in.tensorDimensionMapping;
    BinaryOpInfo info;
    info.extraDims = {0, 1, 2, 3};
    info.outputMapping = inMapping;
    // In a general mapping the input's last dimension must span packed dimensions 2 and 0, in that
    // order. Packed dimension 1 must belong to exactly one of the other two, the remaining one
    // having none: {{1}, {}, {2, 0}} and {{}, {1}, {2, 0}} pass.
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
    binaryOpInfo = info;
    return;
  }
  case DIAGONALIZED_MAT_MAT: {
    // The tiles hold transposed matrices, so the product is only right with the weight
    // on the right.
    if (weightIsLeft)
      throw std::invalid_argument(
          "DIAGONALIZED_MAT_MAT currently not supported when \"other\" is left");
    const bool order2 = inputShapes.at(0).getOrder() == 2;
    const TensorDimensionMapping& target = transposedLayout(order2 ? 2 : 3);
    // The input keeps its own tile sizes; a remap here changes which dimension lies where.
    const TTShape shape = in.ttShape.getIncompleteTileSizesAndInterleaved();
    if (inputNeedsRemap(in, target, shape))
      packing.remapInput(*this, 0, target, shape);
    BinaryOpInfo info;
    info.outputMapping = target;
    info.otherDimsToDuplicate = {2};
    // An order 2 input leaves packed dimension 2 empty, so it must be duplicated there like the
    // weight. An order 3 input keeps its leading dimension there and must not be.
    if (order2)
      info.stableDimsToDuplicate = {2};
    binaryOpInfo = info;
    return;
  }
  default:
    throw std::runtime_error("Unknown mat-mul algorithm");
  }
}

void MatMulUnaryNode::configWeightMetadata()
{
  // The metadata, multiplier and rearranged weight are built in locals and stored at the end, so a
  // failed assertion leaves those fields as they were.
  std::vector<HeTensorMetadata> mds = weightMetadata;
  mds.resize(1);
  HeTensorMetadata& md = mds[0];
  double multiplier = 1.0;
  std::vector<DoubleTensor> preprocessed = preprocessedPlainWeights;
  // Fetched again here because the previous step may have remapped the input.
  const HeTensorMetadata& in = inputNodes.at(0)->getOutputMetadata();
  const BinaryOpInfo& info = binaryOpInfo;
  switch (matMulMethod) {
  case MULTIPLY_AND_SUM:
    md.tensorDimensionMapping = info.newOtherMapping;
    md.ttShape = info.newOtherTtShape;
    break;
  case DIAGONALIZED_MAT_MAT:
    md.tensorDimensionMapping = transposedLayout(2);
    md.ttShape = in.ttShape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(
        std::vector<int>(info.otherDimsToDuplicate.begin(), info.otherDimsToDuplicate.end()));
    break;
  case DIAGONALIZED_MAT_VEC: {
    md.tensorDimensionMapping =
        TensorDimensionMapping({0, 1, std::nullopt, std::nullopt});
    TTShape s = in.ttShape.getIncompleteTileSizesAndInterleaved();
    // The weight has no extent along the input's packed dimensions 1 and up, so it is repeated
    // there. The dimension of tile size 1 inserted in front then shifts the rest by one: input
    // tiles [64, 8, 32] give weight tiles [1, 64, 8, 32].
    for (int d = 1; d < s.getNumDims(); ++d) {
      s.getDim(d).setOriginalSize(1, false);
      s.getDim(d).setFullyDuplicated();
    }
    s.insertDimAt(TTDim(-1, 1, 1, false, false, false), 0);
    const bool transformer = ModelMode::isTransformerFamily(getMode());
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
    const DoubleTensor& weight = plainWeights.at(0);
    const int cols = plainWeightShapes.at(0).at(1);
    // Dimension 1 here is the input's packed dimension 0, because of the dimension inserted in
    // front.
    const int t1 = md.ttShape.getDim(1).getTileSize();
    // Without a general mapping, columns can move into the input's last packed dimension when it
    // is empty: original size 1, no duplicates and more than one slot.
    const bool splitAllowed = inMapping.isGeneral() ||
                              (last.getNumDuplicated() == 1 && last.getTileSize() > 1 &&
                               last.getOriginalSize() == 1);
    // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 768 & 767 is 512.
    const bool powerOf2 = cols > 0 && (cols & (cols - 1)) == 0;
    if (cols % t1 == 0 && cols > t1 && cols % last.getTileSize() == 0 && powerOf2 &&
        splitAllowed) {
      // As many columns move as the last dimension holds, unless that would leave less than a full
      // tile along dimension 1. With 1024 columns and t1 = 64, a last tile size of 8 moves 8 and
      // leaves 128, two tiles. A last tile size of 32 would leave 32, so 1024 / 64 = 16 move and
      // 64 remain.
      int columnsMoved = 0;
      if (cols / last.getTileSize() >= t1) {
        columnsMoved = last.getTileSize();
      } else {
        columnsMoved = cols / t1;
        always_assert(columnsMoved > 1);
        always_assert(columnsMoved <= last.getTileSize());
        const int numWeightColumns = cols;
        always_assert((numWeightColumns / columnsMoved) % md.ttShape.getDim(1).getTileSize() == 0);
      }
      const int rows = plainWeightShapes.at(0).at(0);
      DoubleTensor w = weight;
      // Column c = a * (cols / columnsMoved) + b goes to [a][b]: a row-major reshape.
      w.reshapeLastOrder({rows, columnsMoved, cols / columnsMoved, 1});
      // Brings the moved columns to the end, to match the four packed dimensions: for 768 rows and
      // 16 moved out of 1024, {768, 16, 64, 1} becomes {768, 64, 1, 16}.
      w.reorderDims({0, 2, 3, 1});
      preprocessed = {w};
      md.tensorDimensionMapping = TensorDimensionMapping({0, 1, 2, 3});
      // This dimension now holds weight columns, so it replaces the duplicated one set above.
      md.ttShape.getDim(3) = TTDim(-1, last.getTileSize(), 1, false, false, false);
      BinaryOpInfo split = info;
      // The weight now varies along the last dimension, so an input that leaves it empty must be
      // duplicated there. With a general mapping the input already has data in it.
      split.stableDimsToDuplicate.clear();
      if (!inMapping.isGeneral())
        split.stableDimsToDuplicate = {2};
      binaryOpInfo = split;
    } else {
      // A general mapping spreads the last dimension over two packed ones, which is accepted here
      // only together with a split weight.
      always_assert(!inMapping.isGeneral());
    }
    break;
  }
  default:
    throw std::runtime_error("Unknown mat-mul algorithm");
  }
  weightScaleMultiplier = multiplier;
  preprocessedPlainWeights = preprocessed;
  weightMetadata = mds;
}

} // namespace norvanta
