/*
 * Judges how well the normal interval of a mean does on few rows, using Student's t distribution
 * of n - 1 degrees of freedom. describe puts the results into words: levelOf gives the level of z,
 * holdsFrom searches for the row count at which coverage comes close enough to it, and below that
 * count tQuantile supplies the wider interval. No state is kept between calls.
 */
#include "norvanta/ai/statistic/MeanInterval.h"

#include <boost/math/distributions/students_t.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

void verifyQuantile(double z)
{
  // Negating the comparison also rejects NaN, for which z > 0 is false.
  if (!(z > 0) || !std::isfinite(z))
    throw std::invalid_argument("MeanInterval: the normal quantile must be a positive finite "
                                "number, while it is " + std::to_string(z));
}

void verifyRows(int64_t n)
{
  if (n < 2)
    throw std::invalid_argument("MeanInterval: an interval of a mean needs at least 2 rows, "
                                "while " + std::to_string(n) + " are given");
}

std::string intervalFigure(const char* format, double v)
{
  char text[64];
  std::snprintf(text, sizeof(text), format, v);
  return text;
}

} // namespace

double MeanInterval::levelOf(double z) { return std::erf(z / std::sqrt(2.0)); }

double MeanInterval::coverage(double z, int64_t n)
{
  verifyQuantile(z);
  verifyRows(n);
  const boost::math::students_t t(static_cast<double>(n - 1));
  // The distribution is symmetric about 0, so F(z) - F(-z) equals 2 F(z) - 1.
  return 2 * boost::math::cdf(t, z) - 1;
}

int64_t MeanInterval::holdsFrom(double z)
{
  verifyQuantile(z);
  const double allowed = MISS_SLACK * (1 - levelOf(z));
  auto holds = [&](int64_t n) { return 1 - coverage(z, n) <= allowed; };
  // The coverage grows with n towards the level, which it misses by less than the slack.
  int64_t low = 1, high = 2;
  // Doubles until a row count holds; for level 0.95, 16 fails and 32 holds. Starting low at 1 is
  // fine because it is never tested, which coverage would reject.
  while (!holds(high)) {
    low = high;
    if (high > std::numeric_limits<int64_t>::max() / 2)
      return high;
    high *= 2;
  }
  // Keeps low failing and high holding: from 16 and 32 the midpoints 24, 28, 30 and 29 close in on
  // 30.
  while (high - low > 1) {
    const int64_t mid = low + (high - low) / 2;
    (holds(mid) ? high : low) = mid;
  }
  return high;
}

double MeanInterval::tQuantile(double level, int64_t n)
{
  verifyRows(n);
  if (!(level > 0 && level < 1))
    throw std::invalid_argument("MeanInterval: the level must lie in (0, 1), while it is " +
                                std::to_string(level));
  const boost::math::students_t t(static_cast<double>(n - 1));
  return boost::math::quantile(t, (1 + level) / 2);
}

std::string MeanInterval::describe(double z, int64_t n)
{
  const double level = levelOf(z);
  const int64_t from = holdsFrom(z);
  const std::string zText = intervalFigure("%.3g", z);
  const std::string levelText = intervalFigure("%.4g", level);
  std::string text = "mean -/+ " + zText + " std / sqrt(n), the normal interval of level " +
                     levelText + " (z = " + zText + " its normal quantile): for normal data it "
                     "holds that level, missing the mean at most " +
                     intervalFigure("%g", MISS_SLACK) + " times as often, from n = " +
                     std::to_string(from) + " rows on";
  if (n >= from)
    return text + ", as over these " + std::to_string(n) + " rows.";
  // An n below 2 also gets here, as holdsFrom returns at least 2, and coverage then throws.
  return text + "; over these " + std::to_string(n) + " rows it covers the mean " +
         intervalFigure("%.3g", coverage(z, n)) + " of the time, where the t interval, mean "
         "-/+ " + intervalFigure("%.3g", tQuantile(level, n)) + " std / sqrt(n), covers it " +
         levelText + ".";
}

} // namespace norvanta
