/*
 * Approximates the sign function by repeating two odd polynomials, and picks how often to apply
 * each for a wanted accuracy. The error of each repetition pair is measured by sampling, and the
 * results go into a table that is built on first use and shared by all instances. The optimizer
 * then runs a binary search over the total number of repetitions, reading that table.
 */
#include "norvanta/math/SignOptimizer.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace norvanta {

double SignOptimizer::gPoly(double x)
{
  return 25.013671875 * std::pow(x, 5) - 12.55859375 * std::pow(x, 7) -
         (16577 * std::pow(x, 3)) / 1024 + (4589 * x) / 1024;
}

// Has 1 as a fixed point with slope 0, so values near 1 are drawn closer; gPoly is steeper at 0
// (about 4.48 against 2.19) but maps 1 to about 0.75, hence sign() ends with this one.
double SignOptimizer::fPoly(double x)
{
  return -5.0 / 16 * std::pow(x, 7) + 21.0 / 16 * std::pow(x, 5) - 35.0 / 16 * std::pow(x, 3) +
         35.0 / 16 * x;
}

double SignOptimizer::sign(double x, int gRep, int fRep)
{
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
  // Only positive inputs are sampled: both polynomials are odd, so negative ones mirror them.
  double eps = std::pow(2.0, -params.bits);
  double step = numSamples == 1 ? 1 : (1 - eps) / (numSamples - 1);
  double worst = 0;
  for (double x = eps; x <= 1; x += step) {
    double y = sign(x, params.gRep, params.fRep);
    if (std::isnan(y))
      return 999999999;
    worst = std::max(std::abs(1 - y), worst);
  }
  return worst;
}

namespace {

SignOptimizer::Table buildTable()
{
  SignOptimizer::Table t;
  // 21 x 21 pairs less (0, 0), times 30 bit values, is 13200.
  t.reserve(13200);
  for (int g = 0; g <= 20; ++g)
    for (int f = 0; f <= 20; ++f) {
      if (g == 0 && f == 0)
        continue;
      for (int bits = 1; bits <= 30; ++bits)
        t[SignParams{g, f, bits}] = SignOptimizer::calculateSignMaxErr(SignParams{g, f, bits}, 100);
    }
  return t;
}

} // namespace

void SignOptimizer::calculateSignAccuracyTable() const
{
  if (signAccuracyTable != nullptr)
    return;
  static const Table shared = buildTable();
  signAccuracyTable = &shared;
}

void SignOptimizer::optimizeGRepFRepForSign(int& gRep, int& fRep, int bits, double maxErr) const
{
  calculateSignAccuracyTable();
  gRep = -1;
  fRep = -1;
  int lo = 1, hi = 20, best = 20;
  while (lo <= hi) {
    // Halving relies on the best error not growing with the total t. If 10 meets the bound, 5 is
    // tried next; if 5 then fails, 7 follows.
    int t = (lo + hi) / 2;
    double minErr = 99999999;
    int bestG = -1;
    for (int i = 0; i <= t; ++i) {
      auto it = signAccuracyTable->find(SignParams{i, t - i, bits});
      always_assert(it != signAccuracyTable->end());
      // The start value lies below the 999999999 stored for NaN, so such a pair cannot win; on a
      // tie the smaller i stays.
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
