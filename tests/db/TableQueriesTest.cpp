/*
 * Runs Table queries on small encrypted CSV tables and compares the post-processed results with
 * the same sums, counts and deviations computed in the clear. A query goes through three steps:
 * createCompareValue encodes the filter value, the query builds indicators per batch and combines
 * the batches, and a matching postProcess method decrypts and reduces the result. The tests also
 * fix how bits are read, signed or unsigned, which the column and the compare value have to agree
 * on. Further tests check the refusals and their messages, for bad names, types, widths, contexts
 * and empty tables.
 */
#include "norvanta/db/Table.h"

#include "db/DbTestUtils.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <limits>

using namespace norvanta;
using testutil::decryptSlots;
using testutil::encryptSlots;
using testutil::errorOf;
using testutil::tableFromCsv;

namespace {

// Six rows on four slots make two batches, the second with two padding slots. The negative ages
// need the signed reading, and 45 appears once in each batch.
const std::string CSV = "age:HYBRID_BITWISE;8,price:NUM\n"
                        "30,10.5\n45,20\n-2,30\n-56,5.25\n45,7\n17,1\n";
// The ages and the prices.
const std::vector<int> AGES = {30, 45, -2, -56, 45, 17};
// AGES and PRICES repeat the rows of CSV in order; changing one without the others breaks the
// expected results.
const std::vector<double> PRICES = {10.5, 20, 30, 5.25, 7, 1};

// Takes 64-bit numbers because one test stores 4294967295, which does not fit an int.
bool holds(ComparisonType type, int64_t x, int64_t v)
{
  switch (type) {
  case IS_EQUAL:
    return x == v;
  case IS_GREATER:
    return x > v;
  case IS_SMALLER:
    return x < v;
  case IS_GREATER_EQUAL:
    return x >= v;
  case IS_SMALLER_EQUAL:
    return x <= v;
  }
  return false;
}

struct Plain
{
  double sum = 0, sumSquares = 0;
  int count = 0;
};

// The reference result of a filtered query: equality with 45 picks prices 20 and 7, so the sum is
// 27, the sum of squares 449 and the count 2.
Plain plainQuery(ComparisonType type, int v)
{
  Plain p;
  for (size_t r = 0; r < AGES.size(); ++r)
    if (holds(type, AGES[r], v)) {
      p.sum += PRICES[r];
      p.sumSquares += PRICES[r] * PRICES[r];
      ++p.count;
    }
  return p;
}

// The mean of the squares minus the square of the mean; the absolute value keeps a tiny negative
// rounding error out of the square root. n must not be zero. For 1, 2, 3: 14 / 3 - 4 = 0.667,
// whose root is 0.8165.
double stdDev(double s, double s2, double n)
{
  return std::sqrt(std::abs(s2 / n - s * s / (n * n)));
}

class TableQueriesTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = testutil::dbContext(4);
};

} // namespace

