/*
 * Builds small encrypted tables from CSV text and checks their shape, their decrypted slots and
 * the exact wording of refusals. The fixture supplies a four-slot context; cell() reads contents
 * back through decryption, stateOf() condenses the structure into a string, and saved() gives the
 * serialized bytes. Tests of refused calls take a stateOf() string first, make the bad calls, then
 * compare, so a partial change to the structure shows up. The save and load tests go from table to
 * bytes and back, and also feed truncated or altered bytes to load.
 */
#include "norvanta/db/Table.h"

#include "norvanta/base/SaveableHeader.h"

#include "db/DbTestUtils.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using testutil::assertionOf;
using testutil::decryptSlots;
using testutil::errorOf;
using testutil::tableFromCsv;

namespace {

class TableTest : public ::testing::Test
{
protected:
  // GoogleTest builds a new fixture for each test, so no table or context carries over between
  // tests. Tables are built against *he and live in the test bodies, so they are destroyed before
  // the context is. Four slots keep batches small: rows 1 to 4 share the first batch, and row 5
  // opens the second.
  std::unique_ptr<MockupContext> he = testutil::dbContext(4);

  // Per tile of batch `batch` of column `col`, the decrypted slots.
  std::vector<std::vector<double>> cell(const Table& t, const std::string& col, int batch) const
  {
    // The result is indexed [tile][slot]. A NUM column has one tile per batch, while a bit-encoded
    // column has one tile per bit, so for "age" with 8 bits cell(...)[7][2] is bit 7 of the third
    // row.
    std::vector<std::vector<double>> res;
    for (const CTile& tile : t.getCellContent(col, batch))
      res.push_back(decryptSlots(tile));
    return res;
  }

  static std::string saved(const Table& t)
  {
    std::ostringstream out;
    t.save(out);
    return out.str();
  }

  // Everything a load may replace, to compare before and after.
  static std::string stateOf(const Table& t)
  {
    // The two flags print as adjacent digits and are followed by a space, so substr(3) drops them.
    // A table with one NUM column "a" and no rows gives "0 0 0 a:1;1x0" after that: batches, rows
    // and masks, then name, type, bit length and Field count. Slot values are not part of the
    // string, so tests that care about contents must compare cell() as well.
    std::ostringstream s;
    s << t.getOneSlotRes() << t.getInverseOptimization() << " " << t.getNumOfFieldRows() << " "
      << t.getNumOfRows() << " " << t.getMasks().size();
    for (const std::string& c : t.getColumnNames())
      s << " " << c << ":" << t.getColumnType(c) << ";" << t.getBitLen(c) << "x"
        << t.getColumn(c).size();
    return s.str();
  }
};

// Six rows over four slots leave the second batch half full, which exercises masks and padding.
// The ages include negatives that need the signed reading of 8 bits.
const std::string SIX_ROWS = "age:HYBRID_BITWISE;8,price:NUM\n"
                             "30,10.5\n45,20\n-2,30\n-100,5.25\n45,7\n17,1\n";

} // namespace

