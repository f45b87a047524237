// Reductions and products along dimensions of ciphertext tile tensors, the slot masks
// they need, and multiply-and-sum.

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/impl/FlatIndex.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTConvolution.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/TensorProjector.h"
#include "norvanta/math/tiletensor/impl/TTDiagUtils.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace norvanta {

namespace {

// The reductions and products below hand this list to allowDimPacking as the tilings they accept
// along the dimension being reduced.
const std::vector<TTDimTilingMethod> basicOrInterleaved = {BASIC_TILING_METHOD,
                                                           INTERLEAVED_TILING_METHOD};

// Finds the smallest r with 2^r >= powerOf2, so 1 gives 0 and 8 gives 3. A value that is not a
// power of two is rounded up: 5 gives 3.
int log2Of(int powerOf2)
{
  int r = 0;
  while ((1 << r) < powerOf2)
    ++r;
  return r;
}

// For every position of newExt, the storage indices (first index fastest) of oldExt that
// project onto it, ascending. A dimension of new extent 1 collapses to coordinate 0.
std::vector<std::vector<int>> groupByProjection(const std::vector<int>& oldExt,
                                                const std::vector<int>& newExt)
{
  int nOld = 1, nNew = 1;
  for (int e : oldExt)
    nOld *= e;
  for (int e : newExt)
    nNew *= e;
  std::vector<std::vector<int>> groups(nNew);
  // Walking i upwards is what keeps each group ascending. For oldExt {2,3} and newExt {2,1}, index
  // 3 has coordinates (1,1), collapses to (1,0) and lands in group 1, so the groups are {0,2,4}
  // and {1,3,5}.
  for (int i = 0; i < nOld; ++i)
    groups[flatindex::broadcastFlatIndex(newExt, flatindex::coordsOf(i, oldExt))].push_back(i);
  return groups;
}

// What sumInTilesOverDim does to one dimension: changes `shape` as the operation would
// and returns the span of the rotate-and-add (0: no tile work). Throws before changing
// anything.
int planSumInTiles(TTShape& shape, int dim)
{
  // The callers pass a copy of the tensor's shape, so this doubles as a dry run: a refusal
  // surfaces here while the tiles are still untouched.
  shape.allowDimPacking(dim, basicOrInterleaved, {}, "sumInTilesOverDim");
  const TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() != 1)
    shape.reportError("Dimension has external size larger than one. Sum over tiles first.", dim);
  const int tileSize = d.getTileSize();
  const bool rotatable = tileSize != 1 && shape.isRotatable(dim);
  // A single element that is not rotatable is already its own sum. A rotatable one goes on,
  // because the pass over the whole tile also spreads it to all positions.
  if (tileSize == 1 || (d.getOriginalSize() == 1 && !rotatable))
    return 0;
  // A rotatable dimension is summed over the full tile, so every position ends up with the total.
  // Otherwise the span covers just the elements, rounded up: 5 elements in a tile of 16 use a span
  // of 8.
  const int span = rotatable ? tileSize
                             : static_cast<int>(MathUtils::roundUpToPowerOf2(d.getOriginalSize()));
  TTDim nd = d;
  nd.setOriginalSize(1, false);
  // Without the full cyclic span only position 0 holds the complete sum. The other positions are
  // left with partial or neighbouring sums, hence the unknown mark.
  if (rotatable)
    nd.setNumDuplicated(tileSize).setAreUnusedSlotsUnknown(false);
  else
    nd.setNumDuplicated(1).setAreUnusedSlotsUnknown(true);
  shape.getDim(dim) = nd;
  return span;
}

