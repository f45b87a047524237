/*
 * Adds size-1 dimensions by leaving the shape and plain data work to DoubleTensorOperators, while
 * stepInitHe only rewrites which original dimension each packed dimension carries.
 */
#include "norvanta/ai/tc/nodes/UnsqueezeNode.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensorOperators.h"

#include <optional>

namespace norvanta {

UnsqueezeNode::~UnsqueezeNode() = default;

std::vector<int> UnsqueezeNode::normaliseAxes(const std::vector<int>& inShape) const
{
  return DoubleTensorOperators::modifyUnsqueezeAxes(axes, inShape);
}

std::vector<int> UnsqueezeNode::outputShapeFor(const std::vector<int>& normalised,
                                            const std::vector<int>& inShape) const
{
  return DoubleTensorOperators::getUnsqueezeOutputShape(normalised, inShape);
}

const char* UnsqueezeNode::batchAxisError() const
{
  return "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension";
}

void UnsqueezeNode::stepInitHe()
{
  TcNode::stepInitHe();
  const TensorDimensionMapping& inMapping = getInputMapping();
  // Each new axis takes a packed dimension that carries no original one; without enough of them
  // the at() below would throw std::out_of_range.
  if (static_cast<int>(axes.size()) + inMapping.getOrigOrder() > inMapping.getOrder())
    always_assert_fail("axes.size() + getInputMapping().getOrigOrder() <= "
                       "getInputMapping().getOrder()",
                       __FILE__, __LINE__, __func__);
  std::vector<std::optional<int>> list = inMapping.getPackedToOrigMapping();
  // Axes are output positions and have to come in ascending order, since a smaller axis later on
  // would shift one already placed. With packed list {0, 1, free} and axis 1, the old 1 becomes 2
  // and the free entry takes 1, giving {0, 2, 1}.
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

void UnsqueezeNode::reshapePlain(DoubleTensor& t) const
{
  DoubleTensorOperators::unsqueeze(t, axes);
}

} // namespace norvanta
