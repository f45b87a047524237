/*
 * Approximates sigmoid, GELU and ReLU on encrypted tiles by polynomials. The plain sigmoids shrink
 * the input by a fixed factor and hand a matching coefficient table to polyEvalInPlace. The
 * sign-based ones divide by the caller's scale and build a step from 0 to 1; GELU and ReLU then
 * multiply that step by a copy of the input taken beforehand. The ReLU step composes two
 * polynomials stored as lists of factors, which evalProductOfPolyDeg4Or3 evaluates and multiplies.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/evaluator/CIBasedReducer.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <cmath>
#include <stdexcept>

namespace norvanta {

// Coefficients in t = x * sig3Factor, not in x, so table and factor must change together. For x =
// 8, t = 1 and the sum is 0.5 + 1.20096 - 0.81562 = 0.885.
const std::vector<double> FunctionEvaluator::sig3Coeffs = {0.5, 1.20096, 0, -0.81562};
// The signs of the odd terms fit the negative sig7Factor; flipping one without the other mirrors
// the curve about 0.5. For x = 8, t = -1 and the value is about 0.968.
const std::vector<double> FunctionEvaluator::sig7Coeffs = {0.5, -1.73496, 0, 4.19407,
                                                           0,   -5.43402, 0, 2.50739};
// The fit leaves the sigmoid before t reaches 1: x = 8 (t = 0.8) gives about 1.016, but x = 10 (t
// = 1) gives about 4.48.
const std::vector<double> FunctionEvaluator::sig9Coeffs = {
    0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0,
    -58.559563142590484, 0, 34.36770115907552};

// Factors, not a composition: one cubic and three quartics multiply to a polynomial of degree 15.
// Each row is lowest degree first and must keep the shape that evalProductOfPolyDeg4Or3 accepts.
const std::vector<std::vector<double>> FunctionEvaluator::sign15Apolys = {
    {0, -1081.2408837783098, 6345.1930279567705, -9782.41933892781},
    {-0.8482952842280321, -1.8468355250138357, -0.16359121479918542, 1.8349997174368853, 1},
    {0.05086566830713637, 0.4478958918044009, 1.4474400133977492, 2.0002593513959606, 1},
    {0.3878853760342909, -1.9837014652841354, 3.7832961729810104, -3.186626781857888, 1}};

const std::vector<std::vector<double>> FunctionEvaluator::sign15Bpolys = {
    {0, -0.07631499019733343, 0.15510935079524313, -0.12106505012380851},
    {-6.755122171569739, -8.574544373244953, -0.36152121749465976, 3.0776147547004236, 1},
    {0.9785693096635195, 3.4680589999593727, 5.189063242057267, 3.627674969038233, 1},
    {3.763890113216552, -10.466853619564837, 11.198493717609175, -5.424083044877832, 1}};

void FunctionEvaluator::sigmoid3InPlace(CTile& c) const
{
  checkContext(c, "sigmoid3InPlace");
  c.multiplyScalar(sig3Factor);
  polyEvalInPlace(c, sig3Coeffs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoid7InPlace(CTile& c) const
{
  checkContext(c, "sigmoid7InPlace");
  c.multiplyScalar(sig7Factor);
  polyEvalInPlace(c, sig7Coeffs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoid9InPlace(CTile& c) const
{
  checkContext(c, "sigmoid9InPlace");
  c.multiplyScalar(sig9Factor);
  polyEvalInPlace(c, sig9Coeffs, MIN_DEPTH);
}

namespace {

// Refuses, naming the call, a tile whose chain index cannot take a sigmoid of its
// type (the scaling of its input, then its polynomial) in a context that does not
// bootstrap on its own: each backend would stop part-way in its own words ("Can't
// reascale. The modulo chain is in level 0.", "scale out of bounds").
void checkSigmoidChainIndex(const CTile& c, SigmoidType type, const char* call)
{
  using FE = FunctionEvaluator;
  const std::vector<double>* coeffs = type == SIGMOID_DEGREE_3_POLYNOMIAL   ? &FE::sig3Coeffs
                                      : type == SIGMOID_DEGREE_7_POLYNOMIAL ? &FE::sig7Coeffs
                                      : type == SIGMOID_DEGREE_9_POLYNOMIAL ? &FE::sig9Coeffs
                                                                            : nullptr;
  // An unknown type passes here and is stopped by the switch in sigmoidInPlace. With automatic
  // bootstrapping a low tile is acceptable, since polyEvalInPlace refreshes it when needed.
  if (coeffs == nullptr || c.isEmpty() || c.getHeContext().getAutomaticBootstrapping())
    return;
  // The 1 is for the multiplication by the input factor, which comes before the polynomial.
  const int needed = 1 + FE::getPolyEvalMulDepth(*coeffs, MIN_DEPTH);
  if (c.getChainIndex() < needed)
    throw std::invalid_argument(
        callName(call) + " needs a tile at chain index " + std::to_string(needed) +
        " or more (a scaling and a polynomial of degree " + std::to_string(coeffs->size() - 1) +
        "), and this one is at chain index " + std::to_string(c.getChainIndex()));
}

} // namespace

void FunctionEvaluator::sigmoidInPlace(CTile& c, SigmoidType type) const
{
  // Runs before the scaling, so a tile refused for its chain index is still unchanged.
  checkSigmoidChainIndex(c, type, "FunctionEvaluator::sigmoidInPlace");
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL:
    sigmoid3InPlace(c);
    break;
  case SIGMOID_DEGREE_7_POLYNOMIAL:
    sigmoid7InPlace(c);
    break;
  case SIGMOID_DEGREE_9_POLYNOMIAL:
    sigmoid9InPlace(c);
    break;
  default:
    always_assert(false);
  }
}

void FunctionEvaluator::sigmoid(CTile& res, const CTile& src, SigmoidType type) const
{
  // Checked here as well so that the error names this call and not sigmoidInPlace. Working on a
  // copy leaves res untouched on failure and lets res and src be the same tile.
  checkSigmoidChainIndex(src, type, "FunctionEvaluator::sigmoid");
  CTile tmp(src);
  sigmoidInPlace(tmp, type);
  res = std::move(tmp);
}

void FunctionEvaluator::sigmoidBySignScaled(CTile& c, double scale)
{
  NorvantaTimer::ScopedPush timer("sigmoidBySignScaled");
  validatePositiveBound(scale, "scale", "FunctionEvaluator::sigmoidBySignScaled");
  checkContext(c, "sigmoidBySignScaled");
  c.multiplyScalar(1 / scale);
  // The first two steps stay in the -1 to 1 form because each feeds another sign step; the 0/1
  // form is requested from the last one alone.
  signGiant(c, 3, false);
  signGiant(c, 1, false);
  signBaby(c, 3, true);
}

void FunctionEvaluator::geluBySigmoid(CTile& c, double scale)
{
  NorvantaTimer::ScopedPush timer("geluBySigmoid");
  validatePositiveBound(scale, "scale", "FunctionEvaluator::geluBySigmoid");
  checkContext(c, "geluBySigmoid");
  CTile x0(c);
  // Dividing the scale multiplies the input: with scale 10 the call gets about 5.875, so a slot of
  // 5 enters the sign steps as 0.851 = 1.702 * 5 / 10.
  sigmoidBySignScaled(c, scale / GELU_FROM_SIGMOID_SCALE);
  c.multiply(x0);
}

void FunctionEvaluator::reluBySign15(CTile& c, double scale)
{
  NorvantaTimer::ScopedPush timer("reluBySign15");
  validatePositiveBound(scale, "scale", "FunctionEvaluator::reluBySign15");
  checkContext(c, "reluBySign15");
  CTile x0(c);
  c.multiplyScalar(1 / scale);
  evalProductOfPolyDeg4Or3(c, sign15Apolys);
  evalProductOfPolyDeg4Or3(c, sign15Bpolys);
  // B(A(t)) nears -0.5 or 0.5, so this shift makes a 0/1 gate without another multiplication. For
  // c = scale, A gives about 0.45, B about 0.498 and the gate about 0.998.
  c.addScalar(0.5);
  c.multiply(x0);
}

void FunctionEvaluator::evalProductOfPolyDeg4Or3(CTile& c,
                                                 const std::vector<std::vector<double>>& polys)
{
  NorvantaTimer::ScopedPush timer("FunctionEvaluator::evalProductOfPolyDeg4Or3");
  // Every factor is checked before the first ciphertext operation, so a
  // malformed list leaves c as it was.
  for (const auto& p : polys) {
    // The x^4 coefficient must be exactly 1 because x^4 is added below without a multiplication,
    // and a3 must not be negligible because it is a divisor. The negated comparison also refuses a
    // NaN a3.
    bool shapeOk = p.size() == 4 || (p.size() == 5 && p[4] == 1);
    if (!shapeOk || !(std::abs(p[3]) > epsilonMin))
      throw std::runtime_error("Expecting polynomial of degree 3 or a polynomial of degree 4 with "
                               "a non-zero coefficient for x^3 and a coefficient of 1 for x^4.");
  }
  if (polys.empty())
    return;
  const HeContext& he = c.getHeContext();
  bool d = he.getTraits().arithmeticRequiresDefaultScale();
  // Two chain indices go to each factor and two to joining four factors pairwise, so the 4 fits
  // lists of up to four factors. It has to precede the powers below, which are taken from the
  // refreshed c.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(c, 4);
  CTile product(he);
  CIBasedReducer reducer(product, &CTile::multiply);
  CTile x2(c);
  x2.square();
  CTile x4(x2);
  if (d)
    x4.square();
  else {
    // Left unrescaled so that it can be added to the equally unrescaled product u * w; one rescale
    // then serves both. Contexts that require the default scale take the ordinary operations
    // instead.
    x4.squareRaw();
    x4.relinearize();
  }
  for (const auto& p : polys) {
    double a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
    CTile u(c);
    u.multiplyScalar(a3);
    if (std::abs(a2) > epsilonMin)
      u.addScalar(a2);
    CTile w(x2);
    // Each factor is computed as (a3*x + a2) * (x^2 + a1/a3) + e, which needs one ciphertext
    // product besides the shared powers. For {1, 2, 3, 4} at x = 1 this is 7 * 1.5 - 0.5 = 10.
    double l = a1 / a3;
    if (std::abs(l) > epsilonMin)
      w.addScalar(l);
    if (d)
      u.multiply(w);
    else {
      u.multiplyRaw(w);
      u.relinearize();
    }
    // Removes the extra constant a2 * a1/a3 that the product brings in and puts a0 in its place.
    double e = a0 - a2 * a1 / a3;
    if (std::abs(e) > epsilonMin)
      u.addScalar(e);
    if (p.size() == 5)
      u.add(x4);
    // Must come after e and x^4 are added, since both join at the scale of the raw product.
    if (!d)
      u.rescale();
    reducer.push(u);
  }
  // Until the flush, product need not hold all the factors; c is overwritten after it.
  reducer.flush();
  c = std::move(product);
}

} // namespace norvanta