// The shape of a multiply-and-sum result before the sum inside tiles.
TTShape summedShapeOf(const TTShape& mine, const TTShape& other, ActionType action,
                      const std::vector<int>& dims)
{
  // The compatibility adjustments come first, so the sizes reduced below are those of the product
  // and not those of this operand alone.
  TTShape res = mine;
  res.applyCompatibilityAdjustments(other, action);
  for (int d : dims) {
    TTDim& dim = res.getDim(d);
    // Shrinks the dimension to what fits in one tile, which is the external size of 1 that
    // planSumInTiles insists on later.
    dim.setOriginalSize(dim.getMaxUsedSlotsInTile(), false);
  }
  return res;
}

} // namespace

// The iterations may run in any order and at the same time, so body(i) must write only to things
// that belong to index i.
void CTileTensor::forEachTileOf(int n, const std::function<void(int)>& body, bool parallel) const
{
  // An exception must not leave an OpenMP parallel region. Each iteration therefore runs inside
  // the catcher, and a caught exception is raised again on the calling thread once the loop has
  // ended.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < n; ++i)
    catcher.run([&] { body(i); });
  catcher.rethrow();
}

// ---- Sums ----

int CTileTensor::sumOrDuplicateOverDim(int dim, int span, bool duplicate)
{
  // Works on the tiles alone and leaves the shape as it was; the callers record the new size and
  // duplication themselves.
  const int offset = shape.getRotateOffsetOfDim(dim);
  // A negative span asks for the whole tile. Any other value is rounded up to a power of two, and
  // the value really used is returned.
  if (span < 0) {
    shape.validateDimExists(dim);
    span = shape.getDim(dim).getTileSize();
  } else {
    span = static_cast<int>(MathUtils::roundUpToPowerOf2(span));
  }
  // Spans count positions along the dimension while innerSum takes slot distances, so both are
  // scaled by the offset: offset 4 and span 8 give innerSum(4, 32).
  forEachTile([&](int i) { tiles[i].innerSum(offset, offset * span, duplicate); },
              shouldParallelize());
  return span;
}

// Plans on a copy of the shape, then changes the tiles, then stores the shape. The order matters
// because sumOrDuplicateOverDim still reads its rotate offset from the old shape.
void CTileTensor::sumInTilesOverDim(int dim)
{
  NorvantaTimer timer("CTileTensor::sumInTilesOverDim");
  validatePacked();
  TTShape next = shape;
  const int span = planSumInTiles(next, dim);
  if (span > 0)
    sumOrDuplicateOverDim(dim, span, false);
  shape = std::move(next);
}

void CTileTensor::sumInTilesOverDim(std::vector<int> dims)
{
  validatePacked();
  // Each sum changes the shape the next one is checked against, so the planning pass and the real
  // pass must go through the dimensions in the same order.
  std::sort(dims.begin(), dims.end());
  // A dimension listed twice is refused by its second run; planning all runs on a copy of
  // the shape refuses it before any tile changes.
  TTShape planned = shape;
  for (int d : dims)
    planSumInTiles(planned, d);
  for (int d : dims)
    sumInTilesOverDim(d);
}

CTileTensor CTileTensor::getSumInTilesOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumInTilesOverDim(dim);
  return res;
}

// Turns a tile dimension [x,0,0,0] into [x,x,x,x] by a rotate-and-add, without any multiplication.
// The dimension must have original size 1.
void CTileTensor::duplicateOverDim(int dim)
{
  NorvantaTimer timer("CTileTensor::duplicateOverDim");
  validatePacked();
  shape.allowDimPacking(dim, basicOrInterleaved, {FULLY_DUPLICATED_DIM_FLAG}, "duplicateOverDim");
  const TTDim& d = shape.getDim(dim);
  if (d.getOriginalSize() != 1)
    shape.reportError("Duplicate operator not allowed with original size larger than one", dim);
  // An already duplicated dimension has to stop here: its other positions are not zero, so another
  // rotate-and-add would multiply the values by the tile size.
  if (d.getTileSize() == 1 || d.isFullyDuplicated())
    return;
  always_assert(!d.getIsComplexPacked());
  // The new description is prepared on a copy and stored after the tiles have changed, since the
  // offset and tile size are still read from the shape in between.
  TTDim nd = d;
  nd.setAreUnusedSlotsUnknown(false).setFullyDuplicated();
  // Backwards over the whole tile: every position other than 0 holds zero, so each
  // position receives position 0 of its own block, rotatable or not.
  sumOrDuplicateOverDim(dim, -1, true);
  shape.getDim(dim) = nd;
}

