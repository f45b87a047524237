/*
 * Builds, merges, saves and reloads the encrypted per-column records of a data set. An object is
 * filled from one chunk by init or from a stream by loading; add then folds in further chunks,
 * using the chunk identities to refuse one that is already counted. Names and column records are
 * kept in step, so index i means the same column in both, and a non-empty object lists as many
 * identities as numChunks says. Validation runs ahead of the changes, so a merge or load it
 * refuses leaves the object as it was.
 */
#include "norvanta/ai/statistic/AnalysisMetadata.h"

#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/ai/statistic/StatisticMemory.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/SaveableHeader.h"

#include <array>
#include <limits>
#include <set>
#include <stdexcept>

namespace norvanta {

namespace {

// The initialiser runs for its side effect: it registers the loader under the same name that
// getClassNameImpl returns.
const bool registeredAnalysisMetadata =
    Saveable::registerLoader<AnalysisMetadata>("AnalysisMetadata");

} // namespace

AnalysisMetadata::AnalysisMetadata(const HeContext& he) : he(&he) {}

AnalysisMetadata::~AnalysisMetadata() = default;

// The context pointer is not assigned: this object keeps its own, and the two contexts need only
// share an ID. The columns are therefore copied one by one into records made on this object's
// context. That happens before any member changes, so a column copy that throws leaves the object
// intact.
AnalysisMetadata& AnalysisMetadata::operator=(const AnalysisMetadata& other)
{
  if (this == &other)
    return *this;
  verifySameContextId(other);
  std::vector<ColMetadata> copied(other.columns.size(), ColMetadata(*he));
  for (size_t i = 0; i < copied.size(); ++i)
    copied[i] = other.columns[i];
  numRows = other.numRows;
  numChunks = other.numChunks;
  chunks = other.chunks;
  columnNames = other.columnNames;
  columns = std::move(copied);
  return *this;
}

void AnalysisMetadata::init(const AnalysisDataPlain& data)
{
  const std::vector<std::string> names = data.getColumnNames();
  std::vector<ColMetadata> cols;
  const int numCols = data.getData().getDimSize(1);
  // A record holds four tiles: the sum, the two limits and the scale.
  StatisticMemory::verifyFits(callName("AnalysisMetadata::init") + "()",
                              "the metadata of " + std::to_string(numCols) + " columns",
                              4 * static_cast<uint64_t>(numCols), StatisticMemory::tileBytes(*he),
                              MemoryBudget::available(he->getLibraryName()));
  cols.reserve(numCols);
  for (int j = 0; j < numCols; ++j)
    cols.emplace_back(*he, data, j);
  // Members change only after every column record has been built, so an exception while encrypting
  // leaves the former description in place.
  numRows = data.getData().getDimSize(0);
  numChunks = 1;
  // The identity carries the row count, which loadChunks later adds up and compares with the saved
  // total.
  chunks = {ChunkIdentity::draw(numRows)};
  columnNames = names;
  columns = std::move(cols);
}

// The checks come first, from context to names, column indices, chunks and totals, and the sums
// are touched only after all have passed. An empty `other` is refused by the name check unless
// this object is empty too. A non-empty object added to itself is refused as well, because its own
// chunks are found in its list; so the final insert does not read from the vector it grows.
void AnalysisMetadata::add(const AnalysisMetadata& other)
{
  verifySameContextId(other);
  if (columnNames.empty()) {
    *this = other;
    return;
  }
  verifySameColumnNames(other);
  for (size_t i = 0; i < columns.size(); ++i)
    columns[i].verifySameColumnIndex(other.columns[i]);
  // A chunk counted twice would count its rows twice, and a statistic would take it twice.
  for (size_t i = 0; i < other.chunks.size(); ++i) {
    const int place = findChunk(other.chunks[i]);
    if (place >= 0)
      throw std::invalid_argument(
          "The given AnalysisMetadata describes " + other.describeChunk(static_cast<int>(i)) +
          ", which this AnalysisMetadata describes already, as " + describeChunk(place) +
          ": merge the metadata of each chunk once");
  }
  // Both totals are checked before the first column is added to, so a merge refused here has
  // changed no sum.
  const long rows = static_cast<long>(numRows) + other.numRows;
  const long chunkCount = static_cast<long>(numChunks) + other.numChunks;
  if (rows > std::numeric_limits<int32_t>::max() ||
      chunkCount > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument("The merged AnalysisMetadata would describe more than " +
                                std::to_string(std::numeric_limits<int32_t>::max()) +
                                " rows or chunks");
  for (size_t i = 0; i < columns.size(); ++i)
    columns[i].add(other.columns[i]);
  numRows = static_cast<int>(rows);
  numChunks = static_cast<int>(chunkCount);
  chunks.insert(chunks.end(), other.chunks.begin(), other.chunks.end());
}

void AnalysisMetadata::verifySameContextId(const AnalysisMetadata& other) const
{
  if (other.getContextId() != getContextId())
    throw std::invalid_argument("The context ID of the given other AnalysisMetadata (" +
                                std::to_string(other.getContextId()) +
                                ") is different than the context ID of this (" +
                                std::to_string(getContextId()) + ").");
}

void AnalysisMetadata::verifySameColumnNames(const AnalysisMetadata& other) const
{
  const std::string prefix =
      "The given AnalysisMetadata has different columns than this AnalysisMetadata. ";
  // Comparing the sizes first keeps the loop below within both vectors. Order matters as well: the
  // names a,b against b,a fail at index 0.
  if (other.columnNames.size() != columnNames.size())
    throw std::invalid_argument(prefix + "This AnalysisMetadata has " +
                                std::to_string(columnNames.size()) +
                                " columns, while the given AnalysisMetadata has " +
                                std::to_string(other.columnNames.size()) + ".");
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] != other.columnNames[i]) {
      const std::string idx = std::to_string(i);
      throw std::invalid_argument(prefix + "Column at index " + idx +
                                  " of this AnalysisMetadata is " + columnNames[i] +
                                  ", while column at index " + idx +
                                  " of the given AnalysisMetadata is " + other.columnNames[i] +
                                  ".");
    }
}

