#pragma once

#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/hebase/CTile.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// The result of Heatmap: per pair of columns (j, k), j <= k, a tile whose slots
/// sum to the covariance of the two columns. decryptDecode turns them into the
/// Pearson correlation of every pair, listed as heat-map cells.
class HeatmapOutput : public StatisticOutput
{
public:
  /// Largest number of entries accepted when loading.
  static constexpr uint64_t maxLoadCount = 100000;

  explicit HeatmapOutput(const HeContext& he);
  ~HeatmapOutput() override;

  std::string getClassNameImpl() const override { return "HeatmapOutput"; }
  std::string getStatisticType() const override { return "heatmap"; }

  /// {"data": [{"row", "col", "value"}, ...]}: every pair in key order, followed by its
  /// mirror when the two names differ; {"data": null} without columns.
  /// @throws std::out_of_range "... column <name> has received no data yet: call
  ///         add_data ..." when a pair j <= k has no entry (no data added yet);
  ///         std::runtime_error "... only <added> of the <counted> rows that the metadata
  ///         counts were added ..." while rows are missing (the covariances divide by the
  ///         row count and centre on the means of every row); and the decryption errors of
  ///         a context without the secret key.
  nlohmann::json decryptDecode() const override;

  /// The document of decryptDecode for the given correlations.
  nlohmann::json correlationsToJson(const std::map<std::pair<int, int>, double>& corr) const;

  /// @throws std::runtime_error "HeatmapOuput::loadImpl failed: invalid column index (<i>)
  ///         has been read from the given stream. Column indexes must be non-negative and
  ///         smaller than <m>." unless 0 <= i < number of column names.
  void validateColumnIndex(int i) const;

  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const std::map<std::pair<int, int>, CTile>& getCovariances() const { return covariances; }
  const RowCounts& getRowCounts() const { return rows; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  void loadImpl(std::istream& in) override;

private:
  friend class Heatmap;

  std::map<std::pair<int, int>, CTile> covariances;
  std::vector<std::string> columnNames;
  RowCounts rows;
};

} // namespace norvanta
