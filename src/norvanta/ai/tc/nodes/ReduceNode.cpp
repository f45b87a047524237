/*
 * Reduces a tensor along one axis, by plain arithmetic or by summing packed dimensions of an
 * encrypted tile tensor. Plain validation must come first, as it settles the axis that
 * initialisation then translates into packed dimensions; the encrypted passes work from those. A
 * mean is encrypted as a plain sum, with the missing division kept in the ratio between the output
 * and input scale factors, so that ratio must stay equal to the axis size.
 */
#include "norvanta/ai/tc/nodes/ReduceNode.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <stdexcept>

namespace norvanta {

ReduceNode::~ReduceNode() = default;
ReduceSumNode::~ReduceSumNode() = default;
ReduceMeanNode::~ReduceMeanNode() = default;

std::streamoff ReduceNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeInt32(out, axis);
  BinIoUtils::writeBool(out, keepDims);
  BinIoUtils::writeInt32Vector(out, reducedDims);
  BinIoUtils::writeInt32(out, reducedDimSize);
  // The 13 bytes are 4 for axis, 1 for keepDims, 4 for the vector's length and 4 for
  // reducedDimSize. Two reduced dimensions add 8, giving 21 beyond the base record. Adding a field
  // means changing this sum too.
  return res + 13 + 4 * static_cast<std::streamoff>(reducedDims.size());
}

std::streamoff ReduceNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reads the base record but holds back its effect; commitBase runs after the last read, so a
  // failing read changes neither the base fields nor these.
  const std::function<void()> commitBase = readBaseRecord(in);
  const int32_t a = BinIoUtils::readInt32(in);
  const bool keep = BinIoUtils::readBool(in);
  std::vector<int32_t> dims = BinIoUtils::readInt32Vector(in, maxReducedDims);
  const int32_t size = BinIoUtils::readInt32(in);
  commitBase();
  axis = a;
  keepDims = keep;
  reducedDims = std::move(dims);
  reducedDimSize = size;
  return in.tellg() - start;
}

void ReduceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // Must precede the indexing below, which uses axis as a position in sizes.
  axis = validateAxis(axis);
  const PlainShape& in = inputShapes.at(0);
  std::vector<int> sizes = in.getShape();
  // For shape {8, 16, 32} and axis 1 this gives {8, 1, 32} when the dimension is kept and {8, 32}
  // when it is not. Shape {8, 16} without keepDims would leave {8}, which is refused.
  if (keepDims)
    sizes.at(axis) = 1;
  else
    sizes.erase(sizes.begin() + axis);
  if (sizes.size() < 2)
    throw std::runtime_error("Cannot reduce a tensor of shape " + in.toString(VERBOSITY_REGULAR) +
                             " and not keep the reduced dim, tensor must be at least 2D");
  outputShape = in.copyWithNewDimSizes(sizes);
}

std::optional<TcValueBounds> ReduceNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  // A shape without a batch dimension never equals the axis here, so its bounds are computed.
  if (inputShapes.at(0).getBatchDim() == std::optional<int>(axis))
    return std::nullopt;
  return boundNonNegativeSums(inputs);
}

void ReduceNode::stepInitHe()
{
  TcNode::stepInitHe();
  const TensorDimensionMapping& in = getInputMapping();
  // Looked up in the input's mapping, before the axis is removed from the output's copy. One axis
  // may occupy several packed dimensions.
  std::vector<int32_t> dims(in.origToPackedDims(axis).begin(), in.origToPackedDims(axis).end());
  TensorDimensionMapping out = in;
  if (!keepDims)
    out.removeDimsFromOrig({axis});
  reducedDims = std::move(dims);
  reducedDimSize = inputShapes.at(0).getDimSize(axis);
  outputMetadata.tensorDimensionMapping = out;
}

