/*
 * Holds the steps around an argmax inside tiles: a slot tournament, the splitting of a dimension
 * into several, input checks, and a clean-up of the indicators. The clean-up turns approximate
 * indicators into near 0 or 1 values and keeps only the first set position along the dimension. It
 * does so by counting set positions with prefix sums, which are built from rotations and therefore
 * need zeros in the slots that wrap around. Masks supply those zeros, each at the price of a
 * plaintext multiplication.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/evaluator/SignOptimizer.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// Multiplies ctt by a mask of its used slots when some dimension flags its unused
// slots unknown, and clears the flags.
void clearUnknownSlots(CTileTensor& ctt)
{
  TTShape shape = ctt.getShape();
  bool unknown = false;
  for (int d = 0; d < shape.getNumDims(); ++d)
    unknown = unknown || shape.getDim(d).getAreUnusedSlotsUnknown();
  if (!unknown)
    return;
  DoubleTensor ones(shape.getOriginalSizes());
  ones.setVal(1);
  // The flags are cleared before encoding so that the mask has known zeros in its unused slots.
  // The tensor takes over this shape only after the multiplication has made it true.
  shape.clearUnknowns();
  PTileTensor mask(ctt.getHeContext());
  TTEncoder(ctt.getHeContext()).encode(mask, shape, ones, ctt.getChainIndex());
  ctt.multiplyPlain(mask);
  ctt.internalChangeMetadata(shape);
}

} // namespace

// Runs tournamentMax on each tile with a difference bound of 1, so the values must already be
// scaled to differ by at most 1. res needs a tile for each used tile of src beforehand.
void MinMaxEvaluator::tournamentOverDim(CTileTensor& src, CTileTensor& res, int dim,
                                        int power) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::tournamentOverDim");
  src.validatePacked();
  src.getShape().validateDimExists(dim);
  const int rot = src.getShape().getRotateOffsetOfDim(dim);
  // The product is formed in 64 bits and must fit an int afterwards; a stride of 4 and power 3
  // give 32.
  const int endRot = static_cast<int>(rot * (1LL << power));
  const int n = src.getNumUsedTiles();
  // An exception must not leave an OpenMP region, so it is kept here and thrown again after the
  // loop.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (src.shouldParallelize())
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      tournamentMax(src.getTileByFlatIndex(i), res.getTileByFlatIndex(i), rot, endRot, 1.0);
    });
  catcher.rethrow();
  res.internalSetPacked();
}

// Puts the split dimensions in the place of dim, so later dimensions move up: splitting dimension
// 0 of two into {4, 4} makes the old dimension 1 the new dimension 2. Only tile sizes and original
// sizes are carried over to the rebuilt shape. With check set, an original size of 16 may become
// {4, 4} but not {4, 3}.
void MinMaxEvaluator::splitDimension(TTShape& shape, int dim,
                                     const std::vector<int>& splitOrigSizes,
                                     const std::vector<int>& splitTileSizes, bool check)
{
  always_assert(splitOrigSizes.size() == splitTileSizes.size());
  shape.validateDimExists(dim);
  if (check) {
    long long tileSizesProd = 1, origSizesProd = 1;
    for (int t : splitTileSizes)
      tileSizesProd *= t;
    for (int o : splitOrigSizes)
      origSizesProd *= o;
    const long long oldTileSize = shape.getDim(dim).getTileSize();
    const long long oldOrigSize = shape.getDim(dim).getOriginalSize();
    always_assert(tileSizesProd == oldTileSize);
    always_assert(origSizesProd == oldOrigSize);
  }
  std::vector<int> tileSizes, origSizes;
  for (int d = 0; d < shape.getNumDims(); ++d) {
    if (d == dim) {
      tileSizes.insert(tileSizes.end(), splitTileSizes.begin(), splitTileSizes.end());
      origSizes.insert(origSizes.end(), splitOrigSizes.begin(), splitOrigSizes.end());
    } else {
      tileSizes.push_back(shape.getDim(d).getTileSize());
      origSizes.push_back(shape.getDim(d).getOriginalSize());
    }
  }
  TTShape res(tileSizes);
  res.setOriginalSizes(origSizes, false);
  res.validate();
  // Assigned last, so a shape that fails validation does not replace the caller's.
  shape = res;
}

void MinMaxEvaluator::validateHierarchicalArgmax(const TTShape& shape, int dim,
                                                 double maxDiff) const
{
  for (int d = 0; d < shape.getNumDims(); ++d)
    shape.allowDimPacking(d, {BASIC_TILING_METHOD}, {}, "hierarchicalArgmaxOverDim");
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError(
        "The hierarchical argmax requires the argmax dimension to have an external size of 1",
        dim);
  // Written as a negated range test so that NaN is rejected as well.
  if (!(maxDiff > 0 && maxDiff < MAX_DIFF_UPPER_BOUND))
    throw std::invalid_argument(
        "The hierarchical argmax requires \"maxDiff\" parameter to be in the range (0, " +
        std::to_string(MAX_DIFF_UPPER_BOUND) + "), while the given \"maxDiff\" is " +
        std::to_string(maxDiff) + ".");
}

void MinMaxEvaluator::postProcessArgmaxIndicatorsValidateInput(const CTileTensor& indicators,
                                                               int dim, double eps) const
{
  if (!(eps > 0 && eps < 1))
    throw std::invalid_argument(
        "postProcessArgmaxIndicators failed: eps must be in the range (0, 1), but " +
        std::to_string(eps) + " is given.");
  const TTShape& shape = indicators.getShape();
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError("postProcessArgmaxIndicators requires the argmax dimension of the input "
                      "indicators to have an external size of 1",
                      dim);
}

// Keeps the first set position. Indicators (0, 1, 0, 1) have prefix counts (0, 1, 1, 2);
// subtracting 1 and taking the sign gives (-1, 0, 0, 1), and one minus the square gives (0, 1, 1,
// 0). The product with the indicators is (0, 1, 0, 0), which also removes the unset position whose
// count is 1.
void MinMaxEvaluator::postProcessArgmaxIndicators(CTileTensor& indicators, int dim,
                                                  double eps) const
{
  NorvantaTimer::ScopedPush timer("postProcessArgmaxIndicators");
  indicators.validatePacked();
  postProcessArgmaxIndicatorsValidateInput(indicators, dim, eps);
  // The sign must resolve inputs down to eps / 4 of its bound. An indicator of 0 sits at -eps / 2
  // under a bound of 1 + eps, which is below 2, so its share stays above eps / 4. For eps 0.1 this
  // gives 6 bits.
  const int bits = static_cast<int>(std::ceil(-std::log2(eps * 0.25)));
  int g = -1, f = -1;
  signOptimizer.optimizeGRepFRepForSign(g, f, bits, 1e-6);
  TTFunctionEvaluator tfe(he);
  indicators.addScalar(-eps / 2, false);
  tfe.signInPlace(indicators, g, f, 1 + eps, true);
  // The prefix sums rotate unused slots into used ones, so leftovers there would be counted as set
  // positions.
  clearUnknownSlots(indicators);
  // The number of set positions up to each position; only where it is 1 does the
  // position stay set.
  CTileTensor p = indicators;
  sumPrefixesOverDim(p, dim);
  p.addScalar(-1, false);
  // The counts less 1 must stay within 2.5 / eps. The smallest non-zero one, 1, is then 0.4 eps of
  // the bound, still above the eps / 4 resolved by g and f.
  tfe.signInPlace(p, g, f, 2.5 / eps, false);
  p.square();
  p.negate();
  p.addScalar(1, true);
  indicators.multiply(p);
  clearUnknownSlots(indicators);
}

void MinMaxEvaluator::sumPrefixesOverDim(CTileTensor& ctt, int dim) const
{
  NorvantaTimer::ScopedPush timer("sumPrefixesOverDim");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError(
        "sumPrefixesOverDim() failed, the dimension to sum over must have an external size of 1",
        dim);
  const int n = shape.getDim(dim).getOriginalSize();
  const int t = shape.getDim(dim).getTileSize();
  const int stride = shape.getRotateOffsetOfDim(dim);
  // After the step for e, a position holds the sum of up to 2e positions ending at itself, so the
  // loop can stop once e reaches n.
  for (int e = 1; e < n; e *= 2) {
    // Position i receives position i - e. The first e positions receive slots of
    // positions t - e and above, which earlier steps may have filled with partial
    // sums up to position n + e - 2 (the farthest reach of the scan so far).
    CTileTensor r = ctt;
    for (int k = 0; k < r.getNumUsedTiles(); ++k)
      r.getTileByFlatIndex(k).rotate(-e * stride);
    // Masking is done only when filled slots can wrap around. With n = 5 and t = 8, the steps for
    // e = 1 and 2 give 5 and 7 and need no mask; e = 4 gives 11 and does.
    if (n + 2 * e - 2 >= t)
      zeroFirstISlotsOverDim(r, e, dim);
    ctt.add(r);
  }
}

void MinMaxEvaluator::zeroFirstISlotsOverDim(CTileTensor& ctt, int i, int dim) const
{
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.validateDimExists(dim);
  const int extSize = shape.getDim(dim).getExternalSize();
  always_assert(extSize == 1);
  DoubleTensor mask(shape.getOriginalSizes());
  mask.setVal(1.0);
  // The mask has only the original size along dim, so a larger i simply zeroes all of it.
  for (int k = 0; k < std::min(i, mask.getDimSize(dim)); ++k)
    mask.fillSlice(dim, k, 0.0);
  PTileTensor p(he);
  TTEncoder(he).encode(p, shape, mask, ctt.getChainIndex());
  ctt.multiplyPlain(p);
}

} // namespace norvanta