TEST_F(TableTest, SixRowsMakeTwoBatchesWithTheirMasks)
{
  auto t = tableFromCsv(*he, SIX_ROWS);
  EXPECT_EQ(2, t->getNumOfFieldRows());
  EXPECT_EQ(6, t->getNumOfRows());
  EXPECT_EQ((std::vector<std::string>{"age", "price"}), t->getColumnNames());
  EXPECT_EQ(8, t->getBitLen("age"));
  EXPECT_EQ(1, t->getBitLen("price"));
  EXPECT_EQ(HYBRID_BITWISE, t->getColumnType("age"));
  ASSERT_EQ(2u, t->getMasks().size());
  // A mask holds 1 for a slot with a real row and 0 for padding: rows 5 and 6 fill two slots of
  // the second batch. Without it, a padding 0 could not be told from a stored 0.
  testutil::expectNear({1, 1, 1, 1}, decryptSlots(t->getMasks()[0]->getTiles()[0]), 0);
  testutil::expectNear({1, 1, 0, 0}, decryptSlots(t->getMasks()[1]->getTiles()[0]), 0);
  // Pointers are compared, not contents: the Fields of one batch share a single mask object with
  // the table's own list, across all columns.
  for (const std::string col : {"age", "price"}) {
    ASSERT_EQ(2u, t->getColumn(col).size());
    EXPECT_EQ(t->getMasks()[0].get(), t->getColumn(col)[0].getMask().get()) << col;
    EXPECT_EQ(t->getMasks()[1].get(), t->getColumn(col)[1].getMask().get()) << col;
  }
  EXPECT_EQ((std::vector<std::vector<double>>{{10.5, 20, 30, 5.25}}), cell(*t, "price", 0));
  EXPECT_EQ((std::vector<std::vector<double>>{{7, 1, 0, 0}}), cell(*t, "price", 1));
  // 45 and 17 in bits, least significant first; the padding slots hold 0.
  const auto age = cell(*t, "age", 1);
  ASSERT_EQ(8u, age.size());
  // 45 is 101101 in binary, so tiles 0 to 7 hold 1,0,1,1,0,1,0,0 in slot 0. 17 is 10001, so slot 1
  // holds 1 in tiles 0 and 4 only.
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ((std::vector<double>{double((45 >> k) & 1), double((17 >> k) & 1), 0, 0}), age[k])
        << k;
  // -2 and -100 are stored in two's complement.
  EXPECT_EQ(0, cell(*t, "age", 0)[0][2]);
  EXPECT_EQ(1, cell(*t, "age", 0)[7][2]);
  EXPECT_EQ(1, cell(*t, "age", 0)[7][3]);

  // An unknown column and a batch index past the end raise different exception types, and only the
  // first names what was asked for.
  EXPECT_EQ("no column with name weight",
            errorOf<std::runtime_error>([&] { t->getCellContent("weight", 0); }));
  EXPECT_THROW(t->getCellContent("age", 2), std::out_of_range);
}

TEST_F(TableTest, BatchBoundariesAndEmptyInputs)
{
  // Exactly four rows fill one batch, and no empty second batch follows.
  auto full = tableFromCsv(*he, "v:NUM\n1\n2\n3\n4\n");
  EXPECT_EQ(1, full->getNumOfFieldRows());
  EXPECT_EQ(4, full->getNumOfRows());
  testutil::expectNear({1, 1, 1, 1}, decryptSlots(full->getMasks()[0]->getTiles()[0]), 0);

  auto headerOnly = tableFromCsv(*he, "a:NUM,b:HYBRID_BITWISE;4\n");
  EXPECT_EQ(0, headerOnly->getNumOfFieldRows());
  EXPECT_EQ(0, headerOnly->getNumOfRows());
  EXPECT_EQ(2u, headerOnly->getColumnNames().size());
  EXPECT_TRUE(headerOnly->getColumn("a").empty());

  EXPECT_TRUE(tableFromCsv(*he, "")->getColumnNames().empty());
  // Empty lines are skipped, even under a header without cells.
  EXPECT_EQ(0, tableFromCsv(*he, "\n\n\n")->getNumOfRows());
  // The blank line takes no slot: 1 and 2 land next to each other, and the row count is 2.
  auto gaps = tableFromCsv(*he, "v:NUM\n1\n\n2\n");
  EXPECT_EQ(2, gaps->getNumOfRows());
  EXPECT_EQ((std::vector<std::vector<double>>{{1, 2, 0, 0}}), [&] {
    std::vector<std::vector<double>> r;
    for (const CTile& c : gaps->getCellContent("v", 0))
      r.push_back(decryptSlots(c));
    return r;
  }());
}

