#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/BinaryOpNode.h"

namespace norvanta {

/// input 0 x input 1 over the last two dimensions, leading dimensions broadcast. Outside
/// the transformer modes a multiply-and-sum of the prepared operands; in them a product
/// of square tile matrices, which also trains under encryption ("transformer_3d" only).
class MatMulBinaryNode : public TcNodeKind<MatMulBinaryNode, BinaryOpNode, MATMUL_BINARY_NODE>
{
public:
  MatMulBinaryNode() = default;
  MatMulBinaryNode(const MatMulBinaryNode&) = default;
  ~MatMulBinaryNode() override;

  /// Outside the transformer modes the broadcasting of a multiply-and-sum, with the other
  /// operand remapped to it; in them the transposed square layouts of the tile-matrix
  /// product (MatMulUnaryNode::transposedLayout), with both inputs remapped to them.
  /// @throws std::out_of_range with fewer than two inputs; the broadcasting's errors; as
  ///         remapInputIfNeeded.
  void stepConfigurePacking(TcPacking& packing) override;

  /// Without a fixed batch size both inputs must have one order of at least 3.
  /// @throws std::runtime_error "NN cannot matrix-multiplay two tensors of shapes ..."; the
  ///         broadcasting errors. The output shape is then unchanged.
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The product of the inputs' bounds as centre and radius: A B give or take
  /// |A_c| B_r + A_r |B_c| + A_r B_r; its partial sums within the product of the magnitudes.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  /// @throws assert_error "inputs.size() == 2".
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  ScaleInfo getScaleInfo() const override;
  bool isMultiplicativeBinaryOp() const override { return true; }
  int getExpectedNumInputs() const override { return 2; }
  /// @throws assert_error "inputShapes.size() == 2".
  int getMinApplicableTileOrder() const override;
  /// 3 in the transformer modes, else 1.
  int getConsumedDepth() const override;
  /// @throws std::runtime_error "not supported yet" in a transformer mode with the other
  ///         operand at index 0; the product's errors.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                       int indexOfOther) const override;
  /// Transformer mode only. @throws assert_error "getMode() == ModelMode::TRANSFORMER_MODE",
  ///         "inputs.size() == 2", "getIndexOfOther() == 1".
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace norvanta
