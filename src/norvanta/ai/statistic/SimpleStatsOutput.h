#pragma once

#include "norvanta/ai/statistic/StatisticNoise.h"
#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/hebase/CTile.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// The result of SimpleStats: per column the encrypted sum of its values (the
/// metadata's), and the encrypted sums of the centred second, third and fourth powers
/// (scaled by the column's moment scale s as s^2, s^3 and s^2 k^2, k its kurtosis scale),
/// with the names, the scales, the row count and the confidence factor. decryptDecode
/// turns them into mean (the sum divided by the row count in the clear, where a product
/// by 1 / n under encryption would round a column near 1e9 off by more than its spread),
/// variance, std, skewness, kurtosis and the confidence interval of the mean.
class SimpleStatsOutput : public StatisticOutput
{
public:
  /// Largest number of names, tiles per vector and scales accepted when loading.
  static constexpr uint64_t maxLoadCount = 100000;
  /// What the encryption noise may do to a returned statistic: DEVIATIONS noise
  /// deviations move the variance by at most this fraction of it, the skewness and the
  /// kurtosis by at most this much; a statistic the noise could move further is withheld.
  static constexpr double PRECISION = 1e-3;
  /// How many standard deviations of the noise a returned statistic stays within.
  static constexpr double DEVIATIONS = StatisticNoise::DEVIATIONS;

  /// What DEVIATIONS noise deviations could do to a column's statistics: to the variance,
  /// relative to it; to the skewness and to the kurtosis, absolute, the kurtosis's share
  /// through its fourth powers and through the squares it divides by apart.
  struct MomentBounds
  {
    double variance = 0;
    double skewness = 0;
    double kurtosisFromFourth = 0;
    double kurtosisFromSquares = 0;
  };

  /// An empty output: no names, no tiles, no scales.
  explicit SimpleStatsOutput(const HeContext& he);
  ~SimpleStatsOutput() override;

  std::string getClassNameImpl() const override { return "SimpleStatsOutput"; }
  std::string getStatisticType() const override { return "simpleStats"; }

  /// An object with the keys "mean", "variance", "std", "skewness", "kurtosis" and
  /// "confidence_interval", each mapping column names to values (null without
  /// columns), "confidence_interval_method" and "refused". The kurtosis is Pearson's,
  /// m4 / m2^2 of the sample moments (dividing by n - 1): no 3 is subtracted. The mean is
  /// the sum, a fresh encryption, divided by the row count in the clear, so that the noise
  /// leaves it off by about that of one encryption whatever its size. The confidence
  /// interval is the normal one, mean -/+ z std / sqrt(n); "confidence_interval_method"
  /// says so, with z, the level, the row count from which it holds that level for normal
  /// data (MeanInterval::describe) and, below it, the t interval that would (null without
  /// columns). A statistic that the encryption
  /// noise could move beyond PRECISION is null (its scale was too small for the column's
  /// spread, or so large that the powers left the context's range): the variance, std,
  /// confidence interval, skewness and kurtosis when DEVIATIONS noise deviations may move
  /// the variance by more than PRECISION of it, or its sum of squares lies within that
  /// reach of 0 (a constant column among them); the skewness and the kurtosis when they
  /// may move it by more than PRECISION (absolute), counting the error of the variance
  /// they divide by. The noise is that of the decrypted slots: the noise of a slot that
  /// the even powers' negative slots show, carried through each product with the
  /// factors' values that the squares give row by row. "refused" then maps the
  /// statistic's key to the column names, each with a sentence that gives the error and
  /// scales that the measured noise says would serve, or that no scale would on this
  /// context; every other value is returned. "refused" is an empty object when nothing
  /// is withheld. While fewer rows were added than the metadata counts, every column's
  /// variance, std, confidence interval, skewness and kurtosis are withheld, the sentence
  /// naming both counts; the means, drawn from the metadata's sums, are returned.
  /// Without columns (no metadata set) every statistic is null and "refused" maps each
  /// of the six keys to the sentence that names set_metadata and add_data.
  /// @throws std::runtime_error "... column <name> has received no data yet: call add_data
  ///         ..." when a column has received no data, and the decryption errors of a
  ///         context without the secret key.
  nlohmann::json decryptDecode() const override;

  /// (mean - std * confidenceFactor, mean + std * confidenceFactor).
  std::pair<double, double> getConfidenceInterval(double mean, double std) const;

  /// Divides value by the column's entry of kurtosisScales (the square of the scale
  /// applied before the fourth power), or by the default scale squared when it has
  /// none.
  /// @throws std::out_of_range when column is not in [0, number of columns).
  void unscaleKurtosis(double& value, int column) const;

  /// The moment scale of column `column`: its entry of momentScales, or the default.
  /// @throws std::out_of_range when column is not in [0, number of columns).
  double getMomentScale(int column) const;

  /// The kurtosis scale of column `column`: the root of its entry of kurtosisScales, or
  /// the default.
  /// @throws std::out_of_range when column is not in [0, number of columns).
  double getKurtosisScale(int column) const;

  /// The number of rows the statistics were computed over: the metadata's row count.
  int64_t getNumRows() const { return rows.counted; }

  /// The rows of the chunks added so far; the moments are withheld while it is below
  /// getNumRows().
  int64_t getRowsAdded() const { return rows.added; }

  double getConfidenceFactor() const { return confidenceFactor; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const std::map<std::string, double>& getKurtosisScales() const { return kurtosisScales; }
  const std::map<std::string, double>& getMomentScales() const { return momentScales; }
  /// Per column a tile holding the sum of its values in every slot.
  const std::vector<CTile>& getSums() const { return sums; }
  const std::vector<CTile>& getSecondMoments() const { return secondMoments; }
  const std::vector<CTile>& getThirdMoments() const { return thirdMoments; }
  const std::vector<CTile>& getFourthMoments() const { return fourthMoments; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  /// @throws std::runtime_error for a saved moment or kurtosis scale that is not a
  ///         positive finite number, and the errors of the reads.
  void loadImpl(std::istream& in) override;

private:
  friend class SimpleStats;

  /// The sentence of a withheld kurtosis: the column, the error and its larger part, and
  /// the scales that the noise measured here says would serve, the kurtosis scale alone
  /// when `withKurtosisScale` (the error with it) is within half PRECISION, else both
  /// when `best` (the error with them) is, else that this context's noise is too large.
  std::string swampedKurtosis(int column, double sum, const MomentBounds& now, double std,
                              double withKurtosisScale, double best) const;

  /// The sentence of a withheld skewness: the column, the error, and the advice of
  /// betterMomentScale.
  std::string swampedSkewness(int column, double error, double std, double predicted) const;

  /// The sentence of withheld squares: the column and the error, or that the sum of the
  /// squares lies within `bound` of 0 and the least moment scale that a column that is
  /// not constant needs; else the advice of betterMomentScale.
  std::string swampedSquares(int column, double sum, double bound, double error,
                             double predicted) const;

  /// The sentence that names the moment scale used and one near 1 / std when the error
  /// with it (`predicted`) is within half PRECISION; else that this context's noise is
  /// too large even then.
  std::string betterMomentScale(int column, double std, double predicted) const;

  double confidenceFactor = 0;
  RowCounts rows;
  std::vector<CTile> sums;
  std::vector<CTile> secondMoments;
  std::vector<CTile> thirdMoments;
  std::vector<CTile> fourthMoments;
  std::vector<std::string> columnNames;
  std::map<std::string, double> kurtosisScales;
  std::map<std::string, double> momentScales;
};

} // namespace norvanta
