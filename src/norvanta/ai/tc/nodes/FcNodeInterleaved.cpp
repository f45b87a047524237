/*
 * Encodes the weights of a fully connected layer and reads them back, above all in the interleaved
 * case, where the matrix meets an input still in its image layout. encryptWeights branches on the
 * interleaved flag; that path splits the matrix rows into image dimensions, moves these to the
 * input's packed dimensions, applies the scales and lets initWeightsInterleaved encode the result
 * in shapes derived from the input's. decryptDecode undoes the same steps in reverse, so a change
 * to one needs the matching change in the other. They find their dimensions through the input
 * metadata, which must therefore be set first.
 */
#include "norvanta/ai/tc/nodes/FcNode.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeTraits.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

// Finds the packed dimension of each original image dimension. With channels last the original
// order is [batch, x, y, c], so c is read at index 3; otherwise it is [batch, c, x, y] and c is
// read at index 1.
FcNode::ImageDims FcNode::getImageDims() const
{
  const HeTensorMetadata& md = getInputMetadata(0);
  const TensorDimensionMapping& m = md.tensorDimensionMapping;
  const bool cl = getTensorCircuitConfig().channelsLast;
  ImageDims d{};
  d.batch = m.origToPackedDim(0);
  d.x = m.origToPackedDim(cl ? 1 : 2);
  d.y = m.origToPackedDim(cl ? 2 : 3);
  d.c = m.origToPackedDim(cl ? 3 : 1);
  d.xSize = md.ttShape.getDim(d.x).getOriginalSize();
  d.ySize = md.ttShape.getDim(d.y).getOriginalSize();
  d.cSize = md.ttShape.getDim(d.c).getOriginalSize();
  return d;
}

void FcNode::encryptWeights()
{
  if (interleaved) {
    encryptWeightsInterleaved();
    return;
  }
  const auto order = ConvolutionNode::getPositionFirstFeatures(*getInputNodes().at(0));
  if (!order || plainWeights.at(0).size() == 0) {
    TcNode::encryptWeights();
    return;
  }
  // Encoded from a reordered copy, so that the plain weights keep the plain order.
  const std::vector<DoubleTensor> previous = preprocessedPlainWeights;
  // Resizing keeps the entries after the first, and an empty list grows to one entry so that the
  // assignment to index 0 is in range.
  preprocessedPlainWeights.resize(std::max<size_t>(previous.size(), 1));
  preprocessedPlainWeights[0] =
      ConvolutionNode::reorderPositionFirstFeatures(plainWeights.at(0), 0, order->first,
                                                    order->second, true);
  try {
    TcNode::encryptWeights();
  } catch (...) {
    // The saved list goes back on failure too; otherwise the reordered copy would stay behind and
    // be taken for real preprocessed weights by a later call.
    preprocessedPlainWeights = previous;
    throw;
  }
  preprocessedPlainWeights = previous;
}