TEST_F(TableQueriesTest, EveryQueryMatchesThePlainResult)
{
  // The flag decides whether a total is gathered into one slot or left spread over the slots;
  // post-processing must give the same number either way.
  for (bool oneSlotRes : {false, true}) {
    auto t = tableFromCsv(*he, CSV, oneSlotRes);
    const std::string mode = oneSlotRes ? "one slot" : "all slots";
    Plain all;
    for (double p : PRICES) {
      all.sum += p;
      all.sumSquares += p * p;
    }
    EXPECT_NEAR(all.sum, t->postProcessSumQuery(t->sumQuery("price")), 1e-9) << mode;
    EXPECT_NEAR(all.sumSquares, t->postProcessSumSquaresQuery(t->sumSquaresQuery("price")), 1e-9)
        << mode;
    EXPECT_NEAR(all.sum / 6, t->postProcessAverageQuery(t->averageQuery("price")), 1e-9) << mode;
    EXPECT_NEAR(stdDev(all.sum, all.sumSquares, 6),
                t->postProcessStdDevQuery(t->standardDeviationQuery("price")), 1e-9)
        << mode;

    // 45 occurs twice, -2 and -56 once, and 0 not at all. -56 is also the smallest age, so a
    // filter for smaller ages matches nothing.
    for (int v : {45, -2, 0, -56})
      for (ComparisonType type :
           {IS_EQUAL, IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL}) {
        const Plain p = plainQuery(type, v);
        const Field value = t->createCompareValue(v, "age", true);
        const std::string what = mode + ", type " + std::to_string(type) + ", value " +
                                 std::to_string(v);
        EXPECT_NEAR(p.sum, t->postProcessSumQuery(t->sumQuery("price", "age", value, type)), 1e-9)
            << what;
        EXPECT_NEAR(p.sumSquares,
                    t->postProcessSumSquaresQuery(t->sumSquaresQuery("price", "age", value, type)),
                    1e-9)
            << what;
        EXPECT_EQ(p.count, t->postProcessCountQuery(t->countQuery("age", value, type))) << what;
        // With no matching row the average and deviation would divide by zero; the sums and the
        // count above are still checked for that case.
        if (p.count == 0)
          continue;
        EXPECT_NEAR(p.sum / p.count,
                    t->postProcessAverageQuery(t->averageQuery("price", "age", value, type)), 1e-9)
            << what;
        const auto stdRes = t->standardDeviationQuery("price", "age", value, type);
        // The tolerance is wider because the square root enlarges rounding errors near zero: a
        // filter matching a single row has a variance of 0, and an error of 1e-13 there becomes
        // about 3e-7.
        EXPECT_NEAR(stdDev(p.sum, p.sumSquares, p.count), t->postProcessStdDevQuery(stdRes), 1e-6)
            << what;
      }
  }
}

TEST_F(TableQueriesTest, ResultsHaveTheShapesOfTheirQueries)
{
  auto t = tableFromCsv(*he, CSV);
  const Field value = t->createCompareValue(45, "age", true);
  const Field count = t->countQuery("age", value, IS_EQUAL);
  EXPECT_EQ(INDICATORS, count.getType());
  // The result keeps the mask of the first batch.
  EXPECT_EQ(t->getMasks()[0].get(), count.getMask().get());
  // Without the one-slot reduction the total is spread over the slots: 45 is rows 1 and 4.
  testutil::expectNear({1, 1, 0, 0}, decryptSlots(count.getTiles()[0]), 1e-9);
  // The Fields are the sum and the count; the deviation adds the sum of squares between them, so
  // their order matters to post-processing.
  EXPECT_EQ(2u, t->averageQuery("price", "age", value, IS_EQUAL).size());
  EXPECT_EQ(3u, t->standardDeviationQuery("price", "age", value, IS_EQUAL).size());
  // Without a filter the row count is known in the clear, so the second part of the result is a
  // plain number and not an encrypted Field.
  EXPECT_EQ(6, t->averageQuery("price").second);

  // A table of one batch sums to a copy of its only Field.
  auto one = tableFromCsv(*he, "v:NUM\n1\n2\n3\n");
  const Field sum = one->sumQuery("v");
  // The three rows stay in their slots, and the fourth slot is padding and reads 0. Nothing is
  // added up until post-processing.
  testutil::expectNear({1, 2, 3, 0}, decryptSlots(sum.getTiles()[0]), 1e-12);
  EXPECT_NEAR(0.8165, one->postProcessStdDevQuery(one->standardDeviationQuery("v")), 1e-4);
}

