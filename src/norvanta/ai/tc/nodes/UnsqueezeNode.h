#pragma once

#include "norvanta/ai/tc/TcNode.h"

namespace norvanta {

/// Inserts dimensions of size 1 into the shape of its single input, at the output positions
/// listed in axes. Under encryption no slot moves: each new dimension is laid on a free
/// packed dimension of the input's layout, and the input tile tensor is handed on.
class UnsqueezeNode : public TcNode
{
public:
  static constexpr int32_t maxAxes = 100000;

  UnsqueezeNode() = default;
  UnsqueezeNode(const UnsqueezeNode&) = default;
  ~UnsqueezeNode() override;

  /// The base record, then axes as a counted int32 vector.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read or a count above
  ///         100000. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return UNSQUEEZE_NODE; }
  std::string getTypeAsString() const override { return "Unsqueeze"; }
  /// Normalises axes and derives the output shape.
  /// @throws the axis errors of DoubleTensorOperators; std::runtime_error
  ///         "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension"
  ///         without a fixed batch size.
  void stepValidateAndInitPlainInfo() override;
  /// Derives the output mapping from the input mapping.
  /// @throws assert_error when the layout cannot hold the result.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The input itself.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  const std::vector<int32_t>& getAxes() const { return axes; }
  void setAxes(const std::vector<int32_t>& a) { axes = a; }

private:
  std::vector<int32_t> axes;
};

} // namespace norvanta
