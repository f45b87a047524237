#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/ShapeOnlyNode.h"

namespace norvanta {

/// Inserts dimensions of size 1 into the shape of its single input, at the output positions
/// listed in axes. Under encryption no slot moves: each new dimension is laid on a free
/// packed dimension of the input's layout, and the input tile tensor is handed on.
class UnsqueezeNode : public TcNodeKind<UnsqueezeNode, AxesShapeNode, UNSQUEEZE_NODE>
{
public:
  UnsqueezeNode() = default;
  UnsqueezeNode(const UnsqueezeNode&) = default;
  ~UnsqueezeNode() override;

  /// Derives the output mapping from the input mapping.
  /// @throws assert_error when the layout cannot hold the result.
  void stepInitHe() override;

protected:
  void reshapePlain(DoubleTensor& t) const override;
  std::vector<int> normaliseAxes(const std::vector<int>& inShape) const override;
  std::vector<int> outputShapeFor(const std::vector<int>& normalised,
                                  const std::vector<int>& inShape) const override;
  /// "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension"
  const char* batchAxisError() const override;
};

} // namespace norvanta
