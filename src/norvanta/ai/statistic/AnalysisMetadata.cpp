#include "norvanta/ai/statistic/AnalysisMetadata.h"

#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/ai/statistic/StatisticMemory.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/CallNames.h"

#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registeredAnalysisMetadata =
    Saveable::registerLoader<AnalysisMetadata>("AnalysisMetadata");

} // namespace

AnalysisMetadata::AnalysisMetadata(const HeContext& he) : he(&he) {}

AnalysisMetadata::~AnalysisMetadata() = default;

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
                              4 * static_cast<uint64_t>(numCols), StatisticMemory::tileBytes(*he));
  cols.reserve(numCols);
  for (int j = 0; j < numCols; ++j)
    cols.emplace_back(*he, data, j);
  numRows = data.getData().getDimSize(0);
  columnNames = names;
  columns = std::move(cols);
}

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
  const long rows = static_cast<long>(numRows) + other.numRows;
  const long chunks = static_cast<long>(numChunks) + other.numChunks;
  if (rows > std::numeric_limits<int32_t>::max() || chunks > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument("The merged AnalysisMetadata would describe more than " +
                                std::to_string(std::numeric_limits<int32_t>::max()) +
                                " rows or chunks");
  for (size_t i = 0; i < columns.size(); ++i)
    columns[i].add(other.columns[i]);
  numRows = static_cast<int>(rows);
  numChunks = static_cast<int>(chunks);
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
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i].debugPrint(columnNames[i], verbosity, out);
    out << std::endl;
  }
}

void AnalysisMetadata::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  for (const ColMetadata& c : columns)
    c.save(out);
  BinIoUtils::writeInt32(out, numRows);
  BinIoUtils::writeInt32(out, numChunks);
}

void AnalysisMetadata::loadImpl(std::istream& in)
{
  std::vector<std::string> names =
      BinIoUtils::readStringVector(in, maxLoadNames, maxLoadNameLength);
  std::vector<ColMetadata> cols;
  cols.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    cols.push_back(ColMetadata::load(*he, in));
    if (cols.back().getColumnIndex() != static_cast<int>(i))
      throw std::runtime_error("AnalysisMetadata::load failed: the record of column " +
                               std::to_string(i) + " holds column index " +
                               std::to_string(cols.back().getColumnIndex()));
  }
  const int rows = BinIoUtils::readInt32Checked(in, 0, std::numeric_limits<int32_t>::max());
  const int chunks = BinIoUtils::readInt32Checked(in, 1, std::numeric_limits<int32_t>::max());
  columnNames = std::move(names);
  columns = std::move(cols);
  numRows = rows;
  numChunks = chunks;
}

} // namespace norvanta