TEST_F(TableTest, CellsAndBitsAreReadAsDocumented)
{
  // An empty cell in the middle is kept, but a trailing comma adds no cell. Spaces and a carriage
  // return stay in the cell, so handling of Windows line ends has to happen outside this function.
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), Table::breakCSVLine("a,,b"));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Table::breakCSVLine("a,b,"));
  EXPECT_EQ((std::vector<std::string>{" a ", "b\r"}), Table::breakCSVLine(" a ,b\r"));
  EXPECT_TRUE(Table::breakCSVLine("").empty());

  for (const char* yes : {"+7", "007", "-3", "0"})
    EXPECT_TRUE(Table::isInt(yes)) << yes;
  // One sign followed by digits is accepted, leading zeros included. A lone sign, a second sign, a
  // space or a decimal point is not, even where the value would be whole, as in 7.0.
  for (const char* no : {"7.0", "7a", " 7", "+", "-", "", "+-7"})
    EXPECT_FALSE(Table::isInt(no)) << no;

  // Bits come least significant first: -3 is 1101 in four-bit two's complement, which gives
  // 1,0,1,1.
  EXPECT_EQ((std::vector<double>{1, 0, 1, 1}), Table::createBitwiseVector(-3, 4));
  EXPECT_EQ((std::vector<double>{1, 0, 1, 0}), Table::createBitwiseVector(5, 4));
  EXPECT_EQ(std::vector<double>(32, 1), Table::createBitwiseVector(-1, 32));
  EXPECT_TRUE(Table::createBitwiseVector(5, 0).empty());
  EXPECT_EQ("Table::createBitwiseVector: the bit count 33 is above 32, the width of an int",
            errorOf<std::invalid_argument>([] { Table::createBitwiseVector(1, 33); }));
  // A negative count raises std::length_error, not the std::invalid_argument used for a count
  // above 32, so a caller catching one will miss the other.
  EXPECT_THROW(Table::createBitwiseVector(1, -1), std::length_error);

  // The same two values after encryption are transposed: each tile holds one bit position across
  // the rows. Tile 3 is {1, 0, 0, 0} because -3 has its top bit set and 5 does not.
  auto t = tableFromCsv(*he, "x:HYBRID_BITWISE;4\n-3\n5\n");
  std::vector<std::vector<double>> bits;
  for (const CTile& c : t->getCellContent("x", 0))
    bits.push_back(decryptSlots(c));
  EXPECT_EQ((std::vector<std::vector<double>>{{1, 1, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0},
                                              {1, 0, 0, 0}}),
            bits);
}

TEST_F(TableTest, WindowsLineEndsAndAByteOrderMarkReadLikePlainLines)
{
  // The values are the limits of signed 8 and 32 bits, where a stray carriage return or a
  // narrowing step would be most likely to show.
  const std::string plain = "age:HYBRID_BITWISE;8,price:NUM,big:HYBRID_BITWISE;32\n"
                            "127,10.5,-2147483648\n-128,2,2147483647\n";
  std::string windows = "\xEF\xBB\xBF";
  for (char c : plain)
    windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Adds an empty line and one of only a space and a tab, both with Windows ends. Neither may
  // count as a row.
  windows += "\r\n \t\r\n";
  auto a = tableFromCsv(*he, plain);
  auto b = tableFromCsv(*he, windows);
  EXPECT_EQ(stateOf(*a), stateOf(*b));
  EXPECT_EQ((std::vector<std::string>{"age", "price", "big"}), b->getColumnNames());
  for (const std::string col : {"age", "price", "big"})
    EXPECT_EQ(cell(*a, col, 0), cell(*b, col, 0)) << col;
  // Checks against literal numbers too, since the comparison above would also pass if both tables
  // were wrong in the same way.
  EXPECT_EQ((std::vector<std::vector<double>>{{10.5, 2, 0, 0}}), cell(*b, "price", 0));
}