// Only the id decides; the row counts are not compared. The same rows held under another id
// therefore count as a different chunk.
int AnalysisMetadata::findChunk(const ChunkIdentity& chunk) const
{
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].id == chunk.id)
      return static_cast<int>(i);
  return -1;
}

std::string AnalysisMetadata::describeChunk(int place) const
{
  if (place < 0 || static_cast<size_t>(place) >= chunks.size())
    throw std::out_of_range("AnalysisMetadata: chunk " + std::to_string(place) +
                            " does not exist; the metadata lists " +
                            std::to_string(chunks.size()) + " chunks");
  // `place` counts from 0 and the text from 1: place 1 in a list of three gives "chunk 2 of 3".
  return "chunk " + std::to_string(place + 1) + " of " + std::to_string(chunks.size()) + " (" +
         chunks[place].describe() + ")";
}

// The one bounds check behind the per-column getters. The negative test comes before the cast,
// which would turn -1 into a huge unsigned number.
const ColMetadata& AnalysisMetadata::getColumn(int col) const
{
  if (col < 0 || static_cast<size_t>(col) >= columns.size())
    throw std::out_of_range("AnalysisMetadata: column " + std::to_string(col) +
                            " does not exist; the metadata has " +
                            std::to_string(columns.size()) + " columns");
  return columns[col];
}

const CTile& AnalysisMetadata::getSum(int col) const { return getColumn(col).getSum(); }

const CTileTensor& AnalysisMetadata::getHistogramLimit(int col, int limitIndex) const
{
  // Checked before the column, so a call with both arguments out of range reports the limit index.
  ColMetadata::verifyLimitIndex(limitIndex);
  return getColumn(col).getHistogramLimit(limitIndex);
}

const CTileTensor& AnalysisMetadata::getScaleForHistogram(int col) const
{
  return getColumn(col).getScaleForHistogram();
}

int32_t AnalysisMetadata::getContextId() const { return he->getContextId(); }

void AnalysisMetadata::debugPrint(const std::string& title, Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisMetadata", title);
  out << std::endl;
  out << "column names:" << std::endl;
  PrintUtils::printContainerAll(out, columnNames, false);
  out << std::endl;
  for (size_t i = 0; i < chunks.size(); ++i)
    out << describeChunk(static_cast<int>(i)) << std::endl;
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i].debugPrint(columnNames[i], verbosity, out);
    out << std::endl;
  }
}

