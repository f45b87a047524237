/*
 * Feeds small CSV texts to AnalysisDataPlain and checks either the table that comes out or the
 * wording of the refusal. Nearly all input goes through plainFromCsv, whose second argument says
 * whether the first row is a header and may be left out when it is. Refusals are compared as text,
 * so a wrong line, column or quoted cell fails a test just as a wrong value does. The tests share
 * no state and may run in any order.
 */
#include "norvanta/ai/statistic/AnalysisDataPlain.h"

#include "base/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using stattest::plainFromCsv;
using testutil::errorOf;

TEST(AnalysisDataPlainTest, ReadsAHeaderAndRefusesItAsData)
{
  const AnalysisDataPlain d = plainFromCsv("a,b\n1,2\n3,4\n");
  EXPECT_EQ(d.getColumnNames(), (std::vector<std::string>{"a", "b"}));
  // The shape is asserted, not just expected, because the at() calls below rely on two rows and
  // two columns.
  ASSERT_EQ(d.getData().getShape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(d.getData().at(0, 1), 2);
  EXPECT_EQ(d.getData().at(1, 0), 3);
  // Read without a header, the same text fails on its very first cell, as the names are then taken
  // for data.
  EXPECT_EQ(errorOf([] { plainFromCsv("a,b\n1,2\n3,4\n", false); }),
            "Illegal CSV file: line 1, column 1: Can't parse \"a\" to a double: it is not "
            "wholly a decimal number.");
}

TEST(AnalysisDataPlainTest, NamesColumnsWithoutAHeader)
{
  const AnalysisDataPlain d = plainFromCsv("1,2,3\n4,5,6\n", false);
  EXPECT_EQ(d.getColumnNames(), (std::vector<std::string>{"COL_0", "COL_1", "COL_2"}));
  EXPECT_EQ(d.getData().getShape(), (std::vector<int>{2, 3}));
}

TEST(AnalysisDataPlainTest, ReadsCellsAsTheyAre)
{
  struct Case
  {
    std::string csv;
    std::vector<std::string> names;
    int rows;
  };
  const std::vector<Case> cases = {
      {"\"x\",y\n1,2\n", {"x", "y"}, 1},
      {"a, b\n1,2\n", {"a", " b"}, 1},
      {"a,b\n1,2,\n", {"a", "b"}, 1}, // a trailing comma adds no cell
      // Blank lines are skipped wherever they stand; no row after them is lost.
      {"a,b\n\n1,2\n3,4\n\n \t\n5,6\n\n", {"a", "b"}, 3},
      {"\xEF\xBB\xBF" "a,b\r\n1,2\r\n\r\n3,4\r\n", {"a", "b"}, 2},
  };
  for (const Case& c : cases) {
    const AnalysisDataPlain d = plainFromCsv(c.csv);
    EXPECT_EQ(d.getColumnNames(), c.names) << c.csv;
    EXPECT_EQ(d.getData().getDimSize(0), c.rows) << c.csv;
  }
  // The blank line splits the values in two groups: all 6 rows must arrive, and the last index, 5,
  // must hold 300.
  const AnalysisDataPlain x = plainFromCsv("x\n1\n2\n3\n\n100\n200\n300\n");
  EXPECT_EQ(x.getData().getDimSize(0), 6);
  EXPECT_EQ(x.getData().at(5, 0), 300);
}

TEST(AnalysisDataPlainTest, ReadsEveryDecimalNotationAndNothingElse)
{
  const std::vector<std::pair<std::string, double>> numbers = {
      {"4", 4},       {"-2.5", -2.5}, {"+.5", 0.5},     {"7.", 7},       {"1e3", 1000},
      {"1E-2", 0.01}, {" 3 ", 3},     {"\"6\"", 6},     {"1e-320", 1e-320}, {"-1e-400", -0.0},
      {"0012", 12},   {"1.5e+2", 150}};
  // Each cell stands alone under a one-column header, so the result is at (0, 0). The comparison
  // is exact: a parser that is off by one bit fails here.
  for (const auto& [cell, value] : numbers) {
    const AnalysisDataPlain d = plainFromCsv("v\n" + cell + "\n");
    EXPECT_EQ(d.getData().at(0, 0), value) << cell;
  }
  // The loop above can't see the sign of an underflowed value, since -0.0 == 0.0 holds; signbit
  // tells the two apart.
  EXPECT_TRUE(std::signbit(plainFromCsv("v\n-1e-400\n").getData().at(0, 0)));
  // The cell with a zero byte is built with an explicit length, as a plain literal would end at
  // that byte and leave a valid "2". The last two entries are well-formed numbers that overflow,
  // and so get a reason of their own.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"4abc", "\"4abc\" to a double: it is not wholly a decimal number."},
      {std::string("2\0", 2), "\"2\\x00\" to a double: it is not wholly a decimal number."},
      {"0x10", "\"0x10\" to a double: it is not wholly a decimal number."},
      {"inf", "\"inf\" to a double: it is not wholly a decimal number."},
      {"nan", "\"nan\" to a double: it is not wholly a decimal number."},
      {"1e", "\"1e\" to a double: it is not wholly a decimal number."},
      {".", "\".\" to a double: it is not wholly a decimal number."},
      {"1 2", "\"1 2\" to a double: it is not wholly a decimal number."},
      {"1e400", "\"1e400\" to a double: it lies beyond the range of a double."},
      {"-1e99999999999", "\"-1e99999999999\" to a double: it lies beyond the range of a double."},
  };
  for (const auto& [cell, message] : refused)
    EXPECT_EQ(errorOf([&] { plainFromCsv("a,b\n1,2\n\n3," + cell + "\n"); }),
              "Illegal CSV file: line 4, column 2: Can't parse " + message)
        << cell;
  // A refusal quotes only the start of a long cell.
  const std::string huge(1 << 20, '7');
  // The cell has 2^20 = 1048576 sevens and one x, hence 1048577 bytes, of which the message
  // repeats 40.
  EXPECT_EQ(errorOf([&] { plainFromCsv("a\n" + huge + "x\n"); }),
            "Illegal CSV file: line 2, column 1: Can't parse \"" + huge.substr(0, 40) +
                "\"... (1048577 bytes) to a double: it is not wholly a decimal number.");
}

