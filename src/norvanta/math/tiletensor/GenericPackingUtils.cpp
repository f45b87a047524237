/*
 * Derives a tile shape and a chain index from a plain tensor's shape, a packing option and the
 * context, then encrypts with them. getShape validates the configuration first, then either gives
 * all slots to the batch dimension or shares them out by repeated doubling. The two dimension
 * pickers serve that loop: one looks for a tile size that can still grow within the tensor, the
 * other is the fallback when there is none.
 */
#include "norvanta/math/tiletensor/GenericPackingUtils.h"

#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/TensorUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace norvanta {

int GenericPackingUtils::getChainIndex(const HeConfigRequirement& req)
{
  if (req.bootstrappable) {
    always_assert(req.bootstrapConfig.has_value());
    // One above the minimum for bootstrapping, so a minimum of 2 gives chain index 3.
    return req.bootstrapConfig->minChainIndexForBootstrapping + 1;
  }
  return req.multiplicationDepth;
}

int GenericPackingUtils::getChainIndex(const HeContext& he)
{
  always_assert(he.isInitialized());
  return getChainIndex(he.getHeConfigRequirement());
}

void GenericPackingUtils::validateConfig(const std::vector<int>& plainShape,
                                         const GenericPackingConfig& config)
{
  // LOW_SPACE does not use the batch dimension, so it may be unset or even invalid.
  if (config.option == LOW_SPACE)
    return;
  if (!config.batchDim.has_value())
    throw std::runtime_error("Generic packing configuration with generic packing option of "
                             "SEPARATE_ELEMENTS or BATCH_PACKING must indicate a batch dimension");
  const int b = *config.batchDim;
  if (b < 0 || b >= static_cast<int>(plainShape.size()))
    throw std::runtime_error("Generic packing configuration indicates a batch dimension of " +
                             std::to_string(b) +
                             " which is not a valid dimension for a tensor of shape " +
                             TensorUtils::shapeToString(plainShape, -1));
  // Setting the batch dimension aside would leave a 1D tensor no dimension to tile.
  if (config.option == SEPARATE_ELEMENTS && plainShape.size() == 1)
    throw std::runtime_error(
        "Cannot generically pack a 1D tensor with generic packing option of SEPARATE_ELEMENTS");
}

// For LOW_SPACE, shape {5, 3} and 16 slots, the tile sizes go {1, 1}, {2, 1}, {2, 2}, {4, 2}.
// Neither can then double within the tensor, so the fallback compares 5/4 with 3/2 and picks the
// second dimension, ending at {4, 4}.
TTShape GenericPackingUtils::getShape(const std::vector<int>& plainShape,
                                      const GenericPackingConfig& config, int numSlots)
{
  validateConfig(plainShape, config);
  std::vector<int> tileSizes(plainShape.size(), 1);
  if (config.option == BATCH_PACKING) {
    tileSizes.at(*config.batchDim) = numSlots;
    return TTShape(tileSizes);
  }
  std::set<int> dimsToSkip;
  // A skipped dimension keeps tile size 1, so elements that differ in their batch index land in
  // different tiles.
  if (config.option == SEPARATE_ELEMENTS)
    dimsToSkip.insert(*config.batchDim);
  // Trailing dimensions of size 1 take no slots, but one dimension must remain.
  for (int d = static_cast<int>(plainShape.size()) - 1; d >= 0; --d) {
    if (plainShape[d] > 1)
      break;
    // Stops while one dimension is still left to tile: {1, 1} skips dimension 1 and keeps
    // dimension 0.
    if (dimsToSkip.size() + 1 >= plainShape.size())
      break;
    dimsToSkip.insert(d);
  }
  always_assert(dimsToSkip.size() < plainShape.size());
  const double doublings = std::log2(static_cast<double>(numSlots));
  for (int i = 0; i < doublings; ++i) {
    int d = getSmallestTileDimThatCanBeDoubled(plainShape, tileSizes, dimsToSkip);
    // The slots must still be used up, so a tile may grow beyond the tensor's size in this
    // dimension.
    if (d == -1)
      d = getHighestExternalSizeDim(plainShape, tileSizes, dimsToSkip);
    tileSizes.at(d) *= 2;
  }
  return TTShape(tileSizes);
}

int GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(const std::vector<int>& plainShape,
                                                            const std::vector<int>& tileSizes,
                                                            const std::set<int>& dimsToSkip)
{
  int best = -1;
  for (int d = 0; d < static_cast<int>(plainShape.size()); ++d) {
    // The doubled tile must still fit: size 5 allows growth from 2 to 4, but not from 4 to 8.
    if (dimsToSkip.count(d) != 0 || plainShape[d] < 2 * tileSizes[d])
      continue;
    // The strict comparison resolves ties in favor of the lowest dimension.
    if (best == -1 || tileSizes[d] < tileSizes[best])
      best = d;
  }
  return best;
}

int GenericPackingUtils::getHighestExternalSizeDim(const std::vector<int>& plainShape,
                                                   const std::vector<int>& tileSizes,
                                                   const std::set<int>& dimsToSkip)
{
  int best = -1;
  double bestRatio = -1.0;
  for (int d = 0; d < static_cast<int>(plainShape.size()); ++d) {
    if (dimsToSkip.count(d) != 0)
      continue;
    // The ratio tells how many tiles the dimension still spans; the largest one gains most from a
    // doubling.
    const double ratio = static_cast<double>(plainShape[d]) / tileSizes[d];
    if (ratio > bestRatio) {
      bestRatio = ratio;
      best = d;
    }
  }
  return best;
}

void TTEncoder::encodeEncryptGenericPacking(CTileTensor& target, const DoubleTensor& vals,
                                            const GenericPackingConfig& config) const
{
  // The shape depends on the context's slot count, so the same values can get different tiles
  // under another context.
  const TTShape shape = GenericPackingUtils::getShape(vals.getShape(), config, he.slotCount());
  encodeEncrypt(target, shape, vals, GenericPackingUtils::getChainIndex(he));
}

} // namespace norvanta