CTileTensor CTileTensor::getDuplicateOverDim(int dim) const
{
  CTileTensor res(*this);
  res.duplicateOverDim(dim);
  return res;
}

// Adds whole tiles that differ only in their coordinates along dims. No rotation is needed, and
// each dimension keeps its positions inside the tile, which sumInTilesOverDim can reduce
// afterwards.
void CTileTensor::sumTilesOverDim(const std::vector<int>& dims)
{
  NorvantaTimer timer("CTileTensor::sumTilesOverDim");
  validatePacked();
  // All dimensions are checked before any work, so one bad entry refuses the whole call.
  for (int d : dims)
    shape.allowDimPacking(d, basicOrInterleaved,
                          {COMPLEX_PACKED_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG}, "sumTilesOverDim");
  std::vector<int> work;
  for (int d : dims)
    if (shape.getDim(d).getExternalSize() != 1)
      work.push_back(d);
  if (work.empty())
    return;
  const std::vector<int> oldExt = shape.getExternalSizes();
  TTShape next = shape;
  for (int d : work) {
    TTDim& dim = next.getDim(d);
    dim.setOriginalSize(dim.getMaxUsedSlotsInTile(), false);
  }
  const std::vector<int> newExt = next.getExternalSizes();
  // With external sizes {3,2} and a sum over dimension 0, the new sizes are {1,2} and the groups
  // are {0,1,2} and {3,4,5}.
  const std::vector<std::vector<int>> groups = groupByProjection(oldExt, newExt);
  std::vector<CTile> newTiles(groups.size(), CTile(*he));
  forEachTileOf(static_cast<int>(groups.size()),
                [&](int i) {
                  const std::vector<int>& g = groups[i];
                  // The first tile is copied, not moved, so the old tiles stay whole until the
                  // swap and an exception in the loop leaves the tensor as it was.
                  newTiles[i] = tiles[g[0]];
                  for (size_t k = 1; k < g.size(); ++k)
                    newTiles[i].add(tiles[g[k]]);
                },
                shouldParallelize());
  // Tiles, extents and shape describe one another and are replaced together.
  tiles.swap(newTiles);
  extents = newExt;
  shape = std::move(next);
}

void CTileTensor::sumTilesOverDim(int dim) { sumTilesOverDim(std::vector<int>{dim}); }

CTileTensor CTileTensor::getSumTilesOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumTilesOverDim(dim);
  return res;
}

// With basic tiling, 10 elements in tiles of 4 take 3 tiles. Adding the tiles leaves one tile with
// 4 partial sums, and the rotate-and-add inside it then joins those into the total.
void CTileTensor::sumOverDim(const std::vector<int>& dims)
{
  NorvantaTimer timer("CTileTensor::sumOverDims");
  for (int d : dims)
    shape.allowDimPacking(d, basicOrInterleaved, {}, "sumOverDim");
  validatePacked();
  {
    // The sums inside tiles are checked on the shape the sums over tiles leave.
    TTShape planned = shape;
    for (int d : dims) {
      TTDim& dim = planned.getDim(d);
      if (dim.getExternalSize() != 1)
        dim.setOriginalSize(dim.getMaxUsedSlotsInTile(), false);
    }
    std::vector<int> sorted = dims;
    std::sort(sorted.begin(), sorted.end());
    for (int d : sorted)
      planSumInTiles(planned, d);
  }
  // The tiles go first because the sum inside tiles refuses an external size above 1. It also
  // means the rotations run on fewer tiles.
  sumTilesOverDim(dims);
  sumInTilesOverDim(dims);
}

