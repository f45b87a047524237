#include "norvanta/ai/HeModel.h"
#include "norvanta/hebase/mockup/EmptyContext.h"
#include "norvanta/hebase/mockup/RunStats.h"

#include <stdexcept>

namespace norvanta {

// The sizes come from the measures of the optimiser's dry-run context, whose chain
// indexes are offset from those of the context it imitates.
int64_t HeModel::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (profile.getLazyMode() != NONE)
    throw std::runtime_error(
        "Internal error: " + getClassNameImpl() +
        "::getEstimatedModelMemoryUsageBytes was called in not-none lazy mode.");
  const std::map<std::string, int64_t> measures = he->getEstimatedMeasures();
  const int offset = dynamic_cast<const EmptyContext&>(*he).getChainIndexOffset();
  const RunStats::ObjectType type =
      getIsEncryptedMode() ? RunStats::OBJ_CTILE : RunStats::OBJ_PTILE;
  int64_t sum = 0;
  for (const auto& [chainIndex, numTiles] : getUsedTiles())
    sum += static_cast<int64_t>(numTiles) *
           RunStats::getObjectSize(measures, type, chainIndex - offset, he->slotCount());
  return sum;
}

} // namespace norvanta
