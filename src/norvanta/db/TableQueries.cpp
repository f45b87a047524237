/*
 * Runs sum, count, average, sum-of-squares and standard-deviation queries over encrypted columns
 * and turns their encrypted results into plain numbers. A filtered query compares a bit-encoded
 * column with a compare value to get one indicator Field per batch of rows; a sum multiplies its
 * NUM column by them batch by batch, while a count adds the indicators themselves. An unfiltered
 * query adds the column's batches directly, and averages and deviations pair that with the plain
 * row count. Column and batch checks run before memory is reserved, and the reservation lasts
 * until the query returns. Division and square root wait until after decryption, in the
 * postProcess methods, which rely on the order in which the query methods place their Fields.
 */
#include "norvanta/db/Table.h"
#include "norvanta/base/CallNames.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace norvanta {

using std::string;

namespace {

// The pointers borrow from the given vector, so it must outlive them and must not grow while they
// are in use. Both overloads exist so that reduce can take table columns and freshly computed
// results alike without copying a ciphertext.
std::vector<const Field*> pointersTo(const std::vector<Field>& fields)
{
  std::vector<const Field*> res;
  res.reserve(fields.size());
  for (const Field& f : fields)
    res.push_back(&f);
  return res;
}

// Ownership stays with the shared pointers. A caller may pass a temporary vector, as countQuery
// does, because it lives until the end of the full expression and so past the reduce call that
// reads the pointers.
std::vector<const Field*> pointersTo(const std::vector<std::shared_ptr<Field>>& fields)
{
  std::vector<const Field*> res;
  res.reserve(fields.size());
  for (const auto& f : fields)
    res.push_back(f.get());
  return res;
}

// Guards the indexing in the postProcess methods: extra Fields are accepted, fewer than needed are
// refused.
void validateResultCount(const std::vector<Field>& res, size_t needed, const char* operation)
{
  if (res.size() < needed)
    throw std::invalid_argument(callName(string("Table::") + operation) +
                                ": the query result holds " +
                                std::to_string(res.size()) + " Fields where " +
                                std::to_string(needed) + " are needed");
}

} // namespace

// reduce starts from the first batch, so a table without batches has to be refused before any
// query gets that far. This is a runtime_error and not an invalid_argument because the state of
// the table is at fault, not what the caller passed.
void Table::validateHasBatches(const char* operation) const
{
  if (numOfFieldRows == 0)
    throw std::runtime_error(callName(string("Table::") + operation) +
                             ": the table holds no batch of rows to query");
}

// The returned reference points into the table, so nothing is copied. Several callers ignore it
// and use the call purely as a check. The operation name goes into the error text, so pass the
// query the user called.
const std::vector<Field>& Table::summedColumn(const string& colName, const char* operation) const
{
  const std::vector<Field>& col = column(colName, operation);
  // Its first tile holds only the lowest bit: a sum of it would be a wrong number.
  if (getColumnType(colName) == HYBRID_BITWISE)
    throw std::invalid_argument(callName(string("Table::") + operation) + ": column " + colName +
                                " is bit-encoded (HYBRID_BITWISE;" +
                                std::to_string(colNameToBitLen.at(colName)) +
                                "), which serves comparisons only; sums, averages and "
                                "deviations need a NUM column");
  return col;
}

// Reserves room for the given number of ciphertexts plus the backend's workspace. The reservation
// lasts as long as the returned pointer, so a caller must keep it in a named local until its work
// is done. Null means that nothing was reserved.
std::shared_ptr<void> Table::holdQueryMemory(const char* operation, uint64_t tiles) const
{
  // An empty context's ciphertexts hold nothing to count.
  if (he.getTraits().isDebugEmpty())
    return nullptr;
  // The size of a ciphertext is measured on a real one, encrypted at the top of the modulus chain,
  // where ciphertexts are largest.
  CTile probe(he);
  Encoder(he).encodeEncrypt(probe, 0.0, he.getTopChainIndex());
  // A negative estimate is raised to 0 first, since converting it to unsigned would give a huge
  // size. The floor then applies when the estimate comes out too small.
  const uint64_t tile = std::max<uint64_t>(
      std::max<int64_t>(probe.getEstimatedMemoryUsageBytes(), 0), he.getCiphertextFloorBytes());
  const uint64_t workspace = he.getWorkspaceBytes();
  // Saturates instead of wrapping: a product past 64 bits would otherwise look like a small
  // request. The test for zero tiles also keeps the division valid.
  const uint64_t buffers = tiles != 0 && tile > UINT64_MAX / tiles ? UINT64_MAX : tiles * tile;
  return std::make_shared<MemoryBudget::Hold>(
      "The buffers of " + callName(string("Table::") + operation) + " (" + std::to_string(tiles) +
          " ciphertexts of " + std::to_string(tile) + " bytes) and the backend's workspace (" +
          std::to_string(workspace) + " bytes)",
      MemoryBudget::sum(buffers, workspace), he.getLibraryName());
}

