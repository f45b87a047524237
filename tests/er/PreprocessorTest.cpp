/*
 * Follows records from CSV text to the shingles that MinHash takes. Loading splits each line into
 * raw fields, cleans a copy, replaces nicknames in the name field and shuffles the records,
 * keeping raw and clean rows at the same index. A rule then selects fields of a clean row, joins
 * them and cuts the result into overlapping pieces labelled with weight, group and field numbers.
 * A Preprocessor accepts one successful load; a failed one stores nothing and may be followed by
 * another.
 */
#include "er/Preprocessor.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

using namespace norvanta;
using namespace norvanta::er;
using testutil::errorOf;

namespace {

// The name field is "first", so a field list passed here must contain it.
RecordLinkageConfig makeConfig(std::vector<std::string> fields = {"id", "first", "last"})
{
  RecordLinkageConfig config;
  config.setRecordsFields(fields, "first");
  config.setNumBandsAndSizeBands(2, 2);
  return config;
}

} // namespace

TEST(PreprocessorTest, Cleaning)
{
  const RecordLinkageConfig config = makeConfig();
  const Preprocessor pre(config);
  // Letters are lowered, runs of other characters shrink to one space, and none is left at either
  // end. The two bytes of an accented letter count as such characters, so "Jos\xc3\xa9 Li" becomes
  // "jos li" with a single space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Mary-Ann  ", "mary ann"},   {"SMITH", "smith"},       {"O'Neil-Smith.", "o neil smith"},
      {"---", ""},                    {"a\t \tb", "a b"},       {"x\r", "x"},
      {"Jos\xc3\xa9 Li", "jos li"},   {"12-05-1980", "12 05 1980"}, {"", ""},
      {"Smith.", "smith"},            {"(Smith) ", "smith"},    {"Jos\xc3\xa9", "jos"},
  };
  for (const auto& [raw, cleaned] : cases) {
    std::vector<std::string> v = {raw};
    pre.cleanElements(v);
    EXPECT_EQ(v[0], cleaned) << raw;
  }
}

TEST(PreprocessorTest, ReadsRecordsAndReplacesWholeNicknames)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor pre(config);
  // Nicknames are replaced only when they are the whole field: "Bob" becomes "robert", but "Bob
  // Jones" stays. No nickname file is read here, so these names are known from construction.
  std::istringstream in("1,Bob,Smith\n2, \"b, c\" ,x\n3,Bob Jones,\n4,\"Bill\",\"O\"\"Hara\"\n");
  pre.initFromStream(in, -1);
  ASSERT_EQ(pre.getRecords().size(), 4u);
  // Loading shuffles the records, so they are looked up by their id and not by position.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> byId;
  for (size_t i = 0; i < 4; ++i)
    byId[pre.getRawRecords()[i][0]] = {pre.getRawRecords()[i], pre.getRecords()[i]};
  EXPECT_EQ(byId["1"].second, (std::vector<std::string>{"1", "robert", "smith"}));
  EXPECT_EQ(byId["2"].first[1], "b, c");
  EXPECT_EQ(byId["3"].second[1], "bob jones");
  EXPECT_EQ(byId["4"].first[2], "O\"Hara");
  EXPECT_EQ(byId["4"].second[1], "william");

  EXPECT_EQ(errorOf<std::runtime_error>([&] {
    std::istringstream again("5,a,b\n");
    pre.initFromStream(again, -1);
  }), "Preprocessor was already initialized");
}

TEST(PreprocessorTest, StopsAtEmptyLineOrCount)
{
  const RecordLinkageConfig config = makeConfig({"first"});
  // A line of only spaces, tabs or a carriage return counts as blank, so both line-ending styles
  // must end the data after five records, with further blank lines allowed.
  for (const std::string& text : {std::string("1\n2\n3\n4\n5\n\n \n\t\n"),
                                  std::string("1\r\n2\r\n3\r\n4\r\n5\r\n\r\n\r\n")})
    for (auto [n, expected] :
         {std::pair{-1, 5}, std::pair{3, 3}, std::pair{0, 0}, std::pair{-2, 0}}) {
      // A new object is needed for each count, since a second load is refused. A count of -1 reads
      // up to the blank line, while 0 and -2 read nothing.
      Preprocessor pre(config);
      std::istringstream in(text);
      pre.initFromStream(in, n);
      EXPECT_EQ(pre.getRecords().size(), static_cast<size_t>(expected)) << n;
    }
}