void CTileTensor::sumOverDim(int dim) { sumOverDim(std::vector<int>{dim}); }

CTileTensor CTileTensor::getSumOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumOverDim(dim);
  return res;
}

// ---- Products over dimensions ----

void CTileTensor::multiplyInTilesOverDim(int dim)
{
  NorvantaTimer timer("CTileTensor::multiplyInTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, basicOrInterleaved, {}, "multiplyInTilesOverDim");
  const TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() != 1)
    shape.reportError("Dimension has external size larger than one. Multiply over tiles first.",
                      dim);
  // A single element is its own product, so neither tiles nor shape change.
  if (d.getOriginalSize() == 1)
    return;
  const int tileSize = d.getTileSize();
  // The span can reach past the last element: size 3 gives span 4, so position 3 is multiplied in
  // as well and must hold 1. In multiplyOverDim the preceding multiplyTilesOverDim call puts the
  // ones there.
  const int span = static_cast<int>(MathUtils::roundUpToPowerOf2(d.getOriginalSize()));
  // Each doubling of the span costs one multiplication level, so a span of 8 needs 3.
  const int levels = log2Of(span);
  const bool rotatable = tileSize != 1 && shape.isRotatable(dim);
  TTDim nd = d;
  nd.setOriginalSize(1, false);
  // Unlike a sum, a product is not stretched to the whole tile. The result is duplicated only when
  // the rounded size happens to fill a rotatable tile.
  if (rotatable && span == tileSize)
    nd.setNumDuplicated(tileSize).setAreUnusedSlotsUnknown(false);
  else
    nd.setNumDuplicated(1).setAreUnusedSlotsUnknown(true);
  // One bootstrap of the whole tensor before, rather than tile by tile in the middle.
  if (he->getAutomaticBootstrapping() &&
      getChainIndex() < he->getMinChainIndexForBootstrapping() + levels)
    bootstrap();
  const int offset = shape.getRotateOffsetOfDim(dim);
  forEachTile([&](int i) { tiles[i].multiplySlots(offset, offset * span, false); },
              shouldParallelize());
  shape.getDim(dim) = nd;
}

// Multiplies together the tiles that differ only in their coordinate along dim, leaving an
// external size of 1. It also prepares the unused slots for multiplyInTilesOverDim.
void CTileTensor::multiplyTilesOverDim(int dim)
{
  NorvantaTimer timer("CTileTensor::multiplyTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, basicOrInterleaved, {FULLY_DUPLICATED_DIM_FLAG},
                        "multiplyTilesOverDim");
  const TTDim& d = shape.getDim(dim);
  // There is nothing to multiply across tiles, but the product inside the tile rounds its span up
  // to a power of two. For any other size the extra positions need ones now.
  if (d.getExternalSize() == 1) {
    if (!MathUtils::isPowerOf2(d.getOriginalSize()))
      fillUnusedSlotsWithOnes(dim);
    return;
  }
  // Must be read before the fill: d refers into the shape, and the fill raises the original size
  // to cover every slot.
  const int keep = d.getMaxUsedSlotsInTile();
  // Unused slots would otherwise bring zeros into the product and wipe out the positions they are
  // multiplied with.
  fillUnusedSlotsWithOnes(dim);
  handleAutomaticBs();
  const std::vector<int> oldExt = shape.getExternalSizes();
  TTShape next = shape;
  next.getDim(dim).setOriginalSize(keep, false);
  const std::vector<int> newExt = next.getExternalSizes();
  const std::vector<std::vector<int>> groups = groupByProjection(oldExt, newExt);
  std::vector<CTile> newTiles(groups.size(), CTile(*he));
  const bool parallel = shouldParallelize();
  forEachTileOf(static_cast<int>(groups.size()),
                [&](int i) {
                  const std::vector<int>& g = groups[i];
                  // The groups are disjoint, because each old tile projects to exactly one new
                  // tile. The in-place products of different groups therefore never touch the same
                  // tile.
                  const int n = static_cast<int>(g.size());
                  // A balanced tree: the chain index drops by ceil(log2(n)) only.
                  for (int s = 1; s < n; s *= 2) {
                    // Counts the k = 0, 2s, 4s, ... that have a partner k + s below n. For n = 5
                    // the rounds multiply (0,1) and (2,3), then (0,2), then (0,4).
                    const int pairs = (n - s + 2 * s - 1) / (2 * s);
                    OmpExceptionCatcher inner;
#pragma omp parallel for schedule(static) if (parallel)
                    for (int p = 0; p < pairs; ++p)
                      inner.run([&] {
                        const int k = p * 2 * s;
                        // The old tiles serve as working space: after each round, tile g[k] holds
                        // the product of up to 2s tiles starting at k.
                        tiles[g[k]].multiply(tiles[g[k + s]]);
                      });
                    // A round reads what the previous one wrote, so it must be complete, and free
                    // of exceptions, before s doubles.
                    inner.rethrow();
                  }
                  newTiles[i] = tiles[g[0]];
                },
                parallel);
  tiles.swap(newTiles);
  extents = newExt;
  shape = std::move(next);
}

