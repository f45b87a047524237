/*
 * Estimates the coefficients of an ARIMA(p, d, 1) model from one encrypted series by matching its
 * mean, variance and autocovariances. fitImpl hands the series tile to computeCoefs, which
 * differences it if d is 1 and then runs the estimators in turn. Their order is fixed, because
 * results pass through members: computeMu reads phi, computeTheta needs phi and mu for the AR
 * prediction, and computeVarw reads phi and theta1. Direct divisions by encrypted values are done
 * as multiplications by approximate inverses, which hold only within the bounds passed along.
 */
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/LinearEquationsSolver.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

// Assertion texts compare sizes with the int orders as written, so that a failure
// names the condition in the model's own terms.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace norvanta {

namespace {

// The fixed cubic that maps the lag-1 autocorrelation of the residuals to theta1.
constexpr double THETA_CUBIC = 3.6117925383151372;
// With no constant term the cubic is odd: an autocorrelation of 0 gives theta1 = 0, and the sign
// carries over.
constexpr double THETA_LINEAR = 0.7326498668393175;
constexpr int INVERSE_ITERATIONS = 10;

} // namespace

void Arima::fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata>)
{
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  always_assert(inputs.size() == 1);
  // Compares addresses, so an equal but separate context is refused too.
  if (&inputs[0]->getHeContext() != &getHeContext())
    throw std::invalid_argument("Arima::fitImpl - the series belongs to another HE context than the model");
  verifyInput(inputs[0]->getShape());
  CTile x = inputs[0]->getTileByFlatIndex(0);
  const int n = inputs[0]->getShape().getDim(0).getOriginalSize();
  computeCoefs(x, n);
}

void Arima::computeCoefs(CTile& x, int n)
{
  if (isVerbose())
    std::cout << "Running Arima::computeCoefs" << std::endl;
  std::vector<int> nullifySlotsPlain(n, 1);
  // Keeps the loop below inside the vector when the series is shorter than p.
  always_assert(nullifySlotsPlain.size() >= p);
  for (int i = 0; i < p; ++i)
    nullifySlotsPlain[i] = 0;
  // The mask is built with the length before differencing, so its trailing zeros start where the
  // differenced series ends. With n = 10, d = 1, p = 2, slots 0, 1 and 9 are 0 and the residuals
  // in slots 2 to 8 survive.
  if (d > 0)
    for (int i = std::max(0, n - d); i < n; ++i)
      nullifySlotsPlain[i] = 0;
  PTile mask(getHeContext());
  Encoder(getHeContext()).encode(mask, nullifySlotsPlain, getBaseChainIndex());
  if (d > 0) {
    // Clearing from n - d on keeps the negated last value out of the mean and variance.
    differentiateSeries(x, d, n);
    n -= d;
  }
  // The mean overwrites its argument, so it is taken in m while x keeps the series for the later
  // steps.
  CTile m = x;
  computeMeanInPlace(m, n, n);
  m.debugPrint("MEAN", verbosity, std::cout);
  const std::shared_ptr<std::vector<CTile>> prefixesPtr = calcSeriesPrefixes(x, n);
  always_assert(prefixesPtr != nullptr);
  CTile var(getHeContext());
  computeVar(var, x, m, n, n);
  std::vector<CTile> cov;
  computeCovars(cov, x, *prefixesPtr, n);
  computePhis(cov, var, 0.01, 2.5);
  computeMu(m);
  computeTheta(x, *prefixesPtr, mask, n, 0.01, 2.5);
  computeVarw(cov, var, 0.01, 2.5);
}

void Arima::computeMeanInPlace(CTile& t, int w, int numAveragedVals) const
{
  always_assert(numAveragedVals > 0);
  t.innerSum(1, w, false);
  t.multiplyScalar(1.0 / numAveragedVals);
}

// Uses E[y^2] - E[y]^2, so mean must come from the same values and the same divisor as this call.
void Arima::computeVar(CTile& out, const CTile& y, const CTile& mean, int w, int numAveragedVals)
{
  out = y;
  out.square();
  computeMeanInPlace(out, w, numAveragedVals);
  CTile meanSquared = mean;
  meanSquared.square();
  out.sub(meanSquared);
  out.debugPrint("VAR", verbosity, std::cout);
}

