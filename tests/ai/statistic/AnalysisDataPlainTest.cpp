#include "norvanta/ai/statistic/AnalysisDataPlain.h"

#include "hebase/utils/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;
using stattest::plainFromCsv;
using testutil::errorOf;

TEST(AnalysisDataPlainTest, ReadsAHeaderAndRefusesItAsData)
{
  const AnalysisDataPlain d = plainFromCsv("a,b\n1,2\n3,4\n");
  EXPECT_EQ(d.getColumnNames(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(d.getData().getShape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(d.getData().at(0, 1), 2);
  EXPECT_EQ(d.getData().at(1, 0), 3);
  EXPECT_NE(errorOf([] { plainFromCsv("a,b\n1,2\n3,4\n", false); })
                .find("parseCsvLine(vector<double>, istream, delimiter) failed: Can't parse "
                      "\"a\" to a double."),
            std::string::npos);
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
      {"a,b\n1,2\n3,4\n\n5,6\n", {"a", "b"}, 2}, // reading stops at the empty line
      {"a,b\n1,2,\n", {"a", "b"}, 1},             // a trailing comma adds no cell
  };
  for (const Case& c : cases) {
    const AnalysisDataPlain d = plainFromCsv(c.csv);
    EXPECT_EQ(d.getColumnNames(), c.names) << c.csv;
    EXPECT_EQ(d.getData().getDimSize(0), c.rows) << c.csv;
  }
}

TEST(AnalysisDataPlainTest, RefusesBadInput)
{
  struct Case
  {
    std::string csv;
    bool header;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1,,2\n", false, "Can't parse \"\" to a double."},
      {"1,2\n1,2,3\n", false, "Illegal CSV file: all rows must have the same number of columns"},
      {"a,b\n", true, "Illegal CSV file: could not read any row"},
      {"", false, "Illegal CSV file: could not read any row"},
      {"a,b,c\n1,2\n", true, "the header has 3 names, while the data has 2 columns"},
      {"a\n1,2\n", true, "the header has 1 names, while the data has 2 columns"},
  };
  for (const Case& c : cases) {
    try {
      plainFromCsv(c.csv, c.header);
      ADD_FAILURE() << c.csv;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(errorOf([] { AnalysisDataPlain("/nonexistent/stats.csv"); }),
            "Failed to open file /nonexistent/stats.csv");
}

TEST(AnalysisDataPlainTest, FindsTheFirstColumnOfAName)
{
  const AnalysisDataPlain d = plainFromCsv("a,b,a\n1,2,3\n");
  EXPECT_EQ(d.getColumnIndex("a"), 0);
  EXPECT_EQ(d.getColumnIndex("b"), 1);
  EXPECT_EQ(errorOf([&] { d.getColumnIndex("A"); }),
            "This AnalysisDataPlain object doesn't contain column A");
  EXPECT_THROW(d.getColumnIndex("A"), std::invalid_argument);
}