TEST_F(TableQueriesTest, PostProcessingRoundsCountsAndReadsSlotsByMode)
{
  // Tables with a header and no rows are enough here: post-processing uses the table's context and
  // mode, not its data.
  auto spread = tableFromCsv(*he, "v:NUM\n", false);
  auto oneSlot = tableFromCsv(*he, "v:NUM\n", true);
  const Field res(*he, encryptSlots(*he, {1, 2, 3, 0}), nullptr, NUM);
  // The spread mode adds the slots, 1 + 2 + 3 + 0 = 6, while the one-slot mode below reads slot 0
  // alone and gets 1.
  EXPECT_NEAR(6, spread->postProcessSumQuery(res), 1e-12);
  EXPECT_NEAR(1, oneSlot->postProcessSumQuery(res), 1e-12);
  // Counts are rounded to the nearest integer with halves going away from zero, so that noise in
  // an encrypted count does not change it: 2.49 gives 2 and -2.5 gives -3.
  for (auto [decrypted, expected] : std::vector<std::pair<double, int>>{{2.5, 3}, {2.49, 2},
                                                                        {-0.4, 0}, {-2.5, -3}})
    EXPECT_EQ(expected, spread->postProcessCountQuery(
                            Field(*he, encryptSlots(*he, {decrypted}), nullptr, INDICATORS)))
        << decrypted;
  const Field sums(*he, encryptSlots(*he, {6}), nullptr, NUM);
  const Field squares(*he, encryptSlots(*he, {14}), nullptr, NUM);
  const Field three(*he, encryptSlots(*he, {3}), nullptr, INDICATORS);
  EXPECT_NEAR(0.8165, spread->postProcessStdDevQuery({sums, squares, three}), 1e-4);
  // The same deviation through the other overload, where the count is the plain number 3 and not a
  // third Field.
  EXPECT_NEAR(0.8165, spread->postProcessStdDevQuery({{sums, squares}, 3}), 1e-4);
  EXPECT_NEAR(2, spread->postProcessAverageQuery({sums, three}), 1e-12);

  EXPECT_EQ("Table::postProcessStdDevQuery: the query result holds 2 Fields where 3 are needed",
            errorOf<std::invalid_argument>(
                [&] { spread->postProcessStdDevQuery(std::vector<Field>{sums, squares}); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] {
              spread->postProcessAverageQuery(std::vector<Field>{sums});
            }));
  EXPECT_NE("<no throw>",
            errorOf<std::runtime_error>([&] { spread->postProcessSumQuery(Field(*he)); }));
  // 1e12 is beyond the range of an int, so the count is refused and not converted.
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>([&] {
              spread->postProcessCountQuery(
                  Field(*he, encryptSlots(*he, {1e12}), nullptr, INDICATORS));
            }));
  auto other = testutil::dbContext(4);
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] {
              spread->postProcessSumQuery(Field(*other, encryptSlots(*other, {1}), nullptr, NUM));
            }));
}

TEST_F(TableQueriesTest, CompareValuesHoldTheBitsOfTheirForm)
{
  // A compare value repeats its bit in every slot so that each row meets the same value. This
  // checks that and returns one bit per tile, lowest first.
  auto bitsOf = [](const Field& f) {
    std::vector<double> res;
    for (const CTile& c : f.getTiles()) {
      const auto slots = decryptSlots(c);
      for (double s : slots)
        EXPECT_EQ(slots[0], s);
      res.push_back(slots[0]);
    }
    return res;
  };
  // An empty CSV gives a table without columns, which still suffices for compare values made with
  // an explicit bit count. The last argument chooses whether they are stored complemented.
  auto inverted = tableFromCsv(*he, "", false, true);
  auto plain = tableFromCsv(*he, "", false, false);
  // Unsigned, -5 stands for its magnitude 5, which is 0101: lowest bit first 1, 0, 1, 0, and
  // complemented 0, 1, 0, 1.
  const Field v = inverted->createCompareValue(-5, 4, false);
  EXPECT_EQ(HYBRID_BITWISE, v.getType());
  EXPECT_FALSE(v.getMask());
  EXPECT_EQ((std::vector<double>{0, 1, 0, 1}), bitsOf(v));
  EXPECT_EQ((std::vector<double>{1, 0, 1, 0}), bitsOf(plain->createCompareValue(-5, 4, false)));
  // Signed, -5 in four bits is 1011, so the bits are 1, 1, 0, 1 from the lowest up.
  EXPECT_EQ((std::vector<double>{1, 1, 0, 1}), bitsOf(plain->createCompareValue(-5, 4, true)));
  // -1 has all 32 bits set, so its complement is 32 zeros. This is the widest form accepted; 33
  // bits are refused below.
  EXPECT_EQ(std::vector<double>(32, 0),
            bitsOf(inverted->createCompareValue(-1, 32, true)));
  EXPECT_THROW(plain->createCompareValue(1, 33, true), std::invalid_argument);
}

