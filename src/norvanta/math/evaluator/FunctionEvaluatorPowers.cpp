/*
 * Evaluates powers, reciprocals and square roots on ciphertexts using just additions and
 * multiplications. Powers use repeated squaring; the reciprocals and the square root are
 * iterations in which an error term b shrinks towards zero while c converges to the answer. The
 * scaled inverse methods first map the input into the interval where the iteration converges, run
 * the unscaled method, and apply the same factor again to undo the mapping. The iteration count
 * trades accuracy against multiplicative depth.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace norvanta {

// Square-and-multiply from the lowest bit: acc collects the powers for the set bits while c keeps
// squaring. The last product is held back for finalProduct, so the raw options affect that one
// operation alone. For degree 6, c becomes x^2, acc takes x^2, c becomes x^4, and the final
// product gives x^6.
void FunctionEvaluator::powInPlace(CTile& c, int degree, bool nonLinearizedMonomials,
                                   bool nonScaledMonomials, int ci) const
{
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  checkContext(c, "powInPlace");
  if (degree == 1)
    return;
  if (degree == 0) {
    encryptConstant(c, 1.0, c.getChainIndex());
    return;
  }
  bool raw = nonLinearizedMonomials || nonScaledMonomials;
  auto finalProduct = [&](const CTile* acc) {
    if (nonScaledMonomials && ci != 0)
      c.setChainIndex(ci);
    if (raw) {
      if (acc)
        c.multiplyRaw(*acc);
      else
        c.squareRaw();
      if (!nonScaledMonomials) {
        c.rescale();
        c.relinearize();
      }
    } else if (acc) {
      c.multiply(*acc);
    } else {
      c.square();
    }
  };
  std::unique_ptr<CTile> acc;
  int n = degree;
  while (true) {
    if (n % 2 == 1) {
      if (!acc)
        acc = std::make_unique<CTile>(c);
      else
        acc->multiply(c);
      c.square();
      n = (n - 1) / 2;
      if (n == 1) {
        finalProduct(acc.get());
        return;
      }
    } else {
      // With no acc, the last step is a plain squaring, as for degrees 2, 4 and 8. If acc exists,
      // c must still be squared once more before the two are combined: degree 5 ends as x^4 * x.
      if (n == 2 && !acc) {
        finalProduct(nullptr);
        return;
      }
      c.square();
      n /= 2;
      if (n == 1) {
        finalProduct(acc.get());
        return;
      }
    }
  }
}

void FunctionEvaluator::pow(CTile& res, const CTile& c, int degree) const
{
  // Working on a copy lets res and c be the same object.
  CTile tmp(c);
  powInPlace(tmp, degree, false, false, 0);
  res = std::move(tmp);
}

// Starts from b = 1 - c^2 and multiplies c by 1 + b, then squares b. After k rounds c holds (1 -
// b^(2^k)) / c0 for the initial b, so it tends to 1 / c0 for either sign of c0, provided 0 < |c0|
// < sqrt(2). For c0 = 0.5, c goes 0.875, 1.367, 1.800 towards 2.
void FunctionEvaluator::inverseWithoutScaling(CTile& c, int bitResolution) const
{
  checkContext(c, "inverseWithoutScaling");
  NorvantaTimer::ScopedPush timer("FunctionEvaluator::inverseWithoutScaling");
  if (verbosity > VERBOSITY_LOW)
    std::cout << "Starting FunctionEvaluator::inverseWithoutScaling" << std::endl;
  c.debugPrint("src at start", verbosity, std::cout);
  CTile b(c);
  b.square();
  b.negate();
  b.addScalar(1);
  for (int i = 0; i < bitResolution; ++i) {
    c.debugPrint("src at start of iteration #" + std::to_string(i), verbosity, std::cout);
    b.debugPrint("c at start of iteration #" + std::to_string(i), verbosity, std::cout);
    CTile t(b);
    t.addScalar(1);
    c.multiply(t);
    b.square();
  }
}

void FunctionEvaluator::inverse(CTile& c, double absUpperBound, int bitResolution) const
{
  NorvantaTimer::ScopedPush timer("FunctionEvaluator::inverse");
  // The negated comparison also rejects NaN.
  if (!(absUpperBound > 0) || !std::isfinite(absUpperBound))
    throw std::invalid_argument(
        "inverse() failed: absUpperBound must be strictly positive. The given value is " +
        std::to_string(absUpperBound) + ".");
  checkContext(c, "inverse");
  // Brings |c| to at most about 1.314, below sqrt(2), so that |1 - c^2| stays under 1 for nonzero
  // input. The loop yields 1 / (s * c), and the second multiplication by s turns that into 1 / c.
  double s = 1.314213562373095 / absUpperBound;
  c.multiplyScalar(s);
  inverseWithoutScaling(c, bitResolution);
  c.multiplyScalar(s);
}

void FunctionEvaluator::inverseValidateBounds(double lowerBound, double upperBound)
{
  std::string msg;
  // Finiteness is tested first because comparisons with NaN are false and would let it pass the
  // later branches.
  if (!std::isfinite(lowerBound) || !std::isfinite(upperBound))
    msg = "\"lowerBound\" and \"upperBound\" must be finite, while the given values are " +
          std::to_string(lowerBound) + " and " + std::to_string(upperBound) + ".";
  else if (lowerBound > upperBound)
    msg = "The given \"lowerBound\" (" + std::to_string(lowerBound) +
          ") is larger than \"upperBound\" (" + std::to_string(upperBound) + ").";
  else if (lowerBound < 0)
    msg = "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is " +
          std::to_string(lowerBound) + ".";
  else if (upperBound <= 0)
    msg = "\"upperBound\" must be strictly positive, while the given \"upperBound\" is " +
          std::to_string(upperBound) + ".";
  if (!msg.empty())
    throw std::invalid_argument("inverse failed: " + msg);
}

// Approximates 1 / c for 0 < c < 2 as the product of 1 + b^(2^i) with b = 1 - c. The first factor,
// 2 - c, is formed before the loop, which is why i starts at 1. For c = 0.5 the products are 1.5,
// 1.875 and 1.992.
void FunctionEvaluator::inversePositiveWithoutScaling(CTile& c, int bitResolution) const
{
  checkContext(c, "inversePositiveWithoutScaling");
  NorvantaTimer::ScopedPush timer("FunctionEvaluator::inversePositiveWithoutScaling");
  if (verbosity > VERBOSITY_LOW)
    std::cout << "Starting FunctionEvaluator::inversePositiveWithoutScaling" << std::endl;
  c.debugPrint("src at start", verbosity, std::cout);
  std::unique_ptr<BootstrapEvaluator> extended;
  int minBsCi = 0;
  if (he.getAutomaticBootstrapping()) {
    BootstrapConfig cfg = he.getBootstrapConfig();
    // c grows towards the reciprocal and can go well beyond 1, so it is bootstrapped with the
    // extended range, while b stays within (-1, 1) and uses its ordinary bootstrap.
    cfg.range = EXTENDED_RANGE;
    extended = std::make_unique<BootstrapEvaluator>(he, cfg);
    minBsCi = extended->getAbstractBootstrapEvaluator().getMinChainIndexForBootstrapping();
  }
  c.negate();
  c.addScalar(1);
  CTile b(c);
  c.addScalar(1);
  for (int i = 1; i < bitResolution; ++i) {
    c.debugPrint("src at start of iteration #" + std::to_string(i), verbosity, std::cout);
    b.debugPrint("c at start of iteration #" + std::to_string(i), verbosity, std::cout);
    b.square();
    if (extended && b.getChainIndex() == minBsCi)
      b.bootstrap();
    CTile t(b);
    t.addScalar(1);
    if (extended && c.getChainIndex() == minBsCi)
      extended->bootstrap(c);
    c.multiply(t);
  }
}

void FunctionEvaluator::inversePositive(CTile& c, double lowerBound, double upperBound,
                                        int bitResolution) const
{
  NorvantaTimer::ScopedPush timer("FunctionEvaluator::inversePositive");
  inverseValidateBounds(lowerBound, upperBound);
  checkContext(c, "inversePositive");
  // Centres the interval on 1: bounds 1 and 3 give s = 0.5 and inputs from 0.5 to 1.5, so |b| is
  // at most 0.5.
  double s = 2 / (lowerBound + upperBound);
  c.multiplyScalar(s);
  inversePositiveWithoutScaling(c, bitResolution);
  c.multiplyScalar(s);
}

void FunctionEvaluator::sqrt(CTile& c, int bitResolution) const
{
  checkContext(c, "sqrt");
  CTile b(c);
  b.addScalar(-1);
  for (int i = 0; i < bitResolution; ++i) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(b, 2);
    // m is the chain index at which the new c will land: t sits one level below b, and the product
    // costs one more. With b at 7 and c at 9, m is 5, so c is checked for a depth of 4.
    int m = std::min(b.getChainIndex() - 2, c.getChainIndex() - 1);
    bootstrapAheadOfUncomposedComputationOfGivenDepth(c, c.getChainIndex() - m);
    CTile t(b);
    t.multiplyScalar(0.5);
    t.negate();
    t.addScalar(1);
    c.multiply(t);
    // u must take b^2 before b is changed below; the new b is b^2 * (b - 3) / 4.
    CTile u(b);
    u.square();
    b.addScalar(-3);
    b.multiplyScalar(0.25);
    b.multiply(u);
  }
}

} // namespace norvanta