TEST_F(TableTest, BadHeadersAndRowsAreRefused)
{
  struct Case
  {
    std::string csv;
    std::string expected; // what the check below reports
    std::function<std::string(const std::string&)> check;
  };
  // Returns the message of the std::invalid_argument that building the table raises, so a case
  // passes only if both type and full text match.
  auto invalid = [&](const std::string& csv) {
    return errorOf<std::invalid_argument>([&] { tableFromCsv(*he, csv); });
  };
  const std::string format =
      "; a header cell is name:type, the type NUM or HYBRID_BITWISE;<bits>";
  // The accepted range joins both readings of n bits, from -2^(n-1) to 2^n - 1. For n = 8 that is
  // -128 to 255.
  const std::string eightBits =
      " loses bits in 8 bits, which hold -128 ... 255 (-128 ... 127 read as signed, 0 ... 255 "
      "as unsigned)";
  const std::vector<Case> cases = {
      {"price:TEXT\n",
       "Table: column price has the type \"TEXT\", which is neither NUM nor "
       "HYBRID_BITWISE;<bits>",
       invalid},
      {"age:HYBRID_BITWISE\n",
       "Table: the type \"HYBRID_BITWISE\" of column age has no bit count" + format, invalid},
      {"x:NUM,age\n", "Table: the header cell \"age\" (column 2) has no colon" + format, invalid},
      {"a:NUM,b:NUM,a:HYBRID_BITWISE;3\n",
       "Table: the header names the column \"a\" twice, as columns 1 and 3", invalid},
      {"age:HYBRID_BITWISE;0\n", "Table: the bit count 0 of column age lies outside 1 ... 32",
       invalid},
      {"age:HYBRID_BITWISE;33\n", "Table: the bit count 33 of column age lies outside 1 ... 32",
       invalid},
      {"age:HYBRID_BITWISE;99999999999999999999\n",
       "Table: the bit count 99999999999999999999 of column age lies outside 1 ... 32", invalid},
      {"age:HYBRID_BITWISE;x\n", "Table: the bit count \"x\" of column age is not a whole number",
       invalid},
      {"age:HYBRID_BITWISE;8x\n",
       "Table: the bit count \"8x\" of column age is not a whole number", invalid},
      {"a:NUM,b:NUM\n1,2\n1,2,3\n",
       "Table: line 3 of the CSV has 3 cells where the header names 2 columns", invalid},
      {"a:NUM,b:NUM\n1\n", "Table: line 2 of the CSV has 1 cells where the header names 2 columns",
       invalid},
      {"\n1\n", "Table: line 2 of the CSV has 1 cells where the header names 0 columns", invalid},
      {"a:NUM\nabc\n",
       "Table: line 2, column a: the cell \"abc\" is not a number: it is not wholly a decimal "
       "number",
       invalid},
      // Read as 4 before: the sum of the column was off without a word.
      {"a:NUM,b:NUM\n1,2\n3,4abc\n",
       "Table: line 3, column b: the cell \"4abc\" is not a number: it is not wholly a decimal "
       "number",
       invalid},
      {"a:NUM\n1e999\n",
       "Table: line 2, column a: the cell \"1e999\" is not a number: it lies beyond the range of "
       "a double",
       invalid},
      {"a:NUM\n2\nnan\n",
       "Table: line 3, column a: the cell \"nan\" is not a number: it is not wholly a decimal "
       "number",
       invalid},
      {"a:HYBRID_BITWISE;8\n7.5\n",
       "Table: line 2, column a: the cell \"7.5\" is not a whole base-10 integer, which a "
       "bit-encoded column holds",
       invalid},
      {"a:HYBRID_BITWISE;8\n99999999999\n",
       "Table: line 2, column a: the value 99999999999" + eightBits, invalid},
      {"a:HYBRID_BITWISE;8\n1\n99999999999999999999999\n",
       "Table: line 3, column a: the value 99999999999999999999999" + eightBits, invalid},
      {"a:HYBRID_BITWISE;8\n255\n256\n", "Table: line 3, column a: the value 256" + eightBits,
       invalid},
      {"a:NUM,b:HYBRID_BITWISE;8\n1,-129\n", "Table: line 2, column b: the value -129" + eightBits,
       invalid},
      {"a:HYBRID_BITWISE;1\n0\n1\n2\n",
       "Table: line 4, column a: the value 2 loses bits in 1 bit, which hold -1 ... 1 (-1 ... 0 "
       "read as signed, 0 ... 1 as unsigned)",
       invalid},
      // -5 and 251 share their bits: a column takes one reading.
      {"a:NUM,b:HYBRID_BITWISE;8\n1,3\n2,-5\n3,7\n4,251\n",
       "Table: line 5, column b: the column holds -5 (line 3) and 251 (line 5), which need "
       "different readings of 8 bits (signed, -128 ... 127; unsigned, 0 ... 255): one column "
       "takes one reading",
       invalid},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, c.check(c.csv)) << c.csv;
}

