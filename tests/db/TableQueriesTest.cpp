#include "norvanta/db/Table.h"

#include "db/DbTestUtils.h"
#include "hebase/utils/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <limits>

using namespace norvanta;
using testutil::assertionOf;
using testutil::decryptSlots;
using testutil::encryptSlots;
using testutil::errorOf;
using testutil::tableFromCsv;

namespace {

const std::string CSV = "age:HYBRID_BITWISE;8,price:NUM\n"
                        "30,10.5\n45,20\n-2,30\n-56,5.25\n45,7\n17,1\n";
// The ages and the prices.
const std::vector<int> AGES = {30, 45, -2, -56, 45, 17};
const std::vector<double> PRICES = {10.5, 20, 30, 5.25, 7, 1};

bool holds(ComparisonType type, int x, int v)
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
        if (p.count == 0)
          continue;
        EXPECT_NEAR(p.sum / p.count,
                    t->postProcessAverageQuery(t->averageQuery("price", "age", value, type)), 1e-9)
            << what;
        const auto stdRes = t->standardDeviationQuery("price", "age", value, type);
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
  EXPECT_EQ(2u, t->averageQuery("price", "age", value, IS_EQUAL).size());
  EXPECT_EQ(3u, t->standardDeviationQuery("price", "age", value, IS_EQUAL).size());
  EXPECT_EQ(6, t->averageQuery("price").second);

  // A table of one batch sums to a copy of its only Field.
  auto one = tableFromCsv(*he, "v:NUM\n1\n2\n3\n");
  const Field sum = one->sumQuery("v");
  testutil::expectNear({1, 2, 3, 0}, decryptSlots(sum.getTiles()[0]), 1e-12);
  EXPECT_NEAR(0.8165, one->postProcessStdDevQuery(one->standardDeviationQuery("v")), 1e-4);
}

TEST_F(TableQueriesTest, PostProcessingRoundsCountsAndReadsSlotsByMode)
{
  auto spread = tableFromCsv(*he, "v:NUM\n", false);
  auto oneSlot = tableFromCsv(*he, "v:NUM\n", true);
  const Field res(*he, encryptSlots(*he, {1, 2, 3, 0}), nullptr, NUM);
  EXPECT_NEAR(6, spread->postProcessSumQuery(res), 1e-12);
  EXPECT_NEAR(1, oneSlot->postProcessSumQuery(res), 1e-12);
  for (auto [decrypted, expected] : std::vector<std::pair<double, int>>{{2.5, 3}, {2.49, 2},
                                                                        {-0.4, 0}, {-2.5, -3}})
    EXPECT_EQ(expected, spread->postProcessCountQuery(
                            Field(*he, encryptSlots(*he, {decrypted}), nullptr, INDICATORS)))
        << decrypted;
  const Field sums(*he, encryptSlots(*he, {6}), nullptr, NUM);
  const Field squares(*he, encryptSlots(*he, {14}), nullptr, NUM);
  const Field three(*he, encryptSlots(*he, {3}), nullptr, INDICATORS);
  EXPECT_NEAR(0.8165, spread->postProcessStdDevQuery({sums, squares, three}), 1e-4);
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
  auto inverted = tableFromCsv(*he, "", false, true);
  auto plain = tableFromCsv(*he, "", false, false);
  const Field v = inverted->createCompareValue(-5, 4, false);
  EXPECT_EQ(HYBRID_BITWISE, v.getType());
  EXPECT_FALSE(v.getMask());
  EXPECT_EQ((std::vector<double>{0, 1, 0, 1}), bitsOf(v));
  EXPECT_EQ((std::vector<double>{1, 0, 1, 0}), bitsOf(plain->createCompareValue(-5, 4, false)));
  EXPECT_EQ((std::vector<double>{1, 1, 0, 1}), bitsOf(plain->createCompareValue(-5, 4, true)));
  EXPECT_EQ(std::vector<double>(32, 0),
            bitsOf(inverted->createCompareValue(-1, 32, true)));
  EXPECT_THROW(plain->createCompareValue(1, "age", true), std::out_of_range);
  EXPECT_THROW(plain->createCompareValue(1, 33, true), std::invalid_argument);
}

