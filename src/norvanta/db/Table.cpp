#include "norvanta/db/Table.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/CsvText.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <cctype>
#include <cstdint>
#include <istream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

using std::string;

namespace {

const bool registered = Saveable::registerLoader<Table>("Table", false, true);

const string BITWISE_TYPE = "HYBRID_BITWISE";
const string NUM_TYPE = "NUM";

} // namespace

Table::Table(const HeContext& he, bool oneSlotRes, bool inverseOptimisation)
    : he(he), oneSlotRes(oneSlotRes), inverseOptimisation(inverseOptimisation)
{}

Table::Table(const HeContext& he, std::istream& csv, bool oneSlotRes, bool inverseOptimisation)
    : Table(he, oneSlotRes, inverseOptimisation)
{
  NorvantaTimer::ScopedPush section("Table::Table");
  readCsv(csv);
}

Table::~Table() = default;

int32_t Table::getContextId() const { return he.getContextId(); }

string Table::getClassNameImpl() const { return "Table"; }

void Table::readCsv(std::istream& csv)
{
  CsvText::LineReader reader(csv);
  string line;
  reader.next(line);
  buildColumnNamesAndTypes(breakCSVLine(line));

  const int slots = he.slotCount();
  const size_t numCols = listOfColumns.size();
  // Per column, per tile, one value per row of the batch.
  std::vector<std::vector<std::vector<double>>> batch;
  int rows = 0;
  auto startBatch = [&] {
    batch.assign(numCols, {});
    for (size_t j = 0; j < numCols; ++j)
      batch[j].resize(colNameToBitLen.at(listOfColumns[j]));
    rows = 0;
  };
  startBatch();
  while (reader.next(line)) {
    if (CsvText::isBlank(line))
      continue;
    const string where = "line " + std::to_string(reader.lineNumber());
    const std::vector<string> cells = breakCSVLine(line);
    if (cells.size() != numCols)
      throw std::invalid_argument("Table: " + where + " of the CSV has " +
                                  std::to_string(cells.size()) + " cells where the header names " +
                                  std::to_string(numCols) + " columns");
    for (size_t j = 0; j < numCols; ++j) {
      const std::vector<double> values = cellValues(listOfColumns[j], cells[j], where);
      for (size_t k = 0; k < values.size(); ++k)
        batch[j][k].push_back(values[k]);
    }
    if (++rows == slots) {
      encryptAndAddline(batch, rows);
      startBatch();
    }
  }
  if (rows > 0)
    encryptAndAddline(batch, rows);
}

std::vector<string> Table::breakCSVLine(const string& line)
{
  std::vector<string> cells;
  std::istringstream in(line);
  string cell;
  while (std::getline(in, cell, ','))
    cells.push_back(cell);
  return cells;
}

