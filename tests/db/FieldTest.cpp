/*
 * Checks Field, a set of encrypted tiles with a type and an optional shared mask, against clear
 * values on a simulator of four slots. The helpers encrypt small vectors into numeric, bitwise and
 * mask fields, the tests apply an operation, and the tiles are decrypted again for comparison.
 * Beside results, the tests pin down what a failed call leaves behind: operands keep their values,
 * and a failed load keeps the earlier content. The saved form is checked byte by byte, since
 * loading depends on its layout.
 */
#include "norvanta/db/Field.h"

#include "norvanta/db/SQLUtils.h"
#include "norvanta/base/BinIoUtils.h"

#include "db/DbTestUtils.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace norvanta;
using testutil::assertionOf;
using testutil::bitVector;
using testutil::decryptSlots;
using testutil::encryptSlots;
using testutil::errorOf;
using testutil::thrownString;

namespace {

// GoogleTest constructs a new fixture for each test, so contexts and their state are not shared
// between tests. Fields refer to this context, so it has to outlive those a test creates.
class FieldTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = testutil::dbContext(4);

  // The default mask marks three real rows and one padding slot, like a batch of three rows in
  // four slots.
  std::shared_ptr<Field> mask(const std::vector<double>& ones = {1, 1, 1, 0})
  {
    return std::make_shared<Field>(*he, encryptSlots(*he, ones), nullptr, MASK);
  }

  Field num(const std::vector<double>& values, std::shared_ptr<Field> m = nullptr)
  {
    return Field(*he, encryptSlots(*he, values), std::move(m), NUM);
  }

  // Puts the same number in each of the four slots, one tile per bit with the lowest bit first:
  // bits(5, 3) gives tiles of 1, 0 and 1.
  Field bits(int value, int n, std::shared_ptr<Field> m = nullptr)
  {
    return Field(*he, bitVector(*he, {value, value, value, value}, n), std::move(m),
                 HYBRID_BITWISE);
  }

  // Two fields with equal saved bytes hold equal tiles, type and masks, which lets the tests
  // compare whole fields as strings.
  static std::string saved(const Field& f)
  {
    std::ostringstream out;
    f.save(out);
    return out.str();
  }

  // One inner vector per tile, in tile order; for a bitwise field the outer index is therefore the
  // bit number.
  static std::vector<std::vector<double>> valuesOf(const Field& f)
  {
    std::vector<std::vector<double>> res;
    for (const CTile& t : f.getTiles())
      res.push_back(decryptSlots(t));
    return res;
  }
};

} // namespace

TEST_F(FieldTest, ACopySharesTheMaskAndKeepsItsOwnTiles)
{
  const Field f = num({1, 2, 3, 4}, mask());
  Field copy(f);
  // The mask and the SQL helper are shared by pointer, while the tiles are separate: multiplying
  // the copy below must not reach f.
  EXPECT_EQ(f.getMask().get(), copy.getMask().get());
  EXPECT_EQ(f.getSqlUtils().get(), copy.getSqlUtils().get());
  const Field ind(*he, encryptSlots(*he, {0, 1, 0, 1}), nullptr, INDICATORS);
  copy.multByIndicator(ind);
  testutil::expectNear({0, 2, 0, 4}, decryptSlots(copy.getTiles()[0]), 1e-12);
  testutil::expectNear({1, 2, 3, 4}, decryptSlots(f.getTiles()[0]), 1e-12);
  EXPECT_EQ(f.getMask().get(), copy.getMask().get());

  // Unlike multByIndicator, this call returns the product and leaves the field it is called on as
  // it was.
  const Field product = f.multByIndicatorsAndMutate(ind);
  testutil::expectNear({0, 2, 0, 4}, decryptSlots(product.getTiles()[0]), 1e-12);
  testutil::expectNear({1, 2, 3, 4}, decryptSlots(f.getTiles()[0]), 1e-12);

  // Every bit tile of a bitwise field is multiplied; the mask multiplies likewise.
  Field b = bits(5, 3, mask());
  // 5 is 101 in binary, so tiles 0 and 2 hold ones and lose their last slot to the mask, while
  // tile 1 is zero already.
  b.multWithMaskInplace();
  EXPECT_EQ((std::vector<std::vector<double>>{{1, 1, 1, 0}, {0, 0, 0, 0}, {1, 1, 1, 0}}),
            valuesOf(b));
}

