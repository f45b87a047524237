/*
 * Works out how a convolution lies on a packed input: which packed dimensions hold rows, columns,
 * channels and filters, how a stride is split, whether the input needs a new external size, and
 * how the output is laid out. calculateConvInfo gathers the strides and sizes into a ConvInfo that
 * the padding and output mapping steps read afterwards. Those steps therefore depend on state set
 * earlier on the node, such as rowsDim, colsDim, filtersDim and convInfo. requiresClear and
 * requiresDuplicate then tell what must be done to the input before it is convolved.
 */
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"

#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTConvConfig.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

bool channelsLastOf(const TcNode& node)
{
  return node.getTensorCircuitConfig().channelsLast;
}

} // namespace

int ConvolutionNode::getRowsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  return mapping.origToPackedDim(node.getInputShapes().at(0).getHeightDim(channelsLastOf(node)));
}

int ConvolutionNode::getColsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  return mapping.origToPackedDim(node.getInputShapes().at(0).getWidthDim(channelsLastOf(node)));
}

int ConvolutionNode::getChannelsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  return mapping.origToPackedDim(node.getInputShapes().at(0).getChannelsDim(channelsLastOf(node)));
}

namespace {

// Output j of an interleaved dimension of external size e lands where input stride·j
// lies, in tile stride·j mod e at slot stride·j / e: with a stride that divides e the
// outputs take e / stride tiles, whose slots must hold all of them. Where the padding
// lets the last windows start past the image, that is more than the image's tiles give.
bool holdsOutputs(int externalSize, int tileSize, int stride, int outputSize)
{
  return externalSize % stride == 0 &&
         static_cast<int64_t>(externalSize / stride) * tileSize >= outputSize;
}

} // namespace

// Finds an external size at which the dimension can be strided across tiles. With 16 elements in
// tiles of 8, stride 2 and 9 outputs, it starts from 2, already a multiple of the stride, then
// rises to 2 * ceil(9 / 8) = 4, as one tile of 8 slots could not hold the ninth output.
int ConvolutionNode::getRequiredExternalSize(const TTDim& dim, int stride, int outputSize)
{
  const int n = dim.getOriginalSize();
  const int t = dim.getTileSize();
  int e = MathUtils::integerDivisionCeil(n, t);
  // A single output sits at slot 0 of tile 0 whatever the stride, so no rounding is needed for it.
  if (e >= n || outputSize == 1)
    return e;
  if (e % stride != 0)
    e += stride - e % stride;
  e = std::max(e, stride * MathUtils::integerDivisionCeil(outputSize, t));
  // Past the image's size every element sits alone in its tile, which holds any output.
  return std::min(e, n);
}

bool ConvolutionNode::isCurrExternalSizeOk(const TTDim& dim, int stride, int outputSize)
{
  const int e = dim.getExternalSize();
  return e >= dim.getOriginalSize() || outputSize == 1 ||
         holdsOutputs(e, dim.getTileSize(), stride, outputSize);
}

// Returns -1 when the dimension can stay as it is. Internal stride modes get -1 in any case, since
// they deal with an awkward external size by splitting the stride in calculateStrideInfo instead.
int ConvolutionNode::getModifiedInterleavedExternalSize(const std::string& mode, const TTDim& dim,
                                                        int stride, int outputSize)
{
  if (NeuralNetModes::isConvInternalStride(mode) || isCurrExternalSizeOk(dim, stride, outputSize))
    return -1;
  return getRequiredExternalSize(dim, stride, outputSize);
}

// Returns the stride across tiles first and the stride inside them second; their product is the
// full stride. In an internal stride mode, external size 2 with stride 4 gives {2, 2}, while
// external size 8 with stride 4 gives {4, 1}.
std::pair<int, int> ConvolutionNode::calculateStrideInfo(const std::string& mode, const TTDim& dim,
                                                         int stride, int outputSize)
{
  if (!NeuralNetModes::isConvInternalStride(mode))
    return {stride, 1};
  always_assert(dim.isInterleaved());
  always_assert(MathUtils::isPowerOf2(stride));
  const int externalSize = dim.getExternalSize();
  if (externalSize >= dim.getOriginalSize() || outputSize == 1)
    return {stride, 1};
  // As both numbers are powers of two, an external size that is not a multiple of the stride must
  // be smaller than it and divide it, which makes the division below exact and its result at least
  // 2.
  always_assert(MathUtils::isPowerOf2(externalSize));
  if (externalSize % stride == 0)
    return {stride, 1};
  // Move a whole external size across tiles and the rest of the stride inside them.
  return {externalSize, stride / externalSize};
}