bool Table::isInt(const string& text)
{
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-'))
    i = 1;
  if (i == text.size())
    return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

std::vector<double> Table::createBitwiseVector(int value, int n)
{
  if (n < 0)
    throw std::length_error("Table::createBitwiseVector: a negative bit count " +
                            std::to_string(n));
  if (n > MAX_BIT_COUNT)
    throw std::invalid_argument("Table::createBitwiseVector: the bit count " + std::to_string(n) +
                                " is above " + std::to_string(MAX_BIT_COUNT) +
                                ", the width of an int");
  const auto bits = static_cast<uint32_t>(value);
  std::vector<double> res(n);
  for (int k = 0; k < n; ++k)
    res[k] = (bits >> k) & 1u;
  return res;
}

void Table::validateBitLen(const string& name, int bitLen)
{
  if (bitLen < 1 || bitLen > MAX_BIT_COUNT)
    throw std::invalid_argument("Table: the bit count " + std::to_string(bitLen) +
                                " of column " + name + " lies outside 1 ... " +
                                std::to_string(MAX_BIT_COUNT));
}

bool Table::fitsBits(int64_t value, int bitLen)
{
  const int64_t max = (int64_t(1) << (bitLen - 1)) - 1;
  return value >= -max - 1 && value <= max;
}

string Table::signedRangeOf(int bitLen)
{
  const int64_t max = (int64_t(1) << (bitLen - 1)) - 1;
  return std::to_string(-max - 1) + " ... " + std::to_string(max) + ", the signed range of " +
         std::to_string(bitLen) + (bitLen == 1 ? " bit" : " bits");
}

std::vector<double> Table::stringToVector(const string& colName, const string& fieldStr) const
{
  return cellValues(colName, fieldStr, "");
}

std::vector<double> Table::cellValues(const string& colName, const string& fieldStr,
                                      const string& where) const
{
  switch (colNameToType.at(colName)) {
  case NUM:
    return {std::stod(fieldStr)};
  case HYBRID_BITWISE: {
    always_assert_msg(isInt(fieldStr), "Currently bitwise is supported only for positive integers");
    const int value = std::stoi(fieldStr);
    const int bitLen = colNameToBitLen.at(colName);
    // Comparisons read the bits as a signed number: a value outside that range would be
    // stored as another number and compared as that one.
    if (!fitsBits(value, bitLen))
      throw std::invalid_argument("Table: " + (where.empty() ? string() : where + ": ") +
                                  "the value " + std::to_string(value) + " of column " + colName +
                                  " lies outside " + signedRangeOf(bitLen) +
                                  ", which the column holds");
    return createBitwiseVector(value, bitLen);
  }
  default:
    throw std::runtime_error("unsupported field type");
  }
}

void Table::buildColumnNamesAndTypes(const std::vector<string>& headerCells)
{
  // All columns or none: the maps are kept aside and restored on any throw.
  const auto oldCols = colNameToCol;
  const auto oldTypes = colNameToType;
  const auto oldBitLens = colNameToBitLen;
  const auto oldList = listOfColumns;
  try {
    for (const string& cell : headerCells) {
      size_t delimPos = cell.find(':');
      always_assert_msg(delimPos != string::npos, "Incorrect structure for column names");
      const string columnName = cell.substr(0, delimPos);
      const string type = cell.substr(delimPos + 1);
      always_assert_msg(colNameToCol.find(columnName) == colNameToCol.end(),
                        "column name already exists in map");
      if (type.compare(0, BITWISE_TYPE.size(), BITWISE_TYPE) == 0) {
        delimPos = type.find(';');
        always_assert_msg(delimPos != string::npos, "Incorrect structure for HYBRID_BITWISE field");
        const int bitLen = std::stoi(type.substr(delimPos + 1));
        validateBitLen(columnName, bitLen);
        always_assert_msg(colNameToBitLen.find(columnName) == colNameToBitLen.end(),
                          "column name already exists in map colNameToBitLen");
        addEmptyBitwiseColumn(columnName, HYBRID_BITWISE, bitLen);
      } else if (type != NUM_TYPE) {
        throw std::runtime_error("Unsupported column format");
      } else {
        addEmptyColumn(columnName, NUM);
      }
    }
  } catch (...) {
    colNameToCol = oldCols;
    colNameToType = oldTypes;
    colNameToBitLen = oldBitLens;
    listOfColumns = oldList;
    throw;
  }
}

void Table::addEmptyColumn(const string& colName, FieldType type)
{
  always_assert_msg(numOfFieldRows == 0, "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(),
                    "column name already exists in map");
  listOfColumns.push_back(colName);
  colNameToBitLen[colName] = 1;
  colNameToCol[colName] = std::make_shared<std::vector<Field>>();
  colNameToType[colName] = type;
}

void Table::addEmptyBitwiseColumn(const string& name, FieldType type, int bitLen)
{
  always_assert_msg(type == HYBRID_BITWISE, "method supports HYBRID_BITWISE only");
  // A column without values beside filled ones could be saved but never read back.
  always_assert_msg(numOfFieldRows == 0, "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(name) == colNameToCol.end(),
                    "column name already exists in map");
  validateBitLen(name, bitLen);
  colNameToBitLen[name] = bitLen;
  listOfColumns.push_back(name);
  colNameToCol[name] = std::make_shared<std::vector<Field>>();
  colNameToType[name] = HYBRID_BITWISE;
}

void Table::validateFieldsContext(const std::vector<Field>& fields) const
{
  for (const Field& f : fields)
    he.validateSameContext(f.getHeContext(), "field");
}

void Table::addColumn(const string& name, const std::vector<Field>& colValues, FieldType type)
{
  if (colValues.size() != static_cast<size_t>(numOfFieldRows))
    always_assert_fail("colValues.size() == numOfFieldRows", __FILE__, __LINE__, __func__,
                       "Incompatible number of rows");
  validateFieldsContext(colValues);
  auto col = std::make_shared<std::vector<Field>>(colValues);
  if (colNameToCol.find(name) == colNameToCol.end())
    listOfColumns.push_back(name);
  colNameToCol[name] = col;
  colNameToType[name] = type;
}

void Table::addFieldRow(const std::vector<Field>& fieldRowToAdd, int numRows)
{
  always_assert_msg(listOfColumns.size() == fieldRowToAdd.size(), "Incompatible number of columns");
  validateFieldsContext(fieldRowToAdd);
  ++numOfFieldRows;
  for (size_t i = 0; i < fieldRowToAdd.size(); ++i)
    colNameToCol.at(listOfColumns[i])->push_back(fieldRowToAdd[i]);
  if (numRows == -1)
    numRows = he.slotCount();
  numOfRows += numRows;
}

void Table::encryptAndAddline(const std::vector<std::vector<std::vector<double>>>& batch,
                              int rowsInBatch)
{
  const int slots = he.slotCount();
  // A tile holds one row per slot, so no value list may be longer than the slot count
  // (the number of lists is the bit count, which may well exceed it).
  for (const auto& lists : batch)
    for (const std::vector<double>& values : lists)
      always_assert_msg(values.size() <= static_cast<size_t>(slots),
                        "Something is wrong with the size of the vector");
  always_assert_msg(batch.size() == listOfColumns.size(),
                    "Something is wrong with the size of the vector");
  if (rowsInBatch < 0 || rowsInBatch > slots)
    throw std::invalid_argument("Table::encryptAndAddline: a batch holds 0 to " +
                                std::to_string(slots) + " rows, not " +
                                std::to_string(rowsInBatch));
  // Everything is encrypted before anything is added.
  const Encoder enc(he);
  CTile maskTile(he);
  enc.encodeEncrypt(maskTile, std::vector<double>(rowsInBatch, 1.0), -1);
  auto mask = std::make_shared<Field>(he, maskTile, nullptr, MASK);
  std::vector<Field> fields;
  fields.reserve(batch.size());
  for (size_t j = 0; j < batch.size(); ++j) {
    std::vector<CTile> tiles;
    tiles.reserve(batch[j].size());
    for (const std::vector<double>& values : batch[j]) {
      tiles.emplace_back(he);
      enc.encodeEncrypt(tiles.back(), values, -1);
    }
    fields.emplace_back(he, tiles, mask, colNameToType.at(listOfColumns[j]));
  }
  const int rows =
      batch.empty() || batch.front().empty() ? 0 : static_cast<int>(batch.front().front().size());
  masks.push_back(mask);
  addFieldRow(fields, rows);
}

const std::vector<CTile>& Table::getCellContent(const string& colName, int rowNum) const
{
  auto it = colNameToCol.find(colName);
  if (it == colNameToCol.end())
    throw std::runtime_error("no column with name " + colName);
  return it->second->at(rowNum).getTiles();
}

const std::vector<Field>& Table::column(const string& colName, const char* operation) const
{
  auto it = colNameToCol.find(colName);
  if (it == colNameToCol.end())
    throw std::invalid_argument(string("Table::") + operation + ": the table has no column " +
                                colName);
  return *it->second;
}

const std::vector<Field>& Table::getColumn(const string& colName) const
{
  return column(colName, "getColumn");
}

FieldType Table::getColumnType(const string& colName) const
{
  auto it = colNameToType.find(colName);
  if (it == colNameToType.end())
    throw std::invalid_argument("Table::getColumnType: the table has no column " + colName);
  return it->second;
}

int Table::getBitLen(const string& colName) const
{
  auto it = colNameToBitLen.find(colName);
  if (it == colNameToBitLen.end())
    throw std::invalid_argument("Table::getBitLen: the table has no bit count for column " +
                                colName);
  return it->second;
}

void Table::saveImpl(std::ostream& out) const
{
  // Looked up before the first byte is written.
  for (const auto& entry : colNameToCol) {
    colNameToType.at(entry.first);
    colNameToBitLen.at(entry.first);
  }
  BinIoUtils::writeBool(out, oneSlotRes);
  BinIoUtils::writeInt32(out, numOfFieldRows);
  BinIoUtils::writeInt32(out, numOfRows);
  BinIoUtils::writeSizeT(out, colNameToCol.size());
  for (const auto& [name, col] : colNameToCol) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeSizeT(out, col->size());
    for (const Field& f : *col)
      f.save(out);
    BinIoUtils::writeInt32(out, colNameToType.at(name));
    BinIoUtils::writeInt32(out, colNameToBitLen.at(name));
  }
  BinIoUtils::writeBool(out, inverseOptimisation);
  BinIoUtils::checkStream(out, "Table::saveImpl");
}