TEST_F(FieldTest, ArithmeticOfTheFirstTile)
{
  Field f = num({1, 2, 3, 4});
  f.sumWithOtherField(Field(*he, encryptSlots(*he, {1, 0, 1, 0}), nullptr, INDICATORS));
  testutil::expectNear({2, 2, 4, 4}, decryptSlots(f.getTiles()[0]), 1e-12);
  f.multByScalar(0.5);
  // Multiplying by 2 undoes the scalar 0.5 before it, so the product with 1, 2, 3, 4 starts from
  // 2, 2, 4, 4 and gives 2, 4, 12, 16.
  f.multWithOtherCipher(encryptSlots(*he, {2, 2, 2, 2}));
  f.multWithOtherField(num({1, 2, 3, 4}));
  testutil::expectNear({2, 4, 12, 16}, decryptSlots(f.getTiles()[0]), 1e-12);
  f.innerSum();
  // 2 + 4 + 12 + 16 = 34, and the total is placed in every slot, not just the first.
  testutil::expectNear({34, 34, 34, 34}, decryptSlots(f.getTiles()[0]), 1e-12);
}

// These refusals are thrown as character strings and not as std::exception objects, so a handler
// for exceptions alone would miss them; thrownString catches const char*.
TEST_F(FieldTest, BitwiseAndMixedOperandsAreRefusedAsStringsUnchanged)
{
  Field n = num({1, 2, 3, 4});
  Field b = bits(3, 2);
  const CTile c = encryptSlots(*he, {1, 1, 1, 1});
  struct Case
  {
    std::string text;
    std::function<void()> call;
  };
  // The mismatch of bit types is tested before the lack of bitwise support: a bitwise field with a
  // numeric one reports the mismatch, and two bitwise fields report the missing support.
  const std::vector<Case> cases = {
      {"Two values to sum have to have the same bit type!", [&] { b.sumWithOtherField(n); }},
      {"Two values to sum have to have the same bit type!", [&] { n.sumWithOtherField(b); }},
      {"We currently do not support bitwise addition", [&] { b.sumWithOtherField(b); }},
      {"We currently do not support bitwise addition", [&] { b.innerSum(); }},
      {"We currently do not support bitwise multiplication", [&] { b.multWithOtherCipher(c); }},
      {"Two values to mult have to have the same bit type!", [&] { n.multWithOtherField(b); }},
      {"We currently do not support bitwise multiplication", [&] { b.multWithOtherField(b); }},
  };
  for (const Case& k : cases)
    EXPECT_EQ(k.text, thrownString(k.call));
  // A tolerance of 0 demands the exact old values: a refused operation must fail before it touches
  // a tile.
  testutil::expectNear({1, 2, 3, 4}, decryptSlots(n.getTiles()[0]), 0);
  EXPECT_EQ((std::vector<std::vector<double>>{{1, 1, 1, 1}, {1, 1, 1, 1}}), valuesOf(b));
}

TEST_F(FieldTest, FieldsWithoutTilesOrMaskAndOperandsOfAnotherContextAreRefused)
{
  // A field built from a context alone has no tiles, which makes it unusable both as the target
  // and as the operand.
  Field empty(*he);
  Field n = num({1, 2, 3, 4});
  EXPECT_EQ("Field::innerSum: the field holds no tile to read",
            errorOf<std::runtime_error>([&] { empty.innerSum(); }));
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>([&] { empty.multByScalar(2); }));
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>([&] { n.sumWithOtherField(empty); }));
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>([&] { n.multByIndicator(empty); }));
  EXPECT_EQ("Field::multWithMaskInplace: the field has no mask",
            errorOf<std::runtime_error>([&] { n.multWithMaskInplace(); }));

  // Both contexts are configured alike, so what is refused is a different context object and not
  // different parameters.
  auto other = testutil::dbContext(4);
  const Field foreign(*other, encryptSlots(*other, {5, 5, 5, 5}), nullptr, NUM);
  const std::string text = errorOf<std::invalid_argument>([&] { n.sumWithOtherField(foreign); });
  EXPECT_NE(std::string::npos, text.find("objects of different contexts cannot be combined"))
      << text;
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] { n.multByIndicator(foreign); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] { n.multWithOtherField(foreign); }));
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] {
              n.multWithOtherCipher(foreign.getTiles()[0]);
            }));
  // The constructor applies the same rule to tiles handed to it, so a field cannot start out with
  // tiles of another context.
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] {
              Field(*he, foreign.getTiles(), nullptr, NUM);
            }));
  testutil::expectNear({1, 2, 3, 4}, decryptSlots(n.getTiles()[0]), 0);
}

