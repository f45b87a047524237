#pragma once

#include "norvanta/ai/statistic/HeatmapOutput.h"
#include "norvanta/ai/statistic/Statistic.h"

#include <memory>

namespace norvanta {

class CTileTensor;

/// Accumulates, under encryption, the covariance of every pair of columns over all
/// chunks, each chunk centred on the means of the whole data set; the holder of
/// the secret key turns them into Pearson correlations (HeatmapOutput). Its
/// configuration is ignored.
class Heatmap : public Statistic
{
public:
  explicit Heatmap(const HeContext& he);
  ~Heatmap() override;

  /// Stores the metadata, names the output's columns and clears its covariances.
  /// @throws std::invalid_argument for metadata of fewer than 2 rows (the covariances
  ///         divide by n - 1), and the errors of Statistic::setMetadata. Nothing
  ///         changes then.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// The base checks, and at least 2 rows.
  void verifyMetadata(const AnalysisMetadata& metadata) const override;

  /// Adds one chunk's centred products of every pair j <= k; nothing changes when it
  /// throws.
  /// @throws the errors of Statistic::addData, and of the tile tensors for data with
  ///         fewer columns than the metadata.
  void addData(const CTileTensor& data) override;

  std::shared_ptr<StatisticOutput> compute() const override { return output; }

private:
  std::shared_ptr<HeatmapOutput> output;
};

} // namespace norvanta
