#pragma once

#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/hebase/CTile.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// The result of SimpleStats: per column the encrypted mean and the encrypted
/// sums of the centred second, third and fourth powers (the fourth scaled by the
/// square of the column's kurtosis scale), with the names and the confidence factor.
/// decryptDecode turns them into mean, variance, std, skewness, kurtosis and the
/// confidence interval of the mean.
class SimpleStatsOutput : public StatisticOutput
{
public:
  /// Largest number of names, tiles per vector and scales accepted when loading.
  static constexpr uint64_t maxLoadCount = 100000;

  /// An empty output: no names, no tiles, no scales.
  explicit SimpleStatsOutput(const HeContext& he);
  ~SimpleStatsOutput() override;

  std::string getClassNameImpl() const override { return "SimpleStatsOutput"; }
  std::string getStatisticType() const override { return "simpleStats"; }

  /// An object with the keys "mean", "variance", "std", "skewness", "kurtosis" and
  /// "confidence_interval", each mapping column names to values (null without
  /// columns). No 3 is subtracted from the kurtosis.
  /// @throws std::runtime_error when a column has received no data yet, and the
  ///         decryption errors of a context without the secret key.
  nlohmann::json decryptDecode() const override;

  /// (mean - std * confidenceFactor, mean + std * confidenceFactor).
  std::pair<double, double> getConfidenceInterval(double mean, double std) const;

  /// Divides value by the column's entry of kurtosisScales (the square of the scale
  /// applied before the fourth power), or by 0.001 squared when it has none.
  /// @throws std::out_of_range when column is not in [0, number of columns).
  void unscaleKurtosis(double& value, int column) const;

  double getConfidenceFactor() const { return confidenceFactor; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const std::map<std::string, double>& getKurtosisScales() const { return kurtosisScales; }
  const std::vector<CTile>& getMeans() const { return means; }
  const std::vector<CTile>& getSecondMoments() const { return secondMoments; }
  const std::vector<CTile>& getThirdMoments() const { return thirdMoments; }
  const std::vector<CTile>& getFourthMoments() const { return fourthMoments; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  /// @throws std::runtime_error for a saved kurtosis scale that is not a positive
  ///         finite number, and the errors of the reads.
  void loadImpl(std::istream& in) override;

private:
  friend class SimpleStats;

  double confidenceFactor = 0;
  std::vector<CTile> means;
  std::vector<CTile> secondMoments;
  std::vector<CTile> thirdMoments;
  std::vector<CTile> fourthMoments;
  std::vector<std::string> columnNames;
  std::map<std::string, double> kurtosisScales;
};

} // namespace norvanta
