// The search strategies of the profile optimiser and the enumeration of the tile
// layouts they try.

#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/ProfileSearcher.h"

#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/OmpThreadCountGuard.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// Enumerates tile layouts and runs the strategies that pick the best profile among them. A
// strategy gets its slot counts from getNumSlotsOptions, has them split over the dimensions as a
// start, a neighbour or a full enumeration, and buildShape then puts the sizes in place beside the
// degenerate dimensions, which stay at 1, and the batch dimension. The layouts are simulated
// through evaluateLayouts or evaluateLayoutHelper, and isBetter decides where steps or candidates
// compete. Throughout, a batch tile of -1 means that none is set, and the splitting works in
// powers of two.
bool isUnrestricted(const ModelMode& mode, int dim)
{
  return !mode.isDimDegenerate(dim) && !mode.isInputsBatchDim(dim);
}

void printRunning(size_t count)
{
  std::cout << "Running " << count << " simulations . . ." << std::endl;
}

} // namespace

int HeProfileOptimizer::getMaxSupportedNumSlots() const { return he->getMaxSupportedNumSlots(); }

int HeProfileOptimizer::getMinSupportedNumSlots(const ModelMode& mode) const
{
  const int min = he->getMinSupportedNumSlots();
  // -1 means that the mode sets no minimum. Otherwise its minimum is rounded up, so 5000 becomes
  // 8192, and the larger of that and the backend's own minimum holds.
  if (mode.minNumSlots == -1)
    return min;
  const auto rounded =
      static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(mode.minNumSlots)));
  return std::max(min, rounded);
}

std::vector<int> HeProfileOptimizer::getNumSlotsOptions(const ModelMode& mode, int batchTile) const
{
  // A fixed count is returned as it is, compared neither with the supported range nor with the
  // batch tile.
  if (heRunReq.hasFixedNumSlots())
    return {heRunReq.getFixedNumSlots()};
  std::vector<int> res;
  const int64_t max = getMaxSupportedNumSlots();
  // Counted in 64 bits, so that the last doubling past the maximum cannot overflow. A minimum of
  // 2048, a maximum of 8192 and a batch tile of 4096 give 4096 and 8192; a batch tile of -1
  // excludes nothing.
  for (int64_t n = getMinSupportedNumSlots(mode); n <= max; n *= 2)
    if (n >= batchTile)
      res.push_back(static_cast<int>(n));
  return res;
}

// Deals out factors of two in turn to the first numDimsToPopulate entries and then reverses the
// list, so the populated dimensions end up last and the very last is the largest. With 3
// dimensions, 2 to populate and 32 slots, {8, 4, 1} becomes {1, 4, 8}. A slot count that is no
// power of two is overshot: 24 yields 32.
std::vector<int> HeProfileOptimizer::getDimsSizes(int numDims, int numDimsToPopulate,
                                                  int numSlotsToPopulate)
{
  always_assert(numDims >= 1);
  always_assert(numDims >= numDimsToPopulate);
  always_assert(numDimsToPopulate >= 1);
  always_assert(numSlotsToPopulate >= 1);
  std::vector<int> res(static_cast<size_t>(numDims), 1);
  int64_t product = 1;
  int pos = 0;
  while (product < numSlotsToPopulate) {
    res[static_cast<size_t>(pos)] *= 2;
    pos = (pos + 1) % numDimsToPopulate;
    product *= 2;
  }
  std::reverse(res.begin(), res.end());
  return res;
}

// A batch size of -1 is left out of the product instead of flipping its sign: {8, 16} gives 128,
// and with a batch size of 4 it gives 512.
int HeProfileOptimizer::getNumSlotsInTile(const std::vector<int>& sizes, int batchSize)
{
  int product = 1;
  for (int s : sizes)
    product *= s;
  return batchSize == -1 ? product : product * batchSize;
}

