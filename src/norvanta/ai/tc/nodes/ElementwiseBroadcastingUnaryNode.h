#pragma once

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/broadcasting/BinaryOpInfo.h"

namespace norvanta {

/// The base of the element-wise kinds that combine their single input with a constant
/// of the model (the weight "weights"), with numpy-style broadcasting. The input is the
/// stable operand; the constant is laid out to match it and encoded once by stepInitHe.
class ElementwiseBroadcastingUnaryNode : public TcNode
{
public:
  ElementwiseBroadcastingUnaryNode();
  ElementwiseBroadcastingUnaryNode(const ElementwiseBroadcastingUnaryNode&) = default;
  ~ElementwiseBroadcastingUnaryNode() override;

  /// The base record, then weightIsLeft (one byte) and binaryOpInfo.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load and BinaryOpInfo::load. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// The number of elements of the constant. @throws std::out_of_range without its shape.
  int getNumParameters() const override;
  /// The output shape is the broadcast of the input and constant shapes.
  /// @throws std::out_of_range without input or weight shape; std::runtime_error when
  ///         the constant would broadcast the batch dimension (without a fixed batch
  ///         size); the broadcasting error for shapes that do not broadcast.
  void stepValidateAndInitPlainInfo() override;
  /// The constant becomes "weights", on the side given.
  void takeConstantOperand(const DoubleTensor& constant, bool constantIsLeft,
                           bool withValues) override;
  /// Whether the constant fits into the input's shape without broadcasting the input
  /// (a dynamic batch dimension holds what the constant brings along it).
  /// @throws assert_error "parents.size() == 1"; std::out_of_range without the
  ///         constant's shape.
  bool isElementwise() const override;
  /// The kind's plain pass at the input's ends, element by element (adding, subtracting
  /// or multiplying by a constant is monotone in each element), and the constant.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  /// Deduces how input and constant meet, then lays out, scales and encodes the constant.
  /// @throws assert_error "origOrder <= packedOrder" for a constant of more dimensions
  ///         than the input's layout; the errors of encryptWeights.
  void stepInitHe() override;

  /// The dimensions along which the input is duplicated.
  std::vector<int32_t> getDimsDuplicated() const { return binaryOpInfo.stableDimsToDuplicate; }
  /// Whether a duplicated dimension of the input holds unknown unused slots.
  bool requiresClear() const;
  /// How the input (stable) and the constant (other) meet in the input's layout.
  BinaryOpInfo deduceInfo() const;

  bool getWeightIsLeft() const { return weightIsLeft; }
  void setWeightIsLeft(bool value) { weightIsLeft = value; }
  const BinaryOpInfo& getBinaryOpInfo() const { return binaryOpInfo; }

protected:
  /// Whether the constant multiplies the input: it then carries the ratio of the output
  /// scale to the input's, and meets the data at the minimum chain index too.
  virtual bool multipliesByConstant() const { return false; }
  /// A copy of the input, cleared and duplicated as the constant's layout needs.
  std::shared_ptr<CTileTensor> prepareInput(const CTileTensor& input) const;

  bool weightIsLeft = true;
  BinaryOpInfo binaryOpInfo;
};

} // namespace norvanta
