/*
 * Drops dimensions of size 1, leaving the axis rules and the reshape itself to
 * DoubleTensorOperators and removing the same dimensions from the tile mapping.
 */
#include "norvanta/ai/tc/nodes/SqueezeNode.h"

#include "norvanta/math/DoubleTensorOperators.h"

namespace norvanta {

SqueezeNode::~SqueezeNode() = default;

std::vector<int> SqueezeNode::normaliseAxes(const std::vector<int>& inShape) const
{
  return DoubleTensorOperators::modifySqueezeAxes(axes, inShape);
}

std::vector<int> SqueezeNode::outputShapeFor(const std::vector<int>& normalised,
                                            const std::vector<int>& inShape) const
{
  return DoubleTensorOperators::getSqueezeOutputShape(normalised, inShape);
}

const char* SqueezeNode::batchAxisError() const
{
  return "Illegal axis 0 for squeeze, cannot squeeze the batch dimension";
}

void SqueezeNode::stepInitHe()
{
  TcNode::stepInitHe();
  TensorDimensionMapping res = getInputMapping();
  // Needs the axes as validation normalised them, since an empty list stands for every dimension
  // of size 1 until then.
  res.removeDimsFromOrig(axes);
  setOutputMapping(res);
}

void SqueezeNode::reshapePlain(DoubleTensor& t) const
{
  DoubleTensorOperators::squeeze(t, axes);
}

} // namespace norvanta
