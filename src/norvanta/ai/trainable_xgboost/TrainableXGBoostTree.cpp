/*
 * Scores the candidate splits of a level under encryption, up to a numerator and a denominator.
 * evaluateSplits masks gradients and hessians by node membership, mulWithCompareResAndSum
 * multiplies them with the model's comparison groups and sums over the samples, and the other side
 * of a split follows by subtraction from the node sums. computeGain joins both sides into one
 * fraction and leaves the division to findBestGain. Two nodes may share a ciphertext as real and
 * imaginary part until computeSimilarityFromSums separates them. Groups can run in parallel and
 * meet in one result guarded by pushMutex.
 */
#include "norvanta/ai/trainable_xgboost/TrainableXGBoostTree.h"
#include "norvanta/ai/trainable_xgboost/TrainableXGBoost.h"
#include "norvanta/ai/trainable_xgboost/TreeLevel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvanta {

TrainableXGBoostTree::TrainableXGBoostTree(const TrainableXGBoost& model, int index)
    : xgboost(model), treeIndex(index)
{
}

TrainableXGBoostTree::~TrainableXGBoostTree() = default;

void TrainableXGBoostTree::fit() {}

const HeContext& TrainableXGBoostTree::getHeContext() const { return xgboost.getHeContext(); }

int TrainableXGBoostTree::t2() const { return xgboost.getFitHyperParams().xgboostTensorsT2(); }

bool TrainableXGBoostTree::parallelizeSplitEval(int numGroups) const
{
  return getHeContext().getDefaultDevice().first != DEVICE_GPU && numGroups > 1;
}

// Level 2 gives 3.24, and from level 5 on the factor stays at about 18.9. findBestGain scales the
// gains by it and checkIfNodeIsLeaf the minimum split loss, so both must use the same function.
double TrainableXGBoostTree::getLevelScale(int level) { return std::pow(1.8, std::min(level, 5)); }

void TrainableXGBoostTree::evaluateSplits(CTileTensor& num, CTileTensor& den, CTileTensor& coverBelow,
                                          CTileTensor& coverOther, const CTileTensor& grad2D,
                                          const CTileTensor& hess2D, int level)
{
  TreeLevel& record = *treeLevels.at(static_cast<size_t>(level));
  // Works on a copy, so the level's own membership mask keeps its layout. With several nodes,
  // pairs of them are packed as real and imaginary part, which halves the products that follow.
  CTileTensor inMaskCompressed(*record.inMask);
  if (inMaskCompressed.getShape().getDim(2).getExternalSize() > 1)
    TTRemapOps::compressDimensionByComplexPacking(inMaskCompressed, 2, false);
  // The subtractions below work only if the node sums pair up their nodes in the same way as the
  // masked products.
  always_assert(treeLevels[level]->sumGrad->getShape().getDim(2).getIsComplexPacked() ==
                inMaskCompressed.getShape().getDim(2).getIsComplexPacked());
  always_assert(treeLevels[level]->sumHess->getShape().getDim(2).getIsComplexPacked() ==
                inMaskCompressed.getShape().getDim(2).getIsComplexPacked());

  CTileTensor gBelow = mulWithCompareResAndSum(grad2D.getMultiply(inMaskCompressed));
  // The node sum must take the per-candidate layout before the subtraction. Its slots past the
  // last candidate are cleared too; otherwise gOther would hold the whole node sum there, since
  // gBelow is zero in those slots.
  updateSumsShape(*record.sumGrad);
  CTileTensor gOther = record.sumGrad->getSub(gBelow);
  CTileTensor hBelow = mulWithCompareResAndSum(hess2D.getMultiply(inMaskCompressed));
  updateSumsShape(*record.sumHess);
  CTileTensor hOther = record.sumHess->getSub(hBelow);
  computeGain(num, den, coverBelow, coverOther, gBelow, gOther, hBelow, hOther);
}