std::tuple<int, int, int> ConvolutionNode::calculateConvInfoForDim(const std::string& mode,
                                                                   const TTDim& dim, int stride,
                                                                   int outputSize)
{
  always_assert(dim.isInterleaved());
  const auto [across, internal] = calculateStrideInfo(mode, dim, stride, outputSize);
  return {internal, across, getModifiedInterleavedExternalSize(mode, dim, stride, outputSize)};
}

ConvInfo ConvolutionNode::calculateConvInfo(const std::string& mode, const TTShape& inputShape,
                                            const TensorDimensionMapping& inputMapping,
                                            const Sliding2DNode& node)
{
  const int r = getRowsDim(inputMapping, node);
  const int c = getColsDim(inputMapping, node);
  const bool cl = channelsLastOf(node);
  const PlainShape& out = node.getOutputShape();
  ConvInfo info;
  const auto [rowsInternal, rowsAcross, rowsExt] =
      calculateConvInfoForDim(mode, inputShape.getDim(r), node.getStrideRows(), out.getHeight(cl));
  const auto [colsInternal, colsAcross, colsExt] =
      calculateConvInfoForDim(mode, inputShape.getDim(c), node.getStrideCols(), out.getWidth(cl));
  info.strideRows = rowsAcross;
  info.internalStrideRows = rowsInternal;
  info.strideCols = colsAcross;
  info.internalStrideCols = colsInternal;
  // Left empty, the vector tells the other methods that no remap takes place. Once one of the two
  // dimensions changes it is filled, and -1 marks the dimensions to leave alone.
  if (rowsExt != -1 || colsExt != -1) {
    info.requiredExternalSizes.assign(inputShape.getNumDims(), -1);
    info.requiredExternalSizes.at(r) = rowsExt;
    info.requiredExternalSizes.at(c) = colsExt;
  }
  return info;
}

TensorDimensionMapping
ConvolutionNode::getFlattenedTensorLayout(const TensorDimensionMapping& mapping)
{
  std::vector<std::optional<int>> res;
  for (const std::optional<int>& e : mapping.getPackedToOrigMapping())
    if (e || res.empty() || res.back())
      res.push_back(e);
  return TensorDimensionMapping(res);
}

// Walks the layout from before flattening and merges each run of unmapped dimensions in place. For
// [h, none, none, w, none, none, b] it calls flatten(1, 3) and then flatten(3, 5): the second run
// began at 4, but the first merge moved it down by one. The result must agree with
// getFlattenedTensorLayout.
void ConvolutionNode::flattenCTileTensor(CTileTensor& tensor, const TensorDimensionMapping& mapping)
{
  const std::vector<std::optional<int>>& list = mapping.getPackedToOrigMapping();
  const int n = static_cast<int>(list.size());
  int runStart = -1;
  int removed = 0;
  for (int j = 0; j <= n; ++j) {
    const bool unmapped = j < n && !list[j];
    if (unmapped) {
      if (runStart < 0)
        runStart = j;
      continue;
    }
    if (runStart >= 0) {
      tensor.flatten(runStart - removed, j - removed);
      removed += j - runStart - 1;
      runStart = -1;
    }
  }
}

