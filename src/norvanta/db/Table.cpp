/*
 * Turns CSV text into batches of encrypted Fields and keeps them by column name, with saving and
 * loading of the result. The header line creates the columns first; data lines then fill a plain
 * buffer of one batch, which is encrypted with its mask and appended as one Field per column.
 * Per-column maps hold Fields, type, bit count and reading, while the name list fixes the order in
 * which cells and Fields are matched to columns. The code keeps each column at one Field per
 * batch, so empty columns must be created before the first batch. Loading assembles a complete new
 * state before it replaces the old one.
 */
#include "norvanta/db/Table.h"
#include "norvanta/base/CallNames.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CsvText.h"
#include "norvanta/base/NorvantaTimer.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <istream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

using std::string;

namespace {

// Initialising this constant registers the class as a side effect; the name is the same string
// that getClassNameImpl returns.
const bool registeredTable = Saveable::registerLoader<Table>("Table", false, true);

// A saved column's bit count plus this times its reading.
constexpr int32_t READING_UNIT = 256;

// Matched as a prefix of a header type, because a semicolon and the bit count follow it; NUM_TYPE
// has to match the whole type.
const string BITWISE_TYPE = "HYBRID_BITWISE";
const string NUM_TYPE = "NUM";

// "Table: line 5, column age: " or "Table: column age: ".
string cellPrefix(const string& where, const string& colName)
{
  return "Table: " + (where.empty() ? string() : where + ", ") + "column " + colName + ": ";
}

} // namespace

// Stores a reference to the context, not a copy, so the context has to outlive the table.
Table::Table(const HeContext& he, bool oneSlotRes, bool inverseOptimisation)
    : he(he), oneSlotRes(oneSlotRes), inverseOptimisation(inverseOptimisation)
{}

// Delegates first, so the members are complete before readCsv uses them. If readCsv throws,
// construction fails and the caller gets no partly filled table.
Table::Table(const HeContext& he, std::istream& csv, bool oneSlotRes, bool inverseOptimisation)
    : Table(he, oneSlotRes, inverseOptimisation)
{
  NorvantaTimer::ScopedPush section("Table::Table");
  readCsv(csv);
}

Table::~Table() = default;

int32_t Table::getContextId() const { return he.getContextId(); }

string Table::getClassNameImpl() const { return "Table"; }