TEST_F(FieldTest, IndicatorsCompareBitwiseFieldsOfOneWidthOnly)
{
  auto m = mask();
  // Slot by slot the column is 1, 5, 7, 5. Equality with 5 gives 0, 1, 0, 1, and greater than 5
  // holds for slot 2 alone.
  const Field col(*he, bitVector(*he, {1, 5, 7, 5}, 4), m, HYBRID_BITWISE);
  const Field value = bits(5, 4);
  const Field valueInv(*he, bitVector(*he, {5, 5, 5, 5}, 4, true), nullptr, HYBRID_BITWISE);

  const Field eq = col.createIndicator(value, false, IS_EQUAL, false);
  EXPECT_EQ(INDICATORS, eq.getType());
  // The indicator carries the column's mask by pointer even when it has not been multiplied by it.
  EXPECT_EQ(m.get(), eq.getMask().get());
  testutil::expectNear({0, 1, 0, 1}, decryptSlots(eq.getTiles()[0]), 1e-12);
  // The second argument must tell which form the value has: the complemented bits with true give
  // the same indicators as the plain bits with false.
  const Field eqInv = col.createIndicator(valueInv, true, IS_EQUAL, false);
  testutil::expectNear({0, 1, 0, 1}, decryptSlots(eqInv.getTiles()[0]), 1e-12);
  // Order relations always read the value complemented; the mask clears the last slot.
  testutil::expectNear(
      {0, 0, 1, 0},
      decryptSlots(col.createIndicator(valueInv, true, IS_GREATER, true).getTiles()[0]), 1e-12);

  const Field n = num({1, 2, 3, 4});
  EXPECT_EQ("this->isBitWise() != false Only hybrid-bitwise comparison is supported.",
            assertionOf([&] { n.createIndicator(num({1, 1, 1, 1}), true, IS_EQUAL, false); }));
  // The field's own kind is checked first, then that both kinds agree. A numeric field against a
  // bitwise value would reach this second message only if the first check let it through.
  EXPECT_EQ("fieldToCompare.isBitWise() == this->isBitWise() Incompatable Field types.",
            assertionOf([&] { n.createIndicator(value, true, IS_EQUAL, false); }));
  const Field col8(*he, bitVector(*he, {1, 5, 9, 5}, 8), m, HYBRID_BITWISE);
  EXPECT_EQ("Field::createIndicator: the field holds 8 bit tiles but the compare value holds 4: "
            "a compare value must have the bit count of the column",
            errorOf<std::invalid_argument>(
                [&] { col8.createIndicator(valueInv, true, IS_GREATER, false); }));
  // The last flag asks for multiplication by the mask, and this field was built without one.
  EXPECT_EQ("Field::createIndicator: the field has no mask to multiply by",
            errorOf<std::runtime_error>(
                [&] { value.createIndicator(value, true, IS_EQUAL, true); }));
}

TEST_F(FieldTest, SavedFormEndsWithTheNoMaskByteAndTheNestedMask)
{
  const Field plain = num({1, 2, 3, 4});
  const std::string p = saved(plain);
  EXPECT_EQ(testutil::bytes({1, 0, 0, 0, 1}), p.substr(p.size() - 5)); // NUM, no mask
  // The form opens with the tile count in eight bytes, lowest byte first; one tile gives 1 and
  // seven zeros.
  EXPECT_EQ(testutil::bytes({1, 0, 0, 0, 0, 0, 0, 0}), p.substr(0, 8));

  auto m = mask();
  const Field withMask = bits(6, 3, m);
  const std::string w = saved(withMask);
  const std::string maskForm = saved(*m);
  ASSERT_GT(w.size(), maskForm.size());
  // A masked field is its tiles, its type, a byte of 0 and then the complete saved form of the
  // mask. The mask has no mask of its own, so its form ends in 1.
  EXPECT_EQ(maskForm, w.substr(w.size() - maskForm.size()));
  EXPECT_EQ('\0', w[w.size() - maskForm.size() - 1]);
  EXPECT_EQ('\1', maskForm.back());

  Field loaded(*he);
  std::istringstream in(w);
  // load returns the number of bytes it consumed, here the whole form including the nested mask.
  EXPECT_EQ(static_cast<std::streamoff>(w.size()), loaded.load(in));
  EXPECT_EQ(HYBRID_BITWISE, loaded.getType());
  EXPECT_EQ(valuesOf(withMask), valuesOf(loaded));
  ASSERT_TRUE(loaded.getMask());
  EXPECT_EQ(MASK, loaded.getMask()->getType());
  EXPECT_FALSE(loaded.getMask()->getMask());
  EXPECT_EQ(valuesOf(*m), valuesOf(*loaded.getMask()));
  // Saving the loaded field again must reproduce the same bytes, which covers anything the
  // separate checks above leave out.
  EXPECT_EQ(w, saved(loaded));

  testutil::ScratchDir dir;
  EXPECT_EQ(static_cast<std::streamoff>(w.size()), withMask.saveToFile("field.bin"));
  Field fromFile(*he);
  fromFile.loadFromFile("field.bin");
  EXPECT_EQ(w, saved(fromFile));
  // A single trailing byte is enough to refuse a file: loadFromFile needs the object to end where
  // the file ends.
  std::ofstream("field.bin", std::ios::app | std::ios::binary) << "x";
  Field extra(*he);
  EXPECT_NE(std::string::npos,
            errorOf<std::runtime_error>([&] { extra.loadFromFile("field.bin"); })
                .find("holds 1 bytes after the object"));
  EXPECT_TRUE(extra.getTiles().empty());
}

