/*
 * Checks the text form of matrices in both directions: writing with the default six significant
 * digits, reading from strings and files, and the messages for malformed input. Most cases go
 * through two small string helpers, so a test states only the text and the expected shape, value
 * or error. The rule with the most cases is that a blank line ends the data and may be followed
 * only by further blank lines.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/CsvMatrix.h"
#include "norvanta/math/DoubleTensor.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>
#include <unistd.h>

using namespace norvanta;
using testutil::errorOf;

namespace {

std::string csvOf(const DoubleTensor& t)
{
  std::ostringstream s;
  writeMatrixToCsv(t, s);
  return s.str();
}

DoubleTensor read(const std::string& text, bool header = false)
{
  std::istringstream in(text);
  return readMatrixFromCsvStream(in, header);
}

} // namespace

TEST(CsvMatrixTest, WriteAndRead)
{
  DoubleTensor t({2, 3});
  t.init({{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(csvOf(t), "1,2,3\n4,5,6\n");
  DoubleTensor p({1, 1});
  p.at(0) = 0.1234567;
  EXPECT_EQ(csvOf(p), "0.123457\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*getCsvMatrixStream(p)), {}),
            "0.123457\n");
  EXPECT_THROW(csvOf(DoubleTensor({3})), assert_error);

  DoubleTensor r = read("1,2\n3,4\n");
  EXPECT_EQ(r.getShape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(r.at(1, 0), 3);
  // The header flag drops the first line whatever it holds, so here the numeric row 1,2 is skipped
  // and 3,4 becomes row 0.
  DoubleTensor h = read("1,2\n3,4\n", true);
  EXPECT_EQ(h.getShape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(h.at(0, 1), 4);
  EXPECT_EQ(read("1,2\n\n\n").getShape(), (std::vector<int>{1, 2}));

  EXPECT_EQ(errorOf([] { read("1,2\n3\n"); }),
            "Illegal CSV file: all rows must have the same number of columns");
  const std::string noRow =
      "Illegal CSV file: could not read any row, file must start with a valid row of values";
  EXPECT_EQ(errorOf([] { read(""); }), noRow);
  // A leading blank line ends the data before any row was read, so it gives the same error as
  // empty text.
  EXPECT_EQ(errorOf([] { read("\n1,2\n"); }), noRow);
  EXPECT_THROW(read("1,x\n"), std::runtime_error);
}

// An empty line ends the data, so rows after it would be dropped without a word: such a
// file is refused, naming the empty line; blank lines at the end are fine.
TEST(CsvMatrixTest, RowsAfterTheEmptyLineAreRefused)
{
  const std::string tail = " holds more; a blank line may only follow the last row";
  const std::vector<std::tuple<std::string, bool, std::string>> refused = {
      {"1,2\n\n3,4\n", false, "line 2 is blank, which ends the data, but line 3" + tail},
      {"a,b\n1,2\n3,4\n\n \n5,6\n", true,
       "line 4 is blank, which ends the data, but line 6" + tail},
      {"1,2\r\n\n\r\nx\n", false, "line 2 is blank, which ends the data, but line 4" + tail},
  };
  for (const auto& [text, header, error] : refused)
    EXPECT_EQ(errorOf([&] { read(text, header); }), "Illegal CSV file: " + error) << text;
  for (const std::string& text : {"1,2\n3,4\n\n", "1,2\n3,4\n\n \n\t\r\n\n", "1,2\n3,4"})
    EXPECT_EQ(read(text).getShape(), (std::vector<int>{2, 2})) << text;
}

TEST(CsvMatrixTest, FileRoundTripAtPrintedPrecision)
{
  DoubleTensor t({4, 3});
  // The exponent i % 7 - 3 runs from -3 to 3, so the precision is tried on small and large
  // magnitudes.
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = std::sin(i + 1.0) * std::pow(10.0, i % 7 - 3);
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = "/tmp/norvanta-csv-" + std::to_string(getpid()) + ".csv";
  writeMatrixToCsv(t, path);
  DoubleTensor r = readMatrixFromCsvFile(path, false);
  // Removed before the assertions, since a failing ASSERT_EQ returns at once and would leave the
  // file behind. The last check also needs the path to be gone.
  std::remove(path.c_str());
  // Rounding to six digits shifts a value by at most half a unit in the sixth digit. That is 5e-6
  // relative when the leading digit is 1, which gives the tolerance used next.
  ASSERT_EQ(r.getShape(), t.getShape());
  // Six significant digits survive the text form.
  EXPECT_NO_THROW(r.assertEquals(t, "csv", 5e-6, true));
  EXPECT_THROW(readMatrixFromCsvFile(path, false), std::runtime_error);
}