// Records after the empty line that ends the data would be dropped unread: the load is
// refused, naming that line, unless the count stops the reading before it.
TEST(PreprocessorTest, RecordsAfterTheEmptyLineAreRefused)
{
  const RecordLinkageConfig config = makeConfig({"first"});
  const std::string tail = " holds more; a blank line may only follow the last row";
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"1\n2\n\n3\n", -1,
       "Illegal CSV file: line 3 is blank, which ends the data, but line 4" + tail},
      {"1\r\n\r\n\r\n2\r\n", 5,
       "Illegal CSV file: line 2 is blank, which ends the data, but line 4" + tail},
      {"\n1\n", -1, "Illegal CSV file: line 1 is blank, which ends the data, but line 2" + tail},
      {"1\n2\n\n3\n", 2, ""},
  };
  for (const auto& [text, n, error] : cases) {
    Preprocessor pre(config);
    std::istringstream in(text);
    if (error.empty()) {
      pre.initFromStream(in, n);
      EXPECT_EQ(pre.getRecords().size(), static_cast<size_t>(n)) << text;
    } else {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { pre.initFromStream(in, n); }), error) << text;
      EXPECT_TRUE(pre.getRecords().empty()) << text;
    }
  }
}

// Fields as RFC 4180 writes them; each line read alone as the only record.
TEST(PreprocessorTest, SplitsFieldsAsWritten)
{
  const RecordLinkageConfig config = makeConfig();
  // Quoting applies only when the quote opens the field, so a"b keeps its quote, and a backslash
  // is an ordinary character. A carriage return is dropped after a closing quote but stays in an
  // unquoted last field, from which cleaning removes it later.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"2,bob,", {"2", "bob", ""}},
      {",,", {"", "", ""}},
      {"1,\"O\"\"Hara\",x", {"1", "O\"Hara", "x"}},
      {"1,\"\"\"a\"\"\",\"\"", {"1", "\"a\"", ""}},
      {"1, \"b, c\" ,x", {"1", "b, c", "x"}},
      {"1,\"a\\\",x", {"1", "a\\", "x"}},
      {"1,a\"b,c", {"1", "a\"b", "c"}},
      {"1,a,\"x\"\r", {"1", "a", "x"}},
      {"1,a,x\r", {"1", "a", "x\r"}},
  };
  for (const auto& [line, fields] : cases) {
    Preprocessor pre(config);
    std::istringstream in(line + "\n");
    pre.initFromStream(in, -1);
    ASSERT_EQ(pre.getRawRecords().size(), 1u) << line;
    // Raw fields are compared, because cleaning would hide the quotes, backslashes and carriage
    // returns that matter here.
    EXPECT_EQ(pre.getRawRecords()[0], fields) << line;
  }
}

// A bad line refuses the whole load, naming its line number; the preprocessor stays
// empty and can then read a good file.
TEST(PreprocessorTest, BadLineIsNamedAndStoresNothing)
{
  const RecordLinkageConfig config = makeConfig();
  const std::string count = "Number of columns in the row doesn't match number of fields. ";
  // Columns count from 1: in 2,"a,b the quote is the third character, and the comma behind it
  // belongs to the open field. In "b"" the last two quotes stand for one literal quote, so that
  // field is never closed. A trailing comma adds an empty fourth field.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1,a,b\n2,a,b,\n", count + "The row on line 2 has 4 fields, expected 3."},
      {"1,a,b\n2,a,b\n3,a\n", count + "The row on line 3 has 2 fields, expected 3."},
      {"1,a,b\n2,\"a,b\n", "Unterminated quote in field 2 (opened at column 3) on line 2."},
      {"1,a,\"b\"\"\n", "Unterminated quote in field 3 (opened at column 5) on line 1."},
      {"1,a,b\n2,\"a\"x,b\n",
       "Unexpected character 'x' after the closing quote of field 2 on line 2."},
  };
  for (const auto& [text, error] : cases) {
    Preprocessor pre(config);
    std::istringstream in(text);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pre.initFromStream(in, -1); }), error) << text;
    EXPECT_TRUE(pre.getRecords().empty());
    EXPECT_TRUE(pre.getRawRecords().empty());
    std::istringstream good("1,a,b\n");
    pre.initFromStream(good, -1);
    EXPECT_EQ(pre.getRecords().size(), 1u);
  }
  Preprocessor pre(config);
  // A line added directly has no position in a file, so the message leaves out the line number.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pre.addRecordFromLine("1,a"); }),
            count + "The row has 2 fields, expected 3.");
}

TEST(PreprocessorTest, ShuffleKeepsRawAndCleanAligned)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor pre(config);
  std::ostringstream text;
  for (int i = 0; i < 200; ++i)
    text << i << ",NAME" << i << ",X\n";
  std::istringstream in(text.str());
  pre.initFromStream(in, -1);
  bool moved = false;
  for (size_t i = 0; i < 200; ++i) {
    // The clean name must belong to the raw id at the same index; shuffling the two lists
    // separately would break this.
    EXPECT_EQ(pre.getRecords()[i][1], "name" + pre.getRawRecords()[i][0]);
    // One record away from its input position is enough to show that the order changed.
    moved = moved || pre.getRawRecords()[i][0] != std::to_string(i);
  }
  EXPECT_TRUE(moved);
}