// n bits hold -2^(n-1) ... 2^n - 1 in one reading or the other: a 4-bit column of 0 ... 9
// is valid and takes the unsigned reading, which order comparisons follow, so reading it
// says nothing.
TEST_F(TableTest, BitEncodedColumnsHoldEitherReadingAndTakeTheOneTheirValuesNeed)
{
  // Capture has to start before the table is built, because the check is that building prints
  // nothing to stderr.
  testing::internal::CaptureStderr();
  auto t = tableFromCsv(*he, "d:HYBRID_BITWISE;4,s:HYBRID_BITWISE;4,w:HYBRID_BITWISE;32\n"
                             "0,-8,2147483648\n7,7,4294967295\n9,0,0\n15,1,1\n");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  // One value decides each reading: 9 exceeds 7, the signed maximum of 4 bits; -8 needs a sign;
  // 2147483648 is one above the signed 32-bit maximum.
  EXPECT_EQ(BitReading::UNSIGNED, t->getBitReading("d"));
  EXPECT_EQ(BitReading::SIGNED, t->getBitReading("s"));
  EXPECT_EQ(BitReading::UNSIGNED, t->getBitReading("w"));
  EXPECT_EQ(4, t->getNumOfRows());
  const auto d = cell(*t, "d", 0);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ((std::vector<double>{0, double((7 >> k) & 1), double((9 >> k) & 1), 1}), d[k]) << k;
  // Slot 1 is the second row, 4294967295, whose 32 bits are all 1.
  EXPECT_EQ(std::vector<double>(32, 1), [&] {
    std::vector<double> bits;
    for (const auto& slots : cell(*t, "w", 0))
      bits.push_back(slots[1]);
    return bits;
  }());
  // A single value follows the column's range as well: 9 fits 4 bits and 16 needs a fifth. The
  // refusal has no line number, as no CSV is being read.
  EXPECT_EQ((std::vector<double>{1, 0, 0, 1}), t->stringToVector("d", "9"));
  EXPECT_EQ("Table: column d: the value 16 loses bits in 4 bits, which hold -8 ... 15 (-8 ... 7 "
            "read as signed, 0 ... 15 as unsigned)",
            errorOf<std::invalid_argument>([&] { t->stringToVector("d", "16"); }));
}

