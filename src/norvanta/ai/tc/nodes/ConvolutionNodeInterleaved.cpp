/*
 * Prepares and runs the convolution for interleaved input, and recovers its plain weights.
 * stepInitHeInterleaved fixes the dimensions, strides, output layout and padding, then the chain
 * indexes, and finally has the weights encoded into convFilters, without which the forward pass
 * and the decoding of interleaved weights throw. The forward pass must prepare the input as the
 * chain indexes assumed: a remap or clearing, a duplication, and a lowering where one was planned.
 * decryptDecode undoes the scaling and the expansion of groups in reverse order.
 */
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeTraits.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"
#include "norvanta/math/tiletensor/TTConvolutionInterleaved.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

void ConvolutionNode::stepInitHeInterleaved()
{
  const HeTensorMetadata& in = getInputMetadata(0);
  rowsDim = getRowsDim(in.tensorDimensionMapping, *this);
  colsDim = getColsDim(in.tensorDimensionMapping, *this);
  channelsDim = getChannelsDim(in.tensorDimensionMapping, *this);
  filtersDim = getFiltersDim();
  convInfo = calculateConvInfo(getMode(), in.ttShape, in.tensorDimensionMapping, *this);
  outputMetadata.tensorDimensionMapping = calculateOutputMappingInterleaved();
  // Must come after convInfo and filtersDim are set and before the chain indexes, because the need
  // for masks and for clearing the input both depend on physicalPadding.
  deduceTTConvolutionPhysicalPadding();
  setFiltersAndBiasesChainIndexesForInterleaved();
  encryptWeights();
}

bool ConvolutionNode::needsMasksInterleaved() const
{
  if (getNeuralNetConfig().getExtraLowMemory())
    return false; // filters encoded on the fly are masked at the input's level
  // With no padding, or with physical padding, masks are needed just for internal strides; other
  // padding needs them in either case.
  if (padding.allZero() || physicalPadding)
    return convInfo.hasInternalStrides();
  return true;
}

void ConvolutionNode::setFiltersAndBiasesChainIndexesForInterleaved()
{
  const int inputCi = getInputMetadata(0).chainIndex;
  // A remap or a clearing of the input in the forward pass consumes one level.
  const int base =
      convInfo.requiredExternalSizes.empty() && !requiresClear() ? inputCi : inputCi - 1;
  int f = getAdjustedWeightCi(base, true);
  // The bias joins the product after its rescale, so it sits one level below the one where input
  // and filters meet. Take f and the input both at 10: the bias is at 9. If the filters are raised
  // to 11 it stays at 9, as the input is still at 10; if the input is lowered to 9 it becomes 8.
  int b = f - 1;
  bool lower = false;
  if (needsMasksInterleaved()) {
    // Masked filters must sit one level above the input: raise them, or lower the input.
    const HeContext& he = getHeContext();
    if (!he.getAutomaticBootstrapping()) {
      if (convInfo.requiredExternalSizes.empty() && isFirstNode()) {
        lower = true;
        b = f - 2;
      } else {
        ++f;
      }
    } else if (f < getNeuralNet().getBaseChainIndex()) {
      // Below the base chain index there is still room to raise the filters; the last branch,
      // without that room, lowers the input.
      ++f;
    } else if (f == he.getMinChainIndexForBootstrapping() + 1) {
      // The convolution bootstraps an input at the minimum to this level itself.
    } else {
      lower = true;
      b = f - 2;
    }
  }
  std::vector<HeTensorMetadata> mds = weightMetadata;
  mds.resize(2);
  mds[0].chainIndex = f;
  mds[1].chainIndex = b;
  weightMetadata = std::move(mds);
  lowerInputChainIndex = lower;
}

