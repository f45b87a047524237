/*
 * Joins two tensors along one axis, as plain tensors and as encrypted tiles, and cuts the output
 * gradient back into the inputs' parts. Validation settles the axis and the output shape, and
 * stepInitHe then translates the axis into a packed dimension, on which performBinaryOp and
 * backwardHe work. Both directions rely on input 0 taking the low end of the axis and input 1
 * following it. The encrypted path also needs equal scales on both inputs, which getScaleInfo
 * requests and backwardHe checks.
 */
#include "norvanta/ai/tc/nodes/ConcatNode.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <stdexcept>

namespace norvanta {

ConcatNode::~ConcatNode() = default;

void ConcatNode::stepConfigurePacking(TcPacking& packing)
{
  const int other = getIndexOfOther();
  const int main = 1 - other;
  const HeTensorMetadata& in = inputNodes.at(main)->getOutputMetadata();
  const TensorDimensionMapping& m = in.tensorDimensionMapping;
  const int d = m.origToPackedDim(axis);
  TTShape s = in.ttShape.getIncompleteTileSizesAndInterleaved();
  const TTDim old = s.getDim(d);
  // The operands may differ in length along the joined dimension, so it is passed as -1, keeping
  // only the main operand's tile size and interleaving. Passing the main operand's own size here
  // would ask the other input for a length it need not have.
  TTDim open(-1, old.getTileSize());
  open.setInterleaved(old.isInterleaved(), 1);
  s.getDim(d) = open;
  binaryOpInfo.outputMapping = m;
  remapInputIfNeeded(packing, m, s, other);
}

std::streamoff ConcatNode::save(std::ostream& out) const
{
  std::streamoff res = BinaryOpNode::save(out);
  BinIoUtils::writeInt32(out, axis);
  BinIoUtils::writeInt32(out, packedAxis);
  // The 8 is the two int32 fields just written, so a field added here must raise it.
  return res + 8;
}

std::streamoff ConcatNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reads the base record without applying it; the commit runs only after both integers are in, so
  // a short read leaves the node as it was.
  const std::function<void()> commitBinary = readBinaryRecord(in);
  const int32_t a = BinIoUtils::readInt32(in);
  const int32_t p = BinIoUtils::readInt32(in);
  commitBinary();
  axis = a;
  packedAxis = p;
  return in.tellg() - start;
}

void ConcatNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  axis = validateAxis(axis);
  const PlainShape& a = inputShapes.at(0);
  const PlainShape& b = inputShapes.at(1);
  // The orders are compared first, and the loop stops at the first mismatch, so b is never asked
  // for a dimension it does not have.
  bool same = a.getOrder() == b.getOrder();
  for (int d = 0; same && d < a.getOrder(); ++d)
    same = d == axis || a.getDimSize(d) == b.getDimSize(d);
  if (!same)
    throw std::runtime_error("The two inputs of Concat layer must be of the same shape along the "
                             "non-concatenated axis, received inputs " +
                             a.toString(VERBOSITY_REGULAR) + " and " +
                             b.toString(VERBOSITY_REGULAR) + " with axis " + std::to_string(axis));
  std::vector<int> sizes = a.getShape();
  // Only the joined axis grows: [2, 3, 4] and [2, 5, 4] with axis 1 give [2, 8, 4].
  sizes[axis] = a.getDimSize(axis) + b.getDimSize(axis);
  outputShape = a.copyWithNewDimSizes(sizes);
}

void ConcatNode::stepInitHe()
{
  BinaryOpNode::stepInitHe();
  // Must follow the base call, which sets the output mapping that is read here.
  packedAxis = outputMetadata.tensorDimensionMapping.origToPackedDim(axis);
}

ScaleInfo ConcatNode::getScaleInfo() const
{
  ScaleInfo res = TcNode::getScaleInfo();
  // The joined tensor carries a single scale, so parts of different scales could not both be read
  // correctly from it.
  res.requiresEqualInputScales = true;
  return res;
}

DoubleTensor ConcatNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("ConcatNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  res.putSlice(axis, -1, inputs.at(1));
  return res;
}

std::vector<DoubleTensor> ConcatNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("ConcatNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res;
  int offset = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int n = inputs[i].getDimSize(axis);
    // The offset advances by each input's length, so inputs of 3 and 5 along the axis receive
    // entries 0 to 2 and 3 to 7.
    res.push_back(outputGradient.getSlice(axis, offset, n));
    offset += n;
    always_assert(res.at(i).getShape() == inputs.at(i).getShape());
  }
  return res;
}

void ConcatNode::performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                                 int indexOfOther) const
{
  NorvantaTimer timer("ConcatNode::performBinaryOp");
  always_assert(packedAxis != -1);
  // Input 0 comes first whichever operand is stable.
  const CTileTensor& first = indexOfOther == 0 ? other : stable;
  const CTileTensor& second = indexOfOther == 0 ? stable : other;
  // One of the two references aliases the operand being overwritten, so the result is fully built
  // before it is assigned.
  other = TTRemapOps::getConcatenate(first, second, packedAxis);
}

void ConcatNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                            const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                            std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("ConcatNode::backwardHe");
  always_assert(inputs.size() == 2);
  // The gradient is only sliced, not rescaled, so each part keeps the output's scale and fits its
  // input only if the scales agree.
  always_assert(getInputScaleFactors().at(0) == getOutputScaleFactor());
  always_assert(getInputScaleFactors().at(1) == getOutputScaleFactor());
  const int len0 = inputs[0]->getShape().getDim(packedAxis).getOriginalSize();
  const int len1 = inputs[1]->getShape().getDim(packedAxis).getOriginalSize();
  auto g0 = std::make_shared<CTileTensor>(outputGradient->getSlice(packedAxis, 0, len0));
  auto g1 = std::make_shared<CTileTensor>(outputGradient->getSlice(packedAxis, len0, len1));
  // Both slices are made before this point, so a failure while slicing leaves the caller's list
  // untouched.
  inputGradients.resize(inputs.size());
  inputGradients[0] = std::move(g0);
  inputGradients[1] = std::move(g1);
}

} // namespace norvanta
