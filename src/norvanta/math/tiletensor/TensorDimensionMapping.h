#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <optional>
#include <vector>

namespace norvanta {

class DoubleTensor;
class PlainShape;
class TTShape;

/// How the dimensions of a model's plain tensor (original dimensions) sit among the
/// dimensions of the tile tensor that holds it (packed dimensions). Each original
/// dimension maps to a list of packed dimensions: none (unmapped; its size must be 1),
/// one, or several (split: an original index is written in mixed radix over the list,
/// the last listed least significant). Each packed dimension comes from at most one
/// original dimension; one that comes from none is unmapped and has size 1. A mapping
/// with a split is general, which several operations refuse.
///
/// Every edit builds the changed mapping aside and commits it only when it is whole, so
/// a refused edit leaves the mapping as it was.
class TensorDimensionMapping : public SaveableBasic
{
public:
  /// Lays (batch, features) out as (unmapped, features, batch).
  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XB;
  /// Lays (batch, channels, height, width) out as (height, width, batch).
  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C;
  /// Lays (batch, height, width, channels) out as (height, width, batch).
  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;

  /// The largest number of original or packed dimensions load accepts.
  static constexpr int maxLoadDims = 100;

  /// No original dimensions, packed order 0.
  TensorDimensionMapping() = default;
  /// Entry k is the original dimension of packed dimension k, or absent.
  /// @throws std::out_of_range for a value outside the original order;
  ///         std::invalid_argument "Illegal map provided. Plain dimension <d> appears more
  ///         than once" or "... is left unmapped.".
  explicit TensorDimensionMapping(const std::vector<std::optional<int>>& packedToOrig);
  TensorDimensionMapping(const TensorDimensionMapping&) = default;
  TensorDimensionMapping& operator=(const TensorDimensionMapping&) = default;
  ~TensorDimensionMapping() override = default;

  /// Packed k from original k for k < origOrder, the rest unmapped (packedOrder -1: equal).
  /// @throws assert_error "origOrder <= packedOrder".
  static TensorDimensionMapping createTrivial(int origOrder, int packedOrder = -1);
  /// The packed-to-original constructor with -1 read as absent.
  static TensorDimensionMapping createFromPerm(const std::vector<int>& perm);
  /// @throws std::out_of_range for a packed index outside the packed order;
  ///         std::invalid_argument "Duplicate dim".
  static TensorDimensionMapping createOriginalToPackedGeneral(
      const std::vector<std::vector<int>>& origToPacked, int packedOrder);
  /// Every listed packed dimension becomes an original dimension of its own.
  static TensorDimensionMapping createWithSplitOrigDims(const TensorDimensionMapping& mapping);

  int getOrigOrder() const { return static_cast<int>(origToPacked.size()); }
  /// The packed order.
  int getOrder() const { return packedOrder; }
  bool isGeneral() const { return hasSplitDims; }
  /// @throws std::out_of_range for an index outside the original order.
  bool isOrigDimMapped(int origDim) const { return !origToPacked.at(origDim).empty(); }
  /// @throws std::out_of_range for an index outside the original order.
  const std::vector<int>& origToPackedDims(int origDim) const { return origToPacked.at(origDim); }
  /// @throws std::runtime_error when the dimension is unmapped or split.
  int origToPackedDim(int origDim) const;
  /// @throws std::out_of_range for an index outside the packed order.
  std::optional<int> packedToOrigDim(int packedDim) const { return packedToOrig.at(packedDim); }
  /// @throws std::runtime_error for a general mapping.
  const std::vector<std::optional<int>>& getPackedToOrigMapping() const;
  /// -1 for unmapped dimensions. @throws std::runtime_error for a general mapping.
  std::vector<int> getOrigToPackedMapping() const;
  std::vector<int> getMappedPackedDims() const;
  std::vector<int> getMappedOrigDims() const;
  /// @throws std::runtime_error "No unmapped packed dims left in tensor dimension mapping ...".
  int getFirstUnmappedPackedDim() const;
  /// The unmapped packed dimension of the largest tile size, the lowest on a tie.
  /// @throws std::runtime_error when the shape's order differs or none is unmapped.
  int getUnmappedPackedDimWithLargestTile(const TTShape& ttShape) const;
  /// @throws assert_error unless the shape is complete, of the packed order, and of
  ///         original size 1 along every unmapped packed dimension.
  void validateCompatible(const TTShape& ttShape) const;

  /// Equal lists, packed order and general flag.
  bool operator==(const TensorDimensionMapping& other) const;
  bool operator!=(const TensorDimensionMapping& other) const { return !(*this == other); }

