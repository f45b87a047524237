#pragma once

#include "norvanta/math/tiletensor/TTShape.h"

#include <cstddef>
#include <map>
#include <vector>

namespace norvanta {

/// How one original tensor (an item) was packed into one tile tensor: the tile shape,
/// the original tensor's sizes, and for every element of the packed tensor (taken over
/// the shape's original sizes, first index fastest) the flat index of the original
/// element placed there.
class TensorPacking
{
public:
  TTShape shape;
  std::vector<int> origShape;
  std::vector<int> packedToOrigTensorMapping;

  /// @throws assert_error "packedToOrigTensorMapping.size() == shape.getNumOriginalSlots()"
  ///         for a non-empty mapping of another length, or
  ///         "!shape.containsUnknownUnusedSlots()".
  void validate() const;
  /// Packed coordinates to original coordinates, with the original shape padded by 1s
  /// or cut down (only 1s may go) to n dimensions.
  /// @throws assert_error "origActualShape.back() == 1"; std::out_of_range for a
  ///         mapping shorter than the packed tensor.
  std::map<std::vector<int>, std::vector<int>> getPackedToOrigCordsMapping(int n) const;
};

/// The packing of a set of items (for example the inputs of a model) into tile
/// tensors over a number of batches: one TensorPacking per item and batch, and the
/// element count of every item's original tensor (-1 until set).
class DataPacking
{
public:
  DataPacking(std::size_t numItems, std::size_t numBatches);

  /// @throws std::out_of_range when there is no batch.
  std::size_t getNumItems() const { return packings.at(0).size(); }
  std::size_t getNumBatches() const { return packings.size(); }
  /// @throws std::out_of_range for an item or batch out of range.
  TensorPacking& at(std::size_t item, std::size_t batch) { return packings.at(batch).at(item); }
  const TensorPacking& at(std::size_t item, std::size_t batch) const
  {
    return packings.at(batch).at(item);
  }
  /// @throws std::out_of_range for an item out of range.
  int getNumSlotsInOrigTensor(std::size_t item) const { return numSlotsInOrigTensors.at(item); }
  const std::vector<int>& getNumSlotsInOrigTensors() const { return numSlotsInOrigTensors; }
  /// @throws std::out_of_range for an item out of range.
  void setNumSlotsInOrigTensor(int value, std::size_t item) { numSlotsInOrigTensors.at(item) = value; }

  /// Checks every invariant with assertions; std::out_of_range when there is no batch.
  void validate() const;

private:
  std::vector<std::vector<TensorPacking>> packings;
  std::vector<int> numSlotsInOrigTensors;
};

} // namespace norvanta