// Works in one pass and holds at most one batch of plain values at a time. Batches are encrypted
// before the rest of the input is known, which works because a column's bits are the same in both
// readings; the reading itself is settled after the last row.
void Table::readCsv(std::istream& csv)
{
  CsvText::LineReader reader(csv);
  string line;
  // The result is not tested: with an empty stream the line stays empty, breakCSVLine finds no
  // cells and the table gets no columns.
  reader.next(line);
  buildColumnNamesAndTypes(breakCSVLine(line));

  const int slots = he.slotCount();
  const size_t numCols = listOfColumns.size();
  // Per column, per tile, one value per row of the batch.
  std::vector<std::vector<std::vector<double>>> batch;
  int rows = 0;
  // Gives each column one list per future tile: the bit count for a bitwise column, and one for a
  // NUM column because addEmptyColumn records a bit count of 1. Both kinds therefore share one
  // buffer layout.
  auto startBatch = [&] {
    batch.assign(numCols, {});
    for (size_t j = 0; j < numCols; ++j)
      batch[j].resize(colNameToBitLen.at(listOfColumns[j]));
    rows = 0;
  };
  // Per column, the first value above the signed range, and its line; the first negative
  // value, and its line: they decide the column's reading.
  std::vector<std::pair<int64_t, int>> aboveSigned(numCols, {0, 0});
  std::vector<std::pair<int64_t, int>> negative(numCols, {0, 0});
  startBatch();
  while (reader.next(line)) {
    // Skipped before any counting, so a blank line takes no slot and adds no row.
    if (CsvText::isBlank(line))
      continue;
    const string where = "line " + std::to_string(reader.lineNumber());
    const std::vector<string> cells = breakCSVLine(line);
    // breakCSVLine yields no cell after a final comma, so in a two-column table the line "7," has
    // one cell and is refused here.
    if (cells.size() != numCols)
      throw std::invalid_argument("Table: " + where + " of the CSV has " +
                                  std::to_string(cells.size()) + " cells where the header names " +
                                  std::to_string(numCols) + " columns");
    for (size_t j = 0; j < numCols; ++j) {
      const string& name = listOfColumns[j];
      std::vector<double> values;
      if (colNameToType.at(name) == HYBRID_BITWISE) {
        const int bitLen = colNameToBitLen.at(name);
        const int64_t value = bitwiseCellValue(name, cells[j], where, bitLen);
        // With 8 bits, -5 needs the signed reading, 200 the unsigned one, and 100 fits both and
        // leaves the column undecided.
        const BitReading needed = readingNeeded(value, bitLen);
        // For a value that fits both readings this refers to the aboveSigned entry, but the next
        // test keeps it from being written. A line of 0 in an entry means that no such value has
        // been seen.
        auto& first = needed == BitReading::SIGNED ? negative[j] : aboveSigned[j];
        if (needed != BitReading::EITHER && first.second == 0)
          first = {value, reader.lineNumber()};
        // -5 and 251 share their 8 bits: no one reading tells them apart.
        if (negative[j].second != 0 && aboveSigned[j].second != 0)
          throw std::invalid_argument(
              cellPrefix(where, name) + "the column holds " + std::to_string(negative[j].first) +
              " (line " + std::to_string(negative[j].second) + ") and " +
              std::to_string(aboveSigned[j].first) + " (line " +
              std::to_string(aboveSigned[j].second) + "), which need different readings of " +
              std::to_string(bitLen) + " bits (" + readingRangeOf(BitReading::SIGNED, bitLen) +
              "; " + readingRangeOf(BitReading::UNSIGNED, bitLen) +
              "): one column takes one reading");
        // The cast keeps the low 32 bits, so an unsigned 4294967295 passes through the int
        // parameter with its bits intact. The value -5 becomes 0xFFFFFFFB, whose low 8 bits are
        // 11111011.
        values = createBitwiseVector(static_cast<int>(static_cast<uint32_t>(value)), bitLen);
      } else {
        values = cellValues(name, cells[j], where);
      }
      // List k receives exactly one value per row, so a row sits at the same slot in every tile of
      // every column.
      for (size_t k = 0; k < values.size(); ++k)
        batch[j][k].push_back(values[k]);
    }
    // The buffer is emptied as soon as it holds one row per slot, since a tile has no room for
    // more.
    if (++rows == slots) {
      encryptAndAddline(batch, rows);
      startBatch();
    }
  }
  // Encrypts the last, partly filled batch. When the row count is a multiple of the slot count,
  // rows is 0 here and no empty batch is added.
  if (rows > 0)
    encryptAndAddline(batch, rows);
  // At most one of the two records is set for a column, because the loop throws once both are. NUM
  // columns have neither and become EITHER.
  for (size_t j = 0; j < numCols; ++j)
    colNameToReading[listOfColumns[j]] = negative[j].second != 0      ? BitReading::SIGNED
                                         : aboveSigned[j].second != 0 ? BitReading::UNSIGNED
                                                                      : BitReading::EITHER;
}

std::vector<string> Table::breakCSVLine(const string& line)
{
  std::vector<string> cells;
  std::istringstream in(line);
  string cell;
  // After a final comma getline meets the end of the stream and fails instead of giving an empty
  // cell: "1,,2" gives three cells, "1,2," gives two.
  while (std::getline(in, cell, ','))
    cells.push_back(cell);
  return cells;
}

// Tests the form alone, not the size: a number of thirty digits passes, so callers that convert
// the text must test for overflow themselves.
bool Table::isInt(const string& text)
{
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-'))
    i = 1;
  // Refuses both an empty text and a lone sign.
  if (i == text.size())
    return false;
  // The cast matters because isdigit is undefined for a negative char, which bytes above 127 can
  // be.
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
  // A shift by 32 or more would be undefined for the 32-bit value used below.
  if (n > MAX_BIT_COUNT)
    throw std::invalid_argument("Table::createBitwiseVector: the bit count " + std::to_string(n) +
                                " is above " + std::to_string(MAX_BIT_COUNT) +
                                ", the width of an int");
  const auto bits = static_cast<uint32_t>(value);
  std::vector<double> res(n);
  // The value 5 with n = 4 gives 1, 0, 1, 0. The shift works on an unsigned copy, so negative
  // values yield their two's complement bits: -5 with n = 8 gives 1, 1, 0, 1, 1, 1, 1, 1.
  for (int k = 0; k < n; ++k)
    res[k] = (bits >> k) & 1u;
  return res;
}