// Merges the free sizes with the fixed ones in dimension order. With 4 dimensions, dimension 1
// degenerate, dimension 3 the batch and a batch size of 8, the sizes {16, 32} give {16, 1, 32, 8}.
TTShape HeProfileOptimizer::buildShape(const ModelMode& mode,
                                       const std::vector<int>& unrestrictedDimSizes, int batchSize)
{
  const int numDims = mode.tileDims;
  const int numDegenerateDims = static_cast<int>(mode.degenerateDims.size());
  const auto given = static_cast<int>(unrestrictedDimSizes.size());
  if (mode.hasNonDegenerateInputsBatchDim()) {
    // Without a batch size the batch dimension counts as an ordinary one, and the caller must
    // supply its size in the list.
    if (batchSize == -1)
      always_assert(given == (numDims - numDegenerateDims));
    else
      always_assert(given == (numDims - numDegenerateDims - 1));
  } else {
    always_assert(given == (numDims - numDegenerateDims));
    always_assert(batchSize == -1);
  }
  std::vector<int> tiles;
  size_t next = 0;
  for (int i = 0; i < numDims; ++i) {
    // A degenerate dimension takes 1 without using up an entry of the list, so `next` advances
    // only for dimensions filled from it.
    if (mode.isDimDegenerate(i))
      tiles.push_back(1);
    else if (mode.hasInputsBatchDim() && batchSize != -1 && mode.isInputsBatchDim(i))
      tiles.push_back(batchSize);
    else
      tiles.push_back(unrestrictedDimSizes.at(next++));
  }
  return TTShape(tiles);
}

// Undoes buildShape for a layout with a batch size: the batch and degenerate dimensions are left
// out and the rest keep their order, so that the result can be changed and passed back.
std::vector<int> HeProfileOptimizer::getUnrestrictedDimSizes(const ModelMode& mode,
                                                             const TTShape& layout)
{
  std::vector<int> res;
  for (int i = 0; i < mode.tileDims; ++i)
    if (isUnrestricted(mode, i))
      res.push_back(layout.getDim(i).getTileSize());
  return res;
}

// Tells where the free dimensions lie around the batch dimension. With 4 dimensions, none
// degenerate and the batch at 1, the free ones are 0, 2 and 3, which gives first 0, last 3 and 2
// after the batch.
UnrestrictedDimsLocations HeProfileOptimizer::getUnrestrictedDimsLocations(const ModelMode& mode)
{
  always_assert(mode.hasInputsBatchDim());
  const int batchDim = *mode.getInputsBatchDim();
  int first = mode.tileDims;
  int last = 0;
  int after = 0;
  for (int i = 0; i < mode.tileDims; ++i) {
    if (!isUnrestricted(mode, i))
      continue;
    first = std::min(first, i);
    last = std::max(last, i);
    if (i > batchDim)
      ++after;
  }
  return UnrestrictedDimsLocations(first, last, after);
}

// Lists the ways to split numSlots, a power of two, into numDims ordered powers of two. Each value
// of the last dimension is combined with the splits of what remains, so 4 slots over 2 dimensions
// give {4, 1}, {2, 2} and {1, 4}. The list grows fast: 16 slots over 3 dimensions already give 15
// options.
std::vector<std::vector<int>> HeProfileOptimizer::getDimSizesOptionsRecursive(int numDims,
                                                                              int numSlots) const
{
  // The one dimension left takes all remaining slots, which keeps the product of every option
  // equal to numSlots.
  if (numDims == 1)
    return {{numSlots}};
  std::vector<std::vector<int>> res;
  for (int64_t b = 1; b <= numSlots; b *= 2)
    for (std::vector<int> option :
         getDimSizesOptionsRecursive(numDims - 1, numSlots / static_cast<int>(b))) {
      option.push_back(static_cast<int>(b));
      res.push_back(std::move(option));
    }
  return res;
}

