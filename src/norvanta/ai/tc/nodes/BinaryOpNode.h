#pragma once

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/broadcasting/BinaryOpInfo.h"

namespace norvanta {

/// The base of the kinds that combine two encrypted inputs. One input is the stable
/// operand, whose layout and scale the output keeps; the other is copied, brought to
/// the stable operand's scale, cleared and duplicated along its broadcast dimensions,
/// and receives the result of the kind's operation.
class BinaryOpNode : public TcNode
{
public:
  BinaryOpNode() = default;
  BinaryOpNode(const BinaryOpNode&) = default;
  ~BinaryOpNode() override;

  /// The base record, then otherMultiplier (double) and binaryOpInfo.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load and BinaryOpInfo::load. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// Sets the output mapping from binaryOpInfo.
  /// @throws assert_error "getInputMetadata(0).ttShape.getTileSizes() ==
  ///         getInputMetadata(1).ttShape.getTileSizes()" for inputs of different tile
  ///         sizes (outside the flattening convolution mode); std::out_of_range without
  ///         two input nodes. The node is then unchanged.
  void stepInitHe() override;
  /// Stores the scale of one input and recomputes otherMultiplier and the output scale.
  /// @throws std::out_of_range for an index outside inputScaleFactors.
  void setInputScaleFactor(double value, int index) override;
  /// Scales both input factors so that the output factor becomes the required one.
  /// @throws assert_error "MathUtils::isEqual(requiredOutputScaleFactor,
  ///         outputMetadata.scaleFactor)" when it cannot be reached; std::out_of_range
  ///         with fewer than two input factors. The node is then unchanged.
  void setOutputScaleFactor(double requiredOutputScaleFactor) override;
  /// Prepares both operands and runs performBinaryOp on a copy of the other operand.
  /// @throws std::invalid_argument for operands of two contexts (before any tile
  ///         changes); std::out_of_range for fewer than two inputs; the errors of
  ///         bootstrapping and of the kind's operation.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// The multiplicative depth the operation consumes, for bootstrapping decisions.
  virtual int getConsumedDepth() const { return 0; }
  /// The kind's operation: combines other (input indexOfOther) with stable, in other.
  virtual void performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                               int indexOfOther) const = 0;

  /// 1 in the transformer modes; otherwise 1 when input 0 has at least as many
  /// elements as input 1, else 0. @throws std::out_of_range with fewer than two shapes.
  int getIndexOfOther() const;
  /// Whether the other operand is multiplied by otherMultiplier before the operation.
  bool shouldExplicitlyMultOther() const;
  /// Clears and duplicates the other operand as binaryOpInfo asks, in place.
  /// @throws the layout's error for a dimension missing from the producer's shape.
  void clearAndDupOtherIfNeeded(CTileTensor& other) const;
  /// Points stable at a cleared and duplicated copy when anything must change.
  /// @throws as clearAndDupOtherIfNeeded.
  void clearAndDupStableIfNeeded(std::shared_ptr<const CTileTensor>& stable) const;
  /// Recomputes otherMultiplier and the output scale from the input scales.
  /// @throws std::out_of_range with fewer than two input factors.
  void handleInputScaleFactors();

  /// Whether input k must be remapped to mapping and shape before the operation (a shape
  /// holding only tile sizes and interleaving is compared by those).
  /// @throws assert_error "in0.getIncompleteTileSizesAndInterleaved() ==
  ///         in1.getIncompleteTileSizesAndInterleaved()" when two inputs of otherwise
  ///         compatible layouts differ in tile sizes; std::out_of_range without the input.
  bool shouldRemapInput(const TensorDimensionMapping& mapping, const TTShape& shape,
                        int k) const;

  double getOtherMultiplier() const { return otherMultiplier; }
  const BinaryOpInfo& getBinaryOpInfo() const { return binaryOpInfo; }
  void setBinaryOpInfo(const BinaryOpInfo& info) { binaryOpInfo = info; }

protected:
  /// Reads the two-operand record without changing the node and returns the action
  /// that commits it, so that a kind can read its own fields first. @throws as load.
  std::function<void()> readBinaryRecord(std::istream& in);
  /// A "remap" repacking node on input k, through packing, when shouldRemapInput says so.
  /// @throws as shouldRemapInput and TcPacking::remapInput.
  void remapInputIfNeeded(TcPacking& packing, const TensorDimensionMapping& mapping,
                          const TTShape& shape, int k);
  /// The new otherMultiplier and output scale for the given stored input factors.
  std::pair<double, double> computeScales(const std::vector<double>& stored) const;

  double otherMultiplier = 1.0;
  BinaryOpInfo binaryOpInfo;
};

} // namespace norvanta
