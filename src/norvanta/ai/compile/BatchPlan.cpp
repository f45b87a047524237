/*
 * Turns the user's batch request, the model's own batch size and the slot limits into one batch
 * plan for a compile. The plan is built once, with conflicting settings refused on the way, and is
 * then only read. For a given mode it answers which batch tile sizes to try, what to tell the user
 * about a request that can't be honoured, and how many samples a dry run's batch holds.
 */
#include "norvanta/ai/compile/BatchPlan.h"

#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

void refuse(const std::string& message) { throw std::invalid_argument(message); }

} // namespace

// A request of 100 gives 64; with 32 fixed slots it gives 32, and with fixedSlots at -1 it stays
// 64.
int BatchPlan::effectiveRequest(int request, int fixedSlots)
{
  int size = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(request)));
  if (fixedSlots != -1 && fixedSlots < size)
    size = fixedSlots;
  return size;
}

BatchPlan BatchPlan::of(const PlainModel& plain, const HeRunRequirements& req)
{
  plain.validateInit();
  const PlainModelHyperParams& hp = plain.getHyperParams();
  BatchPlan p;
  const bool modelSpecified = hp.modelSpecifiedFixedBatchSize();
  const bool fitMode = plain.isFitMode();
  if (plain.getInputsBatchDim().has_value()) {
    // The model's batches hold what its inputs' shapes fix, else in fit mode its fit
    // batch size: as its inputs are divided into batches when it runs.
    if (modelSpecified)
      p.modelFixed = plain.getRequirementForFixedBatchSize();
    if (!p.modelFixed.has_value() && fitMode)
      p.modelFixed = hp.fitHyperParams.fitBatchSize();
  }
  // This must come before the read of the first context option below, which relies on there being
  // exactly one.
  req.validate(fitMode);

  const HeContext& option = *req.getHeContextOptions().at(0);
  const int maxSlots = option.getMaxSupportedNumSlots();
  const int fixedSlots = req.hasFixedNumSlots() ? req.getFixedNumSlots() : -1;
  if (req.userProvidedBatchSize()) {
    p.requested = req.batchSize;
    // The rounded request is what is compared: with 4096 slots at most, 5000 becomes 4096 and
    // passes, while 8192 is refused.
    if (effectiveRequest(req.batchSize, fixedSlots) > maxSlots)
      refuse("Cannot set batch size to be more than the maximal number of supported slots, "
             "which is " +
             std::to_string(maxSlots));
  }
  if (p.modelFixed.has_value()) {
    if (req.userProvidedBatchSize())
      refuse("HE run requirements cannot include requirement to optimize for a specific batch "
             "size when the plain model defines a fixed batch size (fit batch size or "
             "model-specified fixed batch size) in its parameters.");
    if (req.noFixedBatchSize)
      refuse("HE run requirements cannot include requirement to optimize for non-fixed batch "
             "size when the plain model defines a fixed batch size (fit batch size or "
             "model-specified fixed batch size) in its parameters.");
  }
  p.layoutFixed = req.fixedTileLayout.has_value();
  if (p.layoutFixed) {
    if (req.userProvidedBatchSize())
      refuse("When using a fixed tile layout, cannot set a requirement to optimize for a given "
             "batch size");
    if (req.noFixedBatchSize)
      refuse("When using a fixed tile layout, cannot set a requirement for non-fixed batch "
             "size");
  }

  // An effective size of -1 arises only in the mode without a fixed batch size, which also sets
  // tileSearched. The rounding below therefore never sees -1.
  p.tileSearched = req.noFixedBatchSize || modelSpecified;
  if (p.modelFixed.has_value())
    p.effective = *p.modelFixed;
  else if (req.noFixedBatchSize)
    p.effective = -1;
  else if (req.userProvidedBatchSize())
    p.effective = effectiveRequest(req.batchSize, fixedSlots);
  else
    p.effective = req.defaultBatchSize;
  if (!p.tileSearched) {
    // A model batch of 100 gets a tile of 128. A batch of 5000 rounds up to 8192 and is cut to a
    // limit of 4096, so the tile can be smaller than the batch.
    int64_t tile = static_cast<int64_t>(
        MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(p.effective)));
    tile = std::min<int64_t>(tile, maxSlots);
    if (fixedSlots != -1)
      tile = std::min<int64_t>(tile, fixedSlots);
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
  // For example, three tile dimensions of which two are degenerate.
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
  // A tile of 8 gives 8, 4, 2, 1. The descending order matters: the search stops at the first size
  // whose best profile fits the memory.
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
  // A model batch of 100 on a batch tile of 128 still counts as 100 samples, not 128.
  return modelFixed.value_or(layoutTile);
}

} // namespace norvanta