TEST(PreprocessorTest, ShinglesCarryGroupAndFieldNumbers)
{
  const RecordLinkageConfig config = makeConfig();
  const Preprocessor pre(config);
  std::vector<std::string> out;
  pre.breakToShingles("ab-cd", 0, 2, 3, out);
  // A label reads weight, text, group, then the fields touched. The text is treated as a ring, so
  // five characters give five shingles, and "cda" takes its last letter from the start. "b-c"
  // spans the separator and carries fields 0 and 1; letters reached by wrapping add no field
  // number.
  EXPECT_EQ(out, (std::vector<std::string>{"2_ab-_0_0", "2_b-c_0_0_1", "2_-cd_0_1", "2_cda_0_1",
                                           "2_dab_0_1"}));
  out.clear();
  pre.breakToShingles("ab", 4, 1, 5, out);
  // The ring is followed for one extra turn at most: "ab" becomes "abab", and a length of 5 gives
  // what remains from each start, "abab" and "bab".
  EXPECT_EQ(out, (std::vector<std::string>{"1_abab_4_0", "1_bab_4_0"}));
  out.clear();
  pre.breakToShingles("", 0, 1, 3, out);
  EXPECT_TRUE(out.empty());
}

TEST(PreprocessorTest, GroupFieldsAreJoinedInNameOrder)
{
  // "last" comes before "first" in the columns; the group joins first, then last.
  const RecordLinkageConfig config = makeConfig({"last", "first"});
  Preprocessor a(config), b(config);
  std::istringstream inA("Doe,Jo\n"), inB("doe,JO\n");
  a.initFromStream(inA, -1);
  b.initFromStream(inB, -1);
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 1, 2);
  rule.setField("last", RL_RULE_SIMILAR, 1, 2);
  const auto shingles = a.breakToShinglesByRule(0, rule);
  ASSERT_FALSE(shingles.empty());
  // The field number is the place in the joined group, not the column: "first" is column 1 here
  // but field 0.
  EXPECT_EQ(shingles[0], "1_jo_0_0");
  // The records differ only in letter case, which cleaning removes, so both sides produce
  // identical shingles.
  EXPECT_EQ(shingles, b.breakToShinglesByRule(0, rule));
  EXPECT_THROW(a.breakToShinglesByRule(1, rule), std::out_of_range);
}

TEST(PreprocessorTest, Jaccard)
{
  // Repeated elements count once. Further down, {a,b,c} and {b,c,d} share 2 of 4 distinct
  // elements, which gives 0.5.
  EXPECT_EQ(Preprocessor::Jaccard({"a", "b"}, {"b", "a", "a"}, VERBOSITY_NONE), 1.0);
  EXPECT_EQ(Preprocessor::Jaccard({"a"}, {"b"}, VERBOSITY_NONE), 0.0);
  EXPECT_DOUBLE_EQ(Preprocessor::Jaccard({"a", "b", "c"}, {"b", "c", "d"}, VERBOSITY_NONE), 0.5);
  // Two empty lists give 0 divided by 0. Comparisons such as < or == with the resulting NaN are
  // false, so a caller has to test for it explicitly.
  EXPECT_TRUE(std::isnan(Preprocessor::Jaccard({}, {}, VERBOSITY_NONE)));
}

TEST(PreprocessorTest, NicknameFileErrors)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor pre(config);
  const std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned and read.
    std::ofstream(path) << text;
    return path;
  };
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pre.readNamesCsv(dir + "/missing.csv"); }),
            "Failed to open file " + dir + "/missing.csv");
  // An empty file, a row without a second column, an empty name and a blank row in the middle are
  // refused with the same message.
  for (const std::string& text : {std::string(""), std::string("h\nbob\n"),
                                  std::string("h\nbob,\n"), std::string("h\n\nbob,robert\n")})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pre.readNamesCsv(write("bad.csv", text)); }),
              "getLine failed");
  // A later row for the same nickname wins, so "bob" ends as "bobby". The third column is ignored,
  // and a carriage return stays part of the name.
  pre.readNamesCsv(write("good.csv", "nick,name\nbob,robert,jr\nbob,bobby\nal,albert\r\n"));
  EXPECT_EQ(pre.getNickToName().at("bob"), "bobby");
  EXPECT_EQ(pre.getNickToName().at("al"), "albert\r");
}
