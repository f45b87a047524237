/*
 * Runs a convolution whose input is not interleaved, in one of two packings chosen by the tile
 * sizes of the first two dimensions. stepInitHeImage2Col checks the input's shape and layout, sets
 * the weights' chain indexes and has the weights encoded; the shapes and tensors built for that
 * must describe the same packing. forwardHeImage2Col then applies the stored weights, and
 * decryptDecodeKindFields turns decoded weights back into plain filters and bias. Two helpers deal
 * with the order of the output features, which runs filter by filter within each position.
 */
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTConvolution.h"

#include <stdexcept>

namespace norvanta {

bool ConvolutionNode::isImageToCol(const TTShape& tileShape) const
{
  if (interleaved)
    return false;
  always_assert(tileShape.getNumDims() >= 3);
  return tileShape.getDim(0).getTileSize() != 1 || tileShape.getDim(1).getTileSize() != 1;
}

// Leading tile sizes of 1 mean that the slots of a tile are spent on the batch dimension alone.
// For the input's own shape this is the opposite of isImageToCol.
bool ConvolutionNode::isBatchPackingMode() const
{
  if (interleaved)
    return false;
  const TTShape& s = getInputMetadata(0).ttShape;
  return s.getDim(0).getTileSize() == 1 && s.getDim(1).getTileSize() == 1;
}

void ConvolutionNode::stepInitHeImage2Col()
{
  if (!isFirstNode())
    throw std::invalid_argument(
        "Convolution layer of image to column packing must be the first layer of the NN");
  validateInputShapeForImage2Col();
  // Checked before the weights are encoded, so that a refusal changes nothing.
  TensorDimensionMapping outMapping = calculateOutputMappingForImage2Col();
  const int ci = getAdjustedWeightCi(getInputMetadata(0).chainIndex, true);
  // Encoding takes the chain indexes from weightMetadata, so the new values must be in place
  // first; the old ones are kept to be put back if it throws. The output metadata is written only
  // after encoding has succeeded.
  std::vector<HeTensorMetadata> previous = weightMetadata;
  std::vector<HeTensorMetadata> mds = weightMetadata;
  mds.resize(2);
  mds[0].chainIndex = ci;
  // The bias is added after the product's rescale.
  mds[1].chainIndex = ci - 1;
  weightMetadata = std::move(mds);
  try {
    encryptWeights();
  } catch (...) {
    weightMetadata = std::move(previous);
    throw;
  }
  const bool cl = isChannelsLast();
  outputMetadata.tensorDimensionMapping = std::move(outMapping);
  outputMetadata.plainShape =
      PlainShape({-1, outputShape.getHeight(cl) * outputShape.getWidth(cl) * numFilters}, 0);
}

void ConvolutionNode::validateInputShapeForImage2Col() const
{
  const TTShape& s = getInputMetadata(0).ttShape;
  if (s.getNumDims() != 3)
    s.reportError("Convolution input shape must be 3D", -1);
  const int slots = getHeContext().slotCount();
  if (s.getNumSlotsInTile() != slots)
    s.reportError("Convolution input shape must have " + std::to_string(slots) + " slots", -1);
  const bool cl = isChannelsLast();
  int expected[2];
  if (isBatchPackingMode()) {
    expected[0] = inputShapes.at(0).getHeight(cl);
    expected[1] = inputShapes.at(0).getWidth(cl);
  } else {
    // In the column packing, dimension 0 runs over the elements of a window and dimension 1 over
    // the output features. A 3x3 filter with 26x26 output positions and 4 filters needs sizes 9
    // and 2704.
    expected[0] = filterRows * filterCols;
    expected[1] = outputShape.getHeight(cl) * outputShape.getWidth(cl) * numFilters;
  }
  for (int n = 0; n < 2; ++n)
    if (s.getDim(n).getOriginalSize() != expected[n])
      s.reportError("Convolution input shape original size does not equal expected: " +
                        std::to_string(expected[n]),
                    n);
  if (!getTensorCircuitConfig().fixedBatchSize && s.getDim(2).getNumDuplicated() > 1)
    s.reportError("Convolution input shape should have no duplicated values at dim 2", -1);
}

TensorDimensionMapping ConvolutionNode::calculateOutputMappingForImage2Col() const
{
  const TensorDimensionMapping& expected =
      isChannelsLast() ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
                       : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
  if (!(getInputMapping() == expected))
    throw std::invalid_argument("Convolution node of image to column packing must have an input "
                                "in XYB__C dimension mapping");
  return TensorDimensionMapping::TENSOR_DIM_MAPPING_XB;
}

// The product of the input and a filter must come out at the output scale, hence the ratio of the
// two scales; the bias is added to that product, so it takes the output scale whole. Input scale 2
// and output scale 6 multiply the filters by 3 and the bias by 6.
void ConvolutionNode::encryptWeightsRegularConvolution()
{
  const int kh = filterRows, kw = filterCols, f = numFilters;
  DoubleTensor filters = plainWeights.at(getWeightIndexByName("filters"));
  filters.assertShapeEquals({kh, kw, 1, f});
  filters.multiplyScalar(getOutputScaleFactor() / getInputScaleFactor(0));
  always_assert(getInputPerFeatureScaleFactors().empty());
  if (!outputPerFeatureScaleFactors.empty())
    filters.multiplyScalarsDimWise(3, outputPerFeatureScaleFactors);
  filters.reshape({kh, kw, f});
  std::optional<DoubleTensor> bias;
  if (hasBias) {
    DoubleTensor b = plainWeights.at(getWeightIndexByName("bias"));
    b.assertShapeEquals({1, f});
    b.multiplyScalar(getOutputScaleFactor());
    if (!outputPerFeatureScaleFactors.empty())
      b.multiplyScalarsDimWise(1, outputPerFeatureScaleFactors);
    b.reshape({1, 1, f});
    bias = std::move(b);
  }
  weights.resize(2);
  initFilters(filters, bias);
}

void ConvolutionNode::initFilters(const DoubleTensor& filters,
                                  const std::optional<DoubleTensor>& bias)
{
  NorvantaTimer timer("ConvolutionNode::initFilters");
  const auto [filterShape, biasShape] = buildFiltersAndBiasesShapes();
  auto [filterTensor, biasTensor] = buildFiltersAndBiasesTensors(filters, bias);
  always_assert(weightMetadata.size() == 2);
  encodeOrEncryptWeight(0, filterTensor, filterShape, weightMetadata.at(0).chainIndex);
  // A null entry marks an absent bias, and the forward pass tests for it before waking or adding
  // it.
  if (biasTensor)
    encodeOrEncryptWeight(1, *biasTensor, biasShape, weightMetadata.at(1).chainIndex);
  else
    weights.at(1) = nullptr;
}

void ConvolutionNode::decryptDecodeKindFields(TcNode& dst) const
{
  if (interleaved)
    return;
  const int kh = filterRows, kw = filterCols, nf = numFilters;
  const std::vector<DoubleTensor>& decoded = dst.getPlainWeights();
  const bool batchPacking = isBatchPackingMode();
  DoubleTensor filters({kh, kw, 1, nf});
  const DoubleTensor& packed = decoded.at(0);
  // In the column packing the filters repeat for each output position, so index k along dimension
  // 1, which is filter k at position 0, is enough to recover them.
  for (int r = 0; r < kh; ++r)
    for (int c = 0; c < kw; ++c)
      for (int k = 0; k < nf; ++k)
        filters.at(r, c, 0, k) =
            batchPacking ? packed.at(r, c, k, 0) : packed.at(r * kw + c, k, 0);
  // The encoding folded the scales into the values.
  filters.multiplyScalar(getInputScaleFactor(0) / getOutputScaleFactor());
  if (!outputPerFeatureScaleFactors.empty())
    filters.multiplyScalarsDimWise(3, MathUtils::getInverse(outputPerFeatureScaleFactors));
  dst.setPlainWeightShape(0, filters.getShape());
  dst.setPlainWeight(0, filters);
  if (!hasBias || decoded.size() < 2 || decoded.at(1).size() == 0)
    return;
  DoubleTensor bias({1, nf});
  const DoubleTensor& packedBias = decoded.at(1);
  for (int k = 0; k < nf; ++k)
    bias.at(0, k) = batchPacking ? packedBias.at(0, 0, k, 0) : packedBias.at(0, k, 0);
  bias.multiplyScalar(1 / getOutputScaleFactor());
  if (!outputPerFeatureScaleFactors.empty())
    bias.multiplyScalarsDimWise(1, MathUtils::getInverse(outputPerFeatureScaleFactors));
  dst.setPlainWeightShape(1, bias.getShape());
  dst.setPlainWeight(1, bias);
}

// The batch dimension has original size 1 and is duplicated t2 times, so one weight meets each
// sample in a tile. In the column packing the bias is duplicated over dimension 0 as well, since
// it has a single row there to be added to the summed product.
std::pair<TTShape, TTShape> ConvolutionNode::buildFiltersAndBiasesShapes() const
{
  const TTShape& in = getInputMetadata(0).ttShape;
  const int t0 = in.getDim(0).getTileSize();
  const int t1 = in.getDim(1).getTileSize();
  const int t2 = in.getDim(2).getTileSize();
  TTShape filters;
  if (isBatchPackingMode()) {
    for (int i = 0; i < 3; ++i)
      filters.addDim(TTDim(-1, 1));
    filters.addDim(TTDim(1, t2, t2));
    return {filters, filters};
  }
  filters.addDim(TTDim(-1, t0));
  filters.addDim(TTDim(-1, t1));
  filters.addDim(TTDim(1, t2, t2));
  TTShape bias;
  bias.addDim(TTDim(1, t0, t0));
  bias.addDim(TTDim(-1, t1));
  bias.addDim(TTDim(1, t2, t2));
  return {filters, bias};
}

std::pair<DoubleTensor, std::optional<DoubleTensor>>
ConvolutionNode::buildFiltersAndBiasesTensors(const DoubleTensor& filters,
                                              const std::optional<DoubleTensor>& bias) const
{
  if (isBatchPackingMode()) {
    DoubleTensor f = filters;
    f.addDim(3);
    std::optional<DoubleTensor> b = bias;
    if (b)
      b->addDim(3);
    return {f, b};
  }
  const bool cl = isChannelsLast();
  const int kh = filterRows, kw = filterCols, nf = numFilters;
  const int positions = outputShape.getHeight(cl) * outputShape.getWidth(cl);
  const int p = positions * nf;
  DoubleTensor f({kh * kw, p, 1});
  std::optional<DoubleTensor> b;
  if (bias)
    b = DoubleTensor({1, p, 1});
  for (int k = 0; k < nf; ++k)
    for (int pos = 0; pos < positions; ++pos) {
      // The filter changes fastest: with 4 filters, filter 1 at position 2 goes to slot 2 * 4 + 1
      // = 9. Decoding and getPositionFirstFeatures both rely on this order.
      const int slot = pos * nf + k;
      for (int r = 0; r < kh; ++r)
        for (int c = 0; c < kw; ++c)
          f.at(r * kw + c, slot, 0) = filters.at(r, c, k);
      if (b)
        b->at(0, slot, 0) = bias->at(0, 0, k);
    }
  return {f, b};
}

// Looks back through poly and flatten nodes with one input to the convolution that fed them.
// Channels-last networks get nothing, since flattening height, width and filters in that order
// already makes the filter change fastest.
std::optional<std::pair<int, int>> ConvolutionNode::getPositionFirstFeatures(const TcNode& node)
{
  if (node.getTensorCircuitConfig().channelsLast || !node.getTensorCircuit().hasNeuralNet() ||
      node.getNeuralNet().getMode().name != NeuralNetModes::convImageToCol)
    return std::nullopt;
  const TcNode* n = &node;
  while ((n->getType() == POLY_NODE || n->getType() == FLATTEN_NODE) &&
         n->getInputNodes().size() == 1)
    n = n->getInputNodes().at(0);
  const auto* conv = n->as<ConvolutionNode>();
  // The batch-packing variant emits one tile per position and filter, filter fastest
  // too (TTConvolution), so its features come position by position as well.
  if (conv == nullptr || conv->interleaved)
    return std::nullopt;
  const PlainShape& out = conv->getOutputShape();
  return std::make_pair(out.getHeight(false) * out.getWidth(false), conv->getNumFilters());
}

// Converts in either direction. With 2 filters and 3 positions, the plain order f0p0 f0p1 f0p2
// f1p0 f1p1 f1p2 becomes f0p0 f1p0 f0p1 f1p1 f0p2 f1p2; with toPositionFirst false the same steps
// lead back.
DoubleTensor ConvolutionNode::reorderPositionFirstFeatures(const DoubleTensor& t, int dim,
                                                           int positions, int filters,
                                                           bool toPositionFirst)
{
  always_assert(t.getDimSize(dim) == positions * filters);
  // The features split into [filters, positions] in the plain order; swapping the two
  // gives the convolution's.
  std::vector<int> split;
  for (int d = 0; d < t.order(); ++d) {
    if (d != dim) {
      split.push_back(t.getDimSize(d));
    } else if (toPositionFirst) {
      split.push_back(filters);
      split.push_back(positions);
    } else {
      split.push_back(positions);
      split.push_back(filters);
    }
  }
  DoubleTensor res = t;
  res.reshape(split, false, false);
  std::vector<int> order(split.size());
  for (int d = 0; d < static_cast<int>(order.size()); ++d)
    order[d] = d;
  // The split put two dimensions in place of dim, so dim + 1 exists. A single swap is its own
  // inverse, so the order vector means the same whether it is read as source or as target
  // positions.
  std::swap(order[dim], order[dim + 1]);
  res.reorderDims(order);
  res.reshape(t.getShape(), false, false);
  return res;
}

std::shared_ptr<const CTileTensor> ConvolutionNode::forwardHeImage2Col(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("ConvolutionNode::forwardHeImage2Col");
  TileTensor& filters = *weights.at(0);
  TileTensor* bias = weights.at(1).get();
  wakeupWeights(filters);
  std::shared_ptr<CTileTensor> result;
  if (isBatchPackingMode()) {
    // getConvolution takes both weights at once, so here the bias is woken before the filters go
    // to sleep.
    if (bias)
      wakeupWeights(*bias);
    result = std::make_shared<CTileTensor>(
        TTConvolution::getConvolution(*inputs.at(0), filters, bias, strideRows, strideCols));
    sleepWeights(filters);
  } else {
    // The product is written into its operand, so the shared input is copied first. Summing over
    // dimension 0 adds up the elements of each window, leaving one value per position and filter.
    // The filters go to sleep before the bias is woken, so the two need not be awake together.
    result = std::make_shared<CTileTensor>(*inputs.at(0));
    filters.multiplyAndSumTo(*result, 0);
    sleepWeights(filters);
    if (bias) {
      wakeupWeights(*bias);
      result->addTileTensor(*bias);
    }
  }
  if (bias)
    sleepWeights(*bias);
  return result;
}

} // namespace norvanta
