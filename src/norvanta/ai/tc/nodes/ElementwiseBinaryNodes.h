#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"

namespace norvanta {

/// input 0 + input 1.
class AddBinaryNode
    : public TcNodeKind<AddBinaryNode, ElementwiseBroadcastingBinaryNode, ADD_BINARY_NODE>
{
public:
  AddBinaryNode() = default;
  AddBinaryNode(const AddBinaryNode&) = default;
  ~AddBinaryNode() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The output gradient summed to each input's shape.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                       int indexOfOther) const override;
  /// @throws assert_error "getInputScaleFactors().at(i) == getOutputScaleFactor()".
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

/// input 0 - input 1.
class SubBinaryNode
    : public TcNodeKind<SubBinaryNode, ElementwiseBroadcastingBinaryNode, SUB_BINARY_NODE>
{
public:
  SubBinaryNode() = default;
  SubBinaryNode(const SubBinaryNode&) = default;
  ~SubBinaryNode() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// As for addition, with the gradient of input 1 negated.
  /// @throws std::out_of_range with fewer than two inputs.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  /// other - stable, negated when the other operand is input 1.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                       int indexOfOther) const override;
  /// @throws assert_error "inputs.size() == 2".
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

/// input 0 x input 1; consumes one level, the output scale is the product of the
/// input scales.
class MulBinaryNode
    : public TcNodeKind<MulBinaryNode, ElementwiseBroadcastingBinaryNode, MUL_BINARY_NODE>
{
public:
  MulBinaryNode() = default;
  MulBinaryNode(const MulBinaryNode&) = default;
  ~MulBinaryNode() override;

  ScaleInfo getScaleInfo() const override;
  bool isMultiplicativeBinaryOp() const override { return true; }
  int getConsumedDepth() const override { return 1; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// Input 1-k times the output gradient, summed to the shape of input k.
  /// @throws std::out_of_range with fewer than two inputs.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                       int indexOfOther) const override;
  /// @throws assert_error "inputs.size() == 2".
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace norvanta
