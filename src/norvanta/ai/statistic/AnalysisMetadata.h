#pragma once

#include "norvanta/ai/statistic/ChunkIdentity.h"
#include "norvanta/ai/statistic/ColMetadata.h"
#include "norvanta/base/Saveable.h"

#include <string>
#include <vector>

namespace norvanta {

class AnalysisDataPlain;
class HeContext;

/// The metadata of a data set: one ColMetadata per column, the column names, the
/// number of rows and the chunks described, each by its identity (ChunkIdentity) in the
/// order they were merged. The metadata of several chunks of one data set are merged
/// with add. An object without column names is empty: it describes no data yet, and
/// lists no chunk.
class AnalysisMetadata : public Saveable
{
public:
  /// Largest number of names and longest name accepted when loading.
  static constexpr int64_t maxLoadNames = 100000;
  static constexpr int64_t maxLoadNameLength = 1024;
  /// The mark that opens the saved list of chunks, "CKID" as stored: metadata saved
  /// by an earlier build, which listed none, goes on with another object or ends there.
  static constexpr uint32_t CHUNK_LIST_MARKER = 0x44494B43;

  /// An empty object: no names, no columns, 0 rows, 1 chunk.
  explicit AnalysisMetadata(const HeContext& he);
  AnalysisMetadata(const AnalysisMetadata& other) = default;
  ~AnalysisMetadata() override;

  /// Copies the row count, the chunks, the names and the columns.
  /// @throws std::invalid_argument as verifySameContextId (nothing changes).
  AnalysisMetadata& operator=(const AnalysisMetadata& other);

  /// Describes one chunk of plain data: its row count, names and column records, and
  /// its identity, newly drawn: the object then describes that one chunk.
  /// @throws NotEnoughMemory, as StatisticMemory::verifyFits, naming the memory
  ///         needed and available, when the records would not fit (before any is made).
  void init(const AnalysisDataPlain& data);

  /// Merges the metadata of another chunk of the same data set: sums and row count
  /// add up, and other's chunks are listed after this object's; the limits and scales
  /// stay those of the first chunk. An empty object becomes a copy of other.
  /// @throws std::invalid_argument as verifySameContextId and verifySameColumnNames,
  ///         and naming the chunk when other describes a chunk that this object
  ///         describes already; before anything changes.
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
  /// The identities of the chunks described, in the order they were merged; empty for
  /// an empty object.
  const std::vector<ChunkIdentity>& getChunks() const { return chunks; }

  /// The place of the chunk whose id is chunk's among getChunks(), or -1.
  int findChunk(const ChunkIdentity& chunk) const;

  /// "chunk 2 of 3 (100 rows, id 3fa2c4d1)".
  /// @throws std::out_of_range when place is not in [0, number of chunks).
  std::string describeChunk(int place) const;
  const HeContext& getHeContext() const { return *he; }

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "AnalysisMetadata"; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  /// @throws std::runtime_error on a short or corrupt stream, a record of another
  ///         column, a negative row count, a chunk count below 1, metadata saved by an
  ///         earlier build (which listed no chunks), and a list of chunks that does not
  ///         hold one identity per chunk, each once, whose rows add up to the row count.
  void loadImpl(std::istream& in) override;

private:
  const ColMetadata& getColumn(int col) const;

  /// Reads the list of chunks that follows the chunk count: `count` identities whose
  /// rows add up to `rows` (none for an empty object).
  static std::vector<ChunkIdentity> loadChunks(std::istream& in, int count, int rows);

  const HeContext* he;
  std::vector<std::string> columnNames;
  std::vector<ColMetadata> columns;
  int numRows = 0;
  int numChunks = 1;
  std::vector<ChunkIdentity> chunks;
};

} // namespace norvanta