// Checks both sides of a comparison before any homomorphic work: the column must be bit-encoded,
// the compare value too, and their bit readings must agree. Returns a reference to the table's own
// column.
const std::vector<Field>& Table::validateComparison(const string& colName,
                                                 const Field& valToCompare,
                                                 const char* operation) const
{
  const std::vector<Field>& col = column(colName, operation);
  // Comparisons run on bits: both sides must carry them.
  if (getColumnType(colName) != HYBRID_BITWISE)
    throw std::invalid_argument(callName(string("Table::") + operation) + ": column " + colName +
                                " is a NUM column, which has no bits to compare; a comparison "
                                "needs a bit-encoded (HYBRID_BITWISE) column");
  if (!valToCompare.isBitWise())
    throw std::invalid_argument(callName(string("Table::") + operation) +
                                ": the compare value is not bit-encoded; make it with " +
                                callName("Table::createCompareValue"));
  // A compare value marked EITHER means the same number in both readings, so there is nothing to
  // match against the column.
  if (valToCompare.getBitReading() != BitReading::EITHER)
    validateReading(colName, valToCompare.getBitReading(), valToCompare.getBitReadingValue(),
                    operation);
  return col;
}

// Runs the checks of a composite query up front under its own name. Otherwise a bad argument would
// surface from an inner sumQuery or countQuery, with an error naming a call the user never made.
void Table::validateFilteredQuery(const string& summed, const string& compared,
                                  const Field& compareValue, ComparisonType ct,
                                  const char* operation) const
{
  summedColumn(summed, operation);
  validateHasBatches(operation);
  validateComparison(compared, compareValue, operation);
  // Equality works with or without the inverse optimisation; the other comparison types need it.
  if (ct != IS_EQUAL && !inverseOptimisation)
    throw std::runtime_error("Compare is supported only with optimization");
}

// Estimates the ciphertexts alive at the peak of a filtered query. Two per batch cover an
// indicator and its product, which exist together while a sum is built; each thread adds scratch
// space for the compared bits plus two. With 3 batches, 8 bits and 4 threads that is 2 * 3 + 4 *
// (8 + 2) = 46.
uint64_t Table::filteredQueryTiles(const string& compared) const
{
  const auto bits = colNameToBitLen.find(compared);
  // A column without an entry, or with a bit count below 1, is counted as one bit, so the thread
  // term never drops out.
  const uint64_t bitLen = bits == colNameToBitLen.end() ? 1 : uint64_t(std::max(bits->second, 1));
  const uint64_t threads = static_cast<uint64_t>(MemoryBudget::openMpThreadsThatFit());
  return 2 * uint64_t(numOfFieldRows) + threads * (bitLen + 2);
}

// Needs at least one Field, since front() on an empty vector is undefined; the queries ensure it
// through validateHasBatches. The addition is slot by slot: batches (1, 2) and (3, 4) give (4, 6),
// and the total of 10 still has to be gathered across the slots.
Field Table::reduce(const std::vector<const Field*>& fields) const
{
  // Works on a copy, because the pointers may refer to the table's own columns, which a query must
  // not change.
  Field res(*fields.front());
  for (size_t i = 1; i < fields.size(); ++i)
    res.sumWithOtherField(*fields[i]);
  // This flag must agree with decryptSum: with it the total is read from slot 0, without it the
  // slots are added after decryption.
  if (oneSlotRes)
    res.innerSum();
  return res;
}