// Compare values that lose bits are refused; those above the signed range serve equality
// only, since order comparisons read their bits as a negative number.
TEST_F(TableQueriesTest, CompareValuesOutsideTheSignedRangeOfTheColumn)
{
  testing::internal::CaptureStderr();
  auto t = tableFromCsv(*he, "b:HYBRID_BITWISE;8\n3\n5\n5\n127\n200\n");
  testing::internal::GetCapturedStderr();
  auto count = [&](int v, ComparisonType type, bool isSigned = true) {
    return t->postProcessCountQuery(t->countQuery("b", t->createCompareValue(v, "b", isSigned), type));
  };
  EXPECT_EQ(1, count(100, IS_GREATER)); // 127 only: the stored 200 is -56 to an order comparison
  EXPECT_EQ(1, count(127, IS_EQUAL, false));
  EXPECT_EQ(1, count(200, IS_EQUAL, false));
  EXPECT_EQ(0, count(-128, IS_EQUAL, false)); // its magnitude, 128
  EXPECT_EQ(0, count(255, IS_EQUAL));

  const std::string range = " lies outside -128 ... 127, the signed range of 8 bits";
  struct Case
  {
    int value;
    bool isSigned;
    std::string message;
  };
  const std::vector<Case> equalityOnly = {
      {200, false, "the compare value 200" + range + " of column b, so an order comparison "
                   "would read it as -56; it serves equality only"},
      {-128, false, "the compare value 128 (the magnitude of -128, as it is unsigned)" + range +
                        " of column b, so an order comparison would read it as -128; it serves "
                        "equality only"},
  };
  for (const Case& c : equalityOnly) {
    const Field value = t->createCompareValue(c.value, "b", c.isSigned);
    EXPECT_EQ(c.message, value.getEqualityOnlyReason());
    EXPECT_EQ(c.message, Field(value).getEqualityOnlyReason());
    for (ComparisonType type : {IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL})
      EXPECT_EQ("Field::createIndicator: " + c.message,
                errorOf<std::invalid_argument>([&] { t->countQuery("b", value, type); }))
          << c.value << " " << type;
  }
  EXPECT_EQ("", t->createCompareValue(127, "b", false).getEqualityOnlyReason());
  EXPECT_EQ("", t->createCompareValue(-128, 8, true).getEqualityOnlyReason());

  const std::string bits =
      " loses bits in 8 bits, which hold -128 ... 255 (-128 ... 127 read as signed, 0 ... 255 as "
      "unsigned)";
  const std::vector<Case> refused = {
      {256, false, "the compare value 256" + bits},
      {-129, true, "the compare value -129" + bits},
      {-256, false, "the compare value 256 (the magnitude of -256, as it is unsigned)" + bits},
  };
  for (const Case& c : refused) {
    EXPECT_EQ("Table::createCompareValue: " + c.message + " of column b",
              errorOf<std::invalid_argument>(
                  [&] { t->createCompareValue(c.value, "b", c.isSigned); }))
        << c.value;
    EXPECT_EQ("Table::createCompareValue: " + c.message,
              errorOf<std::invalid_argument>(
                  [&] { t->createCompareValue(c.value, 8, c.isSigned); }))
        << c.value;
  }
  EXPECT_EQ("the compare value 2147483648 (the magnitude of -2147483648, as it is unsigned) "
            "lies outside -2147483648 ... 2147483647, the signed range of 32 bits, so an order "
            "comparison would read it as -2147483648; it serves equality only",
            t->createCompareValue(std::numeric_limits<int>::min(), 32, false)
                .getEqualityOnlyReason());
}

// A column takes the reading its CSV values show; a compare value that reading cannot
// hold would match another value's bits (251 those of -5), so it is refused, whichever
// way the compare value was made, and the reading survives a save and load.
TEST_F(TableQueriesTest, CompareValuesOutsideTheReadingOfTheColumnAreRefused)
{
  testing::internal::CaptureStderr();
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
  const std::vector<Case> cases = {
      {"s", 251, false, "the compare value 251" + signedCol},
      {"s", -5, false, "the compare value 5 (the magnitude of -5, as it is unsigned)"},
      {"u", -5, true, "the compare value -5" + unsignedCol},
      {"u", 251, false, ""},
      {"e", 251, false, ""},
      {"e", -5, true, ""},
  };
  for (const Table* table : {t.get(), &loaded})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.column + " " + std::to_string(c.value));
      const int expected = c.column == "e" ? 0 : 1;
      if (c.message.empty() || c.message.find("magnitude") != std::string::npos) {
        const Field v = table->createCompareValue(c.value, c.column, c.isSigned);
        EXPECT_EQ(c.message.empty() ? expected : 1,
                  table->postProcessCountQuery(table->countQuery(c.column, v, IS_EQUAL)));
        continue;
      }
      EXPECT_EQ("Table::createCompareValue: " + c.message,
                errorOf<std::invalid_argument>(
                    [&] { table->createCompareValue(c.value, c.column, c.isSigned); }));
      const Field byBits = table->createCompareValue(c.value, 8, c.isSigned);
      EXPECT_EQ("Table::createIndicatorsForCol: " + c.message,
                errorOf<std::invalid_argument>(
                    [&] { table->countQuery(c.column, byBits, IS_EQUAL); }));
    }
}

