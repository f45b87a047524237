/*
 * Average pooling in plain and under HE, where the encrypted pass computes window sums and leaves
 * the division to the scale factors. stepInitHe finds the packed dimensions of rows, columns and
 * channels, derives the convolution layout and the output mapping, and decides on physical
 * padding; forwardHe relies on all of these. The plain pass divides by the full window size
 * explicitly, so both passes stand for the same values. Much of the layout work is shared with
 * ConvolutionNode through its static helpers.
 */
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"

#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"
#include "norvanta/math/tiletensor/TTConvolutionInterleaved.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <stdexcept>
#include <string>

namespace norvanta {

AveragePoolingNode::AveragePoolingNode() : TcNodeKind(std::vector<std::string>{}) {}

AveragePoolingNode::~AveragePoolingNode() = default;

void AveragePoolingNode::checkSettledPadding(const Padding2d& settled) const
{
  // With one padded row above and one padded column to the left, a 3x3 window at the corner covers
  // 4 image cells: an inside-only average divides by 4, this node by 9. Without padding the two
  // agree, so nothing is refused.
  if (!averagesInsideOnly || settled.allZero())
    return;
  throw std::runtime_error(
      "Keras layer " + getName() + " (AveragePooling2D, padding \"same\") pads its input: rows " +
      std::to_string(settled.up) + " above and " + std::to_string(settled.down) +
      " below, columns " + std::to_string(settled.left) + " left and " +
      std::to_string(settled.right) +
      " right; Keras averages a window that overlaps the padding over its cells inside the "
      "image, while this pooling divides every window by its size, " +
      std::to_string(getWindowSize()) +
      "; use padding \"valid\", or a pool size equal to the strides that divides the input");
}

std::streamoff AveragePoolingNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  Sliding2DNode::save(out);
  convInfo.save(out);
  BinIoUtils::writeBool(out, physicalPadding);
  for (int32_t v : {rowsDim, colsDim, channelsDim})
    BinIoUtils::writeDimInt(out, v);
  return out.tellp() - start;
}

std::streamoff AveragePoolingNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The sliding part comes back as a function that is run after the remaining reads, so a throw
  // from one of those comes before the fields below are assigned. The reads must follow the order
  // in save.
  const std::function<void()> commitSliding = readSlidingRecord(in);
  ConvInfo info;
  info.load(in);
  const bool physical = BinIoUtils::readBool(in);
  int32_t dims[3];
  for (int32_t& v : dims)
    v = BinIoUtils::readDimInt(in);
  commitSliding();
  convInfo = std::move(info);
  physicalPadding = physical;
  rowsDim = dims[0];
  colsDim = dims[1];
  channelsDim = dims[2];
  return in.tellg() - start;
}

DoubleTensor
AveragePoolingNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("AveragePoolingNode::tcComputeForwardPlain");
  const bool cl = isChannelsLast();
  DoubleTensor image = inputs.at(0);
  // Brings either channel layout to one order with rows and columns in front, as the pooling
  // expects; the reorder after the pooling is the inverse permutation and restores the input's
  // layout.
  image.reorderDims(cl ? std::vector<int>{1, 2, 3, 0} : std::vector<int>{2, 3, 1, 0});
  DoubleTensor res;
  // Sums divided by the full window, as the encrypted pass's scale factor does, also
  // where a window overlaps the padding.
  image.calcSumPooling(res, filterRows, filterCols, strideRows, strideCols, padding);
  res.reorderDims(cl ? std::vector<int>{3, 0, 1, 2} : std::vector<int>{3, 2, 0, 1});
  res.multiplyScalar(1.0 / getWindowSize());
  return res;
}

// Tells the scale computation that the output is larger than the average by the window size. A 2x2
// window over 1, 2, 3 and 6 yields the sum 12, which at a relative scale of 4 reads as the average
// 3.
ScaleInfo AveragePoolingNode::getScaleInfo() const
{
  ScaleInfo res;
  res.functionType = ScaleInfo::MULT_SCALAR;
  res.multiplier = static_cast<double>(getWindowSize());
  res.exponent = 1.0;
  return res;
}

// Pooling does not mix channels, so the factors per feature hold for input and output alike; the
// window size is accounted for in the overall scale factor instead.
void AveragePoolingNode::updatePerFeatureScaleFactors(const std::vector<double>& factors, bool)
{
  inputPerFeatureScaleFactors = factors;
  outputPerFeatureScaleFactors = factors;
}

void AveragePoolingNode::setInputScaleFactor(double factor, int index)
{
  inputScaleFactors.at(index) = factor;
  // An input factor of 10 with a 2x3 window gives an output factor of 60. setOutputScaleFactor
  // goes the other way, from 60 back to 10, and the two must stay inverse to each other.
  outputMetadata.scaleFactor = filterRows * factor * filterCols;
}

