/*
 * Chooses the best split for the nodes of a level and marks the nodes that become leaves, without
 * decrypting anything. findBestGain takes the fractions and covers from evaluateSplits, gathers
 * the nodes into shared tiles, divides, zeroes candidates with too little cover and runs an argmax
 * over the candidates. The chosen splits return to the per-node layout, while the best gains stay
 * compressed for checkIfNodeIsLeaf. Comparisons are approximated by sign functions, so inputs are
 * scaled beforehand and the resulting indicators rounded towards 0 or 1.
 */
#include "norvanta/ai/trainable_xgboost/TrainableXGBoost.h"
#include "norvanta/ai/trainable_xgboost/TrainableXGBoostTree.h"
#include "norvanta/ai/trainable_xgboost/TreeLevel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/RandomTensor.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <algorithm>

namespace norvanta {

void TrainableXGBoostTree::invertGainDenominators(CTileTensor& den) const
{
  const FitHyperParams& fhp = xgboost.getFitHyperParams();
  const double u = xgboost.getSumHessUpperBound();
  const double lambda = xgboost.getHessScale() * fhp.xgboostLambda();
  // The covers add up to at most u, so a denominator peaks at ((u + 2 lambda') / 2)^2.
  // The iteration converges only below the sum of its bounds: u^2 clears that peak for
  // large sets, while in small ones, where lambda' dominates, the peak reaches u^2 and
  // the bound must rise to it.
  const double peak = (u / 2 + lambda) * (u / 2 + lambda);
  // Leftover imaginary noise would enter the iteration and grow with it, so it is removed first.
  den.nullifyImaginaryPart();
  // With u = 100 and lambda' = 1 the peak is 51^2 = 2601 and u^2 = 10000 is the bound. With u = 2
  // and lambda' = 4 the peak is 25, far above u^2 = 4, and 2 * 25 = 50 takes over.
  TTFunctionEvaluator(getHeContext())
      .inversePositive(den, 0.0, std::max(u * u, 2 * peak), fhp.inverseBitResolution());
}

void TrainableXGBoostTree::findBestGain(CTileTensor& num, CTileTensor& den, CTileTensor& coverBelow,
                                        CTileTensor& coverOther, int level)
{
  TreeLevel& record = *treeLevels.at(static_cast<size_t>(level));
  const HeContext& he = getHeContext();

  for (CTileTensor* t : {&num, &den, &coverBelow, &coverOther})
    compressNodesOfSameLevel(*t);
  computeCoversMask(coverBelow);
  computeCoversMask(coverOther);
  // The product of the two masks is near 1 only where both children are heavy enough.
  coverBelow.multiply(coverOther);

  invertGainDenominators(den);
  // Masking the inverse brings the gain of a dropped candidate close to 0, so it stays in the
  // argmax but loses to candidates with larger gains.
  den.multiply(coverBelow);
  num.multiply(den);
  num.nullifyImaginaryPart();
  num.multiplyScalar(getLevelScale(level));

  if (const std::shared_ptr<CTileTensor>& gainScale = xgboost.getGainScale()) {
    TTShape shape = num.getShape();
    // Gives the scale one value per node, repeated over the candidates, so all gains of a node
    // grow by the same factor and their ranking is unchanged. The metadata is changed on the
    // model's shared tensor, not on a copy.
    shape.getDim(2).setOriginalSize(1);
    shape.getDim(2).setFullyDuplicated();
    gainScale->internalChangeMetadata(shape);
    num.multiply(*gainScale);
  }
  if (he.getAutomaticBootstrapping() && num.getChainIndex() < he.getChainIndexAfterBootstrapping())
    num.bootstrap(&he.getBootstrapEvaluator());

  // The argmax may change num, so the gains needed for bestGain are copied first.
  const CTileTensor gains(num);
  auto bestSplit = std::make_shared<CTileTensor>(he);
  const MinMaxEvaluator& mme = xgboost.getMinMaxEvaluator();
  mme.hierarchicalArgmaxOverDim(num, *bestSplit, 2, 1.0, 0.0);
  mme.postProcessArgmaxIndicators(*bestSplit, 2, 0.001);
  xgboost.roundMask(*bestSplit, 3);

  auto bestGain = std::make_shared<CTileTensor>(gains);
  // Multiplying by the indicator and summing picks out the winner: gains 0.2, 0.7, 0.1 with
  // indicators 0, 1, 0 give 0.7. Unknown slots are cleared before the sum, which would otherwise
  // include them, and the result is then repeated across the node's row.
  bestGain->multiply(*bestSplit);
  bestGain->clearUnknowns();
  bestGain->sumOverDim(2);
  bestGain->clearUnknowns();
  bestGain->duplicateOverDim(2);

  record.bestSplit = bestSplit;
  record.bestGain = bestGain;
  // Every fifth tree, nodes whose gains became too small to compare get a larger scale
  // from here on.
  if (level == 0 && treeIndex % 5 == 4)
    xgboost.updateGainScale(*bestGain);
  // Done in place on the tensor just stored in the record; bestGain keeps the compressed layout
  // that the leaf test expects.
  uncompressNodesOfSameLevel(*record.bestSplit);
  checkIfNodeIsLeaf(level);
}

void TrainableXGBoostTree::checkIfNodeIsLeaf(int level)
{
  TreeLevel& record = *treeLevels.at(static_cast<size_t>(level));
  const double gamma = xgboost.getFitHyperParams().xgboostMinSplitLoss();
  const double gradScale = xgboost.getGradScale();
  // A gain is a squared gradient over a hessian, so the unscaled split loss needs gradScale^2 /
  // hessScale, besides the level factor applied to the gains. With gradScale 2, hessScale 4, gamma
  // 1 and level 1, t = 4 / 4 * 1 * 1.8 = 1.8.
  const double t = gradScale * gradScale / xgboost.getHessScale() * gamma * getLevelScale(level);
  std::shared_ptr<CTileTensor> s;
  if (const std::shared_ptr<CTileTensor>& gainScale = xgboost.getGainScale()) {
    s = std::make_shared<CTileTensor>(*gainScale);
    s->multiplyScalar(t);
  }
  auto isLeaf = std::make_shared<CTileTensor>(*record.bestGain);
  isLeaf->sub(*record.baseGain);
  if (s)
    isLeaf->sub(*s);
  else
    isLeaf->addScalar(-t);
  // Moves an exact tie below zero, so a node whose best gain only equals the limit becomes a leaf.
  isLeaf->addScalar(-1e-6);
  TTFunctionEvaluator(getHeContext()).signInPlace(*isLeaf, 10, 2, 1.0, true);
  // The sign yields about 1 where splitting pays off, and 1 - x turns that into the leaf
  // indicator.
  isLeaf->negate();
  isLeaf->addScalar(1.0);
  xgboost.roundMask(*isLeaf, 5);
  record.isLeaf = isLeaf;
}

void TrainableXGBoostTree::computeCoversMask(CTileTensor& cover) const
{
  NorvantaTimer::ScopedPush section("getCoversMask2");
  const double w = xgboost.getFitHyperParams().xgboostMinChildWeight();
  cover.addScalar(-w);
  // Covers lie between 0 and the upper bound, so the division brings the differences into the
  // sign's input range. With a bound of 100 and a weight of 5, a cover of 3 gives -0.02 and ends
  // near 0, while a cover of exactly 5 gives 0, is lifted by the positive noise and ends near 1.
  cover.multiplyScalar(1.0 / xgboost.getSumHessUpperBound());
  // The noise keeps covers that equal the weight off the sign's undecided point.
  cover.addPlain(getRandomPTileTensor(cover.getShape(), 1e-6, 3e-6, cover.getChainIndex()));
  TTFunctionEvaluator(getHeContext()).signInPlace(cover, 12, 5, 1.0, true);
  cover.addPlain(getRandomPTileTensor(cover.getShape(), 0.001, 0.003, cover.getChainIndex()));
  xgboost.roundMask(cover, 5);
  // Resets only the flags in the shape; no slot is changed here.
  TTShape shape = cover.getShape();
  shape.clearUnknowns();
  cover.internalChangeMetadata(shape);
}

PTileTensor TrainableXGBoostTree::getRandomPTileTensor(const TTShape& shape, double min, double max,
                                                       int chainIndex) const
{
  DoubleTensor values(shape.getOriginalSizes());
  RandUtils rand;
  initRandom(rand, values, min, max, 0);
  // Encoding fills the tile with known values, so the flags for unknown slots are dropped from a
  // copy of the shape.
  TTShape known = shape;
  known.clearUnknowns();
  PTileTensor res(getHeContext());
  TTEncoder(getHeContext(), NONE).encode(res, known, values, chainIndex);
  return res;
}

// Each node's values start at slot 0 of its own ciphertext and are moved to their own row of a
// shared tile. With 16 slots, a = 3 and n = 4, p is 4 and k is 4, so the tile is [4, 1, 4] and
// node 2 moves from slots 0-2 to slots 8-10.
void TrainableXGBoostTree::compressNodesOfSameLevel(CTileTensor& t) const
{
  NorvantaTimer::ScopedPush section("compressNodesOfSameLevel");
  const TTShape& oldShape = t.getShape();
  always_assert(oldShape.getDim(1).getTileSize() == 1);
  always_assert(oldShape.getDim(1).getOriginalSize() == 1);
  // Garbage in unused slots would be added onto the rows of other nodes.
  if (oldShape.getDim(0).getAreUnusedSlotsUnknown())
    t.clearUnknowns();
  const int a = t.getShape().getDim(0).getOriginalSize();
  const int p = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(a)));
  const int n = t.getShape().getDim(2).getOriginalSize();
  always_assert(t.getShape().getDim(2).getTileSize() == 1);
  const int slots = getHeContext().slotCount();
  const int k = std::max(1, std::min(n, slots / p));
  TTShape shape({k, 1, slots / k});
  shape.setOriginalSizes({n, 1, a});
  // A single node already lies in row 0, so a new shape is enough.
  if (n == 1) {
    t.internalChangeMetadata(shape);
    return;
  }
  CTileTensor acc(getHeContext());
  for (int i = 0; i < n; ++i) {
    CTileTensor s = t.getSlice(2, i, 1);
    s.internalChangeMetadata(shape);
    if (acc.isPackedTensor()) {
      s.rotateTilesAlongDim(0, -i);
      acc.add(s);
    } else {
      acc = std::move(s);
    }
  }
  t = std::move(acc);
  t.assertIntegrity(1e-6);
}