// loadImpl must read in exactly this order. The number of column records is not written
// separately: the reader takes it from the number of names.
void AnalysisMetadata::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  for (const ColMetadata& c : columns)
    c.save(out);
  // The two counts differ for an empty object, which has numChunks 1 but an empty list; loadImpl
  // allows for that.
  BinIoUtils::writeInt32(out, numRows);
  BinIoUtils::writeInt32(out, numChunks);
  BinIoUtils::writeUint32(out, CHUNK_LIST_MARKER);
  BinIoUtils::writeSizeT(out, chunks.size());
  for (const ChunkIdentity& c : chunks)
    c.save(out);
}

void AnalysisMetadata::loadImpl(std::istream& in)
{
  std::vector<std::string> names =
      BinIoUtils::readStringVector(in, maxLoadNames, maxLoadNameLength);
  std::vector<ColMetadata> cols;
  cols.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    cols.push_back(ColMetadata::load(*he, in));
    // Columns are addressed by position from here on, so the record read at place i must say that
    // it belongs to column i; swapped records would otherwise pair a name with another column's
    // sum.
    if (cols.back().getColumnIndex() != static_cast<int>(i))
      throw std::runtime_error("AnalysisMetadata::load failed: the record of column " +
                               std::to_string(i) + " holds column index " +
                               std::to_string(cols.back().getColumnIndex()));
  }
  const int rows = BinIoUtils::readInt32Checked(in, 0, std::numeric_limits<int32_t>::max());
  const int count = BinIoUtils::readInt32Checked(in, 1, std::numeric_limits<int32_t>::max());
  // Without names the object is empty and its list must have no entries, although the count read
  // just above is at least 1.
  std::vector<ChunkIdentity> identities = loadChunks(in, names.empty() ? 0 : count, rows);
  // Nothing is read after this point; a stream that fails earlier leaves the members as they were.
  columnNames = std::move(names);
  columns = std::move(cols);
  numRows = rows;
  numChunks = count;
  chunks = std::move(identities);
}

std::vector<ChunkIdentity> AnalysisMetadata::loadChunks(std::istream& in, int count, int rows)
{
  // The earlier form ended with the chunk count, alone or before the next saved object.
  const bool ends = in.peek() == std::char_traits<char>::eof();
  // Peeking at the end of the stream sets eofbit. Only that bit is dropped, so an earlier failure
  // stays visible.
  in.clear(in.rdstate() & ~std::ios::eofbit);
  // Nothing is read when the stream has ended, so that case reaches the message about the earlier
  // form instead of failing as a short read.
  const uint32_t marker = ends ? 0 : BinIoUtils::readUint32(in);
  if (ends || marker == SaveableHeader::MAGIC_NUMBER)
    throw std::runtime_error(
        "The saved analysis metadata was written by an earlier build, which did not list the "
        "chunks it describes, so that a statistic could not tell them apart: encrypt the data "
        "again with this build (" + callName("AnalysisData::encodeEncrypt") +
        ") and merge the metadata of its chunks");
  if (marker != CHUNK_LIST_MARKER)
    throw std::runtime_error("AnalysisMetadata::load failed: the list of its chunks does not "
                             "open with the mark of one");
  const uint64_t listed = BinIoUtils::readSizeTChecked(in, static_cast<uint64_t>(count));
  // The count and the length of the list are stored separately and must agree: with a count of 3,
  // a list of 2 is refused here.
  if (listed != static_cast<uint64_t>(count))
    throw std::runtime_error("AnalysisMetadata::load failed: it lists " + std::to_string(listed) +
                             " chunks, while it counts " + std::to_string(count));
  std::vector<ChunkIdentity> res;
  std::set<std::array<uint64_t, 2>> ids;
  // The total has 64 bits because a 32-bit sum could overflow before it is compared: two chunks of
  // 2,000,000,000 rows make 4,000,000,000, beyond the range of int32_t.
  int64_t total = 0;
  for (uint64_t i = 0; i < listed; ++i) {
    res.push_back(ChunkIdentity::load(in));
    total += res.back().rows;
    if (!ids.insert(res.back().id).second)
      throw std::runtime_error("AnalysisMetadata::load failed: it lists chunk " +
                               std::to_string(i + 1) + " (" + res.back().describe() +
                               ") twice");
  }
  // Chunks of 100 and 50 rows need a saved row count of 150.
  if (listed > 0 && total != rows)
    throw std::runtime_error("AnalysisMetadata::load failed: its chunks hold " +
                             std::to_string(total) + " rows, while it counts " +
                             std::to_string(rows));
  return res;
}

} // namespace norvanta
