#pragma once

#include "norvanta/db/ComparisonType.h"
#include "norvanta/db/Field.h"
#include "norvanta/db/FieldType.h"
#include "norvanta/base/Saveable.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class HeContext;

/// An encrypted table: named columns whose values are encrypted row by row, read from a
/// CSV stream whose header gives each column's name and type, and queried by encrypted
/// sums, sums of squares, counts, averages and standard deviations, each optionally
/// filtered by an encrypted comparison of a bit-encoded column with an encrypted
/// constant. Saved under the class name "Table".
///
/// Rows are packed into batches of B = he.slotCount() rows: row r lies in batch r / B at
/// slot r mod B, and each column holds one Field per batch. A NUM column's Field has one
/// tile; a HYBRID_BITWISE column of n bits has n tiles, tile k holding bit k of each
/// row's integer in n-bit two's complement. Such a column holds every integer that n
/// bits hold in either reading, -2^(n-1) ... 2^n - 1. A column takes one reading
/// (BitReading): signed when the CSV gives it a negative value, unsigned when it gives
/// one above 2^(n-1) - 1 (both at once are refused, as -5 and 251 would share their
/// bits), either way when all its values fit both; the saved form keeps it. Order
/// comparisons read the bits by the column's reading (with n = 8 a stored 200 compares as
/// 200 in a column of the unsigned reading), and in a column of either reading by the
/// reading the compare value needs; equality compares the bits as they are. A compare
/// value that the column's reading cannot hold is refused rather than matched to another
/// value's bits.
/// Bit-encoded columns are only compared: sums, averages and deviations over them are
/// refused, naming NUM, the type that supports them. Every batch
/// has a MASK Field, 1 in the slots of real rows and 0 after them, which all Fields of the
/// batch refer to. Padding slots hold 0 in every column.
///
/// CSV: lines end at a line feed, a carriage return before it dropped, and a UTF-8
/// byte-order mark before the header is dropped; cells are cut at every comma, without
/// quoting or trimming. The header's cells are name:type, type "NUM" or
/// "HYBRID_BITWISE;<bits>" with a whole bit count of 1 to 32 (blanks around it allowed).
/// A blank data line is skipped; every other line has one cell per column. A NUM cell
/// must be wholly a finite decimal number (blanks around it allowed), a HYBRID_BITWISE
/// cell a whole base-10 integer that its bits hold.
///
/// Queries run on ciphertexts only and return encrypted Fields; the post-processing
/// operations decrypt them, which needs the secret key. The per-batch steps run in an
/// OpenMP loop over the batches and rethrow the first error of any iteration. The
/// refusals of Field's bitwise arithmetic arrive as character strings (see Field).
class Table : public Saveable
{
public:
  /// The most columns that a load accepts.
  static constexpr uint64_t MAX_COLUMNS = 10000;
  /// The most Fields per column that a load accepts.
  static constexpr uint64_t MAX_FIELDS_PER_COLUMN = 100000;
  /// The longest column name that a load accepts.
  static constexpr int64_t MAX_NAME_LENGTH = 10240;
  /// The widest bit-encoded column: bit k of a 32-bit int is defined for k below 32.
  static constexpr int MAX_BIT_COUNT = 32;

  /// Builds the table from `csv`, positioned at the header; an empty stream gives a table
  /// without columns. The table is built only when the whole stream is read.
  /// @throws std::invalid_argument for a bad header, as buildColumnNamesAndTypes; naming
  ///         the line and both counts for a line whose cell count differs from the
  ///         header's; naming the line, the column and the cell for a NUM cell that is not
  ///         wholly a finite decimal number or a bitwise cell that is not a whole integer;
  ///         naming the line, the column and both ranges for a bitwise value that loses
  ///         bits; as the encryption does.
  Table(const HeContext& he, std::istream& csv, bool oneSlotRes, bool inverseOptimisation);

  /// An empty table with no columns and no rows.
  explicit Table(const HeContext& he, bool oneSlotRes = false, bool inverseOptimisation = true);

  ~Table() override;

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // ---------------------------------------------------------------- CSV helpers

  /// The cells of a line, cut at every comma: adjacent commas give an empty cell, a
  /// comma at the end adds none, an empty line has none.
  static std::vector<std::string> breakCSVLine(const std::string& line);

  /// Whether `text` is non-empty, begins with "+", "-" or a digit and is wholly a base-10
  /// integer.
  static bool isInt(const std::string& text);

  /// The n low bits of `value`, least significant first, as 0.0 or 1.0.
  /// @throws std::length_error for a negative n; std::invalid_argument for n above 32.
  static std::vector<double> createBitwiseVector(int value, int n);

