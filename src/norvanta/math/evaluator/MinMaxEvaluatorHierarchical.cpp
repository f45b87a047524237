#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace norvanta {

namespace {

void keepEvenPositions(CTileTensor& ctt, int dim)
{
  TTRemapOps::splitDimensionTile(ctt, dim, {4, 2}, {4, 2});
  ctt.resizeOriginalDim(dim + 1, 1);
}

int log2Of(int n)
{
  int k = 0;
  while ((1 << k) < n)
    ++k;
  return k;
}

} // namespace

void MinMaxEvaluator::leagueOn4Vals(CTileTensor& indicators, CTileTensor& ctt, int dim) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::leagueOn4Vals");
  const CTileTensor r = ctt.getRotateAlongDim(dim, 3);
  TTFunctionEvaluator tfe(he);
  // Position p compares the value at p with the one at p + 3: in order w0 > w1, w0 > w2,
  // w1 > w2, w1 > w3, w2 > w3, w2 > w0, w3 > w0, w3 > w1.
  CTileTensor ind = tfe.compare(ctt, r, gRep, fRep, 1.0);
  CTileTensor a = ind.getRotateAlongDim(dim, 1);
  CTileTensor b = ind.getRotateAlongDim(dim, 6);
  b.negate();
  b.addScalar(1.0);
  CTileTensor values = ctt;
  for (CTileTensor* t : {&a, &b, &ind, &values})
    keepEvenPositions(*t, dim);
  b.clearUnknowns();
  ind.multiply(a);
  ind.multiply(b);
  // The odd positions hold products of unrelated comparisons; they must be zero for
  // the duplication that copies each pair's indicator over both of its positions.
  ind.clearUnknowns();
  ind.duplicateOverDim(dim + 1);
  values.multiply(ind);
  values.sumOverDim(dim);
  for (int d : {dim, dim + 1}) {
    if (!values.getShape().getDim(d).isFullyDuplicated()) {
      values.clearUnknowns();
      values.duplicateOverDim(d);
    }
  }
  indicators = std::move(ind);
  ctt = std::move(values);
}

void MinMaxEvaluator::reduceCandidatesBy8(std::vector<CTileTensor>& indicators, CTileTensor& ctt,
                                          int& numCandidates, int dim) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::reduceCandidatesBy8");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.validateDimExists(dim);
  const int t = shape.getDim(dim).getTileSize();
  if (t != shape.getDim(dim).getOriginalSize())
    shape.reportError("reduceCandidatesBy8() requires the tile size and the original size of "
                      "\"dim\" to be equal. ",
                      dim);
  TTShape split = shape;
  splitDimension(split, dim, {8, t / 8}, {8, t / 8}, true);
  CTileTensor work = ctt;
  work.internalChangeMetadata(split);
  CTileTensor pairs(he, work.getShape());
  tournamentOverDim(work, pairs, dim, 1);
  CTileTensor league(he);
  leagueOn4Vals(league, work, dim);
  std::vector<CTileTensor> stages;
  stages.push_back(std::move(pairs));
  stages.push_back(std::move(league));
  numCandidates /= 8;
  reshapeForNextLeague(work, work.getShape(), dim, dim + 1, dim + 2, numCandidates);
  indicators = std::move(stages);
  ctt = std::move(work);
}

void MinMaxEvaluator::hierarchicalArgmaxOverDimProlouge(CTileTensor& ctt, int dim,
                                                        double& maxDiff, double fillValue) const
{
  validateHierarchicalArgmax(ctt.getShape(), dim, maxDiff);
  TTShape shape = ctt.getShape();
  const int n = shape.getDim(dim).getOriginalSize();
  const int bigN = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
  shape.getDim(dim).setOriginalSize(bigN, false);
  CTileTensor work = ctt;
  work.internalChangeMetadata(shape);
  if (bigN > n && fillValue != 0) {
    // Only the padding positions n .. N - 1 take the fill value: slots beyond N must
    // stay zero for the duplications of the league layout.
    std::vector<int> sizes = shape.getOriginalSizes();
    DoubleTensor fill(sizes);
    std::vector<int> strides(sizes.size(), 1);
    for (size_t d = 1; d < sizes.size(); ++d)
      strides[d] = strides[d - 1] * sizes[d - 1];
    for (int i = 0; i < fill.size(); ++i)
      if ((i / strides[dim]) % sizes[dim] >= n)
        fill.at(i) = fillValue;
    PTileTensor p(he);
    TTEncoder(he).encode(p, shape, fill, work.getChainIndex());
    work.addPlain(p);
  }
  if (maxDiff != 1)
    work.multiplyScalar(1.0 / maxDiff);
  ctt = std::move(work);
}