namespace {

// The value that a compare value's bits carry: the magnitude of a negative unsigned one.
int64_t encodedValue(int valueToSeek, bool isSigned)
{
  // Widening to 64 bits before negating matters for the lowest int: -2147483648 becomes
  // 2147483648, which an int cannot hold.
  return valueToSeek < 0 && !isSigned ? -int64_t(valueToSeek) : valueToSeek;
}

// Text for error messages. An unsigned -5 reads "5 (the magnitude of -5, as it is unsigned)", so
// the user recognises the number they passed; a value encoded as given prints plainly.
string describedValue(int valueToSeek, bool isSigned)
{
  const int64_t v = encodedValue(valueToSeek, isSigned);
  return v == valueToSeek ? std::to_string(v)
                          : std::to_string(v) + " (the magnitude of " +
                                std::to_string(valueToSeek) + ", as it is unsigned)";
}

} // namespace

// Refuses a value that the given number of bits cannot carry in either reading, before anything is
// encrypted. An empty column name only leaves the column out of the message.
void Table::validateCompareValue(int valueToSeek, int bitLen, bool isSigned,
                                 const string& column) const
{
  if (bitLen < 1 || bitLen > MAX_BIT_COUNT)
    return; // createBitwiseVector refuses the bit count
  if (fitsEitherReading(encodedValue(valueToSeek, isSigned), bitLen))
    return;
  throw std::invalid_argument(callName("Table::createCompareValue") + ": the compare value " +
                              describedValue(valueToSeek, isSigned) + " loses bits in " +
                              bothRangesOf(bitLen) +
                              (column.empty() ? string() : " of column " + column));
}

Field Table::createCompareValue(int valueToSeek, int bitLen, bool isSigned) const
{
  validateCompareValue(valueToSeek, bitLen, isSigned, "");
  return encryptCompareValue(valueToSeek, bitLen, isSigned);
}

// Does the encryption for both createCompareValue overloads and relies on them having checked the
// value against the bit count.
Field Table::encryptCompareValue(int valueToSeek, int bitLen, bool isSigned) const
{
  NorvantaTimer::ScopedPush section("Table::createCompareValue");
  // In unsigned arithmetic, so that the lowest int negates without overflow.
  auto v = static_cast<uint32_t>(valueToSeek);
  if (valueToSeek < 0 && !isSigned)
    v = 0u - v;
  // With the inverse optimisation the compare value is stored complemented: 5, ending in bits
  // 0101, is encrypted as a pattern ending in 1010. createIndicatorsForCol passes the same flag on
  // to the comparison, so the two have to stay in step.
  if (inverseOptimisation)
    v = ~v;
  const std::vector<double> bits = createBitwiseVector(static_cast<int>(v), bitLen);
  const Encoder enc(he);
  std::vector<CTile> tiles;
  tiles.reserve(bits.size());
  // Each bit gets a tile of its own with that bit repeated in every slot, so one compare value can
  // be matched against a whole batch of rows at once.
  for (double bit : bits) {
    tiles.emplace_back(he);
    enc.encodeEncrypt(tiles.back(), std::vector<double>(he.slotCount(), bit), -1);
  }
  Field res(he, tiles, nullptr, HYBRID_BITWISE);
  // The reading is derived from the value before complementing, since that is the number the user
  // is comparing with.
  const int64_t encoded = encodedValue(valueToSeek, isSigned);
  // Its bits stand for this value only in the reading it needs: an order comparison
  // reads them so, and a column of the other reading refuses it.
  res.setBitReading(readingNeeded(encoded, bitLen), describedValue(valueToSeek, isSigned));
  return res;
}

Field Table::createCompareValue(int valueToSeek, const string& columnName, bool isSigned) const
{
  // Called for its check alone: an unknown column should be reported here, before its type and bit
  // count are looked up.
  column(columnName, "createCompareValue");
  // Only a bit-encoded column declares a bit count; the others keep a placeholder of one
  // bit, which must not turn into a one-bit value.
  if (getColumnType(columnName) != HYBRID_BITWISE)
    throw std::invalid_argument(callName("Table::createCompareValue") + ": column " + columnName +
                                " is a NUM column, which has no bit count; a compare value "
                                "needs a bit-encoded (HYBRID_BITWISE) column or a bit count");
  const int bitLen = colNameToBitLen.at(columnName);
  // A column says how its values read, so a negative value stands for itself: as a
  // magnitude it would match a value the user did not ask for (5 for -5), and a column
  // of the unsigned reading refuses it below.
  const bool asSigned = isSigned || valueToSeek < 0;
  validateCompareValue(valueToSeek, bitLen, asSigned, columnName);
  validateReading(columnName, readingNeeded(encodedValue(valueToSeek, asSigned), bitLen),
                  describedValue(valueToSeek, asSigned), "createCompareValue");
  return encryptCompareValue(valueToSeek, bitLen, asSigned);
}

