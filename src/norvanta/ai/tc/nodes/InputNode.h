#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"

namespace norvanta {

/// The single entry node of a circuit. It computes nothing: it carries the plain shape
/// of the model input (its one input shape, set by the circuit's builder) and the scale
/// at which the input is encrypted. The passes place the input tensor as its output.
class InputNode : public TcNodeKind<InputNode, TcNode, INPUT_NODE>
{
public:
  InputNode() = default;
  InputNode(const InputNode&) = default;
  ~InputNode() override;

  /// The output shape is the input shape.
  /// @throws std::out_of_range without an input shape; assert_error
  ///         "inputShapes.at(0).getOrder() > 1" for an order below 2.
  void stepValidateAndInitPlainInfo() override;
  /// @throws std::runtime_error "InputNode::tcComputeForwardPlain should not be called".
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// Keeps one input scale, equal to the output scale: the scale of the encrypted data.
  void initScaleHandlingMembers() override;
  int getExpectedNumInputs() const override { return 0; }
  int getMinApplicableTileOrder() const override { return -1; }
};

} // namespace norvanta