void MinMaxEvaluator::hierarchicalArgmaxOverDimEpilouge(CTileTensor& ctt, CTileTensor& indicators,
                                                        int dim, const TTShape& shape,
                                                        double maxDiff) const
{
  TTShape result = shape;
  result.getDim(dim).setOriginalSize(1, false).setFullyDuplicated();
  ctt.internalChangeMetadata(result);
  if (maxDiff != 1)
    ctt.multiplyScalar(maxDiff);
  // Each tensor declares unknown the unused slots of its own layout: the stages leave
  // copies of other positions' indicators in the unused positions of the argmax
  // dimension.
  for (int d = 0; d < ctt.getShape().getNumDims(); ++d) {
    if (ctt.getShape().getDim(d).getNumUnusedSlots() > 0)
      ctt.setDimUnknown(d);
    if (indicators.getShape().getDim(d).getNumUnusedSlots() > 0)
      indicators.setDimUnknown(d);
  }
}

void MinMaxEvaluator::hierarchicalArgmaxOverDim(CTileTensor& ctt, CTileTensor& indicators, int dim,
                                                double maxDiff, double fillValue) const
{
  NorvantaTimer::ScopedPush timer("hierarchicalArgmaxOverDim");
  ctt.validatePacked();
  const TTShape shape = ctt.getShape();
  CTileTensor work = ctt;
  hierarchicalArgmaxOverDimProlouge(work, dim, maxDiff, fillValue);
  const int bigN = work.getShape().getDim(dim).getOriginalSize();
  int count = bigN;
  const int t = work.getShape().getDim(dim).getTileSize();
  const int k = t / bigN;
  CTileTensor result(he);
  if (bigN <= 7) {
    result = CTileTensor(he, work.getShape());
    if (bigN == 1) {
      // One candidate: it is the maximum, and its indicator is one.
      TTEncoder(he).encodeEncrypt(result, work.getShape(), 1.0, work.getChainIndex());
    } else {
      tournamentOverDim(work, result, dim, log2Of(bigN));
    }
    // Positions 0 .. N - 1 hold the maximum and the positions from N on zeros; copies
    // shifted by N, 2N, ... fill the whole tile, as the fully duplicated result says.
    const int stride = work.getShape().getRotateOffsetOfDim(dim);
    for (int step = bigN; step < t; step *= 2) {
      for (int i = 0; i < work.getNumUsedTiles(); ++i) {
        CTile shifted(work.getTileByFlatIndex(i));
        shifted.rotate(-step * stride);
        work.getTileByFlatIndex(i).add(shifted);
      }
    }
    result.internalChangeMetadata(shape);
  } else {
    std::vector<CTileTensor> stages;
    if (k == 1) {
      reduceCandidatesBy8(stages, work, count, dim);
    } else {
      const int m = std::min(k, t / k);
      const int r = t / (k * m);
      const int q = std::min(bigN, k);
      TTShape split = work.getShape();
      splitDimension(split, dim, {1, q, bigN / q}, {k, m, r}, true);
      work.internalChangeMetadata(split);
      work.duplicateOverDim(dim);
    }
    while (count > 1) {
      stages.emplace_back(he);
      leagueRound(stages.back(), work, count, dim, dim + 1, dim + 2);
    }
    for (CTileTensor& s : stages)
      s.internalChangeMetadata(shape);
    TTFunctionEvaluator(he).multiplyMany(result, stages);
  }
  hierarchicalArgmaxOverDimEpilouge(work, result, dim, shape, maxDiff);
  ctt = std::move(work);
  indicators = std::move(result);
}

} // namespace norvanta