// Builds one indicator Field per batch, in batch order, which multIndicators relies on when it
// pairs them with another column. multByMask is set for counts, where an indicator is itself the
// thing added up, and left off for sums.
std::vector<std::shared_ptr<Field>> Table::createIndicatorsForCol(const string& colName,
                                                                  const Field& valToCompare,
                                                                  ComparisonType ct,
                                                                  bool multByMask) const
{
  const std::vector<Field>& col =
      validateComparison(colName, valToCompare, "createIndicatorsForCol");
  // Order comparisons read the bits as the column's values need; a column of values that
  // fit both readings leaves it to the compare value.
  const BitReading reading = getBitReading(colName);
  // Sized in advance so that each thread writes only its own element and no lock is needed.
  std::vector<std::shared_ptr<Field>> res(numOfFieldRows);
  // An exception must not leave an OpenMP region, or the program terminates. The catcher holds it
  // inside the loop and rethrows it afterwards, before a vector with null entries could be
  // returned.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < numOfFieldRows; ++i)
    catcher.run([&] {
      res[i] = std::make_shared<Field>(col.at(i).createIndicator(
          valToCompare, inverseOptimisation, ct, multByMask, reading));
    });
  catcher.rethrow();
  return res;
}

std::vector<std::shared_ptr<Field>>
Table::multIndicators(const string& colName,
                      const std::vector<std::shared_ptr<Field>>& indicators) const
{
  // The column is only read; the products go into new Fields, so the table stays as it was.
  const std::vector<Field>& col = column(colName, "multIndicators");
  if (indicators.size() != static_cast<size_t>(numOfFieldRows))
    throw std::invalid_argument(callName("Table::multIndicators") + ": " +
                                std::to_string(indicators.size()) +
                                " indicators were given for the " +
                                std::to_string(numOfFieldRows) + " batches of the table");
  // The loop below dereferences each pointer, so an empty one is reported here with its index.
  for (size_t i = 0; i < indicators.size(); ++i)
    if (!indicators[i])
      throw std::invalid_argument(callName("Table::multIndicators") + ": indicator " +
                                  std::to_string(i) +
                                  " is empty");
  std::vector<std::shared_ptr<Field>> res(numOfFieldRows);
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < numOfFieldRows; ++i)
    catcher.run([&] {
      res[i] = std::make_shared<Field>(col.at(i).multByIndicatorsAndMutate(*indicators[i]));
    });
  catcher.rethrow();
  return res;
}

// ---------------------------------------------------------------- unfiltered

Field Table::sumQuery(const string& fieldToSum) const
{
  NorvantaTimer::ScopedPush section("Table::sumQuery");
  const std::vector<Field>& col = summedColumn(fieldToSum, "sumQuery");
  validateHasBatches("sumQuery");
  // Two ciphertexts suffice whatever the number of batches, because reduce adds them into a single
  // copy.
  const auto hold = holdQueryMemory("sumQuery", 2);
  return reduce(pointersTo(col));
}

Field Table::sumSquaresQuery(const string& sumSquaresField) const
{
  NorvantaTimer::ScopedPush section("Table::sumSquaresQuery");
  const std::vector<Field>& col = summedColumn(sumSquaresField, "sumSquaresQuery");
  validateHasBatches("sumSquaresQuery");
  // One square per batch stays alive until reduce has finished, hence the count grows with the
  // table here.
  const auto hold = holdQueryMemory("sumSquaresQuery", uint64_t(numOfFieldRows) + 2);
  std::vector<Field> squares;
  squares.reserve(col.size());
  // Multiplying a batch by itself squares it slot by slot. The vector is complete before
  // pointersTo takes addresses into it.
  for (const Field& f : col)
    squares.push_back(f.multByIndicatorsAndMutate(f));
  return reduce(pointersTo(squares));
}

