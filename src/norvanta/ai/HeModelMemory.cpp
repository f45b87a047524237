#include "norvanta/ai/HeModel.h"
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <omp.h>

#include <algorithm>
#include <stdexcept>

namespace norvanta {

// The sizes come from the measures of the optimiser's dry-run context, which alone
// knows the offset from its chain indexes to those of the context it imitates.
int64_t HeModel::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (profile.getLazyMode() != NONE)
    throw std::runtime_error(
        "Internal error: " + getClassNameImpl() +
        "::getEstimatedModelMemoryUsageBytes was called in not-none lazy mode.");
  const OperationCounter& counter = OperationCounter::sizingOf(*he);
  const OperationCounter::ObjectType type = OperationCounter::tileType(getIsEncryptedMode());
  int64_t sum = 0;
  for (const auto& [chainIndex, numTiles] : getUsedTiles())
    sum += static_cast<int64_t>(numTiles) * counter.getEstimatedObjectSize(type, chainIndex);
  return sum;
}

uint64_t HeModel::estimatedTileBytes(const CInputs& inputs)
{
  uint64_t bytes = 0, tiles = 0;
  for (const auto& in : inputs) {
    if (!in)
      continue;
    bytes += static_cast<uint64_t>(std::max<int64_t>(in->getEstimatedMemoryUsageBytes(), 0));
    tiles += static_cast<uint64_t>(std::max(in->getNumUsedTiles(), 0));
  }
  return tiles == 0 ? 0 : bytes / tiles;
}

uint64_t HeModel::getEstimatedPredictBytes(const CInputs& inputs) const
{
  return getEstimatedPredictTiles(inputs, omp_get_max_threads()) * estimatedTileBytes(inputs);
}

uint64_t HeModel::getEstimatedPredictTiles(const CInputs& inputs, int threads) const
{
  uint64_t inputTiles = 0;
  for (const auto& in : inputs)
    if (in)
      inputTiles += static_cast<uint64_t>(std::max(in->getNumUsedTiles(), 0));
  // As many outputs as inputs, and the operands of a product on each thread that has
  // a tile to work on.
  return inputTiles + 3 * std::min(static_cast<uint64_t>(std::max(threads, 1)), inputTiles);
}

} // namespace norvanta
