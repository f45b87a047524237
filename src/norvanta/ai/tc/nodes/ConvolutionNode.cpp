/*
 * Holds the parts of a 2-D convolution common to both encrypted packings, along with its plain
 * computation, validation, weight loading and saved record. Validation comes first: it settles the
 * padding, the weight shapes and the output shape that the later steps read. After that the
 * interleaved flag steers initialisation, weight encoding and the forward pass to one packing or
 * the other. Interleaved weights live in convFilters, and those of the image-to-column packing in
 * the node's weight list, so the memory and tile accounting branches on the same flag.
 */
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"

#include "norvanta/ai/tc/KerasLayerWeights.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"

#include <stdexcept>

namespace norvanta {

// The order fixes the weight slots used throughout: 0 holds the filters and 1 the bias.
ConvolutionNode::ConvolutionNode() : TcNodeKind({"filters", "bias"}) {}

ConvolutionNode::~ConvolutionNode() = default;

std::streamoff ConvolutionNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  Sliding2DNode::save(out);
  BinIoUtils::writeDimInt(out, numFilters);
  BinIoUtils::writeDimInt(out, numGroups);
  BinIoUtils::writeBool(out, hasBias);
  BinIoUtils::writeBool(out, interleaved);
  // The flag tells load whether a filter object follows, since a node saved before its filters are
  // prepared has none.
  BinIoUtils::writeBool(out, convFilters != nullptr);
  if (convFilters)
    convFilters->save(out);
  convInfo.save(out);
  BinIoUtils::writeBool(out, physicalPadding);
  BinIoUtils::writeBool(out, lowerInputChainIndex);
  for (int32_t v : {rowsDim, colsDim, channelsDim, filtersDim})
    BinIoUtils::writeDimInt(out, v);
  return out.tellp() - start;
}

std::streamoff ConvolutionNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Everything is read into locals first, and the sliding-window part is held back as a commit
  // function. The field order must match save exactly.
  const std::function<void()> commitSliding = readSlidingRecord(in);
  const int32_t filters = BinIoUtils::readDimInt(in);
  const int32_t groups = BinIoUtils::readDimInt(in);
  const bool bias = BinIoUtils::readBool(in);
  const bool inter = BinIoUtils::readBool(in);
  std::shared_ptr<TTConvFilters> cf;
  if (BinIoUtils::readBool(in))
    cf = Saveable::loadAndVerifyClass<TTConvFilters>(getHeContext(), in, "TTConvFilters");
  ConvInfo info;
  info.load(in);
  const bool physical = BinIoUtils::readBool(in);
  const bool lower = BinIoUtils::readBool(in);
  int32_t dims[4];
  for (int32_t& v : dims)
    v = BinIoUtils::readDimInt(in);

  // No reads remain from here on, so the node moves to the new state only once the whole record
  // has been accepted.
  commitSliding();
  numFilters = filters;
  numGroups = groups;
  hasBias = bias;
  interleaved = inter;
  convFilters = std::move(cf);
  convInfo = std::move(info);
  physicalPadding = physical;
  lowerInputChainIndex = lower;
  rowsDim = dims[0];
  colsDim = dims[1];
  channelsDim = dims[2];
  filtersDim = dims[3];
  return in.tellg() - start;
}

int ConvolutionNode::getNumChannelsPerFilter() const
{
  // Guards the division below. With 8 input channels and 2 groups the result is 4.
  checkFiltersAndGroups();
  return inputShapes.at(0).getNumChannels(isChannelsLast()) / numGroups;
}

void ConvolutionNode::checkFiltersAndGroups() const
{
  // A count of 0 from a malformed model would divide by zero.
  if (numFilters < 1 || numGroups < 1)
    throw std::invalid_argument("In node " + getStringId() + ": " + std::to_string(numFilters) +
                                " filters and " + std::to_string(numGroups) +
                                " groups, both must be at least 1");
}

int ConvolutionNode::getLogicalNumChannelsPerFilter() const
{
  // Does not divide by the groups, unlike getNumChannelsPerFilter, because filters of several
  // groups are widened to every channel, and a depthwise convolution handles all channels
  // together.
  return inputShapes.at(0).getNumChannels(isChannelsLast());
}

int ConvolutionNode::getLogicalNumFilters() const
{
  // A depthwise convolution counts as one filter spanning all channels: 16 channels, filters and
  // groups give 1, while 32 filters in 2 groups stay 32.
  return isDepthwise() ? 1 : numFilters;
}

bool ConvolutionNode::isDepthwise() const
{
  // All three counts must agree. With 8 channels, 8 groups and 16 filters this is false, and the
  // convolution takes the dense-filter route instead.
  return numGroups > 1 && numFilters == numGroups &&
         inputShapes.at(0).getNumChannels(isChannelsLast()) == numGroups;
}

