#pragma once

#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/hebase/CTile.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// The result of Heatmap: per pair of columns (j, k), j <= k, a tile whose slots
/// sum to the covariance of the two columns, and per column the sum of its values. decryptDecode turns them into the Pearson correlation of every pair,
/// listed as heat-map cells, and withholds those that the noise could move beyond
/// PRECISION.
class HeatmapOutput : public StatisticOutput
{
public:
  /// Largest number of entries accepted when loading.
  static constexpr uint64_t maxLoadCount = 100000;
  /// How far a returned correlation may be off: DEVIATIONS deviations of the noise move it
  /// by at most this much; a correlation the noise could move further is withheld.
  static constexpr double PRECISION = 1e-3;

  explicit HeatmapOutput(const HeContext& he);
  ~HeatmapOutput() override;

  std::string getClassNameImpl() const override { return "HeatmapOutput"; }
  std::string getStatisticType() const override { return "heatmap"; }

  /// {"data": [{"row", "col", "value"}, ...], "refused": {...}}: every pair in key order,
  /// followed by its mirror when the two names differ; {"data": null} without columns. A
  /// correlation that the encryption noise (as the negative slots of the squares show it,
  /// carried through each product with the rows' values) or the rounding of doubles could
  /// move by more than PRECISION is null, and so is every correlation of a column whose
  /// sum of squares lies within that noise of 0 (a constant column among them);
  /// "refused" then maps the row's name to the column's name to the sentence that says
  /// why, for both orders of the pair (an empty object when nothing is withheld).
  /// @throws std::out_of_range "... column <name> has received no data yet: call
  ///         add_data ..." when a pair j <= k has no entry (no data added yet);
  ///         std::runtime_error "... only <added> of the <counted> rows that the metadata
  ///         counts were added ..." while rows are missing (the covariances divide by the
  ///         row count and centre on the means of every row); and the decryption errors of
  ///         a context without the secret key.
  nlohmann::json decryptDecode() const override;

  /// The document of decryptDecode for the given correlations, those under `refused`
  /// null with its sentence under "refused" ({"data": null} without any).
  nlohmann::json
  correlationsToJson(const std::map<std::pair<int, int>, double>& corr,
                     const std::map<std::pair<int, int>, std::string>& refused = {}) const;

  /// @throws std::runtime_error "HeatmapOuput::loadImpl failed: invalid column index (<i>)
  ///         has been read from the given stream. Column indexes must be non-negative and
  ///         smaller than <m>." unless 0 <= i < number of column names.
  void validateColumnIndex(int i) const;

  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const std::map<std::pair<int, int>, CTile>& getCovariances() const { return covariances; }
  /// Per column a tile holding the sum of its values in every slot: the rounding of
  /// doubles that the centred values carry is a share of their mean.
  const std::vector<CTile>& getSums() const { return sums; }
  const RowCounts& getRowCounts() const { return rows; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  void loadImpl(std::istream& in) override;

private:
  friend class Heatmap;

  /// The sentence of a column whose squares lie within `bound` of 0.
  std::string lostColumn(int column, double sum, double bound) const;
  /// The sentence of a correlation that the noise could move by `error`.
  std::string noisyCorrelation(int j, int k, double error) const;

  std::map<std::pair<int, int>, CTile> covariances;
  std::vector<CTile> sums;
  std::vector<std::string> columnNames;
  RowCounts rows;
};

} // namespace norvanta