TEST_F(FieldTest, ARefusedLoadLeavesTheFieldAsItWas)
{
  const Field source = num({7, 7, 7, 7}, mask());
  const std::string form = saved(source);
  // The source form carries a mask and f has none, so a load that failed halfway but had already
  // stored the mask would show here.
  auto unchanged = [&](const Field& f) {
    EXPECT_EQ(1u, f.getTiles().size());
    EXPECT_EQ(NUM, f.getType());
    EXPECT_FALSE(f.getMask());
  };

  // A count one above the limit is refused before any tile is read.
  std::ostringstream tooMany;
  // The count alone is written, with no tiles after it, so the message about the limit proves that
  // the count is checked before reading on.
  BinIoUtils::writeSizeT(tooMany, Field::MAX_TILES + 1);
  Field f = num({1, 2, 3, 4});
  std::istringstream in1(tooMany.str());
  EXPECT_NE(std::string::npos,
            errorOf<std::runtime_error>([&] { f.load(in1); }).find("(100001) is larger than"));
  unchanged(f);

  // The cuts fall inside the eight-byte tile count, in the middle of the form, and just before the
  // last byte, which is the nested mask's own no-mask byte.
  for (size_t cut : {size_t(4), form.size() / 2, form.size() - 1}) {
    std::istringstream in(form.substr(0, cut));
    EXPECT_NE("<no throw>", errorOf<std::runtime_error>([&] { f.load(in); })) << cut;
    unchanged(f);
  }
  std::string badKind = saved(num({1, 1, 1, 1}));
  // An unmasked form ends in four bytes of type and one no-mask byte, so the fifth byte from the
  // end is the low byte of the type. 9 is not an accepted type.
  badKind[badKind.size() - 5] = 9;
  std::istringstream in2(badKind);
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>([&] { f.load(in2); }));
  unchanged(f);

  auto other = testutil::dbContext(4);
  Field foreign(*other);
  std::istringstream in3(form);
  EXPECT_NE("<no throw>", errorOf<std::runtime_error>([&] { foreign.load(in3); }));
  EXPECT_TRUE(foreign.getTiles().empty());

  // A chain of masks deeper than any form the library writes.
  std::ostringstream chain;
  // Each level writes no tiles, the type MASK and a no-mask byte that is true at level 17 only.
  // The outer field thus nests 17 masks, one above the limit, and the limit also bounds the
  // recursion depth.
  for (int level = 0; level < 18; ++level) {
    BinIoUtils::writeSizeT(chain, 0);
    BinIoUtils::writeInt32(chain, MASK);
    BinIoUtils::writeBool(chain, level == 17);
  }
  std::istringstream in4(chain.str());
  EXPECT_EQ("Field::load: the saved field nests more than 16 masks",
            errorOf<std::runtime_error>([&] { f.load(in4); }));
  unchanged(f);
}

TEST_F(FieldTest, DebugPrintNamesEachTile)
{
  const Field b = bits(1, 2);
  ::testing::internal::CaptureStdout();
  b.debugPrint();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const size_t first = out.find("col 0:\n");
  const size_t second = out.find("col 1:\n");
  ASSERT_NE(std::string::npos, first) << out;
  ASSERT_NE(std::string::npos, second) << out;
  EXPECT_LT(first, second);
  // The heading "col 0:\n" is 7 characters long, so a larger distance means that something was
  // printed after it.
  EXPECT_GT(second - first, 7u); // the first tile's text lies between
}
