#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/BinaryOpNode.h"

namespace norvanta {

/// Joins its two inputs along one axis, input 0 first. Under encryption the two
/// operands arrive in one layout that differs only along the joined dimension.
class ConcatNode : public TcNodeKind<ConcatNode, BinaryOpNode, CONCAT_NODE>
{
public:
  ConcatNode() = default;
  ConcatNode(const ConcatNode&) = default;
  ~ConcatNode() override;

  /// Keeps the layout of the main operand for the output, and remaps the other operand to
  /// it where it differs, leaving the concatenated dimension open.
  /// @throws std::out_of_range with fewer than two inputs; as remapInputIfNeeded.
  void stepConfigurePacking(TcPacking& packing) override;

  /// The two-operand record, then axis and packedAxis as int32.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as BinaryOpNode::load. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  int getExpectedNumInputs() const override { return 2; }
  int getConsumedDepth() const override { return 1; }
  /// Normalises axis and derives the output shape.
  /// @throws the axis errors of validateAxis; std::runtime_error "The two inputs of
  ///         Concat layer must be of the same shape along the non-concatenated axis,
  ///         received inputs <a> and <b> with axis <axis>".
  void stepValidateAndInitPlainInfo() override;
  /// Sets the output mapping and the packed dimension of the axis.
  /// @throws as BinaryOpNode::stepInitHe; std::runtime_error for an axis that does not
  ///         lie on a single packed dimension.
  void stepInitHe() override;
  /// Identity with equal input scales.
  ScaleInfo getScaleInfo() const override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The output gradient cut into the two inputs' parts.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  /// @throws assert_error "packedAxis != -1" before stepInitHe; the layout engine's errors.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                       int indexOfOther) const override;
  /// @throws assert_error for other than two inputs or an input scale that differs
  ///         from the output scale.
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  int getAxis() const { return axis; }
  void setAxis(int value) { axis = value; }
  int getPackedAxis() const { return packedAxis; }

private:
  int32_t axis = 0;
  int32_t packedAxis = -1;
};

} // namespace norvanta
