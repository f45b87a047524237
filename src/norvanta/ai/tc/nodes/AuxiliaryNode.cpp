/*
 * Passes the first input node's shape, mapping and plain values on unchanged, so that a derived
 * node looks transparent to its neighbours.
 */
#include "norvanta/ai/tc/nodes/AuxiliaryNode.h"

namespace norvanta {

AuxiliaryNode::~AuxiliaryNode() = default;

void AuxiliaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  outputShape = inputNodes.at(0)->getOutputShape();
}

void AuxiliaryNode::stepInitHe()
{
  const TcNode& in = *inputNodes.at(0);
  // These fields are copied singly; the rest of the output metadata, such as the scale factor, is
  // not set here.
  outputMetadata.tensorDimensionMapping = in.getOutputMetadata().tensorDimensionMapping;
  outputMetadata.plainShape = in.getOutputMetadata().plainShape;
  outputMatchesPlainShape = in.getOutputMatchesPlainShape();
}

DoubleTensor AuxiliaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  return inputs.at(0);
}

} // namespace norvanta