// Tiles first, as the step inside tiles needs an external size of 1 and ones in the unused
// positions its span reaches.
void CTileTensor::multiplyOverDim(int dim)
{
  NorvantaTimer timer("CTileTensor::multiplyOverDim");
  // multiplyTilesOverDim accepts a fully duplicated dimension and multiplyInTilesOverDim does not
  // pass that flag. Checking the stricter rule here refuses such a call before the first step
  // changes tiles.
  shape.allowDimPacking(dim, basicOrInterleaved, {}, "multiplyOverDim");
  multiplyTilesOverDim(dim);
  multiplyInTilesOverDim(dim);
}

// ---- Unused and unknown slots ----

void CTileTensor::clearUnknowns()
{
  NorvantaTimer timer("CTileTensor::clearUnknowns");
  validatePacked();
  // The multiplication is a real operation on the ciphertexts, so it is skipped when the shape
  // reports no unknown slots.
  if (shape.containsUnknownUnusedSlots())
    multiplyScalar(1.0);
}

CTileTensor CTileTensor::getClearUnknowns() const
{
  CTileTensor res(*this);
  res.clearUnknowns();
  return res;
}

// Adds a plaintext that is `value` at the unused positions along dim and 0 at the used ones.
// Adding amounts to setting because those unused slots hold zero beforehand.
void CTileTensor::fillUnusedSlotsWithVal(int dim, double value)
{
  NorvantaTimer timer("CTileTensor::fillUnusedSlotsWithVal");
  // The operation shares its accepted packings with the sum inside tiles it prepares.
  shape.allowDimPacking(dim, basicOrInterleaved, {}, "sumInTilesOverDim");
  const TTDim& d = shape.getDim(dim);
  if (d.getNumUnusedSlots() == 0)
    return;
  // Size 3 with tile size 4 and external size 2 gives total 8, so positions 3 to 7 receive the
  // value.
  const int total = d.getTileSize() * d.getExternalSize();
  const int first = d.getOriginalSize();
  TTShape next = shape;
  next.getDim(dim).setOriginalSize(total, false);
  // Built before anything changes: another dimension with unknown slots is refused here.
  TTShape maskShape = next;
  for (int k = 0; k < maskShape.getNumDims(); ++k)
    if (k != dim) {
      // Size 1 and full duplication let one set of values along dim apply at every position of the
      // other dimensions.
      maskShape.getDim(k).setOriginalSize(1, false);
      maskShape.getDim(k).setFullyDuplicated();
    }
  DoubleTensor vals(maskShape.getOriginalSizes(false));
  vals.setVal(0);
  // Every other dimension has size 1, so the flat index is the index along dim.
  for (int j = first; j < total; ++j)
    vals.at(j) = value;
  PTileTensor mask(*he);
  // Encoded at this tensor's current chain index so that the mask matches the tiles it is added
  // to.
  TTEncoder(*he, NONE).encode(mask, maskShape, vals, getChainIndex());
  const TTShape before = shape;
  // The mask's shape was copied from `next`, so the tensor takes on the same size along dim before
  // the addition. If the addition throws, the old shape returns and no slot is reported as filled
  // when it is not.
  shape = next;
  try {
    addPlain(mask);
  } catch (...) {
    shape = before;
    throw;
  }
}

