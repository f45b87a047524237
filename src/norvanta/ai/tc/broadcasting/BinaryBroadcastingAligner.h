#pragma once

#include "norvanta/ai/tc/broadcasting/BinaryOpInfo.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

/// Aligns the other operand of a two-operand node onto the stable operand's packed
/// dimensions. Dimensions of equal generic name are the same dimension; a dimension only
/// the other operand has goes to a packed dimension the stable operand leaves free.
/// Construct, call deduceInfo once, discard. The references must outlive the aligner.
class BinaryBroadcastingAligner
{
public:
  /// Without a fixed batch size, the stable operand's first dimension is its batch, kept
  /// even at size 1 (it may hold more samples later); so is the other operand's
  /// dimension of the same name when otherHasBatch. A constant operand has no batch: its
  /// size 1 there is broadcast, duplicated over the batch.
  /// @throws assert_error for empty name lists, names that disagree with the mappings'
  ///         original orders, layouts that disagree with the packed orders, or an output
  ///         name that neither operand has.
  BinaryBroadcastingAligner(const TensorDimensionMapping& stableMapping,
                            const TensorDimensionMapping& otherMapping,
                            const TTShape& stableTtShape, const TTShape& otherTtShape,
                            const std::vector<std::string>& stableOrigDimNames,
                            const std::vector<std::string>& otherOrigDimNames,
                            const std::vector<std::string>& outputOrigDimNames,
                            bool fixedBatchSize, bool otherHasBatch = true);

  /// @throws std::runtime_error "Cannot align operands of binary operation with
  ///         broadcasting, not enough available packed dimensions exist. Stable mapping:
  ///         ..." when the other operand's own dimensions find no free packed dimension.
  BinaryOpInfo deduceInfo();

private:
  const TensorDimensionMapping& stableMapping;
  const TensorDimensionMapping& otherMapping;
  TensorDimensionMapping reducedStableMapping;
  TensorDimensionMapping reducedOtherMapping;
  const TTShape& stableTtShape;
  const TTShape& otherTtShape;
  const std::vector<std::string>& stableOrigDimNames;
  const std::vector<std::string>& otherOrigDimNames;
  const std::vector<std::string>& outputOrigDimNames;
  bool fixedBatchSize;
  bool otherHasBatch;
  BinaryOpInfo info;
  TensorDimensionMapping newOtherMapping;
  TensorDimensionMapping outputMapping;

  void init();
  void removeDegenerateDims();
  void assignDimsFromStable();
  void assignDimsFromOther();
  void restoreDegenerateDims();
  void populateInfo();

  static std::optional<int> getOrigDimIfExists(const std::string& name,
                                               const std::vector<std::string>& names);
  static std::optional<int> getOrigDimIfMapped(const std::string& name,
                                               const std::vector<std::string>& names,
                                               const TensorDimensionMapping& mapping);
  void addMappingsToNewOther(int otherOrigDim, const std::vector<int>& dimsInPacked,
                             bool fromStable);
  std::map<int, std::vector<int>> getAvailableDimsInPackedStableAndNewOther(
      const std::vector<int>& otherOrigDims) const;
  std::optional<int> getAvailableDimInPackedOutput() const;
};

} // namespace norvanta