std::vector<TTShape> HeProfileOptimizer::getAllLayouts(const ModelMode& mode,
                                                       int numSlotsToPopulate,
                                                       int batchTile) const
{
  int numUnrestrictedDims = mode.tileDims - static_cast<int>(mode.degenerateDims.size());
  if (batchTile != -1) {
    always_assert(mode.hasNonDegenerateInputsBatchDim());
    // The batch tile uses up its share first: 8192 slots with a batch tile of 16 leave 512 for the
    // other dimensions. Without a batch tile, the batch dimension is split like the others.
    numSlotsToPopulate /= batchTile;
    --numUnrestrictedDims;
  }
  always_assert(numUnrestrictedDims >= 1);
  always_assert(numSlotsToPopulate >= 1);
  std::vector<TTShape> res;
  for (const auto& option : getDimSizesOptionsRecursive(numUnrestrictedDims, numSlotsToPopulate))
    res.push_back(buildShape(mode, option, batchTile));
  return res;
}

std::optional<TTShape> HeProfileOptimizer::getStartState(const ModelMode& mode,
                                                         int numSlotsToPopulate, bool balanced,
                                                         int batchTile) const
{
  const bool hasBatch = mode.hasNonDegenerateInputsBatchDim();
  const int numUnrestrictedDims =
      mode.tileDims - static_cast<int>(mode.degenerateDims.size()) - (hasBatch ? 1 : 0);
  always_assert(numUnrestrictedDims >= 1);
  int batchSize = -1;
  if (hasBatch) {
    // Here the batch dimension is taken out even without a batch tile and starts at 1, so that
    // getNeighbourStates can grow it when the tile is searched.
    batchSize = batchTile == -1 ? 1 : batchTile;
    numSlotsToPopulate /= batchSize;
  }
  // Fails when the batch tile exceeds the slots, since the division then gives 0.
  // getNumSlotsOptions filters out such counts unless the number of slots is fixed.
  always_assert(numSlotsToPopulate >= 1);
  const int n = numUnrestrictedDims;
  std::vector<int> sizes;
  if (balanced) {
    sizes = getDimsSizes(n, n, numSlotsToPopulate);
  } else if (!hasBatch || batchSize == 1) {
    // Populating a single dimension puts all the slots into the last free one.
    sizes = getDimsSizes(n, 1, numSlotsToPopulate);
  } else {
    const UnrestrictedDimsLocations loc = getUnrestrictedDimsLocations(mode);
    const int batchDim = *mode.getInputsBatchDim();
    // With the batch before all free dimensions, the last branch would populate every one of them,
    // which is the balanced start again, so there is no separate unbalanced one.
    if (batchDim < loc.firstLocation)
      return std::nullopt;
    if (batchDim > loc.lastLocation)
      sizes = getDimsSizes(n, 1, numSlotsToPopulate);
    else
      sizes = getDimsSizes(n, loc.numAfterBatchDim, numSlotsToPopulate);
  }
  return buildShape(mode, sizes, batchSize);
}