// Only a bit-encoded column gives a compare value its bit count: a NUM column keeps a
// placeholder of one bit, which must not turn into a one-bit value.
TEST_F(TableQueriesTest, ACompareValueNeedsABitEncodedColumn)
{
  auto t = tableFromCsv(*he, CSV);
  EXPECT_EQ("Table::createCompareValue: column price is a NUM column, which has no bit count; "
            "a compare value needs a bit-encoded (HYBRID_BITWISE) column or a bit count",
            errorOf<std::invalid_argument>([&] { t->createCompareValue(1, "price", false); }));
  EXPECT_EQ("Table::createCompareValue: the table has no column weight",
            errorOf<std::invalid_argument>([&] { t->createCompareValue(1, "weight", false); }));
  // The column's declared width gives the value its eight tiles, with no bit count passed by the
  // caller.
  EXPECT_EQ(8u, t->createCompareValue(1, "age", false).getTiles().size());
}

// A column takes the reading its values need and order comparisons read its bits so: in
// 8 bits a stored 200 is 200 in a column of the unsigned reading, not -56, and a compare
// value the column's reading holds compares as itself, whichever way it was made. The
// same after the table is saved and loaded, and over several batches.
TEST_F(TableQueriesTest, ComparisonsReadTheBitsAsTheColumnDoes)
{
  struct Case
  {
    std::string header;
    std::vector<int64_t> values;
    std::vector<int> compareValues;
  };
  // The values decide the reading of each column: 200 in 8 bits forces unsigned, -5 forces signed,
  // and 0, 3, 7 in 4 bits fit both. That is why the fifth case can be compared with anything from
  // -8 to 15.
  const std::vector<Case> cases = {
      {"d:HYBRID_BITWISE;8", {10, 200, 250}, {0, 10, 100, 127, 128, 200, 250, 255}},
      {"d:HYBRID_BITWISE;12", {50, 1000, 2047, 2048, 4000}, {0, 49, 2047, 2048, 2500, 4095}},
      {"d:HYBRID_BITWISE;8", {3, 5, 5, -5}, {-128, -6, -5, 0, 5, 127}},
      {"d:HYBRID_BITWISE;8", {-128, -1, 0, 1, 127}, {-128, -1, 0, 1, 127}},
      {"d:HYBRID_BITWISE;4", {0, 3, 7, 7}, {-8, -1, 0, 7, 8, 15}},
      {"d:HYBRID_BITWISE;1", {0, 1, 1}, {0, 1}},
      {"d:HYBRID_BITWISE;32", {0, 7, 2147483648, 4294967295}, {0, 7, 2147483647}},
  };
  for (const Case& c : cases) {
    std::string csv = c.header + ",p:NUM\n";
    // The second column holds the row number from 1, so its sum shows which rows matched where a
    // count would only tell how many.
    for (size_t r = 0; r < c.values.size(); ++r)
      csv += std::to_string(c.values[r]) + "," + std::to_string(r + 1) + "\n";
    auto t = tableFromCsv(*he, csv);
    Table loaded(*he);
    std::stringstream saved;
    t->save(saved);
    loaded.load(saved);
    // The loaded table must behave like the one built from the CSV, which requires the reading of
    // the column to be part of the saved form.
    for (const Table* table : {t.get(), &loaded})
      for (int v : c.compareValues)
        for (bool isSigned : {false, true})
          for (ComparisonType type :
               {IS_EQUAL, IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL}) {
            // The expected numbers come from the 64-bit values themselves, so a stored 200 counts
            // as 200 and not as the -56 its bits would be when signed.
            int count = 0;
            double sum = 0;
            for (size_t r = 0; r < c.values.size(); ++r)
              if (holds(type, c.values[r], v)) {
                ++count;
                sum += r + 1;
              }
            SCOPED_TRACE(csv + (table == t.get() ? "" : "loaded, ") + "type " +
                         std::to_string(type) + ", value " + std::to_string(v) +
                         (isSigned ? ", signed" : ""));
            // With a column name isSigned must not change the result, so both settings are held to
            // the same expected numbers.
            const Field value = table->createCompareValue(v, "d", isSigned);
            EXPECT_EQ(count, table->postProcessCountQuery(table->countQuery("d", value, type)));
            EXPECT_NEAR(sum, table->postProcessSumQuery(table->sumQuery("p", "d", value, type)),
                        1e-9);
          }
  }
}

