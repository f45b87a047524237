/*
 * Sorts a tensor along one dimension and normalizes powers along one, without ever branching on
 * encrypted values. A sorting stage handles all its pairs at once: the tensor is compared with a
 * rotated copy of itself, the larger and smaller values are formed arithmetically, and plaintext
 * masks place them. Both operations rest on approximations that hold only while the values respect
 * the bounds passed in.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/SortNetwork.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace norvanta {

void TTFunctionEvaluator::sortAlongDim(CTileTensor& res, const SortNetwork& sortNetwork, int dim,
                                       int gRep, int fRep, double maxPossibleAbsOfDiff) const
{
  checkContext(res, "sortAlongDim");
  const TTShape& shape = res.getShape();
  shape.validateDimExists(dim);
  if (!shape.getDim(dim).isInterleaved() && shape.getDim(dim).getExternalSize() > 1)
    shape.reportError("sortAlongDim is only supported on an interleaved dimension or on a "
                      "dimension whose external size is 1",
                      dim);
  validatePositiveBound(maxPossibleAbsOfDiff, "maxPossibleAbsOfDiff", "sortAlongDim");
  for (const SortNetworkStage& stage : sortNetwork.getStages())
    if (stage.getDist() <= 0)
      throw std::invalid_argument("sortAlongDim: every stage of the network needs a positive "
                                  "distance");
  const int n = shape.getDim(dim).getOriginalSize();
  // Masks hold their value for position i of dim in every slot of the other dimensions.
  std::vector<int> reshape(shape.getNumDims(), 1);
  reshape[dim] = n;
  TTShape maskShape(shape.getTileSizes());
  std::vector<int> orig(shape.getNumDims(), 1);
  orig[dim] = n;
  maskShape.setOriginalSizes(orig);
  // The masks follow the tensor's own layout of dim: interleaved, or whole in one tile.
  if (shape.getDim(dim).isInterleaved())
    maskShape.getDim(dim).setInterleaved(true, 1);
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (d != dim)
      maskShape.getDim(d).setFullyDuplicated();
  TTEncoder enc(he);
  // Dividing by a positive bound keeps the order and brings differences into [-1, 1], as the
  // compare below expects. With a bound of 8, the values 3 and 7 become 0.375 and 0.875.
  if (maxPossibleAbsOfDiff != 1.0)
    res.multiplyScalar(1 / maxPossibleAbsOfDiff);
  for (const SortNetworkStage& stage : sortNetwork.getStages()) {
    const int d = stage.getDist();
    CTileTensor rot = res.getPseudoRotateAlongDim(dim, d);
    CTileTensor t = compare(res, rot, gRep, fRep, 1.0);
    CTileTensor u = t;
    u.negate();
    u.addScalar(1, false);
    // mx: the larger of each pair (i, i + d) at i; mn: the smaller, moved to i + d.
    CTileTensor mx = res.getMultiply(t);
    // With t near 0 or 1 this selects one of the two values; for equal values the result is right
    // whatever t is.
    mx.add(rot.getMultiply(u));
    // Sum minus larger leaves the smaller without further ciphertext products: for 3 and 7, 10 - 7
    // = 3.
    CTileTensor mn = res.getAdd(rot);
    mn.sub(mx);
    mn.pseudoRotateAlongDim(dim, -d);
    auto encodeMask = [&](DoubleTensor m) {
      m.reshape(reshape);
      PTileTensor p(he);
      enc.encode(p, maskShape, m, -1);
      return p;
    };
    const PTileTensor left = encodeMask(stage.getLeftEntriesMask(n));
    const PTileTensor right = encodeMask(stage.getRightEntriesMask(n));
    const PTileTensor untouched = encodeMask(stage.getNotTouchedMask(n));
    // res is overwritten only now, after the larger and smaller values were derived from it. The
    // three masks cover separate positions, so the additions below give each position one value.
    res.multiplyPlain(untouched);
    mx.multiplyPlain(left);
    mn.multiplyPlain(right);
    mx.add(mn);
    mx.add(res);
    res = std::move(mx);
  }
  if (maxPossibleAbsOfDiff != 1.0)
    res.multiplyScalar(maxPossibleAbsOfDiff);
}

void TTFunctionEvaluator::powerNorm(CTileTensor& src, int dim, int power, int numOfIterations,
                                    double epsilon, double maxDenominator) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::powerNorm");
  checkContext(src, "powerNorm");
  if (!(std::isfinite(epsilon) && epsilon > 0)) {
    // Large enough for %f of any finite double, which can need over 300 digits.
    char buf[400];
    std::snprintf(buf, sizeof(buf), "%f", epsilon);
    throw std::invalid_argument(std::string("expecting small positive epsilon and got ") + buf);
  }
  src.getShape().validateDimExists(dim);
  // This is the sum of both ends of the interval handed to inversePositive.
  validatePositiveBound(maxDenominator + 2 * epsilon, "maxDenominator + 2 epsilon", "powerNorm");
  powInPlace(src, power);
  CTileTensor d = src.getSumOverDim(dim);
  // The final product needs the denominator at every position of dim, so a sum not yet repeated
  // there is duplicated, with unknown slots cleared first.
  if (!d.getShape().getDim(dim).isFullyDuplicated()) {
    d.clearUnknowns();
    d.duplicateOverDim(dim);
  }
  // Keeps the denominator away from zero when all powers vanish. For values 1 and 3 with power 2
  // and epsilon 0.01 it is 10.01, giving about 0.0999 and 0.899.
  d.addScalar(epsilon, false);
  inversePositive(d, epsilon, maxDenominator + epsilon, numOfIterations);
  src.multiply(d);
}

} // namespace norvanta