TEST(AnalysisDataPlainTest, RefusesBadInput)
{
  struct Case
  {
    std::string csv;
    bool header;
    std::string message;
  };
  // Messages are matched as substrings, so some entries leave out the common prefix. An empty cell
  // between commas is refused, unlike the trailing comma accepted above.
  const std::vector<Case> cases = {
      {"1,,2\n", false, "line 1, column 2: Can't parse \"\" to a double"},
      {"1,2\n1,2,3\n", false,
       "Illegal CSV file: all rows must have the same number of columns, but line 2 has 3 cells "
       "where the first row has 2"},
      {"a,b\n\n\n", true, "Illegal CSV file: could not read any row"},
      {"a,b,a\n1,2,3\n", true,
       "Illegal CSV file: the header names the column \"a\" twice, as columns 1 and 3"},
      {"a,b\n", true, "Illegal CSV file: could not read any row"},
      {"", false, "Illegal CSV file: could not read any row"},
      {"a,b,c\n1,2\n", true, "the header has 3 names, while the data has 2 columns"},
      {"a\n1,2\n", true, "the header has 1 names, while the data has 2 columns"},
  };
  for (const Case& c : cases) {
    try {
      plainFromCsv(c.csv, c.header);
      // Reached only when nothing was thrown. An exception that is not a runtime_error passes the
      // handler and fails the test too.
      ADD_FAILURE() << c.csv;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(errorOf([] { AnalysisDataPlain("/nonexistent/stats.csv"); }),
            "Failed to open file /nonexistent/stats.csv");
}

TEST(AnalysisDataPlainTest, FindsAColumnByItsExactName)
{
  const AnalysisDataPlain d = plainFromCsv("a,b,c\n1,2,3\n");
  EXPECT_EQ(d.getColumnIndex("a"), 0);
  EXPECT_EQ(d.getColumnIndex("b"), 1);
  EXPECT_EQ(errorOf([&] { d.getColumnIndex("A"); }),
            "This AnalysisDataPlain object doesn't contain column A");
  // The errorOf call above names no exception type, so this line is what pins it to
  // invalid_argument.
  EXPECT_THROW(d.getColumnIndex("A"), std::invalid_argument);
}
