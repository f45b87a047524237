/*
 * Cuts ranges out of selected axes of one tensor, in plain form or in tiles, and can fold a
 * following slice into itself. The three lists run in parallel, entry k giving one axis with its
 * start and end. Validation checks them against the input shape and derives the output shape;
 * forwardHe uses the input mapping to find the packed dimension behind an axis. Loading and
 * absorbing work on temporaries and assign the lists last, so a failure leaves them as they were.
 */
#include "norvanta/ai/tc/nodes/SliceNode.h"

#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace norvanta {

SliceNode::~SliceNode() = default;

std::streamoff SliceNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeInt32Vector(out, starts);
  BinIoUtils::writeInt32Vector(out, ends);
  BinIoUtils::writeInt32Vector(out, axes);
  // The 12 bytes are the three 4-byte counts. A slice of one axis adds 12 + 4 * 3 = 24 bytes to
  // the base record.
  return res + 12 + 4 * static_cast<std::streamoff>(starts.size() + ends.size() + axes.size());
}

std::streamoff SliceNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const std::function<void()> commitBase = readBaseRecord(in);
  std::vector<int32_t> s = BinIoUtils::readInt32Vector(in, maxListLength);
  std::vector<int32_t> e = BinIoUtils::readInt32Vector(in, maxListLength);
  std::vector<int32_t> a = BinIoUtils::readInt32Vector(in, maxListLength);
  commitBase();
  starts = std::move(s);
  ends = std::move(e);
  axes = std::move(a);
  return in.tellg() - start;
}

void SliceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  const std::string id = "Node " + getStringId() + ": ";
  if (starts.size() != axes.size() || ends.size() != axes.size())
    throw std::invalid_argument(id + "starts, ends and axes must have the same length, got " +
                                std::to_string(starts.size()) + ", " +
                                std::to_string(ends.size()) + " and " +
                                std::to_string(axes.size()));
  std::vector<int> sizes = in.getShape();
  for (size_t k = 0; k < axes.size(); ++k) {
    const int a = axes[k];
    if (a < 0 || a >= in.getOrder())
      throw std::invalid_argument(id + "axis " + std::to_string(a) + " is outside the order " +
                                  std::to_string(in.getOrder()) + " of the input");
    // A dynamic size (-1) is not known until run time: only the lower bounds apply.
    const int size = in.getDimSize(a);
    const bool known = size >= 0;
    if (starts[k] < 0 || starts[k] >= ends[k] || (known && ends[k] > size))
      throw std::invalid_argument(id + "illegal range [" + std::to_string(starts[k]) + ", " +
                                  std::to_string(ends[k]) + ") of axis " + std::to_string(a) +
                                  " of size " + std::to_string(size));
    // Ends are exclusive, so the range [2, 5) leaves size 3. This also gives a dynamic axis a
    // fixed output size.
    sizes[a] = ends[k] - starts[k];
  }
  outputShape = in.copyWithNewDimSizes(sizes);
}

void SliceNode::stepInitHe()
{
  TcNode::stepInitHe();
  outputMetadata.tensorDimensionMapping = getInputMapping();
}

DoubleTensor SliceNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("SliceNode::tcComputeForwardPlain");
  return inputs.at(0).getMultiDimSlice(std::vector<int>(starts.begin(), starts.end()),
                                       std::vector<int>(ends.begin(), ends.end()),
                                       std::vector<int>(axes.begin(), axes.end()));
}

std::shared_ptr<const CTileTensor> SliceNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("SliceNode::forwardHe");
  const CTileTensor& input = *inputs.at(0);
  // An empty list slices nothing, and the whole-tile path below reads entry 0, so it needs at
  // least one axis.
  if (axes.empty())
    return std::make_shared<CTileTensor>(input);
  const TensorDimensionMapping& m = getInputMapping();
  const TTShape& shape = input.getShape();
  std::vector<int> packedAxes;
  bool moveSlots = false;
  for (size_t k = 0; k < axes.size(); ++k) {
    // The lists name original dimensions, while the tile tensor is cut by packed ones.
    const int p = m.origToPackedDim(axes[k]);
    packedAxes.push_back(p);
    shape.allowDimPacking(p, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                          {UNKNOWN_VALUES_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG,
                           CUSTOM_DUPLICATED_DIM_FLAG},
                          "SliceLayer");
    if (isVerbose())
      std::cout << "   Slicing dim " << p << " into the range [" << starts[k] << "," << ends[k]
                << ")" << std::endl;
    const TTDim& dim = shape.getDim(p);
    // With tile size 8, a start of 16 has remainder 0 and can take whole tiles, but a start of 3
    // falls inside a tile and needs slots moved. An interleaved dimension does not set the flag.
    // One unaligned axis is enough to send the whole slice through TTRemapOps.
    if (!dim.isInterleaved() && starts[k] % dim.getTileSize() != 0)
      moveSlots = true;
  }
  if (moveSlots)
    return std::make_shared<CTileTensor>(
        TTRemapOps::getSlice(input, std::vector<int>(starts.begin(), starts.end()),
                             std::vector<int>(ends.begin(), ends.end()), packedAxes));
  // Aligned starts: the result is assembled from whole tiles.
  auto res =
      std::make_shared<CTileTensor>(input.getSlice(packedAxes[0], starts[0], ends[0] - starts[0]));
  // Further axes are cut one after another from the previous result. For distinct axes the order
  // does not matter, since cutting one dimension leaves the positions along the others as they
  // were.
  for (size_t k = 1; k < axes.size(); ++k)
    *res = res->getSlice(packedAxes[k], starts[k], ends[k] - starts[k]);
  return res;
}

// Entries of next count from the start of the range kept here, so they are shifted by that start.
// If this node keeps [2, 10) of an axis and next keeps [1, 4) of the result, the merged range is
// [3, 6).
void SliceNode::absorb(const SliceNode& next)
{
  const std::string id = "Node " + next.getStringId() + ": ";
  if (next.starts.size() != next.axes.size() || next.ends.size() != next.axes.size())
    throw std::invalid_argument(id + "starts, ends and axes must have the same length");
  std::vector<int32_t> s = starts, e = ends, a = axes;
  for (size_t j = 0; j < next.axes.size(); ++j) {
    const auto it = std::find(a.begin(), a.end(), next.axes[j]);
    if (it == a.end()) {
      // This node leaves the axis whole, so next's range already counts from the input's start and
      // is taken as it stands. It is not checked here; stepValidateAndInitPlainInfo does that once
      // the input shape is set.
      a.push_back(next.axes[j]);
      s.push_back(next.starts[j]);
      e.push_back(next.ends[j]);
      continue;
    }
    const size_t k = it - a.begin();
    // The second range is relative to the first: it must stay inside it.
    if (next.starts[j] < 0 || next.starts[j] >= next.ends[j] || next.ends[j] > e[k] - s[k])
      throw std::invalid_argument(id + "illegal range [" + std::to_string(next.starts[j]) +
                                  ", " + std::to_string(next.ends[j]) + ") of axis " +
                                  std::to_string(next.axes[j]) + " of size " +
                                  std::to_string(e[k] - s[k]));
    // The end is updated before the start because both are offsets from the old s[k]. In the
    // example above, e becomes 2 + 4 = 6 and then s becomes 2 + 1 = 3.
    e[k] = s[k] + next.ends[j];
    s[k] = s[k] + next.starts[j];
  }
  starts = std::move(s);
  ends = std::move(e);
  axes = std::move(a);
}

} // namespace norvanta