void ConvolutionNode::encryptWeightsInterleaved()
{
  DoubleTensor filters;
  std::optional<DoubleTensor> bias;
  // The scaling is skipped here, and the empty bias merely signals that one is wanted;
  // initFiltersInterleaved replaces both tensors with ones of the right shape.
  if (getHeContext().getTraits().isDebugEmpty()) {
    if (hasBias)
      bias = DoubleTensor();
    initFiltersInterleaved(filters, bias);
    return;
  }
  const int kh = filterRows, kw = filterCols;
  filters = plainWeights.at(getWeightIndexByName("filters"));
  // The packing sums a filter over every channel: the other groups' channels get zeros.
  if (hasMultiGroups() && !isDepthwise())
    filters = getDenseFilters(filters);
  filters.assertShapeEquals({kh, kw, getLogicalNumChannelsPerFilter(), getLogicalNumFilters()});
  filters.multiplyScalar(getOutputScaleFactor() / getInputScaleFactor(0));
  // An input feature with its own factor arrives multiplied by it, so the filters take the inverse
  // along their channel dimension to cancel it.
  if (!inputPerFeatureScaleFactors.empty())
    filters.multiplyScalarsDimWise(2, MathUtils::getInverse(inputPerFeatureScaleFactors));
  // The output features of a depthwise convolution are its channels, which lie in dimension 2 of
  // the filters.
  if (!outputPerFeatureScaleFactors.empty())
    filters.multiplyScalarsDimWise(isDepthwise() ? 2 : 3, outputPerFeatureScaleFactors);
  if (hasBias) {
    DoubleTensor b = plainWeights.at(getWeightIndexByName("bias"));
    b.assertShapeEquals({1, numFilters});
    b.multiplyScalar(getOutputScaleFactor());
    if (!outputPerFeatureScaleFactors.empty())
      b.multiplyScalarsDimWise(1, outputPerFeatureScaleFactors);
    b.reshape({numFilters});
    bias = std::move(b);
  }
  initFiltersInterleaved(filters, bias);
}