  /// The values of one cell of column `colName`: the number of a NUM cell, the bits of
  /// a HYBRID_BITWISE cell.
  /// @throws std::out_of_range for an unknown column; std::runtime_error "unsupported
  ///         field type" for a column of another type; as the constructor does for the
  ///         cell (without a line).
  std::vector<double> stringToVector(const std::string& colName, const std::string& fieldStr) const;

  // ---------------------------------------------------------------- building

  /// Creates one empty column per header cell; all or none.
  /// @throws std::invalid_argument, quoting the cell or naming the column, for a cell
  ///         without a colon, a name given twice or already in the table, a type other
  ///         than NUM and HYBRID_BITWISE;<bits>, a bitwise type without a semicolon, a bit
  ///         count that is not a whole number or lies outside 1 ... 32.
  void buildColumnNamesAndTypes(const std::vector<std::string>& headerCells);

  /// Adds an empty column with bit count 1.
  /// @throws assert_error "Can't add empty column if the table is not empty" once there
  ///         are batches, "column name already exists in map" for a known name.
  void addEmptyColumn(const std::string& name, FieldType type);

  /// Adds an empty bitwise column of `bitLen` bits; neither the name nor the row count is
  /// tested.
  /// @throws assert_error "method supports HYBRID_BITWISE only" for another type;
  ///         std::invalid_argument naming the column for a bit count outside 1 ... 32.
  void addEmptyBitwiseColumn(const std::string& name, FieldType type, int bitLen);

  /// Sets column `name` to copies of `colValues` (one per batch) with kind `type`; a new
  /// name is appended to the column list and gets no bit count.
  /// @throws assert_error "Incompatible number of rows" unless there is one Field per
  ///         batch; std::invalid_argument for a Field of another context.
  void addColumn(const std::string& name, const std::vector<Field>& colValues, FieldType type);

  /// Appends a batch: copies of the Fields, one per column in column order, and
  /// `numRows` rows (-1: a full batch).
  /// @throws assert_error "Incompatible number of columns" unless there is one Field per
  ///         column; std::invalid_argument for a Field of another context.
  void addFieldRow(const std::vector<Field>& fieldRowToAdd, int numRows = -1);

  /// Encrypts one batch and appends it with its mask: `batch` holds for each column (in
  /// column order) its value lists (one per tile), each with one value per row.
  /// @throws assert_error "Something is wrong with the size of the vector" when a value
  ///         list is longer than the slot count or the batch has not one entry per column;
  ///         std::invalid_argument for `rowsInBatch` outside 0 ... slotCount; as the
  ///         encryption does. Nothing is added then.
  void encryptAndAddline(const std::vector<std::vector<std::vector<double>>>& batch,
                         int rowsInBatch);

  // ---------------------------------------------------------------- access

  /// The tiles of batch `rowNum` of column `colName`.
  /// @throws std::runtime_error "no column with name <name>"; std::out_of_range for a
  ///         batch index outside the column.
  const std::vector<CTile>& getCellContent(const std::string& colName, int rowNum) const;

  /// The context of the table's Fields.
  const HeContext& getHeContext() const { return he; }
  /// The number of data rows.
  int getNumOfRows() const { return numOfRows; }
  /// The number of batches.
  int getNumOfFieldRows() const { return numOfFieldRows; }
  /// The column names in column order.
  const std::vector<std::string>& getColumnNames() const { return listOfColumns; }
  /// The Fields of a column, one per batch.
  /// @throws std::invalid_argument for an unknown column.
  const std::vector<Field>& getColumn(const std::string& colName) const;
  /// The kind of a column. @throws std::invalid_argument for an unknown column.
  FieldType getColumnType(const std::string& colName) const;
  /// The bit count of a column. @throws std::invalid_argument when it has none.
  int getBitLen(const std::string& colName) const;
  /// How a column's bits read as integers, as its CSV values showed; EITHER for any
  /// other column and for those of tables saved before the reading was kept.
  BitReading getBitReading(const std::string& colName) const;
  /// The masks of the batches built here, in batch order (a loaded table has none).
  const std::vector<std::shared_ptr<Field>>& getMasks() const { return masks; }
  /// Whether query results are reduced into every slot.
  bool getOneSlotRes() const { return oneSlotRes; }
  /// Whether compare values and equality use the complemented form.
  bool getInverseOptimization() const { return inverseOptimisation; }
  void setInverseOptimization(bool flag) { inverseOptimisation = flag; }

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override;

  // ---------------------------------------------------------------- queries

  /// A HYBRID_BITWISE Field without mask of `bitLen` tiles, tile k holding bit k of
  /// `valueToSeek` in every slot: a negative value compares as its magnitude unless
  /// `isSigned` (it is negated first), and the bits are complemented when the inverse
  /// optimisation is on. A value above 2^(bitLen-1) - 1, and a negative one, is marked
  /// with the reading it needs (in memory, see Field::getBitReading): order comparisons
  /// read its bits so, and a query refuses it on a column read the other way.
  /// @throws std::invalid_argument naming the value and both ranges when the (negated)
  ///         value loses bits, that is lies outside -2^(bitLen-1) ... 2^bitLen - 1; as
  ///         createBitwiseVector does for bitLen; as the encryption does.
  Field createCompareValue(int valueToSeek, int bitLen, bool isSigned) const;

