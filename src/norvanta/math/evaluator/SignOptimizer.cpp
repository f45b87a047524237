/*
 * Simulates compositions of two odd degree-7 polynomials on doubles and searches for the fewest
 * steps that bring inputs from [2^-bits, 1] close enough to 1. The simulated worst errors fill one
 * table per process, to which each optimiser keeps a pointer. The search makes sure of the table
 * first and then does lookups only.
 */
#include "norvanta/math/evaluator/SignOptimizer.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta {

double SignOptimizer::gPoly(double x)
{
  return 25.013671875 * std::pow(x, 5) - 12.55859375 * std::pow(x, 7) -
         (16577 * std::pow(x, 3)) / 1024 + (4589 * x) / 1024;
}

double SignOptimizer::fPoly(double x)
{
  return -5.0 / 16 * std::pow(x, 7) + 21.0 / 16 * std::pow(x, 5) - 35.0 / 16 * std::pow(x, 3) +
         35.0 / 16 * x;
}

double SignOptimizer::sign(double x, int gRep, int fRep)
{
  // The order matters: f(1) = 16 / 16 = 1 with slope 0 there, so f refines values already near 1,
  // while g(1) = 766 / 1024, about 0.75, so g lifts small inputs without settling at 1.
  for (int i = 0; i < gRep; ++i)
    x = gPoly(x);
  for (int i = 0; i < fRep; ++i)
    x = fPoly(x);
  return x;
}

double SignOptimizer::calculateSignMaxErr(const SignParams& params, int numSamples)
{
  if (numSamples <= 0)
    throw std::invalid_argument(
        "calculateSignMaxErr: numSamples must be strictly positive. The given value is " +
        std::to_string(numSamples));
  double eps = std::pow(2.0, -params.bits);
  double step = numSamples == 1 ? 1 : (1 - eps) / (numSamples - 1);
  double worst = 0;
  for (double x = eps; x <= 1; x += step) {
    double y = sign(x, params.gRep, params.fRep);
    // std::max would lose a NaN at the next sample, so the scan ends here. The value returned
    // exceeds the search's starting minimum of 99999999, so such a split is never picked.
    if (std::isnan(y))
      return 999999999;
    worst = std::max(std::abs(1 - y), worst);
  }
  return worst;
}

namespace {

SignOptimizer::Table buildTable()
{
  constexpr int maxRep = 20, maxBits = 30;
  constexpr int numPairs = (maxRep + 1) * (maxRep + 1);
  // Each pair's errors are computed into their own row, in parallel; the map
  // is filled afterwards on this thread.
  std::vector<std::array<double, maxBits>> errs(numPairs);
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  // Pair 0, no steps at all, is left out. Pair 45 stands for g = 2, f = 3, as 45 = 2 * 21 + 3.
  for (int pair = 1; pair < numPairs; ++pair)
    catcher.run([&] {
      int g = pair / (maxRep + 1), f = pair % (maxRep + 1);
      for (int bits = 1; bits <= maxBits; ++bits)
        errs[pair][bits - 1] = SignOptimizer::calculateSignMaxErr(SignParams{g, f, bits}, 100);
    });
  catcher.rethrow();
  SignOptimizer::Table t;
  t.reserve(numPairs * maxBits);
  for (int pair = 1; pair < numPairs; ++pair)
    for (int bits = 1; bits <= maxBits; ++bits)
      t[SignParams{pair / (maxRep + 1), pair % (maxRep + 1), bits}] = errs[pair][bits - 1];
  return t;
}

} // namespace

void SignOptimizer::calculateSignAccuracyTable() const
{
  if (signAccuracyTable.load() != nullptr)
    return;
  static const Table shared = buildTable();
  signAccuracyTable = &shared;
}

void SignOptimizer::optimizeGRepFRepForSign(int& gRep, int& fRep, int bits, double maxErr) const
{
  calculateSignAccuracyTable();
  const Table& signAccuracyTable = *this->signAccuracyTable.load();
  gRep = -1;
  fRep = -1;
  int lo = 1, hi = 20, best = 20;
  // Bisection over the total t, which relies on the best error not growing with t. It tries 10
  // first, then 5 on success or 15 on failure.
  while (lo <= hi) {
    int t = (lo + hi) / 2;
    double minErr = 99999999;
    int bestG = -1;
    for (int i = 0; i <= t; ++i) {
      auto it = signAccuracyTable.find(SignParams{i, t - i, bits});
      always_assert(it != signAccuracyTable.end());
      if (it->second < minErr) {
        minErr = it->second;
        bestG = i;
      }
    }
    if (maxErr > minErr) {
      if (t < best) {
        gRep = bestG;
        fRep = t - bestG;
        best = t;
      }
      hi = t - 1;
    } else {
      lo = t + 1;
    }
  }
}

} // namespace norvanta