void TrainableXGBoostTree::uncompressValidateInput(const CTileTensor& t) const
{
  const TTShape shape = t.getShape();
  const TTDim& d1 = shape.getDim(1);
  if (d1.getTileSize() != 1 || d1.getOriginalSize() != 1)
    shape.reportError("uncompressNodesOfSameLevel() expects the second dimension of the input to have tile size and "
                      "original size of 1",
                      1);
  if (shape.getDim(2).getExternalSize() > 1)
    shape.reportError("uncompressNodesOfSameLevel() expects the third dimension of the input to have an external "
                      "size of 1",
                      2);
}

void TrainableXGBoostTree::uncompressNodesOfSameLevel(CTileTensor& t) const
{
  uncompressValidateInput(t);
  const HeContext& he = getHeContext();
  // The mask product below uses up a level, which a ciphertext at the minimum cannot spare.
  if (he.getAutomaticBootstrapping() && t.getChainIndex() == he.getMinChainIndexForBootstrapping())
    t.bootstrap(&he.getBootstrapEvaluator());
  const TTShape& shape = t.getShape();
  const int nn = shape.getDim(0).getOriginalSize();
  const int m = std::min(nn, shape.getDim(0).getTileSize());
  const int e = shape.getDim(0).getExternalSize();
  const int a = shape.getDim(2).getOriginalSize();

  // The mask selects row 0 of a tile, with all its candidates, and moves down one row per pass of
  // the outer loop. One mask thus serves the same row in all tiles.
  DoubleTensor first(std::vector<int>{m, 1, 1});
  first.at(0, 0, 0) = 1;
  TTShape maskShape(shape.getTileSizes());
  maskShape.setOriginalSizes({m, 1, 1});
  maskShape.getDim(2).setFullyDuplicated();
  PTileTensor mask(he);
  TTEncoder(he, NONE).encode(mask, maskShape, first, t.getChainIndex());

  std::vector<CTileTensor> slices;
  for (int j = 0; j < e; ++j)
    slices.push_back(t.getSlice(0, j * m, m));
  std::vector<CTileTensor> out(static_cast<size_t>(nn), CTileTensor(he));
  TTShape target({he.slotCount(), 1, 1});
  target.setOriginalSizes({a, 1, 1});
  for (int o = 0; o < m; ++o) {
    for (int j = 0; j < e; ++j) {
      const int q = o + j * m;
      // Holds only if the last tile is full. With m = 4 and two tiles, o = 1 and j = 1 give node
      // 5.
      always_assert(q < nn);
      CTileTensor node = slices[static_cast<size_t>(j)].getMultiplyPlain(mask);
      // Returns row o to row 0, so the values start at slot 0 again and the tile can be read as a
      // [slots, 1, 1] vector.
      node.rotateTilesAlongDim(0, o);
      node.internalChangeMetadata(target);
      out[static_cast<size_t>(q)] = std::move(node);
    }
    if (o + 1 < m)
      mask.rotateTilesAlongDim(0, -1);
  }
  // Nodes are finished out of order but stored by index, so dimension 2 keeps the original node
  // order.
  t = CTileTensor::combineAlongDim(out, 2);
}

} // namespace norvanta