CTileTensor TrainableXGBoostTree::mulWithCompareResAndSum(CTileTensor&& rhs) const
{
  const HeContext& he = getHeContext();
  CTileTensor result(he);
  const auto& groups = xgboost.getComparisonGroups();
  const int numSplitGroups = static_cast<int>(groups.size());
  always_assert(numSplitGroups > 0);
  const int groupSize = t2();
  // Each group fills t2 consecutive slots of a single tile: with 8192 slots and a t2 of 16, at
  // most 512 groups fit.
  if (static_cast<int64_t>(he.slotCount()) < static_cast<int64_t>(groupSize) * numSplitGroups)
    throw std::runtime_error("mulWithCompareResAndSum() does not support more than slotCount split points yet.");
  // The mask is created lazily and without a lock, so it has to exist before the parallel region
  // reads it.
  xgboost.initializeReshape2DTo1DMask(rhs.getChainIndex());

  const bool parallel = parallelizeSplitEval(numSplitGroups);
  const Device device = he.getDefaultDevice();
  OmpExceptionCatcher catcher;
#pragma omp parallel num_threads(parallel ? omp_get_max_threads() : 1)
  {
    const int threads = omp_get_num_threads();
    const int thread = omp_get_thread_num();
    const int base = numSplitGroups / threads;
    const int extra = numSplitGroups % threads;
    const int begin = thread * base + std::min(thread, extra);
    const int end = begin + base + (thread < extra ? 1 : 0);
    for (int g = begin; g < end; ++g)
      catcher.run([&] {
        CTileTensor s(he);
        {
          // Each group visits the computing device only for its product.
          CTileTensor group(*groups[static_cast<size_t>(g)]);
          group.toDevice(device.first, 0);
          // Summing over the samples leaves one total per column, that is per split of the group,
          // repeated over the rows. push2DSumsTo1DVec needs these repeats.
          s = rhs.getMultiplyAndSum(group, 0);
        }
        push2DSumsTo1DVec(result, std::move(s), g);
      });
  }
  catcher.rethrow();

  TTShape shape = result.getShape();
  // While groups are being added the vector counts as slotCount long, as the check on dest
  // demands. Only now is it cut to the real number of candidates.
  shape.getDim(0).setOriginalSize(xgboost.getNumCandidateSplits());
  result.internalChangeMetadata(shape);
  result.assertIntegrity(1e-6);
  return result;
}

void TrainableXGBoostTree::push2DSumsTo1DVecValidateInput(const CTileTensor& dest, const CTileTensor& sums,
                                                          int rowToPush) const
{
  const TTShape& shape = sums.getShape();
  if (!shape.getDim(0).isFullyDuplicated())
    shape.reportError("push2DSumsTo1DVec() expects the first dimension of \"sums\" to be duplicated", 0);
  const int groupSize = t2();
  if (shape.getDim(1).getTileSize() != groupSize)
    shape.reportError("push2DSumsTo1DVec() expects the second dimension of \"sums\" to have a tile size of t2=" +
                          std::to_string(groupSize),
                      1);
  if (rowToPush >= shape.getDim(0).getTileSize())
    shape.reportError("push2DSumsTo1DVec() failed: the given value of \"rowToPush\" (which is " +
                          std::to_string(rowToPush) + ") is greater or equal to the first tile size of \"sums\"",
                      0);
  if (dest.isPackedTensor()) {
    const TTDim& d0 = dest.getShape().getDim(0);
    const int slots = getHeContext().slotCount();
    if (d0.getOriginalSize() != slots || d0.getTileSize() != slots)
      dest.getShape().reportError("push2DSumsTo1DVec() expects the first dimension of \"dest\" to be slotCount/slotCount",
                                  -1);
  }
}

// Since the sums repeat in every row, group g needs no rotation: keeping only row g already puts
// its values at slots g * t2 onwards. With t2 = 16, group 3 fills slots 48 to 63. Groups do not
// overlap and addition is commutative, so threads may arrive in any order.
void TrainableXGBoostTree::push2DSumsTo1DVec(CTileTensor& dest, CTileTensor&& sums, int rowToPush) const
{
  {
    // The check reads dest's shape, which another thread may be assigning.
    std::lock_guard<std::mutex> lock(pushMutex);
    push2DSumsTo1DVecValidateInput(dest, sums, rowToPush);
  }
  const int slots = getHeContext().slotCount();
  TTShape shape({slots, 1, 1});
  const TTDim& sums2 = sums.getShape().getDim(2);
  shape.setOriginalSizes({slots, 1, sums2.getOriginalSize()});
  // The new shape starts without the packing flag, and losing it would make two nodes count as one
  // value.
  if (sums2.getIsComplexPacked())
    shape.getDim(2).setIsComplexPacked(true);
  sums.internalChangeMetadata(shape);

  const int groupSize = t2();
  const std::shared_ptr<PTileTensor>& reshapeMaskPtr = xgboost.getReshape2DTo1DMask();
  always_assert(reshapeMaskPtr);
  const PTileTensor& reshapeMask = *reshapeMaskPtr;
  always_assert(reshapeMask.isPackedTensor());
  // Rotates into a new tensor, because other threads read the shared mask at the same time.
  const PTileTensor m = reshapeMask.getRotateTilesAlongDim(0, -rowToPush * groupSize);
  sums.multiplyPlain(m);

  // The product is done before taking the lock, so threads wait for each other only during the
  // addition.
  std::lock_guard<std::mutex> lock(pushMutex);
  if (dest.isPackedTensor())
    dest.add(sums);
  else
    dest = std::move(sums);
}