// One is the neutral element of a product, so the filled slots take part in later multiplications
// without changing the result.
void CTileTensor::fillUnusedSlotsWithOnes(int dim)
{
  NorvantaTimer timer("CTileTensor::fillUnusedSlotsWithOnes");
  fillUnusedSlotsWithVal(dim, 1.0);
}

// Treats the given tile as duplicated along every dimension and multiplies it with this tensor's
// mask. The duplication is declared, not checked, so the caller must pass a tile whose slots bear
// it out.
CTileTensor CTileTensor::internalDuplicateAndMaskTile(const CTile& tile) const
{
  NorvantaTimer timer("CTileTensor::internalDuplicateAndMaskTile");
  validatePacked();
  const PTileTensor mask = getPlainScalarMask(1.0);
  TTShape dupShape = shape.getIncompleteTileSizesAndInterleaved();
  std::vector<int> all(dupShape.getNumDims());
  for (int k = 0; k < dupShape.getNumDims(); ++k)
    all[k] = k;
  dupShape = dupShape.getWithDuplicatedDims(all);
  // With every dimension duplicated a single tile describes the whole tensor, and the code below
  // fills just tiles[0].
  always_assert(dupShape.getNumUsedTiles() == 1);
  CTileTensor one(*he, dupShape);
  one.tiles[0] = tile;
  // The tile was put in directly rather than by an encryption, so the packed flag has to be set by
  // hand.
  one.isPacked = true;
  return mask.getMultiply(one);
}

// ---- Multiply-and-sum ----

void CTileTensor::binaryOperationAndSum(const TileTensor& other, ActionType action,
                                        TileMethod method, const TileFunction& function,
                                        const std::vector<int>& dims)
{
  operationAndSumInto(*this, other, action, method, function, dims);
}