void FcNode::encryptWeightsInterleaved()
{
  const bool cl = getTensorCircuitConfig().channelsLast;
  const ImageDims d = getImageDims();
  const int packedOrder = getInputMapping().getOrder();
  const int dDim = getDimDuplicated();
  DoubleTensor w;
  std::optional<DoubleTensor> bias;
  // Only shapes matter here, so the plain weights are not read. An engaged but empty bias tells
  // initWeightsInterleaved that a bias exists and needs a size.
  if (getHeContext().getTraits().isDebugEmpty()) {
    if (hasBias)
      bias = DoubleTensor();
    initWeightsInterleaved(w, bias);
    return;
  }
  const double sOut = getOutputScaleFactor();
  const double sIn = getInputScaleFactor(0);
  w = plainWeights.at(getWeightIndexByName("weights"));
  w.assertShapeEquals({inputShapes.at(0).getHeight(cl), outputShape.getHeight(cl)});
  // An input at scale sIn times a weight at sOut / sIn gives a product at sOut: with sIn = 2 and
  // sOut = 6 the weights are tripled.
  w.multiplyScalar(sOut / sIn);
  // The matrix is read in storage (column-major) order, where the row index runs
  // fastest: its image position then splits into the dimensions below, last fastest.
  std::vector<int> perm(packedOrder, -1);
  if (cl) {
    // The fastest dimension comes first. With sizes x = 2, y = 3, c = 4, row 23 is c + 4 * (y + 3
    // * x) for x = 1, y = 2, c = 3.
    w.reshape({d.cSize, d.ySize, d.xSize, numOutputs}, false, true);
    perm[d.x] = 2;
    perm[d.y] = 1;
    perm[d.c] = 0;
  } else {
    w.reshape({d.ySize, d.xSize, d.cSize, numOutputs}, false, true);
    perm[d.x] = 1;
    perm[d.y] = 0;
    perm[d.c] = 2;
  }
  perm[dDim] = 3;
  // perm[k] names the reshaped dimension that moves to packed dimension k. Entries still at -1,
  // such as the batch, are filled in here, and the order is raised from 4 to packedOrder before
  // reorderDims so that the tensor has as many dimensions as the permutation.
  MathUtils::fillPerm(perm);
  w.changeOrder(packedOrder);
  w.reorderDims(perm);
  if (!inputPerFeatureScaleFactors.empty())
    w.multiplyScalarsDimWise(d.c, MathUtils::getInverse(inputPerFeatureScaleFactors));
  // A single output scale is applied to the whole matrix, so per-feature output factors must be
  // absent.
  always_assert(getOutputPerFeatureScaleFactors().empty());
  if (hasBias) {
    DoubleTensor b = plainWeights.at(getWeightIndexByName("bias"));
    b.assertShapeEquals({outputShape.getHeight(cl)});
    // The bias joins the product at the output scale, so the input scale plays no part in it.
    b.multiplyScalar(sOut);
    std::vector<int> biasPerm(packedOrder, -1);
    biasPerm[dDim] = 0;
    MathUtils::fillPerm(biasPerm);
    b.changeOrder(packedOrder);
    b.reorderDims(biasPerm);
    bias = std::move(b);
  }
  initWeightsInterleaved(w, bias);
}

void FcNode::decryptDecode(TcNode& dst) const
{
  if (!interleaved) {
    TcNode::decryptDecode(dst);
    // The base class yields the weights in the order they were encoded; when that was
    // position-first, the reverse reordering (last argument false) restores the plain order in
    // dst.
    if (const auto order = ConvolutionNode::getPositionFirstFeatures(*getInputNodes().at(0)))
      dst.setPlainWeight(0, ConvolutionNode::reorderPositionFirstFeatures(
                                dst.getPlainWeights().at(0), 0, order->first, order->second,
                                false));
    return;
  }
  if (weights.empty() || !weights.at(0))
    throw std::runtime_error("Node " + getTypeAndNameAsString() + ": weight 0 is not packed");
  const bool cl = getTensorCircuitConfig().channelsLast;
  const ImageDims d = getImageDims();
  const int dDim = getDimDuplicated();
  // Back to the image order the matrix rows were split into, then to [inputs, outputs]
  // in storage order, as the encoding read it.
  const std::vector<int> imageOrder =
      cl ? std::vector<int>{d.c, d.y, d.x, dDim} : std::vector<int>{d.y, d.x, d.c, dDim};
  DoubleTensor w = decodePackedDims(*weights.at(0), imageOrder);
  if (!inputPerFeatureScaleFactors.empty())
    w.multiplyScalarsDimWise(cl ? 0 : 2, inputPerFeatureScaleFactors);
  // This has to follow the per-feature scaling, because the channel loses its own dimension once
  // the rows are joined.
  w.reshape({d.xSize * d.ySize * d.cSize, numOutputs}, false, true);
  w.multiplyScalar(getInputScaleFactor(0) / getOutputScaleFactor());
  dst.setPlainWeightShape(0, w.getShape());
  dst.setPlainWeight(0, w);
  // Without a packed bias, dst keeps the bias it had; its weight matrix has been replaced by now.
  if (!hasBias || weights.size() < 2 || !weights.at(1))
    return;
  DoubleTensor b = decodePackedDims(*weights.at(1), {dDim});
  b.multiplyScalar(1 / getOutputScaleFactor());
  dst.setPlainWeightShape(1, b.getShape());
  dst.setPlainWeight(1, b);
}