  /// Rebuilds the packed-to-original entries and the general flag from the lists.
  /// @throws std::out_of_range for a packed index outside the packed order;
  ///         std::invalid_argument "Duplicate dim" (the mapping is then unchanged).
  void computeInverseMap();
  /// Replaces one list. @throws as computeInverseMap, or std::out_of_range.
  void setOrigToPackedDims(int origDim, const std::vector<int>& packedDims);
  /// Sets the list of an unmapped dimension. @throws assert_error "!isOrigDimMapped(origDim)".
  void addMapping(int origDim, const std::vector<int>& packedDims);
  /// Makes packed position p a new unmapped packed dimension.
  /// @throws std::out_of_range unless 0 <= p <= packed order.
  void addUnmappedDim(int p);
  /// @throws std::runtime_error "Trying to unmap a dimension that has no origin" or
  ///         "unmapping a dimension but it is not a trivial mapping".
  void unmapPackedDim(int packedDim);
  /// Inserts unmapped packed dimension e into the list of d's original dimension, right
  /// after (or before) d.
  /// @throws std::runtime_error "compressing a dimension into a non-empty dimension",
  ///         "compressing an empty dimension", "dimension not found in map when
  ///         compressing"; std::out_of_range for indices outside the packed order.
  void insertDimAfter(int packedDim, int newPackedDim);
  void insertDimBefore(int packedDim, int newPackedDim);
  /// Removes packed dimensions first..first+count-1 from every list and lowers the later
  /// ones and the packed order by count.
  /// @throws std::out_of_range for a range outside the packed order.
  void removeMergedPackedDims(int first, int count);
  /// The listed original dimensions disappear; their packed dimensions become unmapped.
  /// @throws std::out_of_range for an index outside the original order;
  ///         std::invalid_argument "Dimension <d> repeats twice in dimension list".
  void removeDimsFromOrig(const std::vector<int>& origDims);
  /// Original dimensions not in keep lose their packed dimensions of original size 1.
  /// @throws assert_error "ttShape.getNumDims() == getOrder()".
  void removeDegenerateDims(const TTShape& ttShape, const std::vector<int>& keep);
  /// New original dimension k is old dimension dims[k], or a new unmapped one for -1.
  /// @throws assert_error "dims.size() <= getOrigOrder()"; std::invalid_argument
  ///         "Dimension <d> repeats twice in dimension list"; std::out_of_range.
  void selectOriginalDims(const std::vector<int>& dims);
  /// @throws assert_error "newOrder.size() == getOrigOrder()" or "dim >= 0".
  void reorderOriginalDims(const std::vector<int>& newOrder);
  /// @throws assert_error "first <= last".
  void sliceOriginalDims(int first, int last);

  // ------------------------------------------------ layout derivation and conversion

  /// The packed size of every packed dimension when a tensor of originalShape is
  /// packed under tile sizes tileShape: a split dimension fills one tile along each
  /// listed dimension but the last, which takes the rest.
  /// @throws assert_error for mismatched lengths or an indivisible split
  ///         ("logSize % ts == 0"); std::runtime_error for a second dynamic batch
  ///         dimension, an unmapped or split dynamic batch dimension, or an unmapped
  ///         dimension of size other than 1.
  std::vector<int> defaultSplitSizes(const std::vector<int>& originalShape,
                                     const std::vector<int>& tileShape) const;
  /// A tile shape of the layout's tile sizes and interleaving with the plain sizes as
  /// original sizes; unmapped packed dimensions fully duplicated when asked.
  /// @throws std::runtime_error for orders that mismatch the mapping; assert_error
  ///         "tileLayout.areAllDimsIncomplete()".
  TTShape buildSimpleTtShape(const PlainShape& plainShape, const TTShape& tileLayout,
                             bool duplicateUnmappedDims) const;
  /// The size of every original dimension.
  /// @throws std::out_of_range for a packed index beyond the sizes.
  std::vector<int> computeOriginalShape(const std::vector<int>& packedSizes) const;
  /// @throws assert_error as validateCompatible.
  std::vector<int> computeOriginalShape(const TTShape& ttShape) const;
  /// @throws assert_error "ttShape.getNumDims() == getOrder()" or "!ttShape.isIncomplete()".
  std::vector<int> extractOriginalSizes(const TTShape& ttShape, int origDim) const;
  /// Entry k: the source packed dimension holding what destination packed dimension k
  /// holds, or -1.
  /// @throws std::invalid_argument for general mappings; std::runtime_error for an
  ///         original dimension out of the source's range.
  std::vector<int> computePackedDimsConvertingPermutation(const TensorDimensionMapping& source) const;
  /// Rearranges the tensor into newShape by the lists (the tensor is unchanged on a throw).
  /// @throws std::runtime_error when the sizes do not fit the lists.
  void mapTensor(DoubleTensor& tensor, const std::vector<int>& newShape) const;
  /// @throws std::runtime_error for a general mapping, a tensor of another order, or an
  ///         unmapped dimension of size other than 1.
  void convertTensorFromOrigToPacked(DoubleTensor& tensor) const;
  /// As above, splitting general dimensions by the tile shape.
  void convertTensorFromOrigToPacked(DoubleTensor& tensor, const TTShape& ttShape) const;
  /// @throws std::runtime_error for a tensor of another order or sizes that do not fit.
  void convertTensorFromPackedToOrig(DoubleTensor& tensor) const;

  /// "plainToPacked: [[2], [0], [1], []] (packedOrder=3) packedToPlain=1,2,0,".
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::streamoff save(std::ostream& out) const override;
  /// Saved data is untrusted: counts are bounded, and lists whose packed indices leave
  /// the packed order, repeat, or disagree with the saved inverse entries and general
  /// flag are refused.
  /// @throws std::runtime_error on a short read or a refused form (the mapping is then
  ///         unchanged).
  std::streamoff load(std::istream& in) override;

private:
  std::vector<std::vector<int>> origToPacked;
  int packedOrder = 0;
  bool hasSplitDims = false;
  std::vector<std::optional<int>> packedToOrig;
};

} // namespace norvanta
