#include "norvanta/ai/HeModel.h"
#include "norvanta/hebase/OperationCounter.h"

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

} // namespace norvanta