// Guards bit counts passed in directly; parseBitLen applies the same limits to header text.
// signedMax relies on them, since its shift by bitLen - 1 needs at least one bit.
void Table::validateBitLen(const string& name, int bitLen)
{
  if (bitLen < 1 || bitLen > MAX_BIT_COUNT)
    throw std::invalid_argument("Table: the bit count " + std::to_string(bitLen) +
                                " of column " + name + " lies outside 1 ... " +
                                std::to_string(MAX_BIT_COUNT));
}

// Gives 127 for 8 bits and 0 for 1 bit. The 64-bit type leaves room for callers to form 2 * max +
// 1, which is 4294967295 for 32 bits.
int64_t Table::signedMax(int bitLen) { return (int64_t(1) << (bitLen - 1)) - 1; }

// Accepts the union of both ranges: -128 ... 255 for 8 bits.
bool Table::fitsEitherReading(int64_t value, int bitLen)
{
  const int64_t max = signedMax(bitLen);
  return value >= -max - 1 && value <= 2 * max + 1;
}

string Table::bothRangesOf(int bitLen)
{
  const int64_t max = signedMax(bitLen);
  return std::to_string(bitLen) + (bitLen == 1 ? " bit" : " bits") + ", which hold " +
         std::to_string(-max - 1) + " ... " + std::to_string(2 * max + 1) + " (" +
         std::to_string(-max - 1) + " ... " + std::to_string(max) + " read as signed, 0 ... " +
         std::to_string(2 * max + 1) + " as unsigned)";
}

string Table::readingRangeOf(BitReading reading, int bitLen)
{
  const int64_t max = signedMax(bitLen);
  return reading == BitReading::SIGNED
             ? "signed, " + std::to_string(-max - 1) + " ... " + std::to_string(max)
             : "unsigned, 0 ... " + std::to_string(2 * max + 1);
}

// Expects a value that has passed fitsEitherReading; it does not notice one that is too large for
// the bits.
BitReading Table::readingNeeded(int64_t value, int bitLen)
{
  return value < 0 ? BitReading::SIGNED
                   : value > signedMax(bitLen) ? BitReading::UNSIGNED : BitReading::EITHER;
}

// An absent entry counts as EITHER. This covers columns set through addColumn, which drops the
// entry, and unknown names, for which nothing is thrown.
BitReading Table::getBitReading(const string& colName) const
{
  const auto it = colNameToReading.find(colName);
  return it == colNameToReading.end() ? BitReading::EITHER : it->second;
}

void Table::validateReading(const string& colName, BitReading needed, const string& value,
                            const char* operation) const
{
  const BitReading taken = getBitReading(colName);
  // Two definite readings that differ are the one case refused. On a signed 8-bit column 251 goes
  // on to the throw, because its bits 11111011 are those of -5; 100 needs no particular reading
  // and passes.
  if (needed == BitReading::EITHER || taken == BitReading::EITHER || needed == taken)
    return;
  // Safe to look up with at: a definite reading comes from the CSV or from a load, and both also
  // record the bit count.
  const int bitLen = colNameToBitLen.at(colName);
  throw std::invalid_argument(
      callName(string("Table::") + operation) + ": the compare value " + value + " lies outside " +
      readingRangeOf(taken, bitLen) + ", the reading of column " + colName + " (it holds " +
      (taken == BitReading::SIGNED ? "negative values" : "values above " +
                                                             std::to_string(signedMax(bitLen))) +
      "), where its bits would match those of another value");
}

std::vector<double> Table::stringToVector(const string& colName, const string& fieldStr) const
{
  return cellValues(colName, fieldStr, "");
}