std::pair<Field, int> Table::averageQuery(const string& averageField) const
{
  // Refused in the words of the call made, before the queries it runs.
  summedColumn(averageField, "averageQuery");
  validateHasBatches("averageQuery");
  // Without a filter the divisor is the table's plain row count, so no encrypted count is needed;
  // the division waits for postProcessAverageQuery.
  return {sumQuery(averageField), numOfRows};
}

std::pair<std::vector<Field>, int> Table::standardDeviationQuery(const string& stdDevField) const
{
  summedColumn(stdDevField, "standardDeviationQuery");
  validateHasBatches("standardDeviationQuery");
  std::vector<Field> res;
  // The order is fixed: the sum first, then the sum of squares. postProcessStdDevQuery reads them
  // by index.
  res.push_back(sumQuery(stdDevField));
  res.push_back(sumSquaresQuery(stdDevField));
  return {std::move(res), numOfRows};
}

// ---------------------------------------------------------------- filtered

Field Table::countQuery(const string& fieldToCompare, const Field& compareValue,
                        ComparisonType ct) const
{
  NorvantaTimer::ScopedPush section("Table::countQuery");
  if (ct != IS_EQUAL && !inverseOptimisation)
    throw std::runtime_error("comparison is supported only with optimization");
  validateHasBatches("countQuery");
  validateComparison(fieldToCompare, compareValue, "countQuery");
  const auto hold = holdQueryMemory("countQuery", filteredQueryTiles(fieldToCompare));
  // The masks keep the padding slots of a partial last batch out of the count.
  return reduce(pointersTo(createIndicatorsForCol(fieldToCompare, compareValue, ct, true)));
}

// Multiplies each batch by its indicator, which leaves matching values as they are and turns the
// others into 0, then adds the batches.
Field Table::sumQuery(const string& fieldToSum, const string& fieldToCompare,
                      const Field& compareValue, ComparisonType ct) const
{
  NorvantaTimer::ScopedPush section("Table::sumQuery");
  summedColumn(fieldToSum, "sumQuery");
  validateHasBatches("sumQuery");
  validateComparison(fieldToCompare, compareValue, "sumQuery");
  const auto hold = holdQueryMemory("sumQuery", filteredQueryTiles(fieldToCompare));
  const auto products =
      multIndicators(fieldToSum, createIndicatorsForCol(fieldToCompare, compareValue, ct, false));
  if (ct != IS_EQUAL && !inverseOptimisation)
    throw std::runtime_error("Compare is supported only with optimization");
  // Padding slots hold 0 in every column, so no mask is needed for a sum.
  return reduce(pointersTo(products));
}

Field Table::sumSquaresQuery(const string& sumSquaresField, const string& fieldToCompare,
                             const Field& compareValue, ComparisonType ct) const
{
  NorvantaTimer::ScopedPush section("Table::sumSquaresQuery");
  if (ct != IS_EQUAL && !inverseOptimisation)
    throw std::runtime_error("Compare is supported only with optimization");
  summedColumn(sumSquaresField, "sumSquaresQuery");
  validateHasBatches("sumSquaresQuery");
  validateComparison(fieldToCompare, compareValue, "sumSquaresQuery");
  const auto hold = holdQueryMemory("sumSquaresQuery", filteredQueryTiles(fieldToCompare));
  const auto products = multIndicators(
      sumSquaresField, createIndicatorsForCol(fieldToCompare, compareValue, ct, false));
  // The value squared times the indicator squared, which is the indicator again.
  for (const auto& p : products)
    p->multByIndicator(*p);
  return reduce(pointersTo(products));
}

std::vector<Field> Table::averageQuery(const string& averageField, const string& fieldToCompare,
                                       const Field& compareValue, ComparisonType ct) const
{
  validateFilteredQuery(averageField, fieldToCompare, compareValue, ct, "averageQuery");
  // Returns the sum, then the count. The two queries run one after the other and each reserves its
  // own memory, so the first reservation is released before the second is made.
  std::vector<Field> res;
  res.push_back(sumQuery(averageField, fieldToCompare, compareValue, ct));
  res.push_back(countQuery(fieldToCompare, compareValue, ct));
  return res;
}

