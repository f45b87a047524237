#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

namespace norvanta {

/// input + constant; the constant carries the input's scale factor.
class AddUnaryNode
    : public TcNodeKind<AddUnaryNode, ElementwiseBroadcastingUnaryNode, ADD_UNARY_NODE>
{
public:
  AddUnaryNode() = default;
  AddUnaryNode(const AddUnaryNode&) = default;
  ~AddUnaryNode() override;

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
class SubUnaryNode
    : public TcNodeKind<SubUnaryNode, ElementwiseBroadcastingUnaryNode, SUB_UNARY_NODE>
{
public:
  SubUnaryNode() = default;
  SubUnaryNode(const SubUnaryNode&) = default;
  ~SubUnaryNode() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
};

/// input x constant; the constant carries output factor / input factor, so the output
/// factor can be chosen freely.
class MulUnaryNode
    : public TcNodeKind<MulUnaryNode, ElementwiseBroadcastingUnaryNode, MUL_UNARY_NODE>
{
public:
  MulUnaryNode() = default;
  MulUnaryNode(const MulUnaryNode&) = default;
  ~MulUnaryNode() override;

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

protected:
  bool multipliesByConstant() const override { return true; }
};

} // namespace norvanta
