/*
 * Computes an approximate maximum along one dimension of an encrypted tile tensor, together with
 * indicators of where it was found. A knockout among the tiles along the dimension runs first and
 * leaves one tile per position of the other dimensions; a second knockout among the slots inside
 * each remaining tile finishes the maximum. The second stage relies on the external size of 1 that
 * the first leaves behind. Indicators are products of comparison results from both stages, so a
 * candidate stays near 1 only by winning each comparison it took part in.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/impl/FlatIndex.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <map>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

bool hasUnusedSlots(const TTDim& d)
{
  // With tile size 4 and external size 2 there are 8 slots, so 5 used slots leave 3 unused and the
  // result is true.
  return d.getNumUsedSlots() < d.getTileSize() * d.getExternalSize();
}

// The flat index of the tile at the same position with index 0 along dim, in a
// tile array whose external sizes are ext with ext[dim] replaced by 1.
int projectFlat(int flat, const std::vector<int>& ext, int dim)
{
  // A size of 1 makes the broadcast use index 0 along dim: with external sizes (2, 3) and dim 1,
  // the tile at (1, 2) maps to the tile at (1, 0) of a (2, 1) array.
  std::vector<int> projected = ext;
  projected.at(dim) = 1;
  return flatindex::broadcastFlatIndex(projected, flatindex::coordsOf(flat, ext));
}

// Puts value into every unused slot of ctt (whose unused slots hold 0), without
// spending a level: each tile gains value everywhere and loses it in the used slots.
void fillUnusedSlotsWithVal(CTileTensor& ctt, double value)
{
  const TTShape& shape = ctt.getShape();
  // The additions below produce value only in slots that held 0 before, so this is checked before
  // a tile changes.
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).getAreUnusedSlotsUnknown() || shape.getDim(d).getIsComplexPacked())
      shape.reportError("Unused slots can be filled only when they are known to hold 0", d);
  const HeContext& he = ctt.getHeContext();
  DoubleTensor used(shape.getOriginalSizes());
  used.setVal(value);
  PTileTensor inUsed(he);
  TTEncoder(he).encode(inUsed, shape, used, ctt.getChainIndex());
  PTile everywhere(he);
  Encoder(he).encode(everywhere, std::vector<double>(he.slotCount(), value), ctt.getChainIndex());
  // With 3 of 4 slots used and value -1, a tile gains (-1, -1, -1, -1) and loses (-1, -1, -1, 0),
  // so only the last slot ends up different.
  for (int i = 0; i < ctt.getNumUsedTiles(); ++i) {
    CTile& t = ctt.getTileByFlatIndex(i);
    t.addPlain(everywhere);
    t.subPlain(inUsed.getTileByFlatIndex(i));
  }
}

} // namespace

// Works in place: ctt enters with the candidates and leaves with the maxima. The elements must not
// lie below lowerBound, and maxAbsDiff must cover the largest difference that is compared.
void MinMaxEvaluator::maxOverDim(CTileTensor& ctt, CTileTensor& indicators, int dim,
                                 double maxAbsDiff, double lowerBound) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::maxOverDim");
  ctt.validatePacked();
  if (&ctt.getHeContext() != &he)
    throw std::invalid_argument("MinMaxEvaluator::maxOverDim: the tensor belongs to another context");
  const TTShape& shape = ctt.getShape();
  if (dim >= shape.getNumDims())
    shape.reportError("Dimension " + std::to_string(dim) + " does not exist in this tile tensor",
                      -1);
  shape.validateDimExists(dim);
  validatePositiveBound(maxAbsDiff, "maxAbsDiff", "MinMaxEvaluator::maxOverDim");
  if (hasUnusedSlots(shape.getDim(dim))) {
    // The filler lies below every element that respects lowerBound, so it loses its comparisons.
    // It also widens the differences by 1: with elements in [0, 10] and lowerBound 0 the filler is
    // -1, and the largest difference grows from 10 to 11.
    fillUnusedSlotsWithVal(ctt, lowerBound - 1);
    maxAbsDiff += 1;
  }
  // Along a fully duplicated dimension all slots hold the same element, so ctt already is the
  // maximum and only the indicators have to be made.
  if (ctt.getShape().getDim(dim).isFullyDuplicated()) {
    maxOverDuplicatedDim(ctt, indicators, dim);
    return;
  }
  maxTilesOverDim(ctt, indicators, dim, maxAbsDiff);
  maxInTilesOverDim(ctt, indicators, dim, maxAbsDiff);
  indicators.internalSetPacked();
  TTShape cs = ctt.getShape();
  TTShape is = indicators.getShape();
  // The comparisons also ran in unused slots, which may now hold values other than 0. The flags
  // keep later operations from relying on zeros there.
  for (int d = 0; d < cs.getNumDims(); ++d)
    if (hasUnusedSlots(cs.getDim(d))) {
      cs.getDim(d).setAreUnusedSlotsUnknown(true);
      is.getDim(d).setUnusedSlotsUnknown();
    }
  ctt.internalChangeMetadata(cs);
  indicators.internalChangeMetadata(is);
}

void MinMaxEvaluator::maxOverDuplicatedDim(CTileTensor& ctt, CTileTensor& indicators,
                                           int dim) const
{
  always_assert(ctt.getShape().getDim(dim).isFullyDuplicated());
  TTShape shape = ctt.getShape();
  shape.clearUnknowns();
  DoubleTensor ones(shape.getOriginalSizes());
  ones.setVal(1);
  CTileTensor ind(he);
  TTEncoder(he).encodeEncrypt(ind, shape, ones, ctt.getChainIndex());
  indicators = std::move(ind);
}

void MinMaxEvaluator::maxTilesOverDim(CTileTensor& ctt, CTileTensor& indicators, int dim,
                                      double maxAbsDiff) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::maxTilesOverDim");
  // Takes the shape ctt has before it shrinks, since each original candidate needs its own
  // indicator. With a single tile along dim the tiles stay empty, and maxInTilesOverDim fills
  // them.
  indicators = CTileTensor(he, ctt.getShape());
  if (ctt.getShape().getDim(dim).getExternalSize() == 1)
    return;
  const std::vector<int> ext = ctt.getShape().getExternalSizes();
  TTShape newShape = ctt.getShape();
  // An original size equal to the tile size brings the external size to 1, so res has exactly one
  // tile per list, at the flat index that projectFlat gives.
  newShape.getDim(dim).setOriginalSize(newShape.getDim(dim).getTileSize());
  // One list per position of the other dimensions: its tiles along dim, in order.
  std::map<int, std::vector<int>> lists;
  int total = 1;
  for (int e : ext)
    total *= e;
  for (int f = 0; f < total; ++f)
    lists[projectFlat(f, ext, dim)].push_back(f);
  std::vector<std::pair<int, std::vector<int>>> work(lists.begin(), lists.end());
  CTileTensor res(he, newShape);
  // The lists are disjoint, so parallel runs write different tiles of res and of indicators.
  ompParallelFor(static_cast<int>(work.size()), [&](int k) {
    maxOnListOfTiles(res.getTileByFlatIndex(work[k].first), indicators, ctt, work[k].second,
                     maxAbsDiff);
  });
  res.internalSetPacked();
  ctt = std::move(res);
}

void MinMaxEvaluator::maxOnListOfTiles(CTile& res, CTileTensor& indicators,
                                       const CTileTensor& ctt, const std::vector<int>& tiles,
                                       double maxAbsDiff) const
{
  const int n = static_cast<int>(tiles.size());
  if (n == 1) {
    res = ctt.getTileByFlatIndex(tiles[0]);
    Encoder(he).encodeEncrypt(indicators.getTileByFlatIndex(tiles[0]),
                              std::vector<double>(he.slotCount(), 1.0), res.getChainIndex());
    return;
  }
  // Rounding up gives a full tree, so 3 tiles play as 4. The round with a given count stores its
  // results at comparisons[count / 2] up to comparisons[count - 1], so rounds never overwrite each
  // other and entry 0 stays empty.
  const int big = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(n)));
  std::vector<CTile> maxes(n, CTile(he));
  std::vector<CTile> comparisons(big, CTile(he));
  for (int count = big; count >= 2; count /= 2)
    maxTreeRound(maxes, comparisons, ctt, tiles, count, maxAbsDiff);
  res = maxes[0];
  computeMaxIndicators(indicators, tiles, comparisons);
}

// Plays candidate j against j + count / 2 and keeps the winner at j. With 3 tiles, the round of 4
// compares 0 with 2 and passes 1 on unopposed; the round of 2 compares 0 with 1.
void MinMaxEvaluator::maxTreeRound(std::vector<CTile>& maxes, std::vector<CTile>& comparisons,
                                   const CTileTensor& ctt, const std::vector<int>& tiles,
                                   int count, double maxAbsDiff) const
{
  for (int j = 0; j < count / 2; ++j) {
    const int i = j + count / 2;
    const bool first = maxes[j].isEmpty();
    // A copy, because max writes its result into maxes[j] while still being given this operand.
    const CTile a = first ? ctt.getTileByFlatIndex(tiles[j]) : maxes[j];
    if (i < static_cast<int>(tiles.size())) {
      const CTile& b = first ? ctt.getTileByFlatIndex(tiles[i]) : maxes[i];
      max(maxes[j], comparisons[i], a, b, maxAbsDiff, false);
    } else {
      maxes[j] = a;
    }
  }
}

// Replays the path of each tile through the tree. With 3 tiles, tile 2 gets (1 - comparisons[2]) *
// comparisons[1], and tile 1 gets only 1 - comparisons[1]. At least two tiles are needed: with
// one, half would be 0 and the loop would not reach its exit.
void MinMaxEvaluator::computeMaxIndicators(CTileTensor& indicators, const std::vector<int>& tiles,
                                           const std::vector<CTile>& comparisons) const
{
  const int big =
      static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(tiles.size())));
  for (int k = 0; k < static_cast<int>(tiles.size()); ++k) {
    CTile& t = indicators.getTileByFlatIndex(tiles[k]);
    int c = big, idx = k;
    while (true) {
      const int half = c / 2;
      CTile factor(he);
      if (idx < half) {
        factor = comparisons[idx + half];
      } else {
        // The candidate was the second operand here, so its factor is one minus the comparison. If
        // it won, its value moved to idx - half, which is where the next round finds it.
        factor = comparisons[idx];
        if (!factor.isEmpty()) {
          factor.negate();
          factor.addScalar(1);
        }
        idx -= half;
      }
      // An empty comparison (a candidate without opponent) contributes no factor.
      if (!factor.isEmpty()) {
        if (t.isEmpty())
          t = std::move(factor);
        else
          t.multiply(factor);
      }
      if (half == 1)
        break;
      c = half;
    }
  }
}

void MinMaxEvaluator::maxInTilesOverDim(CTileTensor& ctt, CTileTensor& indicators, int dim,
                                        double maxAbsDiff) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::maxInTilesOverDim");
  const TTShape& shape = ctt.getShape();
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError("maxInTilesOverDim: Dimension has external size larger than one. Perform "
                      "maximum over tiles first.",
                      dim);
  const int rot = shape.getRotateOffsetOfDim(dim);
  const int tileSize = shape.getDim(dim).getTileSize();
  const int endRot = rot * tileSize;
  CTileTensor t3(he, shape);
  ompParallelFor(ctt.getNumUsedTiles(), [&](int i) {
    tournamentMax(ctt.getTileByFlatIndex(i), t3.getTileByFlatIndex(i), rot, endRot, maxAbsDiff);
  });
  TTShape newShape = shape;
  // The maximum now fills the whole tile along dim, which the metadata records as one element
  // duplicated tileSize times.
  newShape.getDim(dim).setOriginalSize(1);
  newShape.getDim(dim).setNumDuplicated(tileSize);
  ctt.internalChangeMetadata(newShape);
  const std::vector<int> ext = indicators.getShape().getExternalSizes();
  int total = 1;
  for (int e : ext)
    total *= e;
  const int chainIndex = ctt.getChainIndex();
  ompParallelFor(total, [&](int f) {
    // One in-tile result serves all the original tiles along dim. With tile size 4 and the maximum
    // at position 6, the over-tile factor favours tile 1 at slot 2 and the in-tile factor favours
    // slot 2, so only position 6 keeps both.
    const CTile& in = t3.getTileByFlatIndex(projectFlat(f, ext, dim));
    CTile& t = indicators.getTileByFlatIndex(f);
    if (in.isEmpty()) {
      // A dimension of tile size 1 runs no in-tile stage: the over-tile
      // indicators are complete, and a dimension of one element is its own maximum.
      if (t.isEmpty())
        Encoder(he).encodeEncrypt(t, std::vector<double>(he.slotCount(), 1.0), chainIndex);
    } else if (t.isEmpty()) {
      t = in;
    } else {
      t.multiply(in);
    }
  });
}

} // namespace norvanta
