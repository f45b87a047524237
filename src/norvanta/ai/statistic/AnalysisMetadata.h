#pragma once

#include "norvanta/ai/statistic/ColMetadata.h"
#include "norvanta/base/Saveable.h"

#include <string>
#include <vector>

namespace norvanta {

class AnalysisDataPlain;
class HeContext;

/// The metadata of a data set: one ColMetadata per column, the column names, the
/// number of rows and the number of chunks described. The metadata of several
/// chunks of one data set are merged with add. An object without column names is
/// empty: it describes no data yet.
class AnalysisMetadata : public Saveable
{
public:
  /// Largest number of names and longest name accepted when loading.
  static constexpr int64_t maxLoadNames = 100000;
  static constexpr int64_t maxLoadNameLength = 1024;

  /// An empty object: no names, no columns, 0 rows, 1 chunk.
  explicit AnalysisMetadata(const HeContext& he);
  AnalysisMetadata(const AnalysisMetadata& other) = default;
  ~AnalysisMetadata() override;

  /// Copies the row count, the chunk count, the names and the columns.
  /// @throws std::invalid_argument as verifySameContextId (nothing changes).
  AnalysisMetadata& operator=(const AnalysisMetadata& other);

  /// Describes one chunk of plain data: its row count, names and column records.
  /// The chunk count does not change.
  /// @throws NotEnoughMemory, as StatisticMemory::verifyFits, naming the memory
  ///         needed and available, when the records would not fit (before any is made).
  void init(const AnalysisDataPlain& data);

  /// Merges the metadata of another chunk of the same data set: sums, row count and
  /// chunk count add up; the limits and scales stay those of the first chunk. An
  /// empty object becomes a copy of other.
  /// @throws std::invalid_argument as verifySameContextId and verifySameColumnNames,
  ///         before anything changes.
  void add(const AnalysisMetadata& other);

  /// @throws std::invalid_argument "The context ID of the given other AnalysisMetadata
  ///         (<other>) is different than the context ID of this (<this>)."
  void verifySameContextId(const AnalysisMetadata& other) const;

  /// @throws std::invalid_argument naming the column counts, or the first index whose
  ///         names differ.
  void verifySameColumnNames(const AnalysisMetadata& other) const;

  /// The per-column getters.
  /// @throws std::out_of_range when col is not in [0, number of columns).
  const CTile& getSum(int col) const;
  /// @throws std::invalid_argument as ColMetadata::verifyLimitIndex, std::out_of_range
  ///         as above.
  const CTileTensor& getHistogramLimit(int col, int limitIndex) const;
  const CTileTensor& getScaleForHistogram(int col) const;

  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  int getNumRows() const { return numRows; }
  int getNumChunks() const { return numChunks; }
  const HeContext& getHeContext() const { return *he; }

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "AnalysisMetadata"; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  /// @throws std::runtime_error on a short or corrupt stream, a record of another
  ///         column, a negative row count or a chunk count below 1.
  void loadImpl(std::istream& in) override;

private:
  const ColMetadata& getColumn(int col) const;

  const HeContext* he;
  std::vector<std::string> columnNames;
  std::vector<ColMetadata> columns;
  int numRows = 0;
  int numChunks = 1;
};

} // namespace norvanta