  /// As above, with the bit count of column `columnName`, except that a negative value
  /// stands for itself whatever `isSigned` says: the column tells how its bits read, and
  /// as a magnitude the value would match another one (5 for -5).
  /// @throws std::invalid_argument naming the column when the table has no such column or
  ///         it is not bit-encoded (a NUM column); naming the column and its range when
  ///         the value needs the reading the column does not take (251 for a signed 8-bit
  ///         column, -5 for an unsigned one); as above, naming the column.
  Field createCompareValue(int valueToSeek, const std::string& columnName, bool isSigned) const;

  /// One INDICATORS Field per batch: column `colName` compared with `valToCompare` by `ct`,
  /// multiplied by the batch's mask when `multByMask` is set.
  /// @throws std::invalid_argument for an unknown column, and naming the value and the
  ///         column when `valToCompare` is marked with the reading the column does not
  ///         take; as Field::createIndicator.
  std::vector<std::shared_ptr<Field>> createIndicatorsForCol(const std::string& colName,
                                                             const Field& valToCompare,
                                                             ComparisonType ct,
                                                             bool multByMask) const;

  /// One Field per batch: the batch of column `colName` multiplied by its indicator.
  /// @throws std::invalid_argument for an unknown column, an empty indicator pointer, or
  ///         unless there is one indicator per batch; as Field::multByIndicator.
  std::vector<std::shared_ptr<Field>>
  multIndicators(const std::string& colName,
                 const std::vector<std::shared_ptr<Field>>& indicators) const;

  // Unfiltered queries; each throws std::invalid_argument for an unknown column or a
  // bit-encoded one (naming it and NUM) and std::runtime_error for a table without
  // batches, before any work.

  /// The column summed over the batches (and over the slots with oneSlotRes).
  Field sumQuery(const std::string& fieldToSum) const;
  /// The squares of the column summed likewise.
  Field sumSquaresQuery(const std::string& sumSquaresField) const;
  /// (sumQuery, number of rows).
  std::pair<Field, int> averageQuery(const std::string& averageField) const;
  /// ((sumQuery, sumSquaresQuery), number of rows).
  std::pair<std::vector<Field>, int> standardDeviationQuery(const std::string& stdDevField) const;

  // Filtered queries over the rows where column fieldToCompare stands in relation ct to
  // compareValue (from createCompareValue of a table with the same inverse optimisation).
  // Besides the errors of createIndicatorsForCol and multIndicators, and those of the
  // unfiltered queries for the summed column (a bit-encoded one refused before any work)
  // and an empty table, order relations without
  // the inverse optimisation throw std::runtime_error: countQuery "comparison is
  // supported only with optimization" first of all, sumSquaresQuery "Compare is supported
  // only with optimization" first of all, sumQuery the same text after it computed the
  // indicators and products.

  /// The column summed over the matching rows.
  Field sumQuery(const std::string& fieldToSum, const std::string& fieldToCompare,
                 const Field& compareValue, ComparisonType ct) const;
  /// The squares of the column summed over the matching rows.
  Field sumSquaresQuery(const std::string& sumSquaresField, const std::string& fieldToCompare,
                        const Field& compareValue, ComparisonType ct) const;
  /// The number of matching rows; padding slots never count.
  Field countQuery(const std::string& fieldToCompare, const Field& compareValue,
                   ComparisonType ct) const;
  /// (filtered sum, count).
  std::vector<Field> averageQuery(const std::string& averageField,
                                  const std::string& fieldToCompare, const Field& compareValue,
                                  ComparisonType ct) const;
  /// (filtered sum, filtered sum of squares, count).
  std::vector<Field> standardDeviationQuery(const std::string& stdDevField,
                                            const std::string& fieldToCompare,
                                            const Field& compareValue, ComparisonType ct) const;

  // Post-processing by the holder of the secret key. Each decrypts with the table's
  // context and throws std::invalid_argument for a result of another context or a vector
  // shorter than its query returns, std::runtime_error for a result without a tile or
  // when the context cannot decrypt.

