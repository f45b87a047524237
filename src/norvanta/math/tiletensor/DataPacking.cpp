/*
 * Checks tile tensor packings and turns their flat index tables into coordinate tables. A
 * DataPacking holds one TensorPacking per batch and item; its validation runs the packing's own
 * check first and then compares the original shape with the element count recorded for the item,
 * so those counts must be set beforehand. Flat indices are read with the first dimension fastest.
 */
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/TensorIterator.h"

namespace norvanta {

void TensorPacking::validate() const
{
  // An empty mapping is accepted here, but getPackedToOrigCordsMapping throws on it through at().
  if (!packedToOrigTensorMapping.empty())
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    always_assert(packedToOrigTensorMapping.size() == shape.getNumOriginalSlots());
#pragma GCC diagnostic pop
  always_assert(!shape.containsUnknownUnusedSlots());
}

std::map<std::vector<int>, std::vector<int>> TensorPacking::getPackedToOrigCordsMapping(int n) const
{
  std::vector<int> origActualShape = origShape;
  // With n = 3 a shape {4, 5} becomes {4, 5, 1}; with n = 1 a shape {4, 1} becomes {4}, while {4,
  // 5} fails the assertion.
  while (static_cast<int>(origActualShape.size()) < n)
    origActualShape.push_back(1);
  while (static_cast<int>(origActualShape.size()) > n) {
    always_assert(origActualShape.back() == 1);
    origActualShape.pop_back();
  }
  int origTotal = 1;
  for (int s : origActualShape)
    origTotal *= s;
  std::map<std::vector<int>, std::vector<int>> res;
  TensorIterator packed(shape.getOriginalSizes(false));
  do {
    const int m = packedToOrigTensorMapping.at(packed.getPos());
    // A flat index outside the original tensor names no element there.
    if (m < 0 || m >= origTotal)
      throw std::out_of_range("TensorPacking: original index " + std::to_string(m) +
                              " is outside the original tensor of " + std::to_string(origTotal) +
                              " elements");
    std::vector<int> o(origActualShape.size());
    // Splits m into one digit per dimension: for shape {2, 3}, m = 5 gives 5 % 2 = 1, then 2 % 3 =
    // 2, so the coordinates are {1, 2}.
    int rest = m;
    for (std::size_t d = 0; d < o.size(); ++d) {
      o[d] = rest % origActualShape[d];
      rest /= origActualShape[d];
    }
    res[packed.getIndices()] = o;
  } while (packed.next());
  return res;
}

DataPacking::DataPacking(std::size_t numItems, std::size_t numBatches)
    : packings(numBatches, std::vector<TensorPacking>(numItems)),
      numSlotsInOrigTensors(numItems, -1)
{
}

void DataPacking::validate() const
{
  const std::size_t numItems = getNumItems();
  const std::size_t numBatches = getNumBatches();
  always_assert(numSlotsInOrigTensors.size() == numItems);
  always_assert(packings.size() == numBatches);
  for (std::size_t batch = 0; batch < numBatches; ++batch)
    always_assert(packings.at(batch).size() == numItems);
  for (std::size_t item = 0; item < numItems; ++item) {
    // The constructor leaves the counts at -1, so this fails for an item whose count was not set.
    always_assert(numSlotsInOrigTensors.at(item) > 0);
    for (std::size_t batch = 0; batch < numBatches; ++batch) {
      const TensorPacking& p = at(item, batch);
      p.validate();
      int numSlotsInOrigTensor = 1;
      for (int s : p.origShape)
        numSlotsInOrigTensor *= s;
      always_assert(numSlotsInOrigTensor == numSlotsInOrigTensors.at(item));
    }
  }
}

} // namespace norvanta
