#pragma once

#include "norvanta/ai/statistic/CenteredColumns.h"
#include "norvanta/ai/statistic/SimpleStatsOutput.h"
#include "norvanta/ai/statistic/Statistic.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class CTileTensor;

/// Accumulates, under encryption, per column the mean and the centred second, third
/// and fourth powers over all chunks, from which the holder of the secret key
/// obtains mean, variance, std, skewness, kurtosis and a confidence interval of the
/// mean (SimpleStatsOutput). Every chunk is centred on the means of the whole data
/// set, computed once from the metadata (CenteredColumns, around the centre of its
/// limits), so the chunks' contributions add up.
/// Configuration: "confidence_level" (in (0, 1), default 0.95), "moment_scales"
/// (column name to the factor applied to the centred values before every power,
/// default DEFAULT_MOMENT_SCALE) and "kurtosis_scales" (the factor applied to the
/// centred values of the second factor of the fourth power, default
/// DEFAULT_KURTOSIS_SCALE). The encryption noise is absolute, while the scaled second
/// and third moments are about s^2 variance and s^3 std^3 skewness (s the moment scale)
/// and the fourth about s^2 k^2 variance^2 kurtosis (k the kurtosis scale): a moment
/// scale near 1 / std and a kurtosis scale near 1 / (3 s variance) keep them near the size
/// of the statistics, well above the noise and within the context's range. The output
/// withholds, naming them, the statistics that the noise has swamped.
class SimpleStats : public Statistic
{
public:
  /// Right for columns of a variance in the hundreds; columns of values in [0, 1] or
  /// standardised values want a scale near 1, or the output refuses their kurtosis.
  static constexpr double DEFAULT_KURTOSIS_SCALE = 0.001;
  /// Leaves the values as they are: right for columns of a standard deviation of a few
  /// tenths or more; columns of small values (a standard deviation of 0.05) want a scale
  /// near 1 / std, or the output withholds their statistics.
  static constexpr double DEFAULT_MOMENT_SCALE = 1;

  explicit SimpleStats(const HeContext& he);
  ~SimpleStats() override;

  /// Reads "confidence_level", "kurtosis_scales" and "moment_scales" when params is
  /// an object; other members, and settings that are not an object, are ignored with a
  /// warning naming them. Everything is checked before anything changes.
  /// @throws std::invalid_argument "SimpleStats initialization failed: \"confidence_leve\"
  ///         parameter must be in the range (0, 1), while the given confidence_level is
  ///         <v>.", std::invalid_argument naming the column and the scale for a kurtosis
  ///         scale whose square is not a positive finite double (0, infinite, NaN or
  ///         tiny) or a moment scale that is not positive or whose cube is not a
  ///         positive finite double, and (StatisticSettings) for a value that is not a
  ///         number or scales that are not an object.
  void init(const nlohmann::json& params) override;

  /// Stores the metadata, sizes the output, fixes the confidence factor and computes
  /// the encrypted column means. Scales named after no column are warned of.
  /// @throws std::invalid_argument for metadata of fewer than 2 rows (the moments
  ///         divide by n - 1); NotEnoughMemory, as StatisticMemory::verifyFits, naming
  ///         the column count and both figures when the tiles of the columns would need
  ///         more memory than is available; and the errors of Statistic::setMetadata.
  ///         Nothing changes then.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// The base checks, at least 2 rows, and columns whose tiles fit.
  void verifyMetadata(const AnalysisMetadata& metadata) const override;

  /// Adds a chunk (Statistic::addData): checked by its identity, then taken in by
  /// addData of its data.
  using Statistic::addData;

  std::shared_ptr<StatisticOutput> compute() const override { return output; }

  std::string getTypeName() const override { return "simpleStats"; }
  /// The scaled centred values up to their fourth power, whatever the scales.
  int getRequiredDepth(const std::vector<std::string>&) const override { return DEPTH; }
  static constexpr int DEPTH = 4;

  /// Multiplies t in place by the kurtosis scale of column c.
  /// @throws std::out_of_range when c is not a column of the metadata.
  void applyKurtosisScale(CTileTensor& t, int c) const;

  /// The kurtosis scale of column c.
  /// @throws std::out_of_range when c is not a column of the metadata.
  double getKurtosisScale(int c) const;

  /// The moment scale of column c.
  /// @throws std::out_of_range when c is not a column of the metadata.
  double getMomentScale(int c) const;

  double getConfidenceLevel() const { return confidenceLevel; }

  /// sqrt(2) * erf^-1(2p - 1).
  /// @throws the domain and overflow errors of the inverse error function for p
  ///         outside (0, 1).
  static double inverseNormalCdf(double p);

  /// The two-sided critical value of a confidence level: inverseNormalCdf((c + 1) / 2).
  static double getZValue(double confidenceLevel);

protected:
  /// Adds one chunk's centred moments; nothing changes when it throws.
  /// @throws the errors of Statistic::addData, and of the tile tensors for data with
  ///         fewer columns than the metadata.
  void addData(const CTileTensor& data) override;

private:
  double confidenceLevel = 0.95;
  std::shared_ptr<SimpleStatsOutput> output;
  /// What each column is centred on, formed once at setMetadata.
  std::vector<CenteredColumns::Centring> centrings;
  std::map<std::string, double> kurtosisScales;
  std::map<std::string, double> momentScales;
};

} // namespace norvanta
