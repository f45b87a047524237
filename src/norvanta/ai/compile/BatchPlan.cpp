#include "norvanta/ai/compile/BatchPlan.h"

#include "norvanta/ai/BatchUtils.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>

namespace norvanta {

BatchPlan BatchPlan::of(const PlainModel& plain, const HeRunRequirements& req)
{
  plain.validateInit();
  const PlainModelHyperParams& hp = plain.getHyperParams();
  BatchPlan p;
  const bool modelSpecified = hp.modelSpecifiedFixedBatchSize();
  p.fitMode = plain.isFitMode();
  p.fitBatchSize = hp.fitHyperParams.fitBatchSize();
  if (plain.getInputsBatchDim().has_value()) {
    if (modelSpecified)
      p.modelSpecifiedSize = plain.getRequirementForFixedBatchSize();
    if (p.fitMode)
      p.modelFixed = p.fitBatchSize;
    else
      p.modelFixed = p.modelSpecifiedSize;
  }
  req.validate(p.fitMode, p.modelFixed);
  if (req.userProvidedBatchSize())
    p.requested = req.batchSize;
  p.tileSearched = req.noFixedBatchSize || modelSpecified;
  p.layoutFixed = req.fixedTileLayout.has_value();
  p.effective = p.modelFixed.value_or(req.getEffectiveBatchSize());
  if (!p.tileSearched) {
    const HeContext& option = *req.getHeContextOptions().at(0);
    int64_t tile = static_cast<int64_t>(
        MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(p.effective)));
    tile = std::min<int64_t>(tile, option.getMaxSupportedNumSlots());
    if (req.hasFixedNumSlots())
      tile = std::min<int64_t>(tile, req.getFixedNumSlots());
    p.tile = static_cast<int>(tile);
  }
  return p;
}

int BatchPlan::getTile() const
{
  always_assert(!tileSearched);
  return tile;
}

bool BatchPlan::isOneDimensional(const ModelMode& mode)
{
  return mode.tileDims - 1 == static_cast<int>(mode.degenerateDims.size());
}

std::vector<int> BatchPlan::getTilesToTry(const ModelMode& mode) const
{
  if (!mode.hasNonDegenerateInputsBatchDim() || tileSearched)
    return {-1};
  // A batch the model fixes, or one a fixed layout or the mode's own layout holds, is
  // never made smaller.
  if (modelFixed.has_value() || layoutFixed || ModelMode::isTransformerFamily(mode.name) ||
      isOneDimensional(mode))
    return {tile};
  std::vector<int> res;
  for (int t = tile; t >= 1; t /= 2)
    res.push_back(t);
  return res;
}

std::vector<std::string> BatchPlan::getNotices(const ModelMode& mode) const
{
  std::vector<std::string> res;
  if (!requested.has_value())
    return res;
  if (!mode.hasNonDegenerateInputsBatchDim())
    res.push_back("The model defines a mode where the batch dimension is degenerate. Therefore "
                  "the batch size can't be tuned. Ignoring the request for batch size.");
  if (mode.hasInputsBatchDim() && isOneDimensional(mode) &&
      !ModelMode::isTransformerFamily(mode.name) && !layoutFixed)
    res.push_back("Model defines mode that leaves no freedom to choose a batch size, ignoring "
                  "the requested batch size.");
  return res;
}

int BatchPlan::getSamplesPerBatch(int layoutTile) const
{
  return BatchUtils::computeBatchSizeForRandomGeneration(fitMode, fitBatchSize, layoutTile,
                                                         modelSpecifiedSize);
}

} // namespace norvanta
