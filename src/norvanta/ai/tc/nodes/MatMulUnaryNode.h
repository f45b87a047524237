#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/broadcasting/BinaryOpInfo.h"

namespace norvanta {

/// The single input multiplied by the constant weight "weights" over the last two
/// dimensions, on either side, leading dimensions broadcast. Under encryption by one of
/// three methods that packing chooses.
class MatMulUnaryNode : public TcNodeKind<MatMulUnaryNode, TcNode, MATMUL_UNARY_NODE>
{
public:
  enum MatMulMethod : int32_t
  {
    /// The input multiplied by the packed weight and summed over one dimension.
    MULTIPLY_AND_SUM = 0,
    /// The input multiplied by the diagonalised weight (transformer layers).
    DIAGONALIZED_MAT_VEC = 1,
    /// A product of square tile matrices; the only method that trains.
    DIAGONALIZED_MAT_MAT = 2,
  };

  MatMulUnaryNode();
  MatMulUnaryNode(const MatMulUnaryNode&) = default;
  ~MatMulUnaryNode() override;

  /// Chooses the method of the product (diagonalised in the transformer modes for weights
  /// of at most 40000 rows and columns: DIAGONALIZED_MAT_MAT when the network's
  /// configuration is in fit mode, else DIAGONALIZED_MAT_VEC), its broadcasting and the
  /// weight's layout, and remaps the input where the method needs another layout.
  /// @throws std::invalid_argument "DIAGONALIZED_MAT_VEC currently not supported when
  ///         \"other\" is left" (and the same for DIAGONALIZED_MAT_MAT), the method then as
  ///         it was; std::runtime_error "Unknown mat-mul algorithm"; assert_error for input
  ///         layouts the diagonalised product cannot take; as TcPacking::remapInput.
  void stepConfigurePacking(TcPacking& packing) override;

  /// The base record, weightIsLeft, weightScaleMultiplier, binaryOpInfo and the method.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load and BinaryOpInfo::load; the node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// The number of elements of the weight. @throws std::out_of_range without a shape.
  int getNumParameters() const override;
  /// @throws assert_error "otherShape.size() > 1"; without a fixed batch size
  ///         std::runtime_error "NN cannot matrix-multiply a tensor of shape ..."; the
  ///         broadcasting errors. The output shape is then unchanged.
  void stepValidateAndInitPlainInfo() override;
  /// The constant becomes "weights", on the side given.
  void takeConstantOperand(const DoubleTensor& constant, bool constantIsLeft,
                           bool withValues) override;
  /// Output mapping, weight chain index and scale, then the weight's encoding.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  /// The product with the constant over the input's bounds: its partial sums within the
  /// product of the magnitudes.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  ScaleInfo getScaleInfo() const override;
  /// @throws assert_error "inputShapes.size() == 1".
  int getMinApplicableTileOrder() const override;
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// DIAGONALIZED_MAT_MAT only. @throws assert_error "matMulMethod == DIAGONALIZED_MAT_MAT",
  ///         "inputs.size() == 1"; std::bad_cast for an encoded weight.
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// The input's packed dimensions to duplicate before the product.
  std::vector<int> getDimsDuplicated() const;
  /// @throws std::runtime_error "Error BBU25: There is more than one dim to sum over".
  int getDimSummedOver() const;
  /// Whether a dimension to duplicate holds unknown unused slots in the input layout.
  bool requiresClear() const;

  bool getWeightIsLeft() const { return weightIsLeft; }
  void setWeightIsLeft(bool v) { weightIsLeft = v; }
  double getWeightScaleMultiplier() const { return weightScaleMultiplier; }
  void setWeightScaleMultiplier(double v) { weightScaleMultiplier = v; }
  const BinaryOpInfo& getBinaryOpInfo() const { return binaryOpInfo; }
  void setBinaryOpInfo(const BinaryOpInfo& info) { binaryOpInfo = info; }
  MatMulMethod getMatMulMethod() const { return matMulMethod; }
  void setMatMulMethod(MatMulMethod m) { matMulMethod = m; }

  /// The layout in which the diagonalised products of the transformer modes hold a matrix
  /// operand: transposed in its tiles, [1, 0, none] for order 2 and [2, 1, 0] above.
  static const TensorDimensionMapping& transposedLayout(int order);

private:
  /// The broadcasting description of the product (binaryOpInfo) for its method, with the
  /// input remapped where the method needs it.
  void computeWeightAndOutputMapping(TcPacking& packing);
  /// The weight's layout, its scale multiplier and, for a split weight, its rearranged copy,
  /// for the method.
  void configWeightMetadata();

  bool weightIsLeft = true;
  double weightScaleMultiplier = 1.0;
  BinaryOpInfo binaryOpInfo;
  MatMulMethod matMulMethod = MULTIPLY_AND_SUM;
};

} // namespace norvanta