// Lists the layouts one step away from `layout`. The first moves shift a factor of two between two
// dimensions and keep the number of slots, as {4, 2} leads to {2, 4} and {8, 1}; further moves
// change the number of slots or trade with the batch tile.
std::vector<TTShape> HeProfileOptimizer::getNeighbourStates(const ModelMode& mode,
                                                            const TTShape& layout) const
{
  const std::vector<int> sizes = getUnrestrictedDimSizes(mode, layout);
  const int numUnrestrictedDims = static_cast<int>(sizes.size());
  always_assert(numUnrestrictedDims >= 1);
  const bool hasBatch = mode.hasNonDegenerateInputsBatchDim();
  const int batchSize = hasBatch ? layout.getDim(*mode.getInputsBatchDim()).getTileSize() : -1;
  std::vector<std::vector<int>> candidates;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // A size of 1 cannot be halved: integer division would make it 0.
    if (sizes[i] == 1)
      continue;
    for (size_t j = 0; j < sizes.size(); ++j) {
      if (j == i)
        continue;
      std::vector<int> copy = sizes;
      copy[i] /= 2;
      copy[j] *= 2;
      candidates.push_back(std::move(copy));
    }
  }
  const auto minIt = std::min_element(sizes.begin(), sizes.end());
  const auto maxIt = std::max_element(sizes.begin(), sizes.end());
  const auto minPos = static_cast<size_t>(minIt - sizes.begin());
  const auto maxPos = static_cast<size_t>(maxIt - sizes.begin());
  // These moves double or halve the number of slots, which a fixed count rules out.
  if (!heRunReq.hasFixedNumSlots()) {
    // Every dimension may take the slots that are added or given up: a context of half
    // the slots (a shorter chain at fewer fractional bits) may be cheapest with another
    // dimension halved than the largest, and the climb would stop short of it.
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<int> grown = sizes;
      grown[i] *= 2;
      if (getNumSlotsInTile(grown, batchSize) <= getMaxSupportedNumSlots())
        candidates.push_back(std::move(grown));
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] == 1)
        continue;
      std::vector<int> shrunk = sizes;
      shrunk[i] /= 2;
      if (getNumSlotsInTile(shrunk, batchSize) >= getMinSupportedNumSlots(mode))
        candidates.push_back(std::move(shrunk));
    }
  }
  std::vector<TTShape> res;
  for (const auto& candidate : candidates)
    res.push_back(buildShape(mode, candidate, batchSize));
  // Both batch moves keep the number of slots, trading with the smallest or the largest free
  // dimension. Sizes {4, 16} with batch 8 lead to {8, 16} with batch 4 and to {4, 8} with batch
  // 16, each 512 slots.
  if (hasBatch && plan.isTileSearched()) {
    if (batchSize > 1) {
      std::vector<int> copy = sizes;
      copy[minPos] *= 2;
      res.push_back(buildShape(mode, copy, batchSize / 2));
    }
    if (*maxIt > 1) {
      std::vector<int> copy = sizes;
      copy[maxPos] /= 2;
      res.push_back(buildShape(mode, copy, batchSize * 2));
    }
  }
  return res;
}

// Gives each attention head a square block of slots: 32768 slots and 8 heads leave 4096 per head,
// hence {64, 64, 8}. With 16384 slots the 2048 per head are no square, and it throws.
TTShape HeProfileOptimizer::getTransformerSplitLayout(int heads, int slots)
{
  const int perHead = heads > 0 && slots % heads == 0 ? slots / heads : 0;
  // The root is rounded and then squared back as an integer, so floating point error cannot pass a
  // count that is no square.
  const int rt = static_cast<int>(std::lround(std::sqrt(static_cast<double>(perHead))));
  if (perHead == 0 || rt * rt != perHead)
    throw std::invalid_argument("The split transformer layout needs " + std::to_string(slots) +
                                " slots to divide into " + std::to_string(heads) +
                                " square blocks, one per attention head, which they do not");
  return TTShape({rt, rt, heads});
}

// ------------------------------------------------------------ the strategies

std::optional<HeProfile> ProfileSearcher::getStartProfile(const ModelMode& mode, int batchTile)
{
  std::vector<TTShape> balancedList;
  std::vector<TTShape> unbalancedList;
  for (int count : opt.getNumSlotsOptions(mode, batchTile)) {
    std::optional<TTShape> balanced = opt.getStartState(mode, count, true, batchTile);
    // Only the unbalanced start can be missing, so an empty balanced one would be a programming
    // error.
    always_assert(balanced.has_value());
    balancedList.push_back(*balanced);
    if (std::optional<TTShape> unbalanced = opt.getStartState(mode, count, false, batchTile))
      unbalancedList.push_back(*unbalanced);
  }
  std::optional<HeProfile> start = evaluateLayouts(balancedList, mode);
  if (start.has_value())
    return start;
  // The unbalanced layouts are simulated only when no balanced one gave a profile and bestProfile
  // does not already keep the limits.
  if (bestProfile.has_value() && opt.doesProfileSatisfiesLimitations(*bestProfile))
    return std::nullopt;
  return evaluateLayouts(unbalancedList, mode);
}

