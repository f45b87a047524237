#include "norvanta/ai/tc/nodes/UnsqueezeNode.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

UnsqueezeNode::~UnsqueezeNode() = default;

std::streamoff UnsqueezeNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeInt32Vector(out, axes);
  return res + 4 + 4 * static_cast<std::streamoff>(axes.size());
}

std::streamoff UnsqueezeNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const std::function<void()> commitBase = readBaseRecord(in);
  std::vector<int32_t> a = BinIoUtils::readInt32Vector(in, maxAxes);
  commitBase();
  axes = std::move(a);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> UnsqueezeNode::cloneWithoutWeights() const
{
  return std::make_shared<UnsqueezeNode>(*this);
}

void UnsqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  std::vector<int> normalised = DoubleTensorOperators::modifyUnsqueezeAxes(axes, in.getShape());
  if (!getTensorCircuitConfig().fixedBatchSize &&
      std::find(normalised.begin(), normalised.end(), 0) != normalised.end())
    throw std::runtime_error(
        "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension");
  outputShape = in.copyWithNewDimSizes(
      DoubleTensorOperators::getUnsqueezeOutputShape(normalised, in.getShape()));
  axes = std::move(normalised);
}

void UnsqueezeNode::stepInitHe()
{
  TcNode::stepInitHe();
  const TensorDimensionMapping& inMapping = getInputMapping();
  if (static_cast<int>(axes.size()) + inMapping.getOrigOrder() > inMapping.getOrder())
    always_assert_fail("axes.size() + getInputMapping().getOrigOrder() <= "
                       "getInputMapping().getOrder()",
                       __FILE__, __LINE__, __func__);
  std::vector<std::optional<int>> list = inMapping.getPackedToOrigMapping();
  for (int a : axes) {
    std::optional<size_t> freeDim;
    for (size_t p = 0; p < list.size(); ++p) {
      if (!list[p]) {
        if (!freeDim)
          freeDim = p;
      } else if (*list[p] >= a) {
        list[p] = *list[p] + 1;
      }
    }
    list.at(freeDim.value_or(list.size())) = a;
  }
  TensorDimensionMapping res(list);
  always_assert(res.getOrigOrder() == outputShape.getOrder());
  outputMetadata.tensorDimensionMapping = res;
}

DoubleTensor UnsqueezeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("UnsqueezeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::unsqueeze(res, axes);
  return res;
}

std::shared_ptr<const CTileTensor> UnsqueezeNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("UnsqueezeNode::forwardHe");
  return inputs.at(0);
}

} // namespace norvanta