// The form with a bit count keeps its magnitude rule, and its value then needs the
// unsigned reading when it lies above the signed range: the query reads it so.
TEST_F(TableQueriesTest, ACompareValueMadeWithABitCountComparesInTheReadingItNeeds)
{
  // Each value lies in 0 ... 127, where both readings agree, so the column leaves the reading to
  // the compare value.
  auto t = tableFromCsv(*he, "b:HYBRID_BITWISE;8\n3\n5\n5\n127\n");
  auto count = [&](int v, ComparisonType type, bool isSigned) {
    const Field value = t->createCompareValue(v, 8, isSigned);
    return t->postProcessCountQuery(t->countQuery("b", value, type));
  };
  // In 8 bits 200 read as signed would be -56, and all four rows would be greater. Reading it as
  // unsigned gives none.
  EXPECT_EQ(0, count(200, IS_GREATER, false));
  EXPECT_EQ(4, count(200, IS_SMALLER, false));
  EXPECT_EQ(0, count(-128, IS_GREATER, false)); // its magnitude, 128
  // Signed, -128 is the smallest 8-bit value, so all four rows lie above it; the unsigned call
  // before it compares with 128 and finds none.
  EXPECT_EQ(4, count(-128, IS_GREATER, true));
  EXPECT_EQ(2, count(-5, IS_EQUAL, false));     // its magnitude, 5
  EXPECT_EQ(0, count(-5, IS_EQUAL, true));
  // 200 is above 127 and fits the unsigned reading alone, a signed -5 fits the signed one alone,
  // and its magnitude 5 fits both.
  EXPECT_EQ(BitReading::UNSIGNED, t->createCompareValue(200, 8, false).getBitReading());
  EXPECT_EQ(BitReading::SIGNED, t->createCompareValue(-5, 8, true).getBitReading());
  EXPECT_EQ(BitReading::EITHER, t->createCompareValue(-5, 8, false).getBitReading());
  // Copying a Field must keep the reading, or a copied compare value would be compared the wrong
  // way without notice.
  EXPECT_EQ(BitReading::UNSIGNED, Field(t->createCompareValue(200, 8, false)).getBitReading());

  const std::string bits =
      " loses bits in 8 bits, which hold -128 ... 255 (-128 ... 127 read as signed, 0 ... 255 as "
      "unsigned)";
  struct Case
  {
    int value;
    bool isSigned;
    std::string message;
  };
  // Each value is just outside the accepted limits: 256 is one above 255 and -129 one below -128.
  // The magnitude is taken before the check, so an unsigned -256 is refused as 256.
  const std::vector<Case> refused = {
      {256, false, "the compare value 256" + bits},
      {-129, true, "the compare value -129" + bits},
      {-256, false, "the compare value 256 (the magnitude of -256, as it is unsigned)" + bits},
  };
  for (const Case& c : refused)
    EXPECT_EQ("Table::createCompareValue: " + c.message,
              errorOf<std::invalid_argument>(
                  [&] { t->createCompareValue(c.value, 8, c.isSigned); }))
        << c.value;
  EXPECT_EQ("Table::createCompareValue: the compare value 256 loses bits in 8 bits, which hold "
            "-128 ... 255 (-128 ... 127 read as signed, 0 ... 255 as unsigned) of column b",
            errorOf<std::invalid_argument>([&] { t->createCompareValue(256, "b", false); }));
  // With a column name a negative value is not turned into its magnitude, even though isSigned is
  // false: 129 would have fitted, but -129 does not.
  EXPECT_EQ("Table::createCompareValue: the compare value -129 loses bits in 8 bits, which hold "
            "-128 ... 255 (-128 ... 127 read as signed, 0 ... 255 as unsigned) of column b",
            errorOf<std::invalid_argument>([&] { t->createCompareValue(-129, "b", false); }));

  // A comparison asked to read the bits one way refuses a value marked for the other.
  const Field& column = t->getColumn("b").front();
  // The column itself would allow either reading; the conflict is between the value's mark and the
  // reading passed explicitly to createIndicator.
  EXPECT_EQ("Field::createIndicator: the compare value 200 needs the unsigned reading of its "
            "bits, while the comparison reads them as signed",
            errorOf<std::invalid_argument>([&] {
              column.createIndicator(t->createCompareValue(200, 8, false), true, IS_GREATER,
                                     false, BitReading::SIGNED);
            }));
}