void AveragePoolingNode::setOutputScaleFactor(double factor)
{
  inputScaleFactors.at(0) = factor / getWindowSize();
  outputMetadata.scaleFactor = factor;
}

int AveragePoolingNode::getMinApplicableTileOrder() const
{
  // The four dimensions are batch, rows, columns and channels.
  always_assert(inputShapes.at(0).getOrder() == 4);
  return 4;
}

void AveragePoolingNode::stepInitHe()
{
  // The order matters: the dimension indices and convInfo must be set before getLayoutAfterPooling
  // and deduceTTConvolutionPhysicalPadding, which read them.
  TcNode::stepInitHe();
  const HeTensorMetadata& in = getInputNodes().at(0)->getOutputMetadata();
  rowsDim = ConvolutionNode::getRowsDim(in.tensorDimensionMapping, *this);
  colsDim = ConvolutionNode::getColsDim(in.tensorDimensionMapping, *this);
  channelsDim = ConvolutionNode::getChannelsDim(in.tensorDimensionMapping, *this);
  convInfo =
      ConvolutionNode::calculateConvInfo(getMode(), in.ttShape, in.tensorDimensionMapping, *this);
  outputMetadata.tensorDimensionMapping =
      NeuralNetModes::isConvInternalStrideFlattening(getMode())
          ? ConvolutionNode::getFlattenedTensorLayout(getLayoutAfterPooling())
          : getLayoutAfterPooling();
  deduceTTConvolutionPhysicalPadding();
}

TensorDimensionMapping AveragePoolingNode::getLayoutAfterPooling() const
{
  const TensorDimensionMapping& in = getInputMapping();
  // Without internal strides pooling leaves the packed dimensions where they were; otherwise the
  // mapping gains the internal stride dimensions of rows and columns. This is the layout before
  // any flattening.
  if (!convInfo.hasInternalStrides())
    return in;
  return TensorDimensionMapping(
      ConvolutionNode::insertInternalStrideDims(in.getPackedToOrigMapping(), rowsDim, colsDim));
}

void AveragePoolingNode::deduceTTConvolutionPhysicalPadding()
{
  if (padding.allZero())
    return;
  physicalPadding = ConvolutionNode::deducePhysicalPadding(
      getInputMetadata(0).ttShape, convInfo, padding, rowsDim, colsDim,
      getNeuralNetConfig().getClearForPhysicalPadding());
}

std::shared_ptr<const CTileTensor>
AveragePoolingNode::forwardHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("AveragePoolingNode::forwardHe");
  const std::shared_ptr<const CTileTensor>& input = inputs.at(0);
  std::shared_ptr<const CTileTensor> x = input;
  // Either the interleaved dimensions are resized to the external sizes convInfo asks for, or,
  // when padding relies on unused slots that may hold unknown values, those slots are cleared.
  // Clearing works on a copy because the input is shared and const.
  if (!convInfo.requiredExternalSizes.empty()) {
    x = std::make_shared<CTileTensor>(
        TTRemapOps::getModifyInterleavedDims(*input, convInfo.requiredExternalSizes, 1.0));
  } else if (physicalPadding && getInputMetadata(0).ttShape.containsUnknownUnusedSlots()) {
    auto cleared = std::make_shared<CTileTensor>(*input);
    cleared->clearUnknowns();
    x = cleared;
  }
  CTileTensor result(x->getHeContext());
  {
    NorvantaTimer sumPool("intermeanpool:sum-pool");
    TTConvConfig config(x->getHeContext(), x->getShape(), 0, false);
    config.imageDims[0].filterSize = filterRows;
    config.imageDims[1].filterSize = filterCols;
    // Channels are not summed, so every channel is pooled by itself.
    config.setStrides(convInfo.strideRows, convInfo.strideCols)
        .setInternalStrides(convInfo.internalStrideRows, convInfo.internalStrideCols)
        .setDims(rowsDim, colsDim, -1, {channelsDim})
        .setPadding(padding)
        .setSumOverChannels(false);
    // No filter tensors are passed, and nothing here divides by the window size: the result is the
    // plain window sum, made an average by the output scale factor.
    TTConvFilters filters(config, nullptr, nullptr);
    result = TTConvolutionInterleaved(x, filters).getConvolution();
  }
  // Flattening needs the layout the result has now, with its internal stride dimensions, and not
  // the already flattened mapping that stepInitHe put in the output metadata.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    ConvolutionNode::flattenCTileTensor(result, getLayoutAfterPooling());
  return std::make_shared<CTileTensor>(std::move(result));
}

} // namespace norvanta