// Checks in two steps, first the form of the text, then its size. The integer is returned rather
// than its bits because readCsv also needs it to determine the column's reading.
int64_t Table::bitwiseCellValue(const string& colName, const string& cell, const string& where,
                                int bitLen)
{
  // Has to come before the conversion: from_chars stops at the first non-digit and would take
  // "12abc" as 12. It also refuses an empty cell, which makes reading cell[0] below valid.
  if (!isInt(cell))
    throw std::invalid_argument(cellPrefix(where, colName) + "the cell " + CsvText::quote(cell) +
                                " is not a whole base-10 integer, which a bit-encoded column "
                                "holds");
  // Beyond the 64-bit range the value loses bits all the same; from_chars does not read "+".
  int64_t value = 0;
  const char* first = cell.data() + (cell[0] == '+' ? 1 : 0);
  // On overflow from_chars reports an error and leaves value at 0, a number that would fit, so the
  // error code has to be tested as well as the range.
  const std::from_chars_result r = std::from_chars(first, cell.data() + cell.size(), value);
  // Either reading of the bits is accepted; readCsv takes the one the column's values need.
  if (r.ec != std::errc() || !fitsEitherReading(value, bitLen))
    throw std::invalid_argument(cellPrefix(where, colName) + "the value " + cell +
                                " loses bits in " + bothRangesOf(bitLen));
  return value;
}

