#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"

#include <optional>

namespace norvanta {

/// Gives its single input a new shape of the same number of elements. Under
/// encryption a reshape that only relabels the layout moves no slot; any other is
/// carried out by the layout engine.
class ReshapeNode : public TcNodeKind<ReshapeNode, TcNode, RESHAPE_NODE>
{
public:
  ReshapeNode() = default;
  ReshapeNode(const ReshapeNode&) = default;
  ~ReshapeNode() override;

  /// The base record, then newShape and metadataOnly (one byte).
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load and PlainShape::load. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// @throws std::runtime_error "NN reshape: existing shape <in> and new shape <new>
  ///         have different number of elements".
  void stepValidateAndInitPlainInfo() override;
  /// Whether the new shape is the input's: a reshape that changes nothing.
  /// @throws assert_error "parents.size() == 1".
  bool isElementwise() const override;
  /// Derives the output mapping, by relabelling where the layout allows it; a reshape
  /// that only moves unit dimensions keeps their packed dimensions, as the transpose it
  /// stands for would.
  /// @throws std::runtime_error "The reshape <name> of <in> into <new> cannot be computed
  ///         under encryption: ..." for a dynamic batch dimension that moves, or a layout
  ///         that cannot hold the new shape (a reshape that raises the order among them, or
  ///         one whose tiles cannot hold it, as a channels-last flattening of an
  ///         interleaved image), with the layout's error nested.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// @throws the layout engine's errors.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  const PlainShape& getNewShape() const { return newShape; }
  void setNewShape(const PlainShape& shape) { newShape = shape; }
  bool getMetadataOnly() const { return metadataOnly; }
  void setMetadataOnly(bool value) { metadataOnly = value; }

  /// A dynamic batch must be dimension 0 and stay -1 there.
  /// @throws assert_error "*batchDim == 0" or "targetShape.at(*batchDim) == -1".
  void validateBatchDimValues(const std::vector<int>& targetShape,
                              std::optional<int> batchDim) const;
  /// The two shapes are equal once their unit dimensions are dropped.
  bool isPermutingReshape(std::vector<int> sourceShape, std::vector<int> targetShape,
                          std::optional<int> batchDim) const;
  /// For each dimension of firstShape, the dimension of secondShape it takes, or -1.
  /// @throws std::out_of_range when secondShape runs out.
  std::vector<int> findMapping(const std::vector<int>& firstShape,
                               const std::vector<int>& secondShape,
                               std::optional<int> batchDim) const;
  /// The original sizes of the input's packed pieces, original dimension by dimension.
  std::vector<int> buildOriginalSizesByLogicalOrder() const;
  /// The general mapping whose output dimension k spans the packed dimensions of the
  /// input dimensions of groups[k].
  TensorDimensionMapping getMapping(const std::vector<std::vector<int>>& groups) const;
  /// Sets the output mapping when the reshape only drops or inserts unit dimensions.
  bool reshapeAsSelectDims();
  /// Sets the output mapping when every target size is a product of consecutive
  /// source sizes. @throws assert_error "originalSize == targetSize".
  bool doesReshapeMergeConsecutiveDimensions(const std::vector<int>& sourceShape,
                                             const std::vector<int>& targetShape);
  /// Sets the output mapping when the reshape is a relabelling of the input's layout.
  bool attemptHandlingReshapseUsingMetadataChange();

private:
  /// The output mapping by the first rule that holds (stepInitHe).
  void initOutputMapping();
  /// Builds the output tile shape of the encrypted pass when the input's is known.
  /// @throws std::invalid_argument when the output mapping cannot hold the new shape in
  ///         the input's tiles.
  void checkTargetLayout() const;
  /// Whether the transformer rule with split dimensions applies (no slot moves).
  bool usesSplitDims() const;
  /// The target sizes with the batch entry replaced by the given batch size.
  std::vector<int> targetSizes(int batchSize) const;
  /// The target sizes of the encrypted pass over a tensor of the input's layout.
  std::vector<int> heTargetSizes(const TTShape& inputShape) const;

  PlainShape newShape;
  bool metadataOnly = false;
};

} // namespace norvanta
