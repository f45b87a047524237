/*
 * Passes its single input through as a circuit output, taking over shape and packing metadata
 * during initialisation so that they describe the tensor returned later.
 */
#include "norvanta/ai/tc/nodes/OutputNode.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

namespace norvanta {

OutputNode::~OutputNode() = default;

void OutputNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputNodes.size() == 1);
  outputShape = inputShapes.at(0);
}

void OutputNode::stepInitHe()
{
  TcNode::stepInitHe();
  outputMetadata = inputNodes.at(0)->getOutputMetadata();
}

DoubleTensor OutputNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  return inputs.at(0);
}

std::shared_ptr<const CTileTensor> OutputNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  // Shares the producer's tensor through the pointer, so no ciphertext is copied.
  return inputs.at(0);
}

} // namespace norvanta