std::vector<std::optional<int>>
ConvolutionNode::insertInternalStrideDims(std::vector<std::optional<int>> packedToOrig, int rowsDim,
                                          int colsDim)
{
  // The larger position first, so that the smaller one still points where it should.
  packedToOrig.insert(packedToOrig.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
  packedToOrig.insert(packedToOrig.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  return packedToOrig;
}

// Asks about the shape the convolution will receive, not the one the node was given. The changes
// are made on a copy, so the caller's shape keeps its sizes and flags.
bool ConvolutionNode::deducePhysicalPadding(const TTShape& inputShape, const ConvInfo& info,
                                            const Padding2d& padding, int rowsDim, int colsDim,
                                            bool clear)
{
  TTShape inputShapeCopy = inputShape;
  if (!info.requiredExternalSizes.empty()) {
    // The layout that the remap of the forward pass produces.
    inputShapeCopy.clearUnknowns();
    for (int dim : {rowsDim, colsDim}) {
      const int size = info.requiredExternalSizes.at(dim);
      if (size == -1)
        continue;
      always_assert(inputShapeCopy.getDim(dim).isInterleaved());
      inputShapeCopy.getDim(dim).setInterleavedExternalSize(size);
    }
  } else if (clear) {
    inputShapeCopy.clearUnknowns();
  }
  return TTConvConfig::supportsPhysicalPadding(inputShapeCopy, padding, rowsDim, colsDim);
}

int ConvolutionNode::getFiltersDim() const
{
  if (isDepthwise())
    return -1;
  const HeTensorMetadata& in = getInputMetadata(0);
  const std::string mode = getMode();
  if (!NeuralNetModes::isConvInternalStrideFlattening(mode))
    return in.tensorDimensionMapping.getUnmappedPackedDimWithLargestTile(in.ttShape);
  const bool cl = isChannelsLast();
  const PlainShape& s = inputShapes.at(0);
  const std::optional<int> h = s.getHeightDim(cl), w = s.getWidthDim(cl), ch = s.getChannelsDim(cl),
                           b = 0, none;
  using L = std::vector<std::optional<int>>;
  // Each layout is paired with the unmapped dimension that takes the filters. The set is closed
  // under the convolution: [h, ch, w, none, b] comes out as [h, none, w, ch, b] without internal
  // strides and as [h, none, w, none, ch, b] with them, both listed here, so such convolutions can
  // follow one another.
  const std::pair<L, int> layouts[] = {{{h, ch, w, none, b}, 3},
                                       {{h, none, w, ch, b}, 1},
                                       {{h, none, ch, w, none, b}, 4},
                                       {{h, none, w, none, ch, b}, 1}};
  const L& actual = in.tensorDimensionMapping.getPackedToOrigMapping();
  for (const auto& [layout, dim] : layouts)
    if (actual == layout)
      return dim;
  throw std::runtime_error(
      "Internal: unsupported input layout for ConvInternalStrideFlattening mode: " +
      in.tensorDimensionMapping.toString(VERBOSITY_REGULAR));
}

TensorDimensionMapping ConvolutionNode::calculateOutputMappingInterleavedAfterConv() const
{
  std::vector<std::optional<int>> list = getInputMapping().getPackedToOrigMapping();
  if (!isDepthwise()) {
    // The channels are summed away and the filters become the output channels.
    list.at(channelsDim).reset();
    list.at(filtersDim) = inputShapes.at(0).getChannelsDim(isChannelsLast());
  }
  if (convInfo.hasInternalStrides())
    list = insertInternalStrideDims(std::move(list), rowsDim, colsDim);
  return TensorDimensionMapping(list);
}

TensorDimensionMapping ConvolutionNode::calculateOutputMappingInterleaved() const
{
  TensorDimensionMapping m = calculateOutputMappingInterleavedAfterConv();
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return getFlattenedTensorLayout(m);
  return m;
}

void ConvolutionNode::deduceTTConvolutionPhysicalPadding()
{
  if (padding.allZero())
    return;
  physicalPadding = deducePhysicalPadding(
      getInputMetadata(0).ttShape, convInfo, padding, rowsDim, colsDim,
      requiresClearIfNoPhysicalPadding() || getNeuralNetConfig().getClearForPhysicalPadding());
}

bool ConvolutionNode::requiresClearIfNoPhysicalPadding() const
{
  if (filtersDim == -1)
    return false;
  return getInputMetadata(0).ttShape.getDim(filtersDim).getAreUnusedSlotsUnknown();
}

// With physical padding the whole shape is checked for unknown values in unused slots; without it,
// just the filter dimension is.
bool ConvolutionNode::requiresClear() const
{
  if (physicalPadding)
    return getInputMetadata(0).ttShape.containsUnknownUnusedSlots();
  return requiresClearIfNoPhysicalPadding();
}

// The filters lie along this dimension, so each of its slots must hold a copy of the input for its
// filter to multiply.
bool ConvolutionNode::requiresDuplicate() const
{
  if (filtersDim == -1)
    return false;
  return !getInputMetadata(0).ttShape.getDim(filtersDim).isFullyDuplicated();
}

} // namespace norvanta
