#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/AuxiliaryNode.h"

namespace norvanta {

/// Multiplies its encrypted input by a scalar so that the result carries the node's
/// output scale factor instead of its input's. The scalar is not stored: it follows
/// from the two output scale factors on every pass.
class ScaleNode : public TcNodeKind<ScaleNode, AuxiliaryNode, SCALE_NODE>
{
public:
  ScaleNode() = default;
  ScaleNode(const ScaleNode&) = default;
  ~ScaleNode() override;

  /// The defaults with canChangeScale set.
  ScaleInfo getScaleInfo() const override;
  /// The input multiplied by the multiplier: by an integer when it is one, else raw and
  /// rescaled; the input itself when the multiplier is exactly 1.
  /// @throws std::out_of_range without an input or input node; the errors of the
  ///         tile-tensor operations.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// The output scale factor over the first input node's output scale factor.
  /// @throws std::out_of_range without an input node.
  double calculateScaleMultiplier() const;
};

} // namespace norvanta