  /// Slot 0 with oneSlotRes, else the sum of all slots.
  double postProcessSumQuery(const Field& res) const;
  /// As postProcessSumQuery.
  double postProcessSumSquaresQuery(const Field& res) const;
  /// postProcessSumQuery rounded to the nearest integer, halves away from zero.
  /// @throws std::runtime_error when that is not a finite number within the int range.
  int postProcessCountQuery(const Field& res) const;
  /// S / n; a count of 0 gives an infinity or NaN.
  double postProcessAverageQuery(const std::pair<Field, int>& res) const;
  /// S / n with n the decrypted count.
  double postProcessAverageQuery(const std::vector<Field>& res) const;
  /// The population standard deviation sqrt(|S2 / n - S^2 / n^2|).
  double postProcessStdDevQuery(const std::pair<std::vector<Field>, int>& res) const;
  /// As above, with n the decrypted count.
  double postProcessStdDevQuery(const std::vector<Field>& res) const;

protected:
  /// @throws std::out_of_range when a column has no type or bit count (nothing written).
  void saveImpl(std::ostream& out) const override;
  /// Reads into a fresh state and replaces what the table held only when all is read.
  /// @throws std::runtime_error for counts above the limits, a name too long or repeated,
  ///         a column whose Field count is not the batch count, a kind or bit count out of
  ///         range, as Field::load, or on a short read.
  void loadImpl(std::istream& in) override;

private:
  const HeContext& he;
  bool oneSlotRes;
  int numOfFieldRows = 0;
  int numOfRows = 0;
  std::map<std::string, std::shared_ptr<std::vector<Field>>> colNameToCol;
  std::vector<std::shared_ptr<Field>> masks;
  std::map<std::string, FieldType> colNameToType;
  std::map<std::string, int> colNameToBitLen;
  std::map<std::string, BitReading> colNameToReading;
  std::vector<std::string> listOfColumns;
  bool inverseOptimisation;

  static void validateBitLen(const std::string& name, int bitLen);
  // The bit count of a header's bitwise type, from the text after its semicolon.
  static int parseBitLen(const std::string& name, const std::string& text);
  // For bitLen in 1 ... 32: the largest signed value; whether value lies in the range of
  // either reading (-2^(n-1) ... 2^n - 1); that range as text for a message.
  static int64_t signedMax(int bitLen);
  static bool fitsEitherReading(int64_t value, int bitLen);
  static std::string bothRangesOf(int bitLen);
  // "signed, -128 ... 127" for 8 bits.
  static std::string readingRangeOf(BitReading reading, int bitLen);
  // The reading that value needs in bitLen bits: SIGNED below 0, UNSIGNED above the
  // signed range, else EITHER.
  static BitReading readingNeeded(int64_t value, int bitLen);
  // Refuses `value` (as text) needing `needed` in column colName, unless its reading agrees.
  void validateReading(const std::string& colName, BitReading needed, const std::string& value,
                       const char* operation) const;
  // The column compared in a filtered query, refused with `operation` named when unknown
  // or of a reading that the compare value does not take.
  const std::vector<Field>& validateComparison(const std::string& colName,
                                               const Field& valToCompare,
                                               const char* operation) const;
  // Everything that a filtered query that runs others (average, deviation) refuses, in
  // its own name, before the first of them runs.
  void validateFilteredQuery(const std::string& summed, const std::string& compared,
                             const Field& compareValue, ComparisonType ct,
                             const char* operation) const;
  // Counts a query's buffers against the memory budget for as long as the returned
  // hold lives: `tiles` ciphertexts of the top chain index beside the backend's
  // workspace (HeContext::getWorkspaceBytes), refused with `operation` named when
  // they cannot fit.
  std::shared_ptr<void> holdQueryMemory(const char* operation, uint64_t tiles) const;
  // The ciphertexts a filtered query on `compared` keeps at once: an indicator and a
  // product per batch of rows, and each thread's bits in flight.
  uint64_t filteredQueryTiles(const std::string& compared) const;
  // Refuses a bit-encoded column, whose bits no sum adds up.
  const std::vector<Field>& summedColumn(const std::string& colName, const char* operation) const;
  // The integer of a bitwise cell; `where` ("line 5") leads a refusal's text when not
  // empty.
  static int64_t bitwiseCellValue(const std::string& colName, const std::string& cell,
                                  const std::string& where, int bitLen);
  void readCsv(std::istream& csv);
  // As stringToVector; `where` ("line 5") leads a refusal's text when not empty.
  std::vector<double> cellValues(const std::string& colName, const std::string& cell,
                                 const std::string& where) const;
  // `column`, when not empty, is named in the refusal.
  void validateCompareValue(int valueToSeek, int bitLen, bool isSigned,
                            const std::string& column) const;
  Field encryptCompareValue(int valueToSeek, int bitLen, bool isSigned) const;
  const std::vector<Field>& column(const std::string& colName, const char* operation) const;
  void validateHasBatches(const char* operation) const;
  void validateFieldsContext(const std::vector<Field>& fields) const;
  // Adds the Fields in order into the first and reduces the sum over the slots with
  // oneSlotRes.
  Field reduce(const std::vector<const Field*>& fields) const;
  double decryptSum(const Field& res) const;
};

} // namespace norvanta
