#pragma once

#include <cstdint>
#include <string>

namespace norvanta {

/// The confidence interval of a mean that the simple statistics give: the normal
/// interval, mean -/+ z std / sqrt(n) with z the normal quantile of the level. It is the
/// t interval with the t quantile of n - 1 degrees of freedom replaced by z, so for normal
/// data it covers the mean with about its level only from some n on: at n = 2 the one of
/// level 0.95 covers it 0.70 of the time, and the t interval is 6.5 times as wide.
class MeanInterval
{
public:
  MeanInterval() = delete;

  /// Where the interval is said to hold its level: for normal data it misses the mean at
  /// most this many times as often as the level says (0.06 rather than 0.05 at 0.95).
  static constexpr double MISS_SLACK = 1.2;

  /// The two-sided level whose normal quantile is z: erf(z / sqrt(2)).
  static double levelOf(double z);

  /// How often mean -/+ z std / sqrt(n) covers the mean of n rows of normal data:
  /// 2 F(z) - 1, F Student's t distribution of n - 1 degrees of freedom.
  /// @throws std::invalid_argument for n below 2, or z not positive and finite.
  static double coverage(double z, int64_t n);

  /// The least n from which coverage(z, n) misses the mean at most MISS_SLACK times as
  /// often as levelOf(z) says (30 rows at 0.95, 75 at 0.99).
  /// @throws std::invalid_argument for z not positive and finite.
  static int64_t holdsFrom(double z);

  /// The factor of the t interval of the level over n rows, mean -/+ t std / sqrt(n): the
  /// quantile (1 + level) / 2 of Student's t of n - 1 degrees of freedom.
  /// @throws std::invalid_argument for n below 2 or a level outside (0, 1).
  static double tQuantile(double level, int64_t n);

  /// What the output says of its interval over n rows: the formula with z, the level, the
  /// n from which it holds it, and, below that n, how often it covers and the t interval
  /// that would hold it. "mean -/+ 1.96 std / sqrt(n), the normal interval of level 0.95 (z
  /// = 1.96 its normal quantile): for normal data it holds that level, missing the mean at
  /// most 1.2 times as often, from n = 30 rows on; over these 5 rows it covers the mean
  /// 0.878 of the time, where the t interval, mean -/+ 2.78 std / sqrt(n), covers it 0.95."
  /// @throws std::invalid_argument as coverage.
  static std::string describe(double z, int64_t n);
};

} // namespace norvanta
