/*
 * Approximates sign, comparison, absolute value and minimum on ciphertexts by composing low-degree
 * odd polynomials that push values towards -1 and 1. Inputs are first divided by a stated bound so
 * that they lie in [-1, 1]; then come either repeated giant and baby steps or a fixed chain of
 * three polynomials. For a 0/1 result, the last polynomial alone is halved and shifted by 0.5,
 * since the earlier ones need values centred on zero. Comparison is the binary sign of a
 * difference.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/Progress.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"

#include <stdexcept>

namespace norvanta {

namespace {

// c * k * (t + u0) * ((t + v0) * t + v1) with t = c^2: the order shared by the
// degree-7 steps g3 and f3, which fixes the chain index of every product.
void signStep7(CTile& c, double k, double u0, double v0, double v1, bool binaryRes)
{
  FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(c, 3);
  CTile t(c);
  t.square();
  c.multiplyScalar(k);
  CTile u(t);
  u.addScalar(u0);
  CTile v(t);
  v.addScalar(v0);
  v.multiply(t);
  v.addScalar(v1);
  // c and u are both one level down, so their product meets v at level two and the step ends at
  // three. Multiplying by v first would cost a fourth level.
  c.multiply(u);
  c.multiply(v);
  if (binaryRes)
    c.addScalar(0.5);
}

} // namespace

// The slope at zero is about 4.48 for index 3, against about 2.19 for the baby step, so giant
// steps move small values away from zero faster. They do not settle at 1, however: an input of 1
// gives about 0.75.
void FunctionEvaluator::signGiant(CTile& c, int index, bool binaryRes) const
{
  if (index == 3) {
    checkContext(c, "signGiant");
    signStep7(c, binaryRes ? -6.279296875 : -12.55859375, -1.1309851054301223,
              -0.8607722818171561, 0.3155151399266237, binaryRes);
  } else if (index == 1) {
    checkContext(c, "signGiant");
    if (binaryRes)
      deg3PolyEvalInPlace(c, {0.5, 1.0380859375, 0, -0.66357421875});
    else
      deg3PolyEvalInPlace(c, {0, 2.076171875, 0, -1.3271484375});
  } else {
    throw std::runtime_error("Giant step functions for sign (g1, g2, ...) supported only for "
                             "index 1 or 3 (i.e. g1 or g3)");
  }
}

void FunctionEvaluator::signBaby(CTile& c, int index, bool binaryRes) const
{
  if (index != 3)
    throw std::runtime_error(
        "baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)");
  checkContext(c, "signBaby");
  // The polynomial maps 1 to 1 and -1 to -1, so repeated baby steps sharpen values already near
  // those ends. The binary variant halves the leading factor and yields 1 and 0 there.
  signStep7(c, binaryRes ? -0.15625 : -0.3125, -2.525847987286031, -1.6741520127139695,
            2.7713465082755633, binaryRes);
}

namespace {

// The steps of a sign on c. A comparison of a tree's node takes seconds on a large
// ring: where c is the call's own copy, a Ctrl-C stops it between two steps.
void signSteps(const FunctionEvaluator& fe, const HeContext& he, CTile& c, int gRep, int fRep,
               bool binaryRes, bool ownCopy)
{
  // One product on a large ring takes about a second: on the call's own copy a Ctrl-C
  // stops the sign between any two.
  InterruptibleWork interruptible(ownCopy);
  auto stepCheck = [&]() {
    // A step uses three levels, so one started at the minimum plus 3 ends exactly at the minimum,
    // where bootstrapping is still possible. With a minimum of 3, c is refreshed at 5 or below.
    if (he.getAutomaticBootstrapping() &&
        c.getChainIndex() <= he.getMinChainIndexForBootstrapping() + 2) {
      c.bootstrap();
      c.nullifyImaginaryPart();
    }
  };
  for (int i = 0; i < gRep; ++i) {
    stepCheck();
    // The shift to 0/1 belongs to the last step overall, so a giant step performs it just when no
    // baby steps follow.
    fe.signGiant(c, 3, binaryRes && fRep == 0 && i == gRep - 1);
  }
  for (int i = 0; i < fRep; ++i) {
    stepCheck();
    fe.signBaby(c, 3, binaryRes && i == fRep - 1);
  }
}

} // namespace

void FunctionEvaluator::signInPlace(CTile& c, int gRep, int fRep, double maxAbsVal,
                                    bool binaryRes) const
{
  // c belongs to the caller, so ownCopy is false: an interrupted run would leave it half
  // transformed.
  signOf(c, gRep, fRep, maxAbsVal, binaryRes, false);
}

void FunctionEvaluator::signOf(CTile& c, int gRep, int fRep, double maxAbsVal, bool binaryRes,
                               bool ownCopy) const
{
  // At least one step is required; arguments are checked before c is changed.
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument(
        withPythonName("FunctionEvaluator::signInPlace - given gRep and fRep are invalid.",
                       "FunctionEvaluator::signInPlace"));
  validatePositiveBound(maxAbsVal, "maxAbsVal", "FunctionEvaluator::signInPlace");
  checkContext(c, "signInPlace");
  double s = 1 / maxAbsVal;
  // Skipping a factor of 1 saves a multiplication.
  if (s != 1)
    c.multiplyScalar(s);
  signSteps(*this, he, c, gRep, fRep, binaryRes, ownCopy);
}

CTile FunctionEvaluator::sign(const CTile& c, int gRep, int fRep, double maxAbsVal,
                              bool binaryRes) const
{
  CTile res(c);
  signOf(res, gRep, fRep, maxAbsVal, binaryRes, true);
  return res;
}

void FunctionEvaluator::compareInPlace(CTile& a, const Tile& b, int gRep, int fRep,
                                       double maxAbsDiff) const
{
  compareOf(a, b, gRep, fRep, maxAbsDiff, false);
}

// Leaves about 1 where a > b, about 0 where a < b, and 0.5 where they are equal. The checks made
// again in signOf are needed here too, so that a bad argument is refused before the subtraction
// alters a.
void FunctionEvaluator::compareOf(CTile& a, const Tile& b, int gRep, int fRep,
                                  double maxAbsDiff, bool ownCopy) const
{
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument(
        withPythonName("FunctionEvaluator::signInPlace - given gRep and fRep are invalid.",
                       "FunctionEvaluator::signInPlace"));
  validatePositiveBound(maxAbsDiff, "maxAbsDiff", "FunctionEvaluator::compareInPlace");
  checkContext(a, "compareInPlace");
  checkContext(b, "compareInPlace");
  a.subTile(b);
  signOf(a, gRep, fRep, maxAbsDiff, true, ownCopy);
}

CTile FunctionEvaluator::compare(const CTile& a, const Tile& b, int gRep, int fRep,
                                 double maxAbsDiff) const
{
  CTile res(a);
  compareOf(res, b, gRep, fRep, maxAbsDiff, true);
  return res;
}

// Multiplies the -1/1 sign by the unscaled a, so the result keeps the magnitude of the input and
// is not divided by maxAbsVal.
CTile FunctionEvaluator::abs(const CTile& a, int gRep, int fRep, double maxAbsVal)
{
  CTile s = sign(a, gRep, fRep, maxAbsVal, false);
  s.multiply(a);
  return s;
}

void FunctionEvaluator::compositeRemezDepth12Poly1(CTile& c)
{
  bootstrapAheadOfUncomposedComputationOfGivenDepth(c, 3);
  CTile t(c);
  t.square();
  CTile u(t);
  u.addScalar(-0.81359646924872);
  u.multiply(t);
  u.addScalar(0.1671002894451792);
  // t is shifted after u has used the plain square. The result is an odd polynomial of degree 7
  // reached in three levels.
  t.addScalar(-1.001733934208482);
  c.multiplyScalar(-69.0142908232934);
  c.multiply(t);
  c.multiply(u);
}

namespace {

// t * k + q + a0, with t = x^2 and q = x^4.
CTile quartic(const CTile& t, const CTile& q, double k, double a0)
{
  // The t term is scaled by a constant, so this factor needs no ciphertext product and sits at
  // depth 2, level with q.
  CTile r(t);
  r.multiplyScalar(k);
  r.add(q);
  r.addScalar(a0);
  return r;
}

// (q + a) * q + (q + b) * (t * d) + e: a degree-8 factor at depth 3 from t and q.
CTile octic(const CTile& t, const CTile& q, double a, double b, double d, double e)
{
  // Multiplied out, this is x^8 + d*x^6 + a*x^4 + b*d*x^2 + e, so b is the x^2 coefficient divided
  // by d.
  CTile A(q);
  A.addScalar(a);
  A.multiply(q);
  CTile B(q);
  B.addScalar(b);
  CTile D(t);
  D.multiplyScalar(d);
  B.multiply(D);
  A.add(B);
  A.addScalar(e);
  return A;
}

} // namespace

void FunctionEvaluator::compositeRemezDepth12Poly2(CTile& c)
{
  bootstrapAheadOfUncomposedComputationOfGivenDepth(c, 4);
  CTile t(c);
  t.square();
  CTile q(t);
  q.square();
  CTile A = quartic(t, q, -6.4381750271689, 10.406028342626783);
  CTile B = quartic(t, q, -3.47207737258835, 3.091802281317467);
  CTile D = quartic(t, q, -0.76712865592315, 0.174711594942524);
  // The quartics need the unshifted square, so t is changed after them. c then takes t and D at
  // levels two and three, while A * B also reaches three, which keeps the degree-15 product within
  // four levels.
  t.addScalar(-3.8532403201229966);
  c.multiplyScalar(-0.445613365723361);
  c.multiply(t);
  c.multiply(D);
  A.multiply(B);
  c.multiply(A);
}

void FunctionEvaluator::compositeRemezDepth12Poly3(CTile& c, bool binaryRes)
{
  bootstrapAheadOfUncomposedComputationOfGivenDepth(c, 5);
  CTile t(c);
  t.square();
  CTile q(t);
  q.square();
  CTile A = octic(t, q, 36.4861437325013, 6.258944948035531, -9.796892953070389,
                  39.35615139861883);
  CTile E = octic(t, q, 11.22399988819429, 2.230094843225788, -5.19814652056648,
                  5.24849575098608);
  CTile F = octic(t, q, 0.677433236415669, 0.12732207930330736, -0.865259918121674,
                  0.0480959247884507);
  // Again shifted after its last use as a plain square. F is at level three and brings c to four,
  // where A * E also lands, so the degree-27 product ends at five.
  t.addScalar(-2.8141339555685962);
  c.multiplyScalar(binaryRes ? -0.0940509182789395 : -0.188101836557879);
  c.multiply(t);
  c.multiply(F);
  A.multiply(E);
  c.multiply(A);
  if (binaryRes)
    c.addScalar(0.5);
}

void FunctionEvaluator::compositeRemezDepth12SignInPlace(CTile& c, double maxAbsVal,
                                                         bool binaryRes) const
{
  validatePositiveBound(maxAbsVal, "maxAbsVal", "FunctionEvaluator::compositeRemezDepth12SignInPlace");
  checkContext(c, "compositeRemezDepth12SignInPlace");
  NorvantaTimer::ScopedPush timer("FunctionEvaluator::compositeRemezDepth12SignInPlace");
  double s = 1 / maxAbsVal;
  if (s != 1)
    c.multiplyScalar(s);
  // The order is fixed, as each polynomial works on the output of the one before. Their depths of
  // 3, 4 and 5 add up to 12, and just the last may produce the 0/1 form.
  compositeRemezDepth12Poly1(c);
  compositeRemezDepth12Poly2(c);
  compositeRemezDepth12Poly3(c, binaryRes);
}

CTile FunctionEvaluator::compositeRemezDepth12Sign(const CTile& c, double maxAbsVal,
                                                   bool binaryRes) const
{
  CTile res(c);
  compositeRemezDepth12SignInPlace(res, maxAbsVal, binaryRes);
  return res;
}

void FunctionEvaluator::min(CTile& minRes, CTile& minIndicator, const CTile& a, const CTile& b,
                            int gRep, int fRep, double maxDiff, bool delayMulByHalf) const
{
  // Refused here, in the words of the call made, before the evaluator that does the work.
  validatePositiveBound(maxDiff, "maxDiff", "FunctionEvaluator::min");
  MinMaxEvaluator mm(he, *this, VERBOSITY_NONE);
  // The step counts must be set before min is called, since that call does not take them.
  mm.setSignParameters(gRep, fRep);
  mm.min(minRes, minIndicator, a, b, maxDiff, delayMulByHalf);
}

void FunctionEvaluator::min(CTile& minRes, std::vector<CTile>& minIndicators,
                            const std::vector<CTile>& values, int gRep, int fRep,
                            double maxDiff) const
{
  // Checked here so that an invalid bound is reported under this method's name.
  validatePositiveBound(maxDiff, "maxDiff", "FunctionEvaluator::min");
  MinMaxEvaluator mm(he, *this, VERBOSITY_NONE);
  mm.setSignParameters(gRep, fRep);
  mm.min(minRes, minIndicators, values, maxDiff);
}

} // namespace norvanta