// Climbs from the start profile to the best neighbour until no neighbour is better. The result is
// a local optimum, and it is empty if no start layout gave a profile.
std::optional<HeProfile> ProfileSearcher::runLocalSearch(const ModelMode& mode, int batchTile)
{
  std::optional<HeProfile> current = getStartProfile(mode, batchTile);
  while (current.has_value()) {
    if (verbose)
      std::cout << "Current best layout: " << current->tileLayout.tileLayoutToString()
                << std::endl;
    std::optional<HeProfile> candidate =
        evaluateLayouts(opt.getNeighbourStates(mode, current->tileLayout), mode);
    // An empty candidate also counts as not better. As each step must improve strictly, the climb
    // cannot circle between equal layouts.
    if (!opt.isBetter(candidate, current))
      break;
    current = std::move(candidate);
  }
  return current;
}

std::optional<HeProfile> ProfileSearcher::runExhaustiveSearch(const ModelMode& mode, int batchTile)
{
  std::vector<TTShape> layouts;
  for (int count : opt.getNumSlotsOptions(mode, batchTile)) {
    std::vector<TTShape> more = opt.getAllLayouts(mode, count, batchTile);
    // The layouts of all slot counts are collected first, so that they compete in one evaluation.
    layouts.insert(layouts.end(), more.begin(), more.end());
  }
  if (verbose)
    printRunning(layouts.size());
  return evaluateLayouts(layouts, mode);
}

std::optional<HeProfile> ProfileSearcher::run1DModeSearch(const ModelMode& mode, int batchTile)
{
  // The single dimension takes the whole tile; the batch tile size only bounds the
  // slot counts.
  std::vector<TTShape> layouts;
  // With a batch size of -1, buildShape expects exactly one size per non-degenerate dimension, so
  // the mode must have a single one.
  for (int count : opt.getNumSlotsOptions(mode, batchTile))
    layouts.push_back(HeProfileOptimizer::buildShape(mode, {count}, -1));
  if (verbose)
    printRunning(layouts.size());
  return evaluateLayouts(layouts, mode);
}

std::optional<HeProfile> ProfileSearcher::runTransformerSearch(const ModelMode& mode)
{
  if (verbose)
    std::cout << "Starting transformer search for " << mode.name << std::endl;
  std::vector<TTShape> candidates;
  // A layout fixed by the requirements takes precedence over the internal flag.
  if (heRunReq.fixedTileLayout.has_value()) {
    candidates.push_back(*heRunReq.fixedTileLayout);
  } else if (norvantaInternalFlags().transformerUseSplitDims()) {
    candidates.push_back(
        HeProfileOptimizer::getTransformerSplitLayout(plain.getNumTransformerAttentionHeads()));
  } else {
    candidates.push_back(TTShape({64, 64, 8}));
  }
  const OmpThreadCountGuard threads(1);
  std::optional<HeProfile> result;
  for (const TTShape& layout : candidates) {
    if (verbose)
      std::cout << "Trying shape: " << layout << std::endl;
    std::optional<HeProfile> p = evaluateLayoutHelper(layout, mode, true);
    if (verbose) {
      if (p.has_value())
        std::cout << "Profile: " << *p << std::endl;
      else
        std::cout << "No profile " << std::endl;
    }
    // A later candidate must be strictly better, so a tie keeps the earlier one.
    if (p.has_value() && (!result.has_value() || opt.isBetter(p, result)))
      result = std::move(p);
  }
  return result;
}

std::optional<HeProfile> ProfileSearcher::runCustomGenerationSearch(const ModelMode& mode)
{
  always_assert(mode.name == ModelMode::CUSTOM_GENERATION_MODE);
  if (verbose)
    std::cout << "Starting transformer search for " << mode.name << std::endl;
  const OmpThreadCountGuard threads(1);
  // A single layout of 64 * 64 * 8 = 32768 slots is tried, so its profile, if there is one, is the
  // result without any comparison.
  return evaluateLayoutHelper(TTShape({64, 64, 8}), mode, true);
}

} // namespace norvanta