TEST_F(TableTest, RefusedBuildingCallsLeaveTheTableAsItWas)
{
  auto t = tableFromCsv(*he, SIX_ROWS);
  const std::string before = stateOf(*t);

  auto fresh = tableFromCsv(*he, "a:NUM\n");
  // The bad entry is last on purpose: x and y are valid, yet neither may be added once z is
  // refused.
  EXPECT_EQ("Table: column z has the type \"BAD\", which is neither NUM nor "
            "HYBRID_BITWISE;<bits>",
            errorOf<std::invalid_argument>([&] {
              fresh->buildColumnNamesAndTypes({"x:NUM", "y:HYBRID_BITWISE;4", "z:BAD"});
            }));
  EXPECT_EQ("Table: the table already has a column \"a\"", errorOf<std::invalid_argument>([&] {
              fresh->buildColumnNamesAndTypes({"x:NUM", "a:NUM"});
            }));
  EXPECT_EQ("0 0 0 a:1;1x0", stateOf(*fresh).substr(3));
  // Reusing the names x and y proves that the refused calls left nothing behind, since a duplicate
  // name would be refused.
  fresh->buildColumnNamesAndTypes({"x:NUM", "y:HYBRID_BITWISE;4"});
  EXPECT_EQ((std::vector<std::string>{"a", "x", "y"}), fresh->getColumnNames());

  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>(
                              [&] { t->buildColumnNamesAndTypes({"w:HYBRID_BITWISE;40"}); }));
  EXPECT_EQ("numOfFieldRows == 0 Can't add empty column if the table is not empty",
            assertionOf([&] { t->addEmptyColumn("x", NUM); }));
  // The table is not empty here either, yet the type message appears, so the type is checked
  // before emptiness. The next call passes a valid type and reaches the emptiness check.
  EXPECT_EQ("type == HYBRID_BITWISE method supports HYBRID_BITWISE only",
            assertionOf([&] { t->addEmptyBitwiseColumn("x", NUM, 4); }));
  EXPECT_EQ("numOfFieldRows == 0 Can't add empty column if the table is not empty",
            assertionOf([&] { t->addEmptyBitwiseColumn("x", HYBRID_BITWISE, 4); }));
  // Uses the table without rows, because on a filled one the emptiness check would fire before the
  // duplicate name is noticed.
  EXPECT_EQ("colNameToCol.find(name) == colNameToCol.end() column name already exists in map",
            assertionOf([&] { fresh->addEmptyBitwiseColumn("y", HYBRID_BITWISE, 4); }));
  EXPECT_EQ("colValues.size() == numOfFieldRows Incompatible number of rows",
            assertionOf([&] { t->addColumn("x", {}, NUM); }));
  EXPECT_EQ("listOfColumns.size() == fieldRowToAdd.size() Incompatible number of columns",
            assertionOf([&] { t->addFieldRow({}); }));
  // The outer list has one entry per column, and each entry one value list per tile: eight for
  // age, one for price. The last argument is the number of real rows, at most the slot count.
  EXPECT_EQ("Table::encryptAndAddline: a batch holds 0 to 4 rows, not 5",
            errorOf<std::invalid_argument>([&] {
              t->encryptAndAddline({std::vector<std::vector<double>>(8, {1}), {{9}}}, 5);
            }));
  EXPECT_EQ("values.size() <= static_cast<size_t>(slots) Something is wrong with the size of "
            "the vector",
            assertionOf([&] {
              const std::vector<std::vector<double>> tooLong(8, {1, 2, 3, 4, 5});
              t->encryptAndAddline({tooLong, {{9}}}, 4);
            }));
  EXPECT_EQ("batch.size() == listOfColumns.size() Something is wrong with the size of the vector",
            assertionOf([&] { t->encryptAndAddline({{{1}}}, 1); }));

  // The Field is encrypted under a second context. Two copies are passed to match the two columns,
  // so the column count assertion is not what refuses them.
  auto other = testutil::dbContext(4);
  const Field foreign(*other, testutil::encryptSlots(*other, {1, 1, 1, 1}), nullptr, NUM);
  EXPECT_NE("<no throw>",
            errorOf<std::invalid_argument>([&] { t->addFieldRow({foreign, foreign}); }));
  // Must come before the successful call below, which changes the state.
  EXPECT_EQ(before, stateOf(*t));

  // A full row through the documented path still works afterwards.
  t->encryptAndAddline({std::vector<std::vector<double>>(8, {1}), {{9}}}, 1);
  // The new row opens a third batch although the second has two free slots: batches are appended,
  // not topped up, so rows go from 6 to 7 and batches from 2 to 3.
  EXPECT_EQ(3, t->getNumOfFieldRows());
  EXPECT_EQ(7, t->getNumOfRows());
}

