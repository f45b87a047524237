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

  /// Reads nothing: settings other than an empty object are ignored with a warning
  /// naming them.
  void init(const nlohmann::json& params) override;

  /// Stores the metadata, names the output's columns and clears its covariances.
  /// @throws std::invalid_argument for metadata of fewer than 2 rows (the covariances
  ///         divide by n - 1) or of more than maxColumns() columns, naming the column
  ///         count and the limit; NotEnoughMemory naming the column count and both
  ///         figures when the covariance tiles of the columns would need more memory
  ///         than is available; and the errors of Statistic::setMetadata. Nothing
  ///         changes then.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// The base checks, at least 2 rows, and columns whose covariance tiles fit.
  void verifyMetadata(const AnalysisMetadata& metadata) const override;

  /// The most columns whose pairs a heatmap output holds (HeatmapOutput::maxLoadCount).
  static int maxColumns();

  /// Adds a chunk (Statistic::addData): checked by its identity, then taken in by
  /// addData of its data.
  using Statistic::addData;

  std::shared_ptr<StatisticOutput> compute() const override { return output; }

  std::string getTypeName() const override { return "heatmap"; }
  /// The centred products and their scaling, whatever the columns.
  int getRequiredDepth(const std::vector<std::string>&) const override { return DEPTH; }
  static constexpr int DEPTH = 3;

protected:
  /// Adds one chunk's centred products of every pair j <= k, the pairs in parallel;
  /// nothing changes when it throws.
  /// @throws the errors of Statistic::addData, of the tile tensors for data with fewer
  ///         columns than the metadata, and std::bad_alloc when memory runs out.
  void addData(const CTileTensor& data) override;

private:
  std::shared_ptr<HeatmapOutput> output;
};

} // namespace norvanta