// Their first tile holds the lowest bit only: a sum over it would be a wrong number
// given without a word (253 for ages summing to 26,975).
TEST_F(TableQueriesTest, SumsOverABitEncodedColumnAreRefusedByName)
{
  // One batch, where nothing else refused the sum.
  auto t = tableFromCsv(*he, "age:HYBRID_BITWISE;8,price:NUM\n30,1\n45,2\n");
  ASSERT_EQ(1, t->getNumOfFieldRows());
  const Field value = t->createCompareValue(45, "age", true);
  const std::string message = ": column age is bit-encoded (HYBRID_BITWISE;8), which serves "
                              "comparisons only; sums, averages and deviations need a NUM column";
  const std::vector<std::pair<std::string, std::function<void()>>> queries = {
      {"sumQuery", [&] { t->sumQuery("age"); }},
      {"sumSquaresQuery", [&] { t->sumSquaresQuery("age"); }},
      {"sumQuery", [&] { t->averageQuery("age"); }},
      {"sumQuery", [&] { t->standardDeviationQuery("age"); }},
      {"sumQuery", [&] { t->sumQuery("age", "age", value, IS_EQUAL); }},
      {"sumSquaresQuery", [&] { t->sumSquaresQuery("age", "age", value, IS_GREATER); }},
      {"sumQuery", [&] { t->averageQuery("age", "age", value, IS_SMALLER); }},
      {"sumQuery", [&] { t->standardDeviationQuery("age", "age", value, IS_EQUAL); }},
  };
  for (const auto& [operation, query] : queries)
    EXPECT_EQ("Table::" + operation + message, errorOf<std::invalid_argument>(query)) << operation;
}

TEST_F(TableQueriesTest, CountsNeverIncludePaddingSlots)
{
  auto t = tableFromCsv(*he, CSV);
  // Every padding slot holds 0, which is >= 0, yet only real rows count.
  const Field zero = t->createCompareValue(0, "age", true);
  EXPECT_EQ(4, t->postProcessCountQuery(t->countQuery("age", zero, IS_GREATER_EQUAL)));
  EXPECT_EQ(0, t->postProcessCountQuery(t->countQuery("age", zero, IS_EQUAL)));
}

TEST_F(TableQueriesTest, WithoutTheInverseOptimisationOnlyEqualityFilters)
{
  auto t = tableFromCsv(*he, CSV, false, false);
  const Field value = t->createCompareValue(45, "age", true);
  EXPECT_EQ(2, t->postProcessCountQuery(t->countQuery("age", value, IS_EQUAL)));
  EXPECT_NEAR(27, t->postProcessSumQuery(t->sumQuery("price", "age", value, IS_EQUAL)), 1e-9);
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
  const Field value = t->createCompareValue(100, "age", true);
  EXPECT_EQ(0, t->postProcessCountQuery(t->countQuery("age", value, IS_GREATER)));
  const double avg = t->postProcessAverageQuery(t->averageQuery("price", "age", value, IS_GREATER));
  EXPECT_TRUE(std::isnan(avg) || std::isinf(avg)) << avg;
}

TEST_F(TableQueriesTest, BadQueriesAreRefusedBeforeAnyWork)
{
  auto t = tableFromCsv(*he, CSV);
  const Field value = t->createCompareValue(45, "age", true);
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
  EXPECT_EQ("colNameToCol.find(colName) != colNameToCol.end() column name does not exist in map",
            assertionOf([&] { t->countQuery("height", value, IS_EQUAL); }));
  // Refusals inside the per-batch loop reach the caller.
  EXPECT_EQ("Field::createIndicator: the field holds 8 bit tiles but the compare value holds 4: "
            "a compare value must have the bit count of the column",
            errorOf<std::invalid_argument>([&] { t->countQuery("age", narrow, IS_GREATER); }));
  const Field numValue(*he, encryptSlots(*he, {45, 45, 45, 45}), nullptr, NUM);
  EXPECT_EQ("this->isBitWise() != false Only hybrid-bitwise comparison is supported.",
            assertionOf([&] { t->countQuery("price", numValue, IS_EQUAL); }));
  EXPECT_EQ("fieldToCompare.isBitWise() == this->isBitWise() Incompatable Field types.",
            assertionOf([&] { t->countQuery("price", value, IS_EQUAL); }));
  EXPECT_EQ("indicators.size() == numOfFieldRows Incompatible number of rows",
            assertionOf([&] { t->multIndicators("price", {}); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>(
                              [&] { t->multIndicators("price", {nullptr, nullptr}); }));

  auto empty = tableFromCsv(*he, "age:HYBRID_BITWISE;8,price:NUM\n");
  EXPECT_EQ("Table::sumQuery: the table holds no batch of rows to query",
            errorOf<std::runtime_error>([&] { empty->sumQuery("price"); }));
  EXPECT_NE("<no throw>",
            errorOf<std::runtime_error>([&] { empty->standardDeviationQuery("price"); }));
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>(
                              [&] { empty->countQuery("age", value, IS_GREATER); }));
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>(
                              [&] { empty->averageQuery("price", "age", value, IS_EQUAL); }));

  auto other = testutil::dbContext(4);
  auto foreign = tableFromCsv(*other, CSV);
  const Field foreignValue = foreign->createCompareValue(45, "age", true);
  EXPECT_NE("<no throw>",
            errorOf<std::invalid_argument>([&] { t->countQuery("age", foreignValue, IS_EQUAL); }));
}
