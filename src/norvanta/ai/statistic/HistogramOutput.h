#pragma once

#include "norvanta/ai/statistic/HistogramBins.h"
#include "norvanta/ai/statistic/StatisticOutput.h"

#include <string>
#include <vector>

namespace norvanta {

/// The result of Histogram: per column the encrypted bin edges and counts.
/// decryptDecode turns them into a plain histogram per column.
class HistogramOutput : public StatisticOutput
{
public:
  explicit HistogramOutput(const HeContext& he);
  ~HistogramOutput() override;

  std::string getClassNameImpl() const override { return "HistogramOutput"; }
  std::string getStatisticType() const override { return "histogram"; }

  /// An object with one member per column name holding {"bins": [{"min", "max",
  /// "samples"}, ...]}: edges rounded to two decimals; in each slot the running count
  /// over the bins is rounded to the nearest integer, and a bin counts the rise of
  /// that rounded count, summed over the slots. Counts that no counts of the rows can be
  /// (one not finite, below 0 or above the row count, or all of them above it) are
  /// withheld: the column's member is then {"bins": null, "refused": sentence}. Null
  /// without columns.
  /// @throws std::runtime_error "... column <name> has received no data yet: call
  ///         add_data ..." for a column whose counts are empty (no data added), and
  ///         "... only <added> of the <counted> rows that the metadata counts were added
  ///         ..." while rows are missing; the decryption errors of a context without the
  ///         secret key.
  nlohmann::json decryptDecode() const override;

  const std::vector<HistogramBins>& getHistograms() const { return histograms; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const RowCounts& getRowCounts() const { return rows; }

protected:
  /// @throws assert_error "histograms.size() == columnNames.size()".
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  void loadImpl(std::istream& in) override;

private:
  friend class Histogram;

  /// Why a column's counts are withheld: empty when every count and their total lie
  /// within 0 and the row count.
  std::string impossibleCounts(size_t column, const std::vector<double>& counts) const;

  std::vector<HistogramBins> histograms;
  std::vector<std::string> columnNames;
  RowCounts rows;
};

} // namespace norvanta