// Applies the operation to pairs of tiles and adds each result straight into its summed tile, so
// the full set of products is never held at once. The target may be this tensor, as its members
// are replaced only at the end.
void CTileTensor::operationAndSumInto(CTileTensor& target, const TileTensor& other,
                                      ActionType action, TileMethod method,
                                      const TileFunction& function,
                                      const std::vector<int>& dims) const
{
  NorvantaTimer timer("CTileTensor::binaryOperationAndSum");
  validateOneOperator(method, function);
  validateActionValidity(other, action);
  const std::vector<int> extThis = shape.getExternalSizes();
  const std::vector<int> extOther = other.getShape().getExternalSizes();
  TTShape resultShape = shape;
  resultShape.applyCompatibilityAdjustments(other.getShape(), action);
  const std::vector<int> extResult = resultShape.getExternalSizes();
  TTShape summedShape = summedShapeOf(shape, other.getShape(), action, dims);
  const std::vector<int> extSummed = summedShape.getExternalSizes();
  // extResult describes the operation without the sum and extSummed with it. Each group lists the
  // result tiles that end up in one summed tile.
  const std::vector<std::vector<int>> groups = groupByProjection(extResult, extSummed);
  // Maps a result tile to the operand tiles behind it. With extents {2,3} and {2,1}, result index
  // 3 is at (1,1) and uses tile 3 of this tensor and tile 1 of the other.
  const TensorProjector projector(extResult, extThis, extOther);
  const bool lazyOperand = (!other.isPackedTensor() && other.getLazyMode() != NONE) ||
                           norvantaInternalFlags().lazyGpu();
  // Restricted to plaintext operands, whose zeros can be seen, and to products, where a zero tile
  // adds nothing. In an addition the other operand would still count.
  const bool prune = norvantaInternalFlags().pruneZeroPTiles() && !other.isEncrypted() &&
                     action == MULTIPLICATIVE_ACTION_TYPE;
  std::vector<CTile> newTiles(groups.size(), CTile(*he));
  forEachTileOf(static_cast<int>(groups.size()),
                [&](int i) {
                  for (int m : groups[i]) {
                    int a = 0, b = 0;
                    projector.project(m, a, b);
                    // Owns a tile made for this step, if there is one. The operand may point into
                    // it, so it has to outlive the operation below.
                    std::unique_ptr<Tile> lazyTile;
                    const Tile* operand = &other.operandTile(b, lazyOperand, lazyTile);
                    if (prune && dynamic_cast<const PTile&>(*operand).isAllZeroes())
                      continue;
                    // The operation works in place and this tensor is const; the same tile may
                    // also be needed for other result tiles, so a copy is changed.
                    CTile tmp = tiles[a];
                    if (method != nullptr)
                      (tmp.*method)(*operand);
                    else
                      function(tmp, *operand);
                    // An empty tile marks that nothing has been accumulated yet: the first product
                    // is moved in and later ones are added.
                    if (newTiles[i].isEmpty())
                      newTiles[i] = std::move(tmp);
                    else
                      newTiles[i].add(tmp);
                  }
                  if (newTiles[i].isEmpty()) {
                    // Every product was skipped as a product with zero.
                    always_assert(action == MULTIPLICATIVE_ACTION_TYPE);
                    // Any existing tile will do as the start of an encrypted zero. The raw product
                    // leaves rescaling to the caller, as with the raw tile products of
                    // multiplyPlainAndSum.
                    newTiles[i] = tiles[0];
                    newTiles[i].multiplyScalarRaw(0.0);
                  }
                },
                shouldParallelize());
  if (&target != this) {
    // What a copy of this tensor would carry besides its tiles.
    target.he = he;
    target.isPacked = isPacked;
    target.lazyMode = lazyMode;
    target.lazyChainIndex = lazyChainIndex;
    target.lazyLoadFile = lazyLoadFile;
    target.lazyLoadFileFromSavedData = lazyLoadFileFromSavedData;
  }
  target.tiles.swap(newTiles);
  target.extents = extSummed;
  target.shape = std::move(summedShape);
}

void CTileTensor::binaryOperationAndSum(const TileTensor& other, ActionType action,
                                        TileMethod method, const TileFunction& function, int dim)
{
  binaryOperationAndSum(other, action, method, TileFunction(function), std::vector<int>{dim});
}

void CTileTensor::multiplyAndSum(const CTileTensor& other, const std::vector<int>& dims)
{
  multiplyAndSumInto(*this, other, dims);
}

// Sums raw products over tiles, then relinearizes, rescales and finally sums inside the tiles. The
// target is either this tensor or a fresh one that receives the result.
void CTileTensor::multiplyAndSumInto(CTileTensor& target, const CTileTensor& other,
                                     const std::vector<int>& dims) const
{
  NorvantaTimer timer("CTileTensor::multiplyAndSum");
  // Every check before the bootstrapping and the products, so a refusal changes nothing.
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  {
    // Runs the later sum inside tiles on the predicted shape of the product, so a dimension it
    // would refuse is found now.
    TTShape planned = summedShapeOf(shape, other.getShape(), MULTIPLICATIVE_ACTION_TYPE, dims);
    std::vector<int> sorted = dims;
    std::sort(sorted.begin(), sorted.end());
    for (int d : sorted)
      planSumInTiles(planned, d);
  }
  if (shouldBootstrap() || other.shouldBootstrap()) {
    // Bootstrapping changes the operands: work on a copy of this tensor.
    CTileTensor self(*this);
    std::shared_ptr<CTileTensor> bs = self.handleAutomaticBs(other);
    {
      NorvantaTimer inner("CTileTensor::binaryOperation");
      // A null result means the other operand needed no replacement and is used as it is.
      self.operationAndSumInto(target, bs ? *bs : other, MULTIPLICATIVE_ACTION_TYPE,
                               &CTile::multiplyTileRaw, nullptr, dims);
    }
  } else {
    NorvantaTimer inner("CTileTensor::binaryOperation");
    operationAndSumInto(target, other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw,
                        nullptr, dims);
  }
  // Done once per summed tile instead of once per product: 6 products that add up to one tile need
  // a single relinearization. It precedes the sum inside tiles so that the rotations there work on
  // relinearized tiles.
  target.relinearize();
  target.rescale();
  target.sumInTilesOverDim(dims);
}