std::shared_ptr<std::vector<CTile>> Arima::calcSeriesSuffixes(const CTile& x, int w) const
{
  auto res = std::make_shared<std::vector<CTile>>();
  std::vector<CTile>& suffixes = *res;
  for (int i = 0; i <= p; ++i) {
    suffixes.push_back(i == 0 ? x : suffixes.back());
    // Each suffix is the one before it moved by one more slot, so the rotations add up to i + 1.
    suffixes.back().rotate(1);
  }
  std::vector<int> keep(w, 1);
  const Encoder enc(getHeContext());
  for (int i = 0; i <= p; ++i) {
    // keep is shared by the passes and gains one zero in each. With w = 5, the pass i = 1 clears
    // slots 3 and 4, leaving x[2], x[3], x[4] in slots 0 to 2.
    if (w - 1 - i >= 0)
      keep[w - 1 - i] = 0;
    PTile mask(getHeContext());
    enc.encode(mask, keep, getBaseChainIndex());
    suffixes[i].multiplyPlain(mask);
  }
  return res;
}

// Fills cov[i] with the autocovariance at lag i + 1, up to lag p + 1, which the phi equations
// need. It appends, so cov must arrive empty. The divisor n - 1 - i is the number of pairs at that
// lag; the assertion on it in computeMeanInPlace therefore demands n > p + 1.
void Arima::computeCovars(std::vector<CTile>& cov, const CTile& x, const std::vector<CTile>& prefixes, int n)
{
  const std::shared_ptr<std::vector<CTile>> suffixesPtr = calcSeriesSuffixes(x, n);
  always_assert(suffixesPtr != nullptr);
  std::vector<CTile>& meanOfSuffix = *suffixesPtr;
  always_assert(meanOfSuffix.size() > p);
  for (int i = 0; i <= p; ++i)
    computeMeanInPlace(meanOfSuffix[i], n - 1 - i, n - 1 - i);
  always_assert(prefixes.size() > p);
  std::vector<CTile> meanOfPrefix;
  for (int i = 0; i <= p; ++i) {
    meanOfPrefix.push_back(prefixes[i]);
    // A prefix starts at slot i + 1, not 0, so the sum must span all n slots though only n - 1 - i
    // of them hold values.
    computeMeanInPlace(meanOfPrefix.back(), n, n - 1 - i);
  }
  for (int i = 0; i <= p; ++i) {
    cov.push_back(prefixes[i]);
    CTile& c = cov.back();
    c.multiply(x);
    computeMeanInPlace(c, n, n - 1 - i);
    CTile product = meanOfSuffix[i];
    product.multiply(meanOfPrefix[i]);
    c.sub(product);
  }
  if (isVerbose() && getHeContext().hasSecretKey())
    for (int i = 0; i <= p; ++i)
      std::cout << "COV" << i + 1 << "=" << cov[i] << std::endl;
}

void Arima::computePhis(const std::vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound)
{
  phi.clear();
  // The MA(1) noise affects only lags 0 and 1, so the equations start at lag 2. For p = 1 that is
  // cov[1] = phi[0] cov[0], a single division.
  if (p == 1) {
    CTile inv = cov[0];
    FunctionEvaluator(getHeContext(), VERBOSITY_NONE).inversePositive(inv, lowerBound, upperBound, INVERSE_ITERATIONS);
    phi.push_back(std::make_shared<CTile>(cov[1]));
    phi[0]->multiply(inv);
  } else {
    const int slots = getHeContext().slotCount();
    auto gamma = [&](int k) -> const CTile& { return k == 0 ? var : cov[k - 1]; };
    TTShape shapeA({1, 1, slots});
    shapeA.setOriginalSizes({p, p, 1});
    shapeA.getDim(2).setUnusedSlotsUnknown();
    std::vector<CTile> tilesA;
    // Equation e reads gamma(e + 2) = sum over u of phi[u] gamma(|e + 1 - u|). For p = 2: gamma(2)
    // = phi[0] gamma(1) + phi[1] gamma(0) and gamma(3) = phi[0] gamma(2) + phi[1] gamma(1), so the
    // tiles are pushed as lags 1, 2, 0, 1.
    for (int u = 0; u < p; ++u)
      for (int e = 0; e < p; ++e)
        tilesA.push_back(gamma(std::abs(e + 1 - u)));
    TTShape shapeB({1, slots});
    shapeB.setOriginalSizes({p, 1});
    shapeB.getDim(1).setUnusedSlotsUnknown();
    std::vector<CTile> tilesB;
    for (int e = 0; e < p; ++e)
      tilesB.push_back(cov[e + 1]);
    const CTileTensor a = CTileTensor::internalCreateFromCTileVector(getHeContext(), shapeA, tilesA);
    const CTileTensor b = CTileTensor::internalCreateFromCTileVector(getHeContext(), shapeB, tilesB);
    CTileTensor result(getHeContext());
    LinearEquationsSolver(getHeContext(), a, b).solve(result);
    for (int i = 0; i < p; ++i)
      phi.push_back(std::make_shared<CTile>(result.getTileByFlatIndex(i)));
  }
  if (isVerbose() && getHeContext().hasSecretKey())
    for (int i = 0; i < p; ++i)
      std::cout << "phi" << i + 1 << " = " << *phi[i] << std::endl;
}

