/*
 * Starts the circuit by passing the model's input shape on as its output shape; it has nothing to
 * compute, so plain evaluation throws, and its input scale is copied from its output scale.
 */
#include "norvanta/ai/tc/nodes/InputNode.h"

#include "norvanta/base/AlwaysAssert.h"

#include <stdexcept>

namespace norvanta {

InputNode::~InputNode() = default;

void InputNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  always_assert(inputShapes.at(0).getOrder() > 1);
  outputShape = in;
}

DoubleTensor InputNode::tcComputeForwardPlain(const std::vector<DoubleTensor>&) const
{
  throw std::runtime_error("InputNode::tcComputeForwardPlain should not be called");
}

void InputNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  inputScaleFactors = {getOutputScaleFactor()};
}

} // namespace norvanta