// Encodes tensors that are already permuted and scaled. The weights list gets two entries in
// either case, with null in the second for a layer without bias, which decryptDecode tests for.
void FcNode::initWeightsInterleaved(DoubleTensor& weightsTensor, std::optional<DoubleTensor>& bias)
{
  NorvantaTimer timer("FcNode::initWeightsInterleaved");
  const auto [weightShape, biasShape] = buildWeightsAndBiasShapes();
  const ImageDims d = getImageDims();
  if (getHeContext().getTraits().isDebugEmpty()) {
    std::vector<int> sizes(getInputMapping().getOrder(), 1);
    sizes[d.x] = d.xSize;
    sizes[d.y] = d.ySize;
    sizes[d.c] = d.cSize;
    sizes[getDimDuplicated()] = numOutputs;
    weightsTensor = DoubleTensor(sizes);
    if (bias) {
      std::vector<int> biasSizes(sizes.size(), 1);
      biasSizes[getDimDuplicated()] = numOutputs;
      bias = DoubleTensor(biasSizes);
    }
  }
  weights.resize(2);
  const int ci = weightMetadata.at(0).chainIndex;
  encodeOrEncryptWeight(0, weightsTensor, weightShape, ci);
  // The bias is encoded one chain index below the weight, the level the product reaches after its
  // rescale.
  if (bias)
    encodeOrEncryptWeight(1, *bias, biasShape, ci - 1);
  else
    weights[1] = nullptr;
}

// Starts from the input's shape so that tile sizes agree with the tensor the weights are
// multiplied by. The batch dimension shrinks to one and is duplicated, which lets one matrix serve
// each sample.
std::pair<TTShape, TTShape> FcNode::buildWeightsAndBiasShapes() const
{
  const ImageDims d = getImageDims();
  const int dDim = getDimDuplicated();
  TTShape w = getInputMetadata(0).ttShape;
  w.clearUnknowns();
  // Duplication inherited from the input along this dimension is dropped, since the weight holds a
  // different output at each position.
  w.getDim(dDim).setNumDuplicated(1);
  w.getDim(dDim).setOriginalSize(numOutputs, false);
  w.getDim(d.batch).setOriginalSize(1, false);
  w.getDim(d.batch).duplicate(-1);
  TTShape b = w;
  // A bias value depends on the output alone, so the image dimensions also shrink to one and are
  // duplicated.
  for (int dim : {d.x, d.y, d.c}) {
    b.getDim(dim).setOriginalSize(1, false);
    b.getDim(dim).duplicate(-1);
  }
  return {w, b};
}

// Gives the output features the unmapped packed dimension with the largest tile. Unless the output
// is flattened, the batch stays where it was and the image dimensions become unmapped.
TensorDimensionMapping FcNode::calculateOutputLayoutInterleaved() const
{
  const HeTensorMetadata& md = getInputMetadata(0);
  const TensorDimensionMapping& inMapping = md.tensorDimensionMapping;
  always_assert(inMapping.getOrigOrder() == 4);
  const int resDim = inMapping.getUnmappedPackedDimWithLargestTile(md.ttShape);
  std::vector<std::optional<int>> packedToOrig;
  if (flattenOutput) {
    always_assert(inMapping.getOrder() == 5);
    always_assert(resDim == 0 || resDim == 3);
    // The flattened layout has the batch in packed dimension 2. The features go to dimension 0
    // when resDim is 0, and to dimension 1 when it is 3.
    packedToOrig.resize(3);
    packedToOrig[2] = 0;
    packedToOrig[resDim == 0 ? 0 : 1] = 1;
  } else {
    packedToOrig.resize(inMapping.getOrder());
    packedToOrig[inMapping.origToPackedDim(0)] = 0;
    packedToOrig[resDim] = 1;
  }
  TensorDimensionMapping res(packedToOrig);
  always_assert(res.getOrigOrder() == outputShape.getOrder());
  return res;
}

} // namespace norvanta