// mu = (1 - sum of phi) * mean: phi = {0.5, 0.2} with mean 10 gives 3.
void Arima::computeMu(const CTile& mean)
{
  mu = std::make_shared<CTile>(*phi[0]);
  for (int i = 1; i < p; ++i)
    mu->add(*phi[i]);
  mu->negate();
  mu->addScalar(1);
  mu->multiply(mean);
  mu->debugPrint("mu", verbosity, std::cout);
}

void Arima::computeTheta(const CTile& x, const std::vector<CTile>& prefixes, const PTile& mask, int n,
                         double lowerBound, double upperBound)
{
  CTile a(getHeContext());
  predictSeriesByAr(a, prefixes);
  CTile e = x;
  e.sub(a);
  // The first p slots lack a full set of predecessors, so their residuals are dropped; n - p
  // remain.
  e.multiplyPlain(mask);
  CTile me = e;
  computeMeanInPlace(me, n, n - p);
  CTile ve(getHeContext());
  computeVar(ve, e, me, n, n - p);
  CTile inv = ve;
  FunctionEvaluator(getHeContext(), VERBOSITY_NONE).inversePositive(inv, lowerBound, upperBound, INVERSE_ITERATIONS);
  CTile c = e;
  c.rotate(1);
  c.multiply(e);
  // Masked neighbours make the products at both ends zero, which leaves n - p - 1 pairs of
  // adjacent residuals.
  computeMeanInPlace(c, n, n - p - 1);
  CTile meSquared = me;
  meSquared.square();
  c.sub(meSquared);
  CTile r = c;
  r.multiply(inv);
  me.debugPrint("meanY", verbosity, std::cout);
  ve.debugPrint("VARY", verbosity, std::cout);
  c.debugPrint("COVY", verbosity, std::cout);
  r.debugPrint("CORY", verbosity, std::cout);
  // Evaluates (THETA_CUBIC r^2 + THETA_LINEAR) r. For r = 0.3 this is (0.3251 + 0.7326) * 0.3,
  // about 0.317.
  theta1 = std::make_shared<CTile>(r);
  theta1->square();
  theta1->multiplyScalar(THETA_CUBIC);
  theta1->addScalar(THETA_LINEAR);
  theta1->multiply(r);
  theta1->debugPrint("theta1", verbosity, std::cout);
}

// Solves the lag-1 equation gamma(1) = sum over i of phi[i] gamma(i) + theta1 varw for varw.
void Arima::computeVarw(const std::vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound)
{
  varw = std::make_shared<CTile>(cov[0]);
  CTile t = *phi[0];
  t.multiply(var);
  varw->sub(t);
  always_assert(cov.size() >= p - 1);
  for (int i = 1; i < p; ++i) {
    CTile u = *phi[i];
    u.multiply(cov[i - 1]);
    varw->sub(u);
  }
  // theta1 may be negative but the inverse needs a positive input, so 1 / theta1 is formed as
  // theta1 * (1 / theta1^2). For -0.5 that is -0.5 * 4 = -2. The bounds thus apply to theta1^2.
  CTile inv = *theta1;
  inv.square();
  FunctionEvaluator(getHeContext(), VERBOSITY_NONE).inversePositive(inv, lowerBound, upperBound, INVERSE_ITERATIONS);
  varw->multiply(*theta1);
  varw->multiply(inv);
  varw->debugPrint("varw", verbosity, std::cout);
}

} // namespace norvanta