// A column takes the reading its CSV values show; a compare value that reading cannot
// hold would match another value's bits (251 those of -5), so it is refused, whichever
// way the compare value was made, and the reading survives a save and load.
TEST_F(TableQueriesTest, CompareValuesOutsideTheReadingOfTheColumnAreRefused)
{
  // Whatever building the table writes to stderr is kept out of the test's output; its text is not
  // checked.
  testing::internal::CaptureStderr();
  // -5 and 251 have the same eight bits, 11111011. Column s is read as signed because of -5, u as
  // unsigned because of 251, and e holds nothing that settles it.
  auto t = tableFromCsv(*he, "s:HYBRID_BITWISE;8,u:HYBRID_BITWISE;8,e:HYBRID_BITWISE;8\n"
                             "3,3,3\n5,5,5\n-5,251,0\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(BitReading::SIGNED, t->getBitReading("s"));
  EXPECT_EQ(BitReading::UNSIGNED, t->getBitReading("u"));
  EXPECT_EQ(BitReading::EITHER, t->getBitReading("e"));
  Table loaded(*he);
  std::stringstream saved;
  t->save(saved);
  loaded.load(saved);
  const std::string signedCol = " lies outside signed, -128 ... 127, the reading of column s (it "
                                "holds negative values), where its bits would match those of "
                                "another value";
  const std::string unsignedCol = " lies outside unsigned, 0 ... 255, the reading of column u (it "
                                  "holds values above 127), where its bits would match those of "
                                  "another value";
  struct Case
  {
    std::string column;
    int value;
    bool isSigned;
    std::string message;
  };
  // A negative value stands for itself in a column's form, whatever isSigned says: -5,
  // not its magnitude, in the column of -5, and refused in the column of 251.
  const std::vector<Case> cases = {
      {"s", 251, false, "the compare value 251" + signedCol},
      {"s", -5, false, ""},
      {"u", -5, true, "the compare value -5" + unsignedCol},
      {"u", -5, false, "the compare value -5" + unsignedCol},
      {"u", 251, false, ""},
      {"e", 251, false, ""},
      {"e", -5, true, ""},
      {"e", -5, false, ""},
  };
  for (const Table* table : {t.get(), &loaded})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.column + " " + std::to_string(c.value) + (c.isSigned ? " signed" : ""));
      // An empty message marks an accepted value. It matches one row in s and u, but none in e,
      // which holds 3, 5 and 0.
      if (c.message.empty()) {
        const Field v = table->createCompareValue(c.value, c.column, c.isSigned);
        EXPECT_EQ(c.column == "e" ? 0 : 1,
                  table->postProcessCountQuery(table->countQuery(c.column, v, IS_EQUAL)));
        continue;
      }
      EXPECT_EQ("Table::createCompareValue: " + c.message,
                errorOf<std::invalid_argument>(
                    [&] { table->createCompareValue(c.value, c.column, c.isSigned); }));
      // Made with a bit count, the value carries its reading to the query (a negative one
      // only when signed: else it is its magnitude).
      if (c.value > 0 || c.isSigned) {
        // The bit count alone does not tell which column is meant, so the value is created without
        // complaint and the query is where it is refused, with the same text under another method
        // name.
        const Field byBits = table->createCompareValue(c.value, 8, c.isSigned);
        EXPECT_EQ("Table::countQuery: " + c.message,
                  errorOf<std::invalid_argument>(
                      [&] { table->countQuery(c.column, byBits, IS_GREATER); }));
      }
    }
}

