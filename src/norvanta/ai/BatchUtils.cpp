/*
 * Chooses batch sizes and regroups plain tensors between one list per model input and one list per
 * batch. The functions share no state; a caller passes the size and the dimension from one step to
 * the next. Cutting turns the input-by-slice order into batch-by-input order, and joining turns it
 * back. Both check sizes or counts first, because the loops that follow index without bounds
 * checks.
 */
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"

#include <stdexcept>
#include <string>

namespace norvanta {

std::optional<int> BatchUtils::computeBatchSizeForInputDivision(bool hasBatchDim, bool fitMode,
                                                                std::optional<int> fitBatchSize,
                                                                int systemBatchSize,
                                                                std::optional<int> modelFixedBatchSize)
{
  // Comes before the check of hasBatchDim, so a fixed size is returned even for inputs without a
  // batch dimension.
  if (modelFixedBatchSize)
    return modelFixedBatchSize;
  if (fitMode) {
    if (fitBatchSize)
      always_assert(hasBatchDim);
    // An unset fit size is returned as it is: in fit mode the inputs then stay undivided, with no
    // fall-back to systemBatchSize.
    return fitBatchSize;
  }
  if (hasBatchDim)
    return systemBatchSize;
  return std::nullopt;
}

int BatchUtils::computeBatchSizeForRandomGeneration(bool fitMode, std::optional<int> fitBatchSize,
                                                    int systemBatchSize,
                                                    std::optional<int> modelFixedBatchSize)
{
  if (modelFixedBatchSize)
    return *modelFixedBatchSize;
  // Unlike the division rule, an unset fit size falls through to the system size, since generation
  // needs a concrete number.
  if (fitMode && fitBatchSize)
    return *fitBatchSize;
  return systemBatchSize;
}

int BatchUtils::getBatchSizeAndVerifyAllSame(const std::vector<std::shared_ptr<const CTileTensor>>& tensors,
                                             int dim)
{
  int common = -1;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const TTShape& shape = tensors[i]->getShape();
    shape.validateDimExists(dim);
    const int size = shape.getDim(dim).getOriginalSize();
    // Item 0 has nothing to be compared with, as common is still -1. Later items pass only when
    // equal, so common remains item 0's size, as the message says.
    if (i > 0 && size != common)
      throw std::runtime_error(
          "Received multiple input items with different number of elements along the batch "
          "dimension (item 0 has " +
          std::to_string(common) + " elements while item " + std::to_string(i) + " has " +
          std::to_string(size));
    common = size;
  }
  return common;
}

std::vector<BatchUtils::Inputs> BatchUtils::extractBatches(const Inputs& data, int dim, int batchSize)
{
  always_assert(!data.empty());
  if (!(batchSize > 0))
    throw std::invalid_argument("The batch size must be positive, " + std::to_string(batchSize) +
                                " was given");
  const int size0 = data.at(0)->getDimSize(dim);
  // Equal sizes give every input the same number of slices, which the indexing of batches below
  // relies on.
  for (size_t i = 1; i < data.size(); ++i) {
    const int size = data[i]->getDimSize(dim);
    if (size != size0)
      throw std::runtime_error(
          "HE model bad inputs: all inputs must have the same number of elements along the batch "
          "dimension. Received input #0 with " +
          std::to_string(size0) + " elements and input #" + std::to_string(i) + " with " +
          std::to_string(size) + " elements");
  }
  std::vector<Inputs> batches;
  for (size_t i = 0; i < data.size(); ++i) {
    std::vector<std::shared_ptr<DoubleTensor>> slices = data[i]->getSlices(dim, batchSize);
    // The first input fixes the number of batches: 10 positions with batchSize 4 give slices of 4,
    // 4 and 2, so three batches.
    if (i == 0)
      batches.resize(slices.size());
    for (size_t b = 0; b < slices.size(); ++b)
      batches[b].push_back(std::move(slices[b]));
  }
  return batches;
}

BatchUtils::Inputs BatchUtils::joinBatches(const std::vector<Inputs>& batches, int dim)
{
  always_assert(!batches.empty());
  const size_t numItemsPerBatch = batches.at(0).size();
  for (size_t batch = 0; batch < batches.size(); ++batch)
    always_assert(batches.at(batch).size() == numItemsPerBatch);
  Inputs joined;
  joined.reserve(numItemsPerBatch);
  // Reused for every item: the inner loop overwrites each slot before the join.
  std::vector<std::shared_ptr<const DoubleTensor>> items(batches.size());
  for (size_t i = 0; i < numItemsPerBatch; ++i) {
    for (size_t b = 0; b < batches.size(); ++b)
      items[b] = batches[b][i];
    joined.push_back(DoubleTensor::joinSlices(items, dim));
  }
  return joined;
}

} // namespace norvanta