DoubleTensor ConvolutionNode::getDenseFilters(const DoubleTensor& grouped) const
{
  const int channels = inputShapes.at(0).getNumChannels(isChannelsLast());
  // Relies on validation having shown that the groups divide both counts; otherwise
  // filtersPerGroup could be 0 and the index below would divide by it.
  const int perGroup = channels / numGroups;
  const int filtersPerGroup = numFilters / numGroups;
  grouped.assertShapeEquals({filterRows, filterCols, numFilters, perGroup});
  // Each filter reads the channels of its own group only: the rest of its column is zero.
  DoubleTensor dense({filterRows, filterCols, channels, numFilters});
  // The integer division f / filtersPerGroup yields the filter's group. With 4 channels, 6 filters
  // and 2 groups, filter 4 is in group 1, so its entry j = 1 lands on channel 1 * 2 + 1 = 3.
  for (int r = 0; r < filterRows; ++r)
    for (int c = 0; c < filterCols; ++c)
      for (int f = 0; f < numFilters; ++f)
        for (int j = 0; j < perGroup; ++j)
          dense.at(r, c, (f / filtersPerGroup) * perGroup + j, f) = grouped.at(r, c, f, j);
  return dense;
}

DoubleTensor ConvolutionNode::getGroupedFilters(const DoubleTensor& dense) const
{
  const int channels = inputShapes.at(0).getNumChannels(isChannelsLast());
  const int perGroup = channels / numGroups;
  const int filtersPerGroup = numFilters / numGroups;
  dense.assertShapeEquals({filterRows, filterCols, channels, numFilters});
  DoubleTensor grouped({filterRows, filterCols, numFilters, perGroup});
  // Uses the same index as getDenseFilters with the two sides swapped. Values outside a filter's
  // own group are dropped, so the round trip is exact only where those are zero.
  for (int r = 0; r < filterRows; ++r)
    for (int c = 0; c < filterCols; ++c)
      for (int f = 0; f < numFilters; ++f)
        for (int j = 0; j < perGroup; ++j)
          grouped.at(r, c, f, j) = dense.at(r, c, (f / filtersPerGroup) * perGroup + j, f);
  return grouped;
}

int ConvolutionNode::getNumParameters() const
{
  // Counts the grouped weights, not the widened ones: 16 filters of 3x3 over 32 channels in 2
  // groups with a bias give 16 * 9 * 16 + 16 = 2320.
  return numFilters * filterCols * filterRows * getNumChannelsPerFilter() +
         (hasBias ? numFilters : 0);
}

std::vector<std::string> ConvolutionNode::kerasWeightNames() const
{
  const std::string kernel = kerasDepthwise ? "depthwise_kernel" : "kernel";
  if (hasBias)
    return {kernel, "bias"};
  return {kernel};
}

std::vector<std::pair<int, DoubleTensor>>
ConvolutionNode::readKerasWeights(const KerasLayerWeights& layer) const
{
  std::vector<std::pair<int, DoubleTensor>> res;
  // Keras keeps a depthwise kernel as [rows, cols, channels, 1] and a Conv2D's of several
  // groups as [rows, cols, channels per group, filters].
  DoubleTensor filters = kerasDepthwise ? layer.read("depthwise_kernel", {-1, -1, numFilters, 1})
                                        : layer.read("kernel", {-1, -1, -1, numFilters});
  // Swaps the last two dimensions to reach the node's own [rows, cols, filters, channels per
  // group]. A depthwise kernel already has that form, with one channel per group.
  if (hasMultiGroups() && !kerasDepthwise)
    filters.reorderDims({0, 1, 3, 2});
  res.emplace_back(0, std::move(filters));
  if (hasBias) {
    DoubleTensor bias = layer.read("bias", {numFilters});
    // The bias is read as a flat list, while the node keeps it as a single row; the assertion
    // below confirms the result.
    bias.transpose();
    bias.assertShapeEquals({1, numFilters});
    res.emplace_back(1, std::move(bias));
  }
  return res;
}

void ConvolutionNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The settled padding stays in a local until the group checks have passed, so a refused model
  // does not alter the node's padding.
  auto [settled, out] = computeWindowGeometry();
  // Has to precede the remainders below, which would otherwise divide by a group count of 0.
  checkFiltersAndGroups();
  const bool cl = isChannelsLast();
  const int channels = inputShapes.at(0).getNumChannels(cl);
  if (channels % numGroups != 0 || numFilters % numGroups != 0)
    throw std::runtime_error(
        "In node " + getStringId() + ": a convolution of " + std::to_string(numGroups) +
        " groups splits its input channels and its filters into that many equal parts, and " +
        std::to_string(numGroups) + " does not divide " +
        (channels % numGroups != 0 ? std::to_string(channels) + " input channels"
                                   : std::to_string(numFilters) + " filters"));
  padding = settled;
  // Drops slot 1 from all three lists together, so they stay the same length. Code that reads the
  // bias must therefore test hasBias before touching index 1.
  if (!hasBias) {
    weightNames.resize(1);
    plainWeightShapes.resize(1);
    plainWeights.resize(1);
  }
  const int perFilter = getNumChannelsPerFilter();
  // Several groups keep filters before channels, the arrangement that getDenseFilters and
  // readKerasWeights work with.
  if (numGroups > 1)
    setPlainWeightShape(0, {filterRows, filterCols, numFilters, perFilter});
  else
    setPlainWeightShape(0, {filterRows, filterCols, perFilter, numFilters});
  if (hasBias)
    setPlainWeightShape(1, {1, numFilters});
  out.setNumChannels(numFilters, cl);
  outputShape = std::move(out);
}