// Their first tile holds the lowest bit only: a sum over it would be a wrong number
// given without a word (253 for ages summing to 26,975).
TEST_F(TableQueriesTest, SumsOverABitEncodedColumnAreRefusedByName)
{
  // One batch, where nothing else refused the sum.
  auto t = tableFromCsv(*he, "age:HYBRID_BITWISE;8,price:NUM\n30,1\n45,2\n");
  // With two batches another check could refuse the sum first, so the test makes sure there is
  // just one.
  ASSERT_EQ(1, t->getNumOfFieldRows());
  const Field value = t->createCompareValue(45, "age", true);
  const std::string message = ": column age is bit-encoded (HYBRID_BITWISE;8), which serves "
                              "comparisons only; sums, averages and deviations need a NUM column";
  // The four aggregates are listed without and with a filter. The filter on age is itself valid;
  // it is age as the summed column that is refused.
  const std::vector<std::pair<std::string, std::function<void()>>> queries = {
      {"sumQuery", [&] { t->sumQuery("age"); }},
      {"sumSquaresQuery", [&] { t->sumSquaresQuery("age"); }},
      {"averageQuery", [&] { t->averageQuery("age"); }},
      {"standardDeviationQuery", [&] { t->standardDeviationQuery("age"); }},
      {"sumQuery", [&] { t->sumQuery("age", "age", value, IS_EQUAL); }},
      {"sumSquaresQuery", [&] { t->sumSquaresQuery("age", "age", value, IS_GREATER); }},
      {"averageQuery", [&] { t->averageQuery("age", "age", value, IS_SMALLER); }},
      {"standardDeviationQuery",
       [&] { t->standardDeviationQuery("age", "age", value, IS_EQUAL); }},
  };
  // The message opens with the method the caller used, so an average must not report the sum it is
  // built from.
  for (const auto& [operation, query] : queries)
    EXPECT_EQ("Table::" + operation + message, errorOf<std::invalid_argument>(query)) << operation;
}

TEST_F(TableQueriesTest, CountsNeverIncludePaddingSlots)
{
  auto t = tableFromCsv(*he, CSV);
  // Every padding slot holds 0, which is >= 0, yet only real rows count.
  const Field zero = t->createCompareValue(0, "age", true);
  // Ages 30, 45, 45 and 17 count. Without the mask the two padding slots of the second batch would
  // make it 6, and the equality below would find 2 instead of 0.
  EXPECT_EQ(4, t->postProcessCountQuery(t->countQuery("age", zero, IS_GREATER_EQUAL)));
  EXPECT_EQ(0, t->postProcessCountQuery(t->countQuery("age", zero, IS_EQUAL)));
}

TEST_F(TableQueriesTest, WithoutTheInverseOptimisationOnlyEqualityFilters)
{
  // The last argument turns the complemented form off. Compare values are then stored plain, which
  // equality can use but the order relations cannot.
  auto t = tableFromCsv(*he, CSV, false, false);
  const Field value = t->createCompareValue(45, "age", true);
  EXPECT_EQ(2, t->postProcessCountQuery(t->countQuery("age", value, IS_EQUAL)));
  EXPECT_NEAR(27, t->postProcessSumQuery(t->sumQuery("price", "age", value, IS_EQUAL)), 1e-9);
  // The count and the sum queries word this refusal differently, so code that matches on the text
  // has to know both.
  EXPECT_EQ("comparison is supported only with optimization",
            errorOf<std::runtime_error>([&] { t->countQuery("age", value, IS_GREATER); }));
  EXPECT_EQ("Compare is supported only with optimization",
            errorOf<std::runtime_error>([&] { t->sumQuery("price", "age", value, IS_SMALLER); }));
  EXPECT_EQ("Compare is supported only with optimization", errorOf<std::runtime_error>([&] {
              t->sumSquaresQuery("price", "age", value, IS_GREATER);
            }));
  // The average sums first, and the sum refuses after its indicators.
  EXPECT_EQ("Compare is supported only with optimization", errorOf<std::runtime_error>([&] {
              t->averageQuery("price", "age", value, IS_GREATER_EQUAL);
            }));
  // The direct per-batch steps do not refuse.
  EXPECT_EQ(2u, t->createIndicatorsForCol("age", value, IS_GREATER, false).size());
}

TEST_F(TableQueriesTest, AFilterThatMatchesNothingGivesZeroAndNoAverage)
{
  auto t = tableFromCsv(*he, CSV);
  // 100 lies above the largest age, 45, so no indicator is set.
  const Field value = t->createCompareValue(100, "age", true);
  EXPECT_EQ(0, t->postProcessCountQuery(t->countQuery("age", value, IS_GREATER)));
  const double avg = t->postProcessAverageQuery(t->averageQuery("price", "age", value, IS_GREATER));
  // The average divides a zero sum by a zero count; callers have to expect a NaN or an infinity
  // for an empty match, not an exception.
  EXPECT_TRUE(std::isnan(avg) || std::isinf(avg)) << avg;
}

