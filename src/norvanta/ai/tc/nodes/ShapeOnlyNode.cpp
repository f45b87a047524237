/*
 * Runs the passes of nodes that alter only a tensor's shape, and saves, loads and validates the
 * axis list of those that add or drop dimensions. Derived kinds supply the reshape, the axis
 * normalisation and the output shape. Validation has to come before the output mapping is set,
 * because the mapping is checked against the output shape.
 */
#include "norvanta/ai/tc/nodes/ShapeOnlyNode.h"

#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

ShapeOnlyNode::~ShapeOnlyNode() = default;

std::string ShapeOnlyNode::timerName(const char* method) const
{
  return getTypeAsString() + "Node::" + method;
}

DoubleTensor ShapeOnlyNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer(timerName("tcComputeForwardPlain"));
  DoubleTensor res = inputs.at(0);
  reshapePlain(res);
  return res;
}

std::shared_ptr<const CTileTensor> ShapeOnlyNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer(timerName("forwardHe"));
  return inputs.at(0);
}

void ShapeOnlyNode::setOutputMapping(const TensorDimensionMapping& mapping)
{
  if (mapping.getOrigOrder() != outputShape.getOrder())
    always_assert_fail("outputMetadata.tensorDimensionMapping.getOrigOrder() == "
                       "outputShape.getOrder()",
                       __FILE__, __LINE__, __func__);
  outputMetadata.tensorDimensionMapping = mapping;
}

AxesShapeNode::~AxesShapeNode() = default;

std::streamoff AxesShapeNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeInt32Vector(out, axes);
  // The vector takes 4 bytes for its count and 4 per entry, so two axes add 12 bytes to the base
  // record.
  return res + 4 + 4 * static_cast<std::streamoff>(axes.size());
}

std::streamoff AxesShapeNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const std::function<void()> commitBase = readBaseRecord(in);
  std::vector<int32_t> a = BinIoUtils::readInt32Vector(in, maxAxes);
  commitBase();
  axes = std::move(a);
  return in.tellg() - start;
}

void AxesShapeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  std::vector<int> normalised = normaliseAxes(in.getShape());
  // The search runs on the normalised axes, so an entry that resolves to 0 is caught however it
  // was written.
  if (!getTensorCircuitConfig().fixedBatchSize &&
      std::find(normalised.begin(), normalised.end(), 0) != normalised.end())
    throw std::runtime_error(batchAxisError());
  outputShape = in.copyWithNewDimSizes(outputShapeFor(normalised, in.getShape()));
  // From here on axes holds the normalised positions, which later steps use directly.
  axes = std::move(normalised);
}

} // namespace norvanta
