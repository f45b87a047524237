#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/ShapeOnlyNode.h"

namespace norvanta {

/// Removes dimensions of size 1 from the shape of its single input, at the input positions
/// listed in axes, or every one when axes is empty. Under encryption no slot moves: the
/// removed dimensions' packed dimensions stay, unmapped, and the input is handed on.
class SqueezeNode : public TcNodeKind<SqueezeNode, AxesShapeNode, SQUEEZE_NODE>
{
public:
  SqueezeNode() = default;
  SqueezeNode(const SqueezeNode&) = default;
  ~SqueezeNode() override;

  /// Derives the output mapping from the input mapping.
  /// @throws assert_error when the layout cannot hold the result.
  void stepInitHe() override;

protected:
  void reshapePlain(DoubleTensor& t) const override;
  std::vector<int> normaliseAxes(const std::vector<int>& inShape) const override;
  std::vector<int> outputShapeFor(const std::vector<int>& normalised,
                                  const std::vector<int>& inShape) const override;
  /// "Illegal axis 0 for squeeze, cannot squeeze the batch dimension"
  const char* batchAxisError() const override;
};

} // namespace norvanta
