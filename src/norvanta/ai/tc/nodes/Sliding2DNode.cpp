/*
 * Derives the padding and the output height and width for a window that slides over a 4-D image
 * tensor, and saves and restores the window's settings. The geometry is computed without touching
 * the node, passed to a check that a derived kind can override, and then stored. Loading has two
 * stages as well: one function reads the record and returns an action that assigns it, so a
 * derived kind can read fields of its own before committing.
 */
#include "norvanta/ai/tc/nodes/Sliding2DNode.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MathUtils.h"

#include <stdexcept>

namespace norvanta {

Sliding2DNode::Sliding2DNode(const std::vector<std::string>& weightNames) : TcNode(weightNames) {}

Sliding2DNode::~Sliding2DNode() = default;

bool Sliding2DNode::isChannelsLast() const
{
  return getTensorCircuitConfig().channelsLast;
}

std::streamoff Sliding2DNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  // The order must match the one in which readSlidingRecord assigns v[0] to v[4].
  for (int32_t v : {filterRows, filterCols, strideRows, strideCols, paddingType})
    BinIoUtils::writeDimInt(out, v);
  padding.save(out);
  return out.tellp() - start;
}

std::streamoff Sliding2DNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The second pair of parentheses runs the returned commit action, after the reading has
  // succeeded.
  readSlidingRecord(in)();
  return in.tellg() - start;
}

std::function<void()> Sliding2DNode::readSlidingRecord(std::istream& in)
{
  std::function<void()> commitBase = readBaseRecord(in);
  int32_t v[5];
  for (int32_t& x : v)
    x = BinIoUtils::readDimInt(in);
  Padding2d p;
  p.load(in);
  // The values are captured by copy because v and p are gone when the action runs. It also holds
  // this, so it must run while the node is alive.
  return [this, commitBase = std::move(commitBase), v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3],
          v4 = v[4], p] {
    commitBase();
    filterRows = v0;
    filterCols = v1;
    strideRows = v2;
    strideCols = v3;
    paddingType = v4;
    padding = p;
  };
}

void Sliding2DNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  auto [settled, out] = computeWindowGeometry();
  checkSettledPadding(settled);
  // The padding type stays as it was, so with type 1 a later validation derives the padding again
  // from the new input size instead of reusing this one.
  padding = settled;
  outputShape = std::move(out);
}

void Sliding2DNode::checkSettledPadding(const Padding2d&) const {}

std::pair<Padding2d, PlainShape> Sliding2DNode::computeWindowGeometry() const
{
  const PlainShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw std::runtime_error(
        "Convolution or average pooling layers must have a 4D input, received the following "
        "input: " +
        in.toString(VERBOSITY_REGULAR));
  // A window or stride of 0 would divide by zero in the geometry below.
  if (filterRows < 1 || filterCols < 1)
    throw std::invalid_argument("In node " + getStringId() + ": window size " +
                                std::to_string(filterRows) + "x" + std::to_string(filterCols) +
                                " must be at least 1x1");
  if (strideRows < 1 || strideCols < 1)
    throw std::invalid_argument("In node " + getStringId() + ": strides " +
                                std::to_string(strideRows) + "," + std::to_string(strideCols) +
                                " must be at least 1");
  const bool cl = isChannelsLast();
  const int height = in.getHeight(cl);
  const int width = in.getWidth(cl);
  Padding2d settled = padding;
  if (paddingType == 0)
    settled = Padding2d();
  else if (paddingType == 1)
    settled = Padding2d::same(height, width, filterRows, filterCols, strideRows, strideCols);
  const int outHeight =
      MathUtils::getConvolutionOutputSize(height, filterRows, strideRows, settled.up, settled.down);
  const int outWidth = MathUtils::getConvolutionOutputSize(width, filterCols, strideCols,
                                                           settled.left, settled.right);
  if (outHeight < 1 || outWidth < 1)
    throw std::invalid_argument("In node " + getStringId() + ": output size " +
                                std::to_string(outHeight) + "x" + std::to_string(outWidth) +
                                " must be at least 1x1 (window larger than the padded input)");
  // Starting from the input shape keeps its batch and channel sizes; a derived kind that changes
  // the channels sets them afterwards.
  PlainShape out = in;
  out.setHeight(outHeight, cl);
  out.setWidth(outWidth, cl);
  return {settled, out};
}

} // namespace norvanta
