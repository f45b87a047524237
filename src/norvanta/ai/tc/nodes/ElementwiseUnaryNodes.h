#pragma once

#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

namespace norvanta {

/// input + constant; the constant carries the input's scale factor.
class AddUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  AddUnaryNode() = default;
  AddUnaryNode(const AddUnaryNode&) = default;
  ~AddUnaryNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return ADD_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// Accumulates the constant's gradient and returns the input's.
  /// @throws assert_error "inputs.size() == 1".
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// @throws assert_error when a scale factor differs from the output's, or
  ///         "inputs.size() == 1".
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

/// constant - input when weightIsLeft, else input - constant. Not trainable.
class SubUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  SubUnaryNode() = default;
  SubUnaryNode(const SubUnaryNode&) = default;
  ~SubUnaryNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SUB_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Sub_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
};

/// input x constant; the constant carries output factor / input factor, so the output
/// factor can be chosen freely.
class MulUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  MulUnaryNode() = default;
  MulUnaryNode(const MulUnaryNode&) = default;
  ~MulUnaryNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MUL_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Mul_Unary"; }
  ScaleInfo getScaleInfo() const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// @throws assert_error "inputs.size() == 1".
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace norvanta