void TrainableXGBoostTree::updateSumsShape(CTileTensor& sums) const
{
  TTShape shape = sums.getShape();
  always_assert(xgboost.numCandidateSplits <= shape.getDim(0).getTileSize());
  TTDim& d0 = shape.getDim(0);
  // The copies of the node sum are now declared to be separate candidates. Slots past the last one
  // still hold the sum and are marked unknown so that clearUnknowns zeroes them.
  d0.setNumDuplicated(1);
  d0.setOriginalSize(xgboost.getNumCandidateSplits());
  d0.setAreUnusedSlotsUnknown(true);
  TTDim& d2 = shape.getDim(2);
  const bool complexPacked = d2.getIsComplexPacked();
  const int origSize2 = d2.getOriginalSize();
  // For the clearing, a packed tensor is passed off as an ordinary one with half as many nodes: 4
  // nodes become 2 ciphertexts. The real and the imaginary part are cleared together, and the
  // saved size is restored afterwards.
  if (complexPacked) {
    d2.setIsComplexPacked(false);
    d2.setOriginalSize(origSize2 / 2);
  }
  sums.internalChangeMetadata(shape);
  sums.clearUnknowns();
  if (complexPacked) {
    TTShape back = sums.getShape();
    back.getDim(2).setOriginalSize(origSize2);
    back.getDim(2).setIsComplexPacked(true);
    sums.internalChangeMetadata(back);
  }
}

// Unpacking leaves the values doubled, so unpacked input is doubled to match. With g = 3, h = 5
// and lambda' = 1 the results are g = 36, h = 11 and cover = 10.
void TrainableXGBoostTree::computeSimilarityFromSums(CTileTensor& g, CTileTensor& h, CTileTensor& cover) const
{
  NorvantaTimer::ScopedPush section("computeSimilarityFromSums");
  for (CTileTensor* t : {&g, &h}) {
    if (t->getShape().getDim(2).getIsComplexPacked())
      TTRemapOps::uncompressComplexPackedDimension(*t, 2, false);
    else
      t->multiplyScalar(2);
  }
  // Squaring must wait until the nodes are separated, as (a + bi)^2 would mix the two. The cover
  // is copied before lambda' is added because the child weight test needs the plain hessian sum.
  g.square();
  cover = h;
  const double lambda = xgboost.getFitHyperParams().xgboostLambda();
  h.addScalar(xgboost.getHessScale() * lambda, false);
}

// Computes (ad + cb) / (bd) without dividing: 1/2 + 3/4 gives 10 / 8. The products are built in
// locals, so num and den may be the same objects as inputs.
void TrainableXGBoostTree::addFracs(CTileTensor& num, CTileTensor& den, const CTileTensor& a, const CTileTensor& b,
                                    const CTileTensor& c, const CTileTensor& d)
{
  NorvantaTimer::ScopedPush section("addFracs");
  CTileTensor n = a.getMultiply(d);
  n.add(c.getMultiply(b));
  CTileTensor m = b.getMultiply(d);
  num = std::move(n);
  den = std::move(m);
}

// Overwrites the four sums, which afterwards hold the squared gradients and regularised hessians.
void TrainableXGBoostTree::computeGain(CTileTensor& num, CTileTensor& den, CTileTensor& coverBelow,
                                       CTileTensor& coverOther, CTileTensor& gBelow, CTileTensor& gOther,
                                       CTileTensor& hBelow, CTileTensor& hOther) const
{
  NorvantaTimer::ScopedPush section("computeGain");
  computeSimilarityFromSums(gBelow, hBelow, coverBelow);
  computeSimilarityFromSums(gOther, hOther, coverOther);
  addFracs(num, den, gBelow, hBelow, gOther, hOther);
}

} // namespace norvanta