void Table::loadImpl(std::istream& in)
{
  const bool loadedOneSlotRes = BinIoUtils::readBool(in);
  const int32_t loadedFieldRows = BinIoUtils::readInt32Checked(
      in, 0, static_cast<int32_t>(MAX_FIELDS_PER_COLUMN));
  const int32_t loadedRows =
      BinIoUtils::readInt32Checked(in, 0, std::numeric_limits<int32_t>::max());
  const uint64_t numCols = BinIoUtils::readSizeTChecked(in, MAX_COLUMNS);
  std::map<string, std::shared_ptr<std::vector<Field>>> cols;
  std::map<string, FieldType> types;
  std::map<string, int> bitLens;
  for (uint64_t c = 0; c < numCols; ++c) {
    const string name = BinIoUtils::readString(in, MAX_NAME_LENGTH + 1);
    if (cols.count(name))
      throw std::runtime_error("Table::loadImpl: the saved table holds column " + name +
                               " twice");
    const uint64_t count = BinIoUtils::readSizeTChecked(in, MAX_FIELDS_PER_COLUMN);
    // Every query reads one Field of each column per batch.
    if (count != static_cast<uint64_t>(loadedFieldRows))
      throw std::runtime_error("Table::loadImpl: column " + name + " holds " +
                               std::to_string(count) + " Fields but the table has " +
                               std::to_string(loadedFieldRows) + " batches");
    auto col = std::make_shared<std::vector<Field>>();
    col->reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      Field f(he);
      f.load(in);
      col->push_back(std::move(f));
    }
    types[name] = static_cast<FieldType>(BinIoUtils::readInt32Checked(in, HYBRID_BITWISE, MASK));
    bitLens[name] = BinIoUtils::readInt32Checked(in, 1, MAX_BIT_COUNT);
    cols[name] = col;
  }
  const bool loadedInverse = BinIoUtils::readBool(in);
  std::vector<string> names;
  for (const auto& entry : cols)
    names.push_back(entry.first);

  oneSlotRes = loadedOneSlotRes;
  numOfFieldRows = loadedFieldRows;
  numOfRows = loadedRows;
  colNameToCol = std::move(cols);
  colNameToType = std::move(types);
  colNameToBitLen = std::move(bitLens);
  listOfColumns = std::move(names);
  masks.clear();
  inverseOptimisation = loadedInverse;
}

} // namespace norvanta