void CTileTensor::multiplyAndSum(const CTileTensor& other, int dim)
{
  multiplyAndSum(other, std::vector<int>{dim});
}

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other, int dim) const
{
  return getMultiplyAndSum(other, std::vector<int>{dim});
}

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other,
                                           const std::vector<int>& dims) const
{
  // The products are new tiles: this tensor's tiles are read, never copied whole.
  CTileTensor res(*he);
  multiplyAndSumInto(res, other, dims);
  return res;
}

// The result is written into `other`; this tensor is only read.
void CTileTensor::multiplyAndSumTo(CTileTensor& other, int dim) const
{
  other.multiplyAndSum(*this, std::vector<int>{dim});
}

void CTileTensor::multiplyAndSumTo(CTileTensor& other, const std::vector<int>& dims) const
{
  other.multiplyAndSum(*this, dims);
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, const std::vector<int>& dims)
{
  NorvantaTimer timer("CTileTensor::multiplyPlainAndSum");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  {
    TTShape planned = summedShapeOf(shape, other.getShape(), MULTIPLICATIVE_ACTION_TYPE, dims);
    std::vector<int> sorted = dims;
    std::sort(sorted.begin(), sorted.end());
    for (int d : sorted)
      planSumInTiles(planned, d);
  }
  // Only this tensor can need bootstrapping, since the other operand is a plaintext.
  handleAutomaticBs();
  binaryOperationAndSum(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, nullptr,
                        dims);
  // A product with a plaintext does not grow the ciphertext: no relinearisation.
  rescale();
  sumInTilesOverDim(dims);
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, int dim)
{
  multiplyPlainAndSum(other, std::vector<int>{dim});
}

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other, int dim) const
{
  CTileTensor res(*this);
  res.multiplyPlainAndSum(other, dim);
  return res;
}

CTileTensor CTileTensor::getMatrixMultiplication(const TileTensor& other, int sumDim) const
{
  // A diagonalized matrix goes through its own matrix-vector routine, with this tensor as the
  // vector. The caller must name dimension 0 as the one summed over.
  if (other.getShape().isDiagonalized()) {
    if (sumDim != 0)
      other.getShape().reportError(
          "'other' has diagonalized shape: sumDim must be 0. Instead found " +
          std::to_string(sumDim));
    CTileTensor result(*he);
    TTDiagUtils(other.getShape()).computeMatrixVectorMultiplication(result, other, *this);
    return result;
  }
  // The call is made on `other`, so its own type decides how the product is formed.
  return other.getMultiplyAndSum(*this, sumDim);
}

CTileTensor CTileTensor::getConvolution(const CTileTensor& filters, const CTileTensor* biases,
                                        int strideRows, int strideCols) const
{
  // Only this tensor's shape is checked here, before the filters, biases and strides are handed
  // on.
  if (shape.isDiagonalized())
    shape.reportError("This convolution method currently doesn't work with a diagonal shape");
  return TTConvolution::getConvolution(*this, filters, biases, strideRows, strideCols);
}

} // namespace norvanta