void ConvolutionNode::initFiltersInterleaved(DoubleTensor& filters,
                                             std::optional<DoubleTensor>& bias)
{
  NorvantaTimer timer("ConvolutionNode::initFilters");
  const HeContext& he = getHeContext();
  const LazyMode lazyMode = getNeuralNet().getProfile().getLazyMode();
  TTConvConfig config(he, getInputMetadata(0).ttShape, getLogicalNumFilters(), bias.has_value());
  config.imageDims[0].filterSize = filterRows;
  config.imageDims[1].filterSize = filterCols;
  // For a depthwise convolution filtersDim is -1 and the sum over channels is off, so each channel
  // keeps its own result.
  config.setStrides(convInfo.strideRows, convInfo.strideCols)
      .setInternalStrides(convInfo.internalStrideRows, convInfo.internalStrideCols)
      .setDims(rowsDim, colsDim, filtersDim, {channelsDim})
      .setPadding(padding)
      .setSumOverChannels(!isDepthwise())
      .setAllInterleaved(!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
      .setLazyMode(lazyMode, getWeightLazyLoadFile(0), getWeightLazyLoadFile(1))
      .setEncodeOnTheFly(getNeuralNetConfig().getExtraLowMemory())
      .setEncrypted(isEncryptedParameters())
      .setChainIndices(weightMetadata.at(0).chainIndex, weightMetadata.at(1).chainIndex);
  if (he.getTraits().isDebugEmpty()) {
    filters = DoubleTensor(
        {filterRows, filterCols, getLogicalNumChannelsPerFilter(), getLogicalNumFilters()});
    if (bias)
      bias = DoubleTensor({numFilters});
  }
  // The tensors are copied into shared ownership, so convFilters does not depend on the caller's
  // local variables.
  auto pf = std::make_shared<const DoubleTensor>(filters);
  std::shared_ptr<const DoubleTensor> pb;
  if (bias)
    pb = std::make_shared<const DoubleTensor>(*bias);
  convFilters = std::make_shared<TTConvFilters>(config, pf, pb);
}

std::shared_ptr<const CTileTensor> ConvolutionNode::forwardHeInterleaved(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("ConvolutionNode::forwardHeInterleaved");
  if (!convFilters)
    throw std::runtime_error("In node " + getStringId() +
                             ": the filters are not prepared (run stepInitHe first)");
  if (isVerbose()) {
    TileTensor::printTtInfo(convFilters->getFilters(), "filters");
    TileTensor::printTtInfo(convFilters->getBiases(), "biases");
  }
  const std::shared_ptr<const CTileTensor>& input = inputs.at(0);
  std::shared_ptr<const CTileTensor> x = input;
  std::shared_ptr<CTileTensor> prepared;
  // The input is shared and const, so changes go to a new tensor, and with nothing to change the
  // input itself is used. The remap branch has no separate clearing, in line with
  // deducePhysicalPadding, which counts the remapped layout as free of unknown slots.
  if (!convInfo.requiredExternalSizes.empty()) {
    prepared = std::make_shared<CTileTensor>(
        TTRemapOps::getModifyInterleavedDims(*input, convInfo.requiredExternalSizes, 1.0));
    if (requiresDuplicate())
      prepared->duplicateOverDim(filtersDim);
  } else if (requiresClear()) {
    prepared = std::make_shared<CTileTensor>(*input);
    prepared->clearUnknowns();
    if (requiresDuplicate())
      prepared->duplicateOverDim(filtersDim);
  } else if (requiresDuplicate()) {
    prepared = std::make_shared<CTileTensor>(*input);
    prepared->duplicateOverDim(filtersDim);
  } else if (lowerInputChainIndex) {
    prepared = std::make_shared<CTileTensor>(*input);
  }
  // Whichever branch ran, prepared is set when lowering is planned, so it is used here without a
  // test. An input at the minimum for bootstrapping is bootstrapped first, as the reduction would
  // otherwise take it below that minimum.
  if (lowerInputChainIndex) {
    const HeContext& he = getHeContext();
    if (he.getAutomaticBootstrapping() &&
        prepared->getChainIndex() == he.getMinChainIndexForBootstrapping())
      prepared->bootstrap();
    prepared->reduceChainIndex();
  }
  if (prepared)
    x = prepared;
  const bool lazy = getNeuralNet().getProfile().getLazyMode() != NONE;
  if (lazy)
    convFilters->wakeup();
  CTileTensor result(getHeContext());
  try {
    result = TTConvolutionInterleaved(x, *convFilters).getConvolution();
  } catch (...) {
    // A refused pass leaves the filters asleep, as it found them.
    if (lazy)
      convFilters->sleep();
    throw;
  }
  if (lazy)
    convFilters->sleep();
  // The result still has its runs of unmapped dimensions, so the layout from before flattening is
  // passed; afterwards the tensor agrees with the mapping stored in outputMetadata.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    flattenCTileTensor(result, calculateOutputMappingInterleavedAfterConv());
  return std::make_shared<CTileTensor>(std::move(result));
}

void ConvolutionNode::decryptDecode(TcNode& dst) const
{
  if (!interleaved) {
    TcNode::decryptDecode(dst);
    return;
  }
  if (!convFilters)
    throw std::runtime_error("In node " + getStringId() +
                             ": the filters are not prepared (run stepInitHe first)");
  const TTConvConfig& config = convFilters->getConfig();
  // A grouped convolution has one filter per channel: the packing holds the channels
  // where the filters would be, and its weights are [rows, cols, channels, 1].
  const bool grouped = isDepthwise();
  if (config.channelDims.size() != 1 || (!grouped && config.filtersDim < 0))
    throw std::runtime_error("In node " + getStringId() +
                             ": the filters' packing has no single channel and filter dimension");
  // The filter packing holds [rows, cols] in its first two dims and the input's dims
  // after them; the encoding folded the scales into the values.
  std::vector<int> packed{0, 1, config.channelDims[0] + 2};
  if (!grouped)
    packed.push_back(config.filtersDim + 2);
  DoubleTensor filters = decodePackedDims(*convFilters->getFilters(), packed);
  // Depthwise filters decode to three dimensions, and the trailing 1 restores the four that the
  // plain weights have.
  if (grouped)
    filters.reshape({filterRows, filterCols, getLogicalNumChannelsPerFilter(), 1});
  const int featureDim = grouped ? 2 : 3;
  filters.multiplyScalar(getInputScaleFactor(0) / getOutputScaleFactor());
  if (!inputPerFeatureScaleFactors.empty())
    filters.multiplyScalarsDimWise(2, inputPerFeatureScaleFactors);
  if (!outputPerFeatureScaleFactors.empty())
    filters.multiplyScalarsDimWise(featureDim, MathUtils::getInverse(outputPerFeatureScaleFactors));
  // The scales were applied to the dense filters, so they are removed before the groups' own
  // channels are picked out again.
  if (hasMultiGroups() && !grouped)
    filters = getGroupedFilters(filters);
  dst.setPlainWeightShape(0, filters.getShape());
  dst.setPlainWeight(0, filters);
  // Without a bias, this method leaves the bias entry of dst as it was.
  if (!hasBias || !convFilters->getBiases())
    return;
  // Internal strides split dimensions of the bias shape and can shift the ones behind them, so the
  // dimension to decode is looked up in the map. A depthwise bias lies along the channels, as
  // there is no filter dimension.
  TTShape split = *config.biasShape;
  const std::map<int, int> dimMap = config.splitShapeDueToInternalStrides(split);
  DoubleTensor bias = decodePackedDims(
      *convFilters->getBiases(), {dimMap.at(grouped ? config.channelDims[0] : config.filtersDim)});
  bias.multiplyScalar(1 / getOutputScaleFactor());
  if (!outputPerFeatureScaleFactors.empty())
    bias.multiplyScalarsDimWise(0, MathUtils::getInverse(outputPerFeatureScaleFactors));
  bias.reshape({1, numFilters});
  dst.setPlainWeightShape(1, bias.getShape());
  dst.setPlainWeight(1, bias);
}

} // namespace norvanta
