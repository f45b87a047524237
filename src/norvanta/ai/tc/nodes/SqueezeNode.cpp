#include "norvanta/ai/tc/nodes/SqueezeNode.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

SqueezeNode::~SqueezeNode() = default;

std::streamoff SqueezeNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeInt32Vector(out, axes);
  return res + 4 + 4 * static_cast<std::streamoff>(axes.size());
}

std::streamoff SqueezeNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const std::function<void()> commitBase = readBaseRecord(in);
  std::vector<int32_t> a = BinIoUtils::readInt32Vector(in, maxAxes);
  commitBase();
  axes = std::move(a);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> SqueezeNode::cloneWithoutWeights() const
{
  return std::make_shared<SqueezeNode>(*this);
}

void SqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  std::vector<int> normalised = DoubleTensorOperators::modifySqueezeAxes(axes, in.getShape());
  if (!getTensorCircuitConfig().fixedBatchSize &&
      std::find(normalised.begin(), normalised.end(), 0) != normalised.end())
    throw std::runtime_error("Illegal axis 0 for squeeze, cannot squeeze the batch dimension");
  outputShape = in.copyWithNewDimSizes(
      DoubleTensorOperators::getSqueezeOutputShape(normalised, in.getShape()));
  axes = std::move(normalised);
}

void SqueezeNode::stepInitHe()
{
  TcNode::stepInitHe();
  TensorDimensionMapping res = getInputMapping();
  res.removeDimsFromOrig(axes);
  if (res.getOrigOrder() != outputShape.getOrder())
    always_assert_fail("outputMetadata.tensorDimensionMapping.getOrigOrder() == "
                       "outputShape.getOrder()",
                       __FILE__, __LINE__, __func__);
  outputMetadata.tensorDimensionMapping = res;
}

DoubleTensor SqueezeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("SqueezeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::squeeze(res, axes);
  return res;
}

std::shared_ptr<const CTileTensor> SqueezeNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("SqueezeNode::forwardHe");
  return inputs.at(0);
}

} // namespace norvanta
