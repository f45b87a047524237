/*
 * Fixes the behaviour of the text parsing helpers: splitting a delimited line into strings,
 * doubles or ints, dropping or skipping white space, and testing a suffix. Each parseCsvLine call
 * takes one line from the stream and replaces the output vector, returning false once the stream
 * has no line left. The numeric forms throw on a bad cell, so several tests compare the whole
 * message and the nested cause.
 */
#include "norvanta/base/StringUtils.h"
#include "norvanta/base/TextIoUtils.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using Strings = std::vector<std::string>;

TEST(TextIoUtilsTest, CsvLineSplitsAndStripsEndQuotes)
{
  struct Case
  {
    std::string line;
    Strings cells;
  };
  // Quotes are stripped from cell ends only and do not protect a delimiter, so "x,y" in quotes
  // still makes two cells. An empty cell in the middle is kept, but a trailing delimiter adds
  // none. A carriage return at the line end is dropped, other spaces stay.
  const Case cases[] = {{"a,\"b\",c", {"a", "b", "c"}},
                        {"\"x,y\"", {"x", "y"}},
                        {"a,,b", {"a", "", "b"}},
                        {"a,b,", {"a", "b"}},
                        {"", {}},
                        {" a , b\r", {" a ", " b\r"}},
                        {"\"", {""}}};
  for (const Case& c : cases) {
    std::istringstream in(c.line + "\nnext");
    // The old content must vanish even for the empty line, which succeeds with no cells.
    Strings out{"stale"};
    EXPECT_TRUE(TextIoUtils::parseCsvLine(out, in, ','));
    EXPECT_EQ(out, c.cells) << c.line;
  }
  std::istringstream two("1;2\n3;4");
  Strings out;
  EXPECT_TRUE(TextIoUtils::parseCsvLine(out, two, ';'));
  EXPECT_TRUE(TextIoUtils::parseCsvLine(out, two, ';'));
  EXPECT_EQ(out, (Strings{"3", "4"}));
  // The last line needed no newline to be read; only this third call finds nothing, and it also
  // clears the output.
  EXPECT_FALSE(TextIoUtils::parseCsvLine(out, two, ';'));
  EXPECT_TRUE(out.empty());
}

TEST(TextIoUtilsTest, CsvNumbersConvertOrThrowNested)
{
  std::istringstream in(" 1.5 , 2\n1,abc,3\n1,3000000000\n");
  std::vector<double> d;
  EXPECT_TRUE(TextIoUtils::parseCsvLine(d, in, ','));
  EXPECT_EQ(d, (std::vector<double>{1.5, 2}));

  try {
    TextIoUtils::parseCsvLine(d, in, ',');
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "parseCsvLine(vector<double>, istream, delimiter) failed: Can't "
                           "parse \"abc\" to a double.: it is not wholly a decimal number");
    // Cells before the bad one stay in the output: 1 was stored, "abc" threw, and 3 was never
    // reached. The line itself is used up, so the next call starts at the third line.
    EXPECT_EQ(d, std::vector<double>{1});
    EXPECT_THROW(std::rethrow_if_nested(e), std::invalid_argument);
  }

  std::vector<int> i;
  try {
    TextIoUtils::parseCsvLine(i, in, ',');
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "parseCsvLine(vector<int>, istream, delimiter) failed: Can't parse "
                           "\"3000000000\" to an int.: stoi");
    // 3000000000 is above 2147483647, the largest 32-bit int, so the nested cause is a range error
    // and not an invalid argument.
    EXPECT_THROW(std::rethrow_if_nested(e), std::out_of_range);
  }
  EXPECT_FALSE(TextIoUtils::parseCsvLine(i, in, ','));
  EXPECT_TRUE(i.empty());

  // A refusal quotes the start of a long cell, with control bytes escaped.
  std::istringstream huge("\x01" + std::string(1 << 20, 'x') + "\n");
  // The quote covers 40 bytes of the cell, the control byte and 39 times x, and the size is 1 +
  // 1048576 = 1048577 bytes.
  EXPECT_EQ(testutil::errorOf([&] { TextIoUtils::parseCsvLine(d, huge, ','); }),
            "parseCsvLine(vector<double>, istream, delimiter) failed: Can't parse \"\\x01" +
                std::string(39, 'x') + "\"... (1048577 bytes) to a double.: it is not wholly a "
                                       "decimal number");
}

TEST(TextIoUtilsTest, CsvNumbersAreWholeCells)
{
  // What the library conversions read from a prefix, or beyond decimals, is refused.
  for (const char* cell : {"1.5abc", "0x10", "inf", "nan", "1e999", "1.5.2", "2 3"}) {
    // The valid 1 in front means that the throw must come from the second cell.
    std::istringstream in(std::string("1,") + cell + "\n");
    std::vector<double> d;
    EXPECT_THROW(TextIoUtils::parseCsvLine(d, in, ','), std::runtime_error) << cell;
  }
  for (const char* cell : {"12abc", "0x10", "1.5", "2 3"}) {
    std::istringstream in(std::string("1,") + cell + "\n");
    std::vector<int> i;
    EXPECT_THROW(TextIoUtils::parseCsvLine(i, in, ','), std::runtime_error) << cell;
  }
  // Spaces around a number are accepted, unlike the one inside "2 3" above.
  std::istringstream ints(" 12 ,-3\n");
  std::vector<int> i;
  EXPECT_TRUE(TextIoUtils::parseCsvLine(i, ints, ','));
  EXPECT_EQ(i, (std::vector<int>{12, -3}));
}

TEST(TextIoUtilsTest, WhiteSpaceHelpers)
{
  std::string s = " a\tb\n c ";
  TextIoUtils::removeWhiteSpaces(s);
  EXPECT_EQ(s, "abc");

  std::istringstream in("  \n x  y");
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in), 'x');
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in, 'y'), 'y');
  // At the end of the stream the plain form returns eof, whereas the form with an expected
  // character throws, as the last check shows.
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in), std::char_traits<char>::eof());

  std::istringstream wrong(" [");
  try {
    TextIoUtils::readNextNonWhiteSpace(wrong, '{');
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Read failed. '{' charecter was expected. Got: '['.");
  }
  std::istringstream empty("  ");
  EXPECT_THROW(TextIoUtils::readNextNonWhiteSpace(empty, '{'), std::invalid_argument);
}

TEST(StringUtilsTest, EndsWith)
{
  EXPECT_TRUE(StringUtils::endsWith("abc", ""));
  EXPECT_TRUE(StringUtils::endsWith("abc", "bc"));
  EXPECT_TRUE(StringUtils::endsWith("abc", "abc"));
  // A suffix longer than the text is simply no match.
  EXPECT_FALSE(StringUtils::endsWith("c", "abc"));
  EXPECT_FALSE(StringUtils::endsWith("abc", "ab"));
}
