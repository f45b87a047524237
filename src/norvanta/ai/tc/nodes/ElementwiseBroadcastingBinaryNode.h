#pragma once

#include "norvanta/ai/tc/nodes/BinaryOpNode.h"

namespace norvanta {

/// The base of the element-wise kinds with two inputs and numpy-style broadcasting.
/// Each kind supplies its operation in plain and under HE, forward and backward.
class ElementwiseBroadcastingBinaryNode : public BinaryOpNode
{
public:
  ElementwiseBroadcastingBinaryNode() = default;
  ElementwiseBroadcastingBinaryNode(const ElementwiseBroadcastingBinaryNode&) = default;
  ~ElementwiseBroadcastingBinaryNode() override;

  /// The broadcasting of the two operands' layouts (BinaryBroadcastingUtils::
  /// deduceElementWiseInfo), with the other operand remapped where it needs another layout.
  /// @throws std::out_of_range with fewer than two inputs; the broadcasting's errors; as
  ///         remapInputIfNeeded.
  void stepConfigurePacking(TcPacking& packing) override;

  int getExpectedNumInputs() const override { return 2; }
  /// The output shape is the broadcast of the two input shapes.
  /// @throws assert_error "inputShapes.size() == 2"; std::runtime_error for inputs of
  ///         different orders without a fixed batch size (the batch dimension would
  ///         move); the broadcasting error for shapes that do not broadcast.
  void stepValidateAndInitPlainInfo() override;
  /// Whether the two inputs' output shapes are equal: nothing is broadcast.
  /// @throws assert_error "parents.size() == 2".
  bool isElementwise() const override;
  /// Identity with equal input scales.
  ScaleInfo getScaleInfo() const override;
  /// The kind's plain pass at the four pairs of the inputs' ends, element by element:
  /// a sum, a difference and a product take their extremes there.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  /// @throws assert_error outside the lazy modes.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyMode() const override;
  /// @throws std::runtime_error "performBinaryOp not implemented for <type and name>".
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                       int indexOfOther) const override;
};

} // namespace norvanta
