/*
 * Reorders the dimensions of a tensor by a permutation. Plain data is really reordered, whereas
 * for tiles stepInitHe relabels which original dimension a packed dimension holds, so both HE
 * passes just copy the tile tensor. Validation must come first, because it checks the permutation
 * and sets the output shape that a non-general mapping is compared with. The plain backward pass
 * applies the inverse permutation.
 */
#include "norvanta/ai/tc/nodes/TransposeNode.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace norvanta {

TransposeNode::~TransposeNode() = default;

std::streamoff TransposeNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeInt32Vector(out, perm);
  BinIoUtils::writeInt32Vector(out, packedPerm);
  // The 8 bytes are the two 4-byte counts of the vectors.
  return res + 8 + 4 * static_cast<std::streamoff>(perm.size() + packedPerm.size());
}

std::streamoff TransposeNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const std::function<void()> commitBase = readBaseRecord(in);
  std::vector<int32_t> p = BinIoUtils::readInt32Vector(in, maxPermLength);
  std::vector<int32_t> pp = BinIoUtils::readInt32Vector(in, maxPermLength);
  commitBase();
  perm = std::move(p);
  packedPerm = std::move(pp);
  return in.tellg() - start;
}

void TransposeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  const int n = in.getOrder();
  const std::string m = "NN transpose illegal permutation " +
                        PrintUtils::toString(perm, false, false) + " for tensor of shape " +
                        in.toString(VERBOSITY_REGULAR);
  if (static_cast<int>(perm.size()) != n)
    throw std::runtime_error(m + ", permutation and tensor must have the same order");
  // Together with the length check this proves a true permutation: n entries that include all of 0
  // to n-1 leave no room for a duplicate or an out-of-range value.
  for (int i = 0; i < n; ++i)
    if (std::find(perm.begin(), perm.end(), i) == perm.end())
      throw std::runtime_error(m + ", permutation must include all dimensions, missing dimension " +
                               std::to_string(i));
  if (!getTensorCircuitConfig().fixedBatchSize && perm.at(0) != 0)
    throw std::runtime_error(m + ", permutation cannot move the batch dimension (0)");
  std::vector<int> sizes(n);
  // A shape of (2, 3, 4) with perm (0, 2, 1) becomes (2, 4, 3).
  for (int i = 0; i < n; ++i)
    sizes[i] = in.getShape().at(perm[i]);
  outputShape = in.copyWithNewDimSizes(sizes);
}

void TransposeNode::stepInitHe()
{
  TcNode::stepInitHe();
  const TensorDimensionMapping& inMapping = getInputMapping();
  std::vector<int32_t> pp;
  if (!inMapping.isGeneral()) {
    for (int p = 0; p < inMapping.getOrder(); ++p) {
      const std::optional<int> o = inMapping.packedToOrigDim(p);
      // For a packed dimension holding original dimension o, the entry is the packed position of
      // input dimension perm[o]. One that holds no original dimension maps to itself. A general
      // mapping skips this and leaves packedPerm empty.
      pp.push_back(o ? inMapping.origToPackedDim(perm.at(*o)) : p);
    }
  }
  always_assert(perm.size() == static_cast<size_t>(getInputMapping().getOrigOrder()));
  TensorDimensionMapping res;
  if (inMapping.isGeneral()) {
    res = inMapping;
    res.reorderOriginalDims(perm);
  } else {
    std::vector<std::optional<int>> list = inMapping.getPackedToOrigMapping();
    // The packed dimension that held input dimension perm[i] now holds output dimension i. With
    // three dimensions packed in order and perm (2, 0, 1), the list becomes {1, 2, 0}. Unmapped
    // entries keep their empty label.
    for (size_t i = 0; i < perm.size(); ++i)
      list.at(inMapping.origToPackedDim(perm[i])) = static_cast<int>(i);
    res = TensorDimensionMapping(list);
    always_assert(res.getOrigOrder() == outputShape.getOrder());
  }
  packedPerm = std::move(pp);
  outputMetadata.tensorDimensionMapping = res;
}

DoubleTensor TransposeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("TransposeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  res.reorderDims(perm);
  return res;
}

std::vector<DoubleTensor> TransposeNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("TransposeNode::tcComputeBackwardPlain");
  std::vector<int> inv(perm.size());
  // Builds the inverse, which takes the gradient back to the input's order: perm (2, 0, 1) gives
  // inv[2] = 0, inv[0] = 1 and inv[1] = 2, so inv is (1, 2, 0).
  for (size_t i = 0; i < perm.size(); ++i)
    inv.at(perm[i]) = static_cast<int>(i);
  always_assert(inputs.size() == 1);
  DoubleTensor res = outputGradient;
  res.reorderDims(inv);
  return {res};
}

std::shared_ptr<const CTileTensor> TransposeNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("TransposeNode::forwardHe");
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  if (isVerbose())
    std::cout << "   Metadata change only, apply permutation:" << perm << std::endl;
  return res;
}

void TransposeNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("TransposeNode::backwardHe");
  if (getInputMapping().isGeneral())
    throw std::runtime_error("not implemented for generalized");
  always_assert(inputs.size() == 1);
  // The gradient is handed back without a multiplication, so the two scale factors have to be
  // equal already.
  always_assert(getInputScaleFactor(0) == getOutputScaleFactor());
  // Input and output share one slot layout, so the same tiles read through the input mapping are
  // the input's gradient.
  inputGradients.push_back(std::make_shared<CTileTensor>(*outputGradient));
}

} // namespace norvanta