std::vector<Field> Table::standardDeviationQuery(const string& stdDevField,
                                                 const string& fieldToCompare,
                                                 const Field& compareValue,
                                                 ComparisonType ct) const
{
  validateFilteredQuery(stdDevField, fieldToCompare, compareValue, ct, "standardDeviationQuery");
  // Reuses the average query for the sum and the count, so only the squares remain to be computed.
  std::vector<Field> avg = averageQuery(stdDevField, fieldToCompare, compareValue, ct);
  std::vector<Field> res;
  // The order becomes sum, sum of squares, count, which differs from the average's layout: the
  // count moves from index 1 to index 2.
  res.push_back(std::move(avg[0]));
  res.push_back(sumSquaresQuery(stdDevField, fieldToCompare, compareValue, ct));
  res.push_back(std::move(avg[1]));
  return res;
}

// ---------------------------------------------------------------- post-processing

double Table::decryptSum(const Field& res) const
{
  he.validateSameContext(res.getHeContext(), "query result");
  if (res.getTiles().empty())
    throw std::runtime_error("Table: the query result holds no tile to decrypt");
  const std::vector<double> slots = Encoder(he).decryptDecodeDouble(res.getTiles().front());
  // innerSum has already gathered the total, so adding the slots as well would count it more than
  // once.
  if (oneSlotRes)
    return slots.at(0);
  double sum = 0.0;
  for (double v : slots)
    sum += v;
  return sum;
}

double Table::postProcessSumQuery(const Field& res) const { return decryptSum(res); }

double Table::postProcessSumSquaresQuery(const Field& res) const { return decryptSum(res); }

// Decrypted slots are doubles and may sit slightly off a whole number, so the count is rounded:
// 41.9998 becomes 42.
int Table::postProcessCountQuery(const Field& res) const
{
  const double rounded = std::round(decryptSum(res));
  // Written as a negated comparison so that NaN is refused too, since any comparison with it is
  // false. The range has to be checked first because casting an out-of-range double to int is
  // undefined.
  if (!(std::abs(rounded) <= std::numeric_limits<int>::max()))
    throw std::runtime_error(callName("Table::postProcessCountQuery") + ": the decrypted count " +
                             std::to_string(rounded) + " is not a number of rows");
  return static_cast<int>(rounded);
}

// The row count is converted to double, so the quotient keeps its fraction: a sum of 30 over 4
// rows gives 7.5.
double Table::postProcessAverageQuery(const std::pair<Field, int>& res) const
{
  return postProcessSumQuery(res.first) / res.second;
}

// Expects the sum at index 0 and the count at index 1, as the filtered averageQuery returns them.
// The division is in floating point, so when no row matched the result is NaN or infinite, not a
// trap.
double Table::postProcessAverageQuery(const std::vector<Field>& res) const
{
  validateResultCount(res, 2, "postProcessAverageQuery");
  return postProcessSumQuery(res[0]) / postProcessCountQuery(res[1]);
}

namespace {

// The mean of the squares minus the square of the mean, rooted. For values 1 and 3, s = 4, s2 = 10
// and n = 2, so 10 / 2 - 16 / 4 = 1 and the deviation is 1. Taking n as a double keeps n * n from
// overflowing an int, which 50000 rows would already do.
double populationStdDev(double s, double s2, double n)
{
  // When the values are nearly equal, small errors can push the difference just below zero; the
  // absolute value keeps the root from returning NaN.
  return std::sqrt(std::abs(s2 / n - s * s / (n * n)));
}

} // namespace

// For unfiltered results: two Fields, with the plain row count as the divisor.
double Table::postProcessStdDevQuery(const std::pair<std::vector<Field>, int>& res) const
{
  validateResultCount(res.first, 2, "postProcessStdDevQuery");
  return populationStdDev(postProcessSumQuery(res.first[0]),
                          postProcessSumSquaresQuery(res.first[1]), res.second);
}

// For filtered results: the third Field holds the encrypted count of matching rows, which is
// decrypted and rounded before it is used as the divisor.
double Table::postProcessStdDevQuery(const std::vector<Field>& res) const
{
  validateResultCount(res, 3, "postProcessStdDevQuery");
  return populationStdDev(postProcessSumQuery(res[0]), postProcessSumSquaresQuery(res[1]),
                          postProcessCountQuery(res[2]));
}

} // namespace norvanta