DoubleTensor ConvolutionNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("ConvolutionNode::tcComputeForwardPlain");
  std::optional<DoubleTensor> bias;
  if (hasBias)
    bias = plainWeights.at(1);
  return convolve(inputs.at(0), plainWeights.at(0), bias);
}

DoubleTensor ConvolutionNode::convolve(const DoubleTensor& input, const DoubleTensor& filters,
                                       const std::optional<DoubleTensor>& bias) const
{
  // The dimensions of the input that hold rows, columns, channels and batch; the result
  // comes out in the input's own arrangement.
  const std::vector<int> dims =
      isChannelsLast() ? std::vector<int>{1, 2, 3, 0} : std::vector<int>{2, 3, 1, 0};
  DoubleTensor res;
  // Grouped filters that are not depthwise are widened with zeros and run as an ordinary
  // convolution over all channels. The flag after the padding is true for these and for a single
  // group, and false for depthwise, where each channel meets only its own filter.
  if (hasMultiGroups() && !isDepthwise()) {
    input.calcConvolutionInOrder(res, getDenseFilters(filters), bias, strideRows, strideCols,
                                 padding, true, dims);
    return res;
  }
  input.calcConvolutionInOrder(res, filters, bias, strideRows, strideCols, padding,
                               !hasMultiGroups(), dims);
  return res;
}

std::optional<TcValueBounds>
ConvolutionNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  std::optional<DoubleTensor> bias;
  if (hasBias)
    bias = plainWeights.at(1);
  // Passes convolve itself as the linear map, so the bounds follow the same strides, padding and
  // group handling as the plain forward pass.
  return TcValueBounds::linear(
      inputs.at(0), plainWeights.at(0), bias,
      [this](const DoubleTensor& x, const DoubleTensor& w, const std::optional<DoubleTensor>& b) {
        return convolve(x, w, b);
      });
}

ScaleInfo ConvolutionNode::getScaleInfo() const
{
  ScaleInfo res;
  res.canChangeScale = true;
  return res;
}

void ConvolutionNode::updatePerFeatureScaleFactors(const std::vector<double>& factors,
                                                   bool forInput)
{
  if (!forInput) {
    outputPerFeatureScaleFactors = factors;
    return;
  }
  // Checked before the assignment, so a refused call leaves the stored input factors as they were.
  // Output factors have already returned above, in either packing.
  if (!interleaved)
    throw std::runtime_error(
        "Setting per-feature input scales is supported for convolution only in interleaved mode");
  inputPerFeatureScaleFactors = factors;
}

int ConvolutionNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 4);
  return interleaved ? 5 : 3;
}

void ConvolutionNode::stepInitHe()
{
  TcNode::stepInitHe();
  // The interleaved flag must not change after this point: encryptWeights and forwardHe test it
  // again and would look for weights in the place used by the other packing.
  if (interleaved)
    stepInitHeInterleaved();
  else
    stepInitHeImage2Col();
}

void ConvolutionNode::encryptWeights()
{
  if (interleaved)
    encryptWeightsInterleaved();
  else
    encryptWeightsRegularConvolution();
}

std::map<int, int> ConvolutionNode::getUsedTilesCiHistogram() const
{
  if (!interleaved)
    return TcNode::getUsedTilesCiHistogram();
  // Filters and biases at one chain index add up: 40 and 8 tiles at index 5 give {5: 48}, while at
  // indexes 5 and 4 they give {4: 8, 5: 40}. A missing bias is skipped, and unprepared filters
  // give an empty map.
  std::map<int, int> res;
  if (convFilters)
    for (const std::shared_ptr<TileTensor>& t :
         {convFilters->getFilters(), convFilters->getBiases()})
      if (t)
        res[t->getChainIndex()] += t->getNumUsedTiles();
  return res;
}

std::pair<int64_t, int64_t> ConvolutionNode::getEstimatedMemoryUsageBytesForLazyMode() const
{
  if (interleaved) {
    // Always two slots, filters then bias, left null while the filters are not prepared.
    std::vector<std::shared_ptr<TileTensor>> list(2);
    if (convFilters) {
      list[0] = convFilters->getFilters();
      list[1] = convFilters->getBiases();
    }
    return getEstimatedMemoryUsageBytesListForLazyMode(list, true);
  }
  always_assert(weights.size() == 2);
  return getEstimatedMemoryUsageBytesListForLazyMode(weights, isBatchPackingMode());
}

void ConvolutionNode::clearHeContext()
{
  TcNode::clearHeContext();
  // Only this node's pointer is dropped; a copy of the node that shares the filters keeps them
  // alive. A later save then records that none are present.
  convFilters = nullptr;
}

std::shared_ptr<const CTileTensor>
ConvolutionNode::forwardHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("ConvolutionNode::forwardHe");
  return interleaved ? forwardHeInterleaved(inputs) : forwardHeImage2Col(inputs);
}

} // namespace norvanta
