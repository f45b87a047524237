/*
 * Finds how many sign steps of each kind an encrypted comparison needs, working on plain doubles
 * only. choose tries the caller's counts first, then every split of a growing total, and rates
 * each with errorOver. errorOver evaluates the sign polynomial at odd multiples of each gap and
 * returns the worst deviation.
 */
#include "norvanta/ai/decision_tree/DTreeComparisonSharpness.h"
#include "norvanta/math/evaluator/SignOptimizer.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Every multiple this close to the gap is taken: the error is largest there.
constexpr long EXACT_MULTIPLES = 2048;
constexpr long SPREAD_POINTS = 2048;

} // namespace

double DTreeComparisonSharpness::errorOver(const std::vector<double>& gaps, int gRep, int fRep)
{
  double worst = 0;
  for (double gap : gaps) {
    if (!(gap > 0 && gap <= 1))
      continue;
    // Counts the odd multiples of gap that do not exceed 1. For a gap of 0.25 this is (4 + 1) / 2
    // = 2.5, cut to 2: the points 0.25 and 0.75.
    const long multiples = static_cast<long>((1 / gap + 1) / 2);
    // With 10240 multiples the stride is (10240 - 2048) / 2048 = 4; with few multiples the
    // quotient is zero or negative and max keeps the loop advancing.
    const long stride = std::max(1L, (multiples - EXACT_MULTIPLES) / SPREAD_POINTS);
    for (long j = 0; j < multiples; j += j < EXACT_MULTIPLES ? 1 : stride) {
      const double e = std::abs(1 - SignOptimizer::sign((2 * j + 1) * gap, gRep, fRep)) / 2;
      // Written as a negation so that a NaN error gets in too; e > worst would be false for NaN
      // and hide it.
      if (!(e <= worst))
        worst = std::isnan(e) ? std::numeric_limits<double>::infinity() : e;
    }
  }
  return worst;
}

DTreeComparisonSharpness DTreeComparisonSharpness::choose(const std::vector<double>& gaps, int gRep,
                                                          int fRep, double maxError)
{
  DTreeComparisonSharpness res;
  res.gRep = gRep;
  res.fRep = fRep;
  if (gaps.empty())
    return res;
  res.gap = *std::min_element(gaps.begin(), gaps.end());
  if (gRep >= 0 && fRep >= 0 && gRep + fRep > 0) {
    res.comparisonError = errorOver(gaps, gRep, fRep);
    if (res.comparisonError <= maxError)
      return res;
  }
  for (int total = 1; total <= MAX_STEPS; ++total) {
    double best = std::numeric_limits<double>::infinity();
    // A total of 2 tries the splits 2+0, 1+1 and 0+2. The strict comparison below keeps the
    // earlier split on a tie, that is the one with more gRep steps.
    for (int g = total; g >= 0; --g) {
      const double e = errorOver(gaps, g, total - g);
      if (e < best) {
        best = e;
        res.gRep = g;
        res.fRep = total - g;
      }
    }
    if (best <= maxError) {
      res.comparisonError = best;
      return res;
    }
  }
  std::ostringstream msg;
  msg << "DTreeComparisonSharpness: no comparison of at most " << MAX_STEPS
      << " sign steps resolves a gap of " << res.gap << " within an error of " << maxError
      << "; use a larger featuresBinSize or fewer stored thresholds";
  throw std::runtime_error(msg.str());
}

} // namespace norvanta