TEST_F(TableQueriesTest, BadQueriesAreRefusedBeforeAnyWork)
{
  auto t = tableFromCsv(*he, CSV);
  const Field value = t->createCompareValue(45, "age", true);
  // A value of four bits against the eight-bit column. It is well formed on its own, so the
  // mismatch shows up once the two are compared.
  const Field narrow = t->createCompareValue(5, 4, true);
  EXPECT_EQ("Table::sumQuery: the table has no column weight",
            errorOf<std::invalid_argument>([&] { t->sumQuery("weight"); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] { t->sumSquaresQuery("weight"); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>(
                              [&] { t->sumQuery("weight", "age", value, IS_EQUAL); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>(
                              [&] { t->sumSquaresQuery("weight", "age", value, IS_EQUAL); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] {
              t->standardDeviationQuery("weight", "age", value, IS_EQUAL);
            }));
  EXPECT_EQ("Table::countQuery: the table has no column height",
            errorOf<std::invalid_argument>([&] { t->countQuery("height", value, IS_EQUAL); }));
  // Refusals inside the per-batch loop reach the caller.
  EXPECT_EQ("Field::createIndicator: the field holds 8 bit tiles but the compare value holds 4: "
            "a compare value must have the bit count of the column",
            errorOf<std::invalid_argument>([&] { t->countQuery("age", narrow, IS_GREATER); }));
  // 45 in plain numeric form, as a caller might pass it without createCompareValue.
  const Field numValue(*he, encryptSlots(*he, {45, 45, 45, 45}), nullptr, NUM);
  const std::string numColumn = "Table::countQuery: column price is a NUM column, which has no "
                                "bits to compare; a comparison needs a bit-encoded "
                                "(HYBRID_BITWISE) column";
  // The column is judged before the value: both a numeric and a bit-encoded value get the message
  // about the NUM column.
  EXPECT_EQ(numColumn,
            errorOf<std::invalid_argument>([&] { t->countQuery("price", numValue, IS_EQUAL); }));
  EXPECT_EQ(numColumn,
            errorOf<std::invalid_argument>([&] { t->countQuery("price", value, IS_EQUAL); }));
  EXPECT_EQ("Table::countQuery: the compare value is not bit-encoded; make it with "
            "Table::createCompareValue",
            errorOf<std::invalid_argument>([&] { t->countQuery("age", numValue, IS_EQUAL); }));
  // There must be one indicator per batch, and six rows on four slots make two. The next call
  // passes the right number but null pointers, which are refused as well.
  EXPECT_EQ("Table::multIndicators: 0 indicators were given for the 2 batches of the table",
            errorOf<std::invalid_argument>([&] { t->multIndicators("price", {}); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>(
                              [&] { t->multIndicators("price", {nullptr, nullptr}); }));

  // A header without rows leaves no batch to query. That is a state of the table and not a bad
  // argument, hence std::runtime_error here instead of std::invalid_argument.
  auto empty = tableFromCsv(*he, "age:HYBRID_BITWISE;8,price:NUM\n");
  EXPECT_EQ("Table::sumQuery: the table holds no batch of rows to query",
            errorOf<std::runtime_error>([&] { empty->sumQuery("price"); }));
  EXPECT_NE("<no throw>",
            errorOf<std::runtime_error>([&] { empty->standardDeviationQuery("price"); }));
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>(
                              [&] { empty->countQuery("age", value, IS_GREATER); }));
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>(
                              [&] { empty->averageQuery("price", "age", value, IS_EQUAL); }));

  // The second table has the same content and an equally configured context, so the foreign
  // context of the value is what the query refuses.
  auto other = testutil::dbContext(4);
  auto foreign = tableFromCsv(*other, CSV);
  const Field foreignValue = foreign->createCompareValue(45, "age", true);
  EXPECT_NE("<no throw>",
            errorOf<std::invalid_argument>([&] { t->countQuery("age", foreignValue, IS_EQUAL); }));
}