// Returns one value per tile of the column: one for NUM, the bit count for a bitwise column. An
// unknown column name ends in the std::out_of_range of at.
std::vector<double> Table::cellValues(const string& colName, const string& fieldStr,
                                      const string& where) const
{
  switch (colNameToType.at(colName)) {
  case NUM: {
    string why;
    const std::optional<double> value = CsvText::parseDecimal(fieldStr, why);
    if (!value)
      throw std::invalid_argument(cellPrefix(where, colName) + "the cell " +
                                  CsvText::quote(fieldStr) + " is not a number: " + why);
    return {*value};
  }
  case HYBRID_BITWISE: {
    const int bitLen = colNameToBitLen.at(colName);
    const int64_t value = bitwiseCellValue(colName, fieldStr, where, bitLen);
    return createBitwiseVector(static_cast<int>(static_cast<uint32_t>(value)), bitLen);
  }
  // Reached for the other kinds, such as MASK, which addColumn or a load can give a column.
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
  const string format = "; a header cell is name:type, the type NUM or HYBRID_BITWISE;<bits>";
  try {
    std::map<string, size_t> seen;
    for (size_t i = 0; i < headerCells.size(); ++i) {
      const string& cell = headerCells[i];
      // Cuts at the first colon, so a column name cannot contain one: "a:b:NUM" is column "a" with
      // the type "b:NUM", which is refused.
      size_t delimPos = cell.find(':');
      if (delimPos == string::npos)
        throw std::invalid_argument("Table: the header cell " + CsvText::quote(cell) +
                                    " (column " + std::to_string(i + 1) + ") has no colon" +
                                    format);
      const string columnName = cell.substr(0, delimPos);
      const string type = cell.substr(delimPos + 1);
      // Tested before the table's own columns, because the first of two equal names has already
      // been added by this loop. In the other order the message would blame an existing column
      // instead of naming both positions.
      const auto [earlier, added] = seen.emplace(columnName, i);
      if (!added)
        throw std::invalid_argument("Table: the header names the column " +
                                    CsvText::quote(columnName) + " twice, as columns " +
                                    std::to_string(earlier->second + 1) + " and " +
                                    std::to_string(i + 1));
      if (colNameToCol.count(columnName))
        throw std::invalid_argument("Table: the table already has a column " +
                                    CsvText::quote(columnName));
      if (type.compare(0, BITWISE_TYPE.size(), BITWISE_TYPE) == 0) {
        delimPos = type.find(';');
        if (delimPos == string::npos)
          throw std::invalid_argument("Table: the type " + CsvText::quote(type) + " of column " +
                                      columnName + " has no bit count" + format);
        // The text after the semicolon goes on unchecked; parseBitLen trims and tests it before
        // any column is created.
        addEmptyBitwiseColumn(columnName, HYBRID_BITWISE,
                              parseBitLen(columnName, type.substr(delimPos + 1)));
      } else if (type != NUM_TYPE) {
        throw std::invalid_argument("Table: column " + columnName + " has the type " +
                                    CsvText::quote(type) + ", which is neither NUM nor " +
                                    "HYBRID_BITWISE;<bits>");
      } else {
        addEmptyColumn(columnName, NUM);
      }
    }
  } catch (...) {
    // The saved maps share the Field vectors with the table instead of copying them, which is
    // enough because adding a column leaves existing vectors alone. The readings need no
    // restoring, as nothing in the loop writes them.
    colNameToCol = oldCols;
    colNameToType = oldTypes;
    colNameToBitLen = oldBitLens;
    listOfColumns = oldList;
    throw;
  }
}

int Table::parseBitLen(const string& name, const string& text)
{
  // Blanks around the number are harmless; anything else would be a count guessed at.
  const size_t begin = text.find_first_not_of(" \t");
  const size_t end = text.find_last_not_of(" \t");
  // A text of blanks alone gives an empty string, which isInt refuses below.
  const string digits = begin == string::npos ? string() : text.substr(begin, end - begin + 1);
  int64_t bitLen = 0;
  // Computed before isInt has run, hence the test for emptiness. The sign is skipped because
  // from_chars does not accept "+".
  const char* first = digits.data() + (!digits.empty() && digits[0] == '+' ? 1 : 0);
  if (!isInt(digits))
    throw std::invalid_argument("Table: the bit count " + CsvText::quote(text) + " of column " +
                                name + " is not a whole number");
  // Reading into 64 bits keeps a large count from wrapping into the range: 4294967304 would become
  // 8 in 32 bits. A count such as "-3" passes isInt and is refused here.
  if (std::from_chars(first, digits.data() + digits.size(), bitLen).ec != std::errc() ||
      bitLen < 1 || bitLen > MAX_BIT_COUNT)
    throw std::invalid_argument("Table: the bit count " + digits + " of column " + name +
                                " lies outside 1 ... " + std::to_string(MAX_BIT_COUNT));
  return static_cast<int>(bitLen);
}

void Table::addEmptyColumn(const string& colName, FieldType type)
{
  // A new column starts without Fields, which agrees with the other columns only while there are
  // no batches.
  always_assert_msg(numOfFieldRows == 0, "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(),
                    "column name already exists in map");
  listOfColumns.push_back(colName);
  // A NUM value takes one tile; readCsv sizes its buffer from this count, and saveImpl requires an
  // entry.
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
  // Stands before the first change, so a refused bit count leaves the table as it was.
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
  // Done before any member changes, so a Field of another context leaves the table untouched.
  validateFieldsContext(colValues);
  auto col = std::make_shared<std::vector<Field>>(colValues);
  // An existing column keeps its place in the order and has its contents replaced; a new one goes
  // to the end.
  if (colNameToCol.find(name) == colNameToCol.end())
    listOfColumns.push_back(name);
  // Replaces the whole vector, so references obtained earlier from getColumn or getCellContent for
  // this name must not be used afterwards.
  colNameToCol[name] = col;
  colNameToType[name] = type;
  // Fields from elsewhere: their values, and so their reading, are not known here.
  colNameToReading.erase(name);
}

// Both checks precede the first change. Only Fields and counts are updated; the mask list is left
// to encryptAndAddline.
void Table::addFieldRow(const std::vector<Field>& fieldRowToAdd, int numRows)
{
  always_assert_msg(listOfColumns.size() == fieldRowToAdd.size(), "Incompatible number of columns");
  validateFieldsContext(fieldRowToAdd);
  ++numOfFieldRows;
  // Fields are matched to columns by position in listOfColumns. Growing a vector can move its
  // elements, so references to earlier Fields or their tiles may become invalid.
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
  // The mask is built from this number, so it may not exceed the slots of a tile.
  if (rowsInBatch < 0 || rowsInBatch > slots)
    throw std::invalid_argument("Table::encryptAndAddline: a batch holds 0 to " +
                                std::to_string(slots) + " rows, not " +
                                std::to_string(rowsInBatch));
  // Everything is encrypted before anything is added.
  const Encoder enc(he);
  CTile maskTile(he);
  // For three rows the mask holds 1, 1, 1 and then 0 in the padding slots, which lets a filter
  // exclude them.
  enc.encodeEncrypt(maskTile, std::vector<double>(rowsInBatch, 1.0), -1);
  // One mask object is shared by the Fields of the batch and the mask list, so it is encrypted and
  // stored once.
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
  // The rows added to the table are counted from the first column's first list, while rowsInBatch
  // sets the mask, so callers must keep the two equal, as readCsv does. A batch without columns or
  // lists counts as 0 rows.
  const int rows =
      batch.empty() || batch.front().empty() ? 0 : static_cast<int>(batch.front().front().size());
  // Adding the mask first leaves no stray entry through a refusal in addFieldRow: the column count
  // was asserted above and the Fields were made with this table's context.
  masks.push_back(mask);
  addFieldRow(fields, rows);
}

const std::vector<CTile>& Table::getCellContent(const string& colName, int rowNum) const
{
  auto it = colNameToCol.find(colName);
  if (it == colNameToCol.end())
    throw std::runtime_error("no column with name " + colName);
  // A negative row number converts to a huge index, so at refuses it like one past the end. The
  // returned reference points into the table and lasts until the column is changed.
  return it->second->at(rowNum).getTiles();
}

const std::vector<Field>& Table::column(const string& colName, const char* operation) const
{
  auto it = colNameToCol.find(colName);
  // The caller's name goes into the message, so a refusal shows the operation that was asked for
  // rather than this helper.
  if (it == colNameToCol.end())
    throw std::invalid_argument(callName(string("Table::") + operation) +
                                ": the table has no column " + colName);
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
    // The values are discarded; at is called for its exception. A new column set through addColumn
    // has no bit count and stops the save here, before any output.
    colNameToType.at(entry.first);
    colNameToBitLen.at(entry.first);
  }
  BinIoUtils::writeBool(out, oneSlotRes);
  BinIoUtils::writeInt32(out, numOfFieldRows);
  BinIoUtils::writeInt32(out, numOfRows);
  BinIoUtils::writeSizeT(out, colNameToCol.size());
  // Writes in the map's order, sorted by name, so the original column order is not part of the
  // saved form.
  for (const auto& [name, col] : colNameToCol) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeSizeT(out, col->size());
    for (const Field& f : *col)
      f.save(out);
    BinIoUtils::writeInt32(out, colNameToType.at(name));
    // The reading rides above the bit count, so tables saved before it load as EITHER.
    BinIoUtils::writeInt32(out, colNameToBitLen.at(name) +
                                    READING_UNIT * static_cast<int32_t>(getBitReading(name)));
  }
  // Comes after the columns, and loadImpl reads it at the same place; the order of the writes is
  // the format.
  BinIoUtils::writeBool(out, inverseOptimisation);
  // One test at the end is enough, because a stream that has failed stays in that state through
  // the later writes.
  BinIoUtils::checkStream(out, "Table::saveImpl");
}