// Judges by the recorded input metadata, not by the tensor given to forwardHe. One reduced
// dimension with unknown slots is enough; those along other dimensions do not count.
bool ReduceNode::requiresClear() const
{
  const TTShape& shape = getInputMetadata(0).ttShape;
  for (int d : reducedDims) {
    shape.validateDimExists(d);
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  }
  return false;
}

std::shared_ptr<const CTileTensor> ReduceNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("ReduceNode::forwardHe");
  auto t = std::make_shared<CTileTensor>(*inputs.at(0));
  // Unknown values in unused slots would be summed into the result.
  if (requiresClear())
    t->clearUnknowns();
  applyReduceOp(*t);
  return t;
}

void ReduceNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                            const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                            std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("ReduceNode::backwardHe");
  always_assert(inputs.size() == 1);
  auto r = std::make_shared<CTileTensor>(*outputGradient);
  applyInverseReduceOp(*r);
  inputGradients.push_back(r);
}

void ReduceNode::applyReduceOp(CTileTensor& t) const
{
  // Successive sums cover the whole axis: if it is laid out as 4 by 3, summing over the first
  // dimension and then the second adds up all 12 positions.
  for (int d : reducedDims)
    t.sumOverDim(d);
}

void ReduceNode::applyInverseReduceOp(CTileTensor&) const
{
  throw std::runtime_error("ReduceNode::applyInverseReduceOp - not implemented.");
}

DoubleTensor ReduceSumNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("ReduceSumNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceSum(res, axis, keepDims);
  return res;
}

double ReduceMeanNode::axisSize() const { return inputShapes.at(0).getDimSize(axis); }

ScaleInfo ReduceMeanNode::getScaleInfo() const
{
  ScaleInfo res = TcNode::getScaleInfo();
  res.functionType = ScaleInfo::MULT_SCALAR;
  res.multiplier = axisSize();
  return res;
}

// Keeps output scale = input scale * n. Values 1 to 5 at scale 2 are stored as 2 to 10 and sum to
// 30, which at output scale 10 reads as their mean, 3.
void ReduceMeanNode::setInputScaleFactor(double scale, int index)
{
  always_assert(index == 0);
  const double out = scale * axisSize();
  inputScaleFactors.at(0) = scale;
  outputMetadata.scaleFactor = out;
}

// The same relation solved for the input: an output scale of 10 over 5 elements needs an input
// scale of 2.
void ReduceMeanNode::setOutputScaleFactor(double scale)
{
  const double in = scale / axisSize();
  inputScaleFactors.at(0) = in;
  outputMetadata.scaleFactor = scale;
}

DoubleTensor ReduceMeanNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("ReduceMeanNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceMean(res, axis, keepDims);
  return res;
}

std::vector<DoubleTensor> ReduceMeanNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("ReduceMeanNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res(inputs.size(), outputGradient);
  DoubleTensor& g = res.at(0);
  const int n = inputs.at(0).getDimSize(axis);
  // Each of n inputs contributes 1/n to the mean, so a gradient of 8 over n = 4 becomes 2 for
  // each.
  g.multiplyScalar(1.0 / n);
  if (!keepDims)
    g.addDim(axis, 1);
  // The axis has size 1 by now, kept or added back above. It must be widened to n before the value
  // is copied along it.
  g.resizeDim(axis, n);
  g.duplicateOverDim(axis);
  always_assert(res.at(0).getShape() == inputs.at(0).getShape());
  return res;
}

void ReduceMeanNode::applyInverseReduceOp(CTileTensor& t) const
{
  // The duplication below covers a single packed dimension, so an axis spread over several is
  // refused.
  always_assert(reducedDims.size() == 1);
  t.duplicateOverDim(reducedDims[0]);
  // Divides by the axis size and moves from the output's scale to the input's. With n = 5, input
  // scale 2 and output scale 10 the factor is 0.04: a gradient of 5, stored as 50, becomes 2,
  // which is 1 at scale 2.
  t.multiplyScalar(getInputScaleFactor(0) / (reducedDimSize * getOutputScaleFactor()));
}

} // namespace norvanta