TEST_F(TableTest, SavedAndLoadedTablesKeepTheirColumnsSortedByName)
{
  // The header puts price before age to make the sorting visible. The two trailing flags must come
  // back as one-slot result on and inverse optimization off.
  auto t = tableFromCsv(*he, "price:NUM,age:HYBRID_BITWISE;8\n1.5,3\n2.5,-4\n3,7\n4,8\n5,9\n",
                        true, false);
  const std::string form = saved(*t);
  std::istringstream in(form);
  auto loaded = Saveable::loadAndVerifyClass<Table>(*he, in, "Table");
  EXPECT_EQ((std::vector<std::string>{"age", "price"}), loaded->getColumnNames());
  EXPECT_TRUE(loaded->getOneSlotRes());
  EXPECT_FALSE(loaded->getInverseOptimization());
  EXPECT_EQ(2, loaded->getNumOfFieldRows());
  EXPECT_EQ(5, loaded->getNumOfRows());
  EXPECT_EQ(8, loaded->getBitLen("age"));
  EXPECT_EQ(1, loaded->getBitLen("price"));
  EXPECT_EQ(HYBRID_BITWISE, loaded->getColumnType("age"));
  EXPECT_EQ(NUM, loaded->getColumnType("price"));
  // The table's own mask list is not restored by a load, but each Field checked below still
  // carries its mask. Code working on loaded tables has to take masks from the Fields.
  EXPECT_TRUE(loaded->getMasks().empty());
  for (const std::string col : {"age", "price"})
    for (int b = 0; b < 2; ++b)
      EXPECT_EQ(cell(*t, col, b), cell(*loaded, col, b)) << col << " " << b;
  const Field& second = loaded->getColumn("price")[1];
  ASSERT_TRUE(second.getMask());
  testutil::expectNear({1, 0, 0, 0}, decryptSlots(second.getMask()->getTiles()[0]), 0);
  // The original lists price first and the loaded table age first, yet both save to the same
  // bytes, so the saved form does not depend on column order in memory.
  EXPECT_EQ(form, saved(*loaded));

  // Loading into a table replaces what it held.
  auto target = tableFromCsv(*he, "z:NUM\n1\n");
  // A second stream is needed because the first was consumed. Equal states show that column z and
  // the target's old masks are gone.
  std::istringstream again(form);
  target->load(again);
  EXPECT_EQ(stateOf(*loaded), stateOf(*target));
}

TEST_F(TableTest, ARefusedLoadLeavesTheTableAsItWas)
{
  auto t = tableFromCsv(*he, SIX_ROWS);
  const std::string form = saved(*t);
  auto target = tableFromCsv(*he, "z:NUM\n1\n2\n");
  const std::string before = stateOf(*target);

  // The cuts fall early, midway and one byte before the end. The last is the strictest: nearly
  // everything has been read by then, and the target must still be unchanged.
  for (size_t cut : {size_t(60), form.size() / 2, form.size() - 1}) {
    std::istringstream in(form.substr(0, cut));
    EXPECT_NE("<no throw>", errorOf<std::runtime_error>([&] { target->load(in); })) << cut;
    EXPECT_EQ(before, stateOf(*target));
  }

  // The body of a table whose columns hold another number of Fields than it has batches,
  // and one with too many columns.
  std::istringstream probe(form);
  // Constructing the header consumes it from the stream, so tellg() then gives the offset where
  // the table's body starts. The byte offsets used below are tied to the saved layout and must
  // move with it.
  const SaveableHeader savedHeader(probe);
  const auto bodyStart = static_cast<size_t>(probe.tellg());
  std::string mismatched = form;
  mismatched[bodyStart + 1] = 3; // three batches
  std::istringstream in1(mismatched);
  EXPECT_EQ("Table::loadImpl: column age holds 2 Fields but the table has 3 batches",
            errorOf<std::runtime_error>([&] { target->load(in1); }));
  std::string tooWide = form;
  // The count is stored low byte first: 0x11 then 0x27 makes 0x2711, which is 10001.
  tooWide[bodyStart + 9] = 0x11;
  tooWide[bodyStart + 10] = 0x27; // 10001 columns
  std::istringstream in2(tooWide);
  EXPECT_NE(std::string::npos, errorOf<std::runtime_error>([&] { target->load(in2); })
                                   .find("(10001) is larger than"));
  EXPECT_EQ(before, stateOf(*target));
}