// Reads the fields in the order in which saveImpl writes them, into local variables. Each count is
// checked against its limit before it sizes a loop or a reserve, so a damaged stream cannot demand
// unlimited memory.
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
  std::map<string, BitReading> readings;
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
      // Created with this table's context before loading, so the Field belongs to the same context
      // as the table.
      Field f(he);
      f.load(in);
      col->push_back(std::move(f));
    }
    types[name] = static_cast<FieldType>(BinIoUtils::readInt32Checked(in, HYBRID_BITWISE, MASK));
    const int32_t bitsAndReading = BinIoUtils::readInt32Checked(
        in, 1, MAX_BIT_COUNT + READING_UNIT * static_cast<int32_t>(BitReading::UNSIGNED));
    // Undoes the packing of saveImpl: a saved 264 gives 264 % 256 = 8 bits and 264 / 256 = 1 as
    // the reading.
    bitLens[name] = bitsAndReading % READING_UNIT;
    readings[name] = static_cast<BitReading>(bitsAndReading / READING_UNIT);
    // The range check on the packed number cannot replace this one: 256 lies within that range but
    // leaves 0 bits.
    if (bitLens[name] < 1 || bitLens[name] > MAX_BIT_COUNT)
      throw std::runtime_error("Table::loadImpl: column " + name + " has the bit count " +
                               std::to_string(bitLens[name]) + ", outside 1 ... " +
                               std::to_string(MAX_BIT_COUNT));
    cols[name] = col;
  }
  const bool loadedInverse = BinIoUtils::readBool(in);
  std::vector<string> names;
  // The column order after a load is the sorted order of the names, and Fields later passed to
  // addFieldRow have to follow it.
  for (const auto& entry : cols)
    names.push_back(entry.first);

  // Nothing of the table changes before this point, so any earlier throw leaves its previous
  // contents in place.
  oneSlotRes = loadedOneSlotRes;
  numOfFieldRows = loadedFieldRows;
  numOfRows = loadedRows;
  colNameToCol = std::move(cols);
  colNameToType = std::move(types);
  colNameToBitLen = std::move(bitLens);
  colNameToReading = std::move(readings);
  listOfColumns = std::move(names);
  // The old masks belong to the batches just replaced and would not match the loaded ones.
  masks.clear();
  inverseOptimisation = loadedInverse;
}

} // namespace norvanta
