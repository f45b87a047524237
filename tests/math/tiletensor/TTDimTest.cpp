/*
 * Exercises TTDim, the description of how one tensor dimension is laid out over tiles: its sizes,
 * duplication, interleaving, complex packing and diagonalisation. Tables of cases build dimensions
 * through the constructor or setters, then compare derived sizes, the short text notation or the
 * exact error message. The notation serves throughout as a compact picture of the state, while the
 * saved bytes are used where the whole state must be unchanged. Saving and loading are tested as a
 * round trip, and with damaged records that must leave the target untouched.
 */
#include "norvanta/math/tiletensor/TTDim.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// The external size is the number of tiles, and the divisor can raise it: 10 elements in tiles of
// 4 need 3 tiles, which becomes 4 with divisor 2 and stays 3 with divisor 1.
TTDim interleaved(int n, int t, int divisor)
{
  TTDim d(n, t);
  d.setInterleaved(true, divisor);
  return d;
}

} // namespace

// These rules share one exception type, so comparing the full message is what shows which of them
// fired. A tile size of 0 must be reported as not positive rather than as not a power of 2.
TEST(TTDimTest, ConstructionRefusesBrokenRulesInTheirOrder)
{
  struct Case
  {
    std::function<void()> make;
    std::string message;
  };
  // The constructor arguments after the two sizes are the number of duplicates, then the flags for
  // unknown unused slots, interleaving and complex packing. For example, 4 duplicates in a tile of
  // 4 leave no slot that could be unknown. The last case goes through a setter: it starts from a
  // valid 2 duplicates and must refuse 3.
  const std::vector<Case> cases = {
      {[] { TTDim(3, 6); }, "Tile size must be a power of 2"},
      {[] { TTDim(3, 0); }, "Tile size must be a positive number"},
      {[] { TTDim(0, 4); },
       "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {[] { TTDim(-1, 4, 2); }, "Incomplete shape must not have duplicated or unknown values"},
      {[] { TTDim(-1, 4, 1, true); }, "Incomplete shape must not have duplicated or unknown values"},
      {[] { TTDim(1, 4, 0); }, "Number of duplicated values must be a positive number"},
      {[] { TTDim(1, 4, 8); }, "Number of duplicated values must not exceed the size of the tile"},
      {[] { TTDim(2, 4, 2); }, "Cannot have duplicated values when original size is greater than 1"},
      {[] { TTDim(4, 4, 1, true); }, "Cannot have unknown values: dimension sizes leave no unused slots"},
      {[] { TTDim(1, 4, 4, true); },
       "Cannot have unknown values: dimension duplicated values leave no unused slots "},
      {[] { TTDim(4, 4, 1, false, true, true); },
       "complex-packing currently does not support the interleaved mode"},
      {[] { TTDim(3, 4, 1, false, false, true); },
       "complex-packing currently supports only even number of values"},
      {[] { TTDim(1, 4, 3, false, false, true); },
       "complex-packing currently supports only even number of duplicated values"},
      {[] { TTDim(1, 4, 2, false, false, true).setNumDuplicated(3); },
       "complex-packing currently supports only even number of duplicated values"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf<std::invalid_argument>(c.make), c.message);
}

// For every complete dimension in the table, used plus unused slots equals external size times
// tile size: 10~4/4 has 4 * 4 = 16 slots, 10 used and 6 unused. An incomplete dimension answers -1
// to all three questions.
TEST(TTDimTest, DerivedSizesAndNotation)
{
  struct Case
  {
    TTDim dim;
    int externalSize;
    int usedSlots;
    int unusedSlots;
    std::string text;
  };
  TTDim dup2(1, 8);
  dup2.duplicate(2);
  TTDim full(1, 8);
  full.duplicate();
  // In the notation, ~ marks interleaving and is followed by the external size only when that
  // exceeds the minimum. A * marks duplication, with a count only when the copies do not fill the
  // tile. A ? marks unknown unused slots and (c) marks complex packing.
  const std::vector<Case> cases = {
      {TTDim(5, 8), 1, 5, 3, "5/8"},
      {TTDim(10, 4), 3, 10, 2, "10"
                               "/4"},
      {interleaved(10, 4, 2), 4, 10, 6, "10~4/4"},
      {interleaved(10, 4, 1), 3, 10, 2, "10~/4"},
      {TTDim(3, 4, 1, true), 1, 3, 1, "3?/4"},
      {TTDim(7, 1), 7, 7, 0, "7"},
      {TTDim(-1, 8), -1, -1, -1, "-1/8"},
      {full, 1, 8, 0, "*/8"},
      {dup2, 1, 2, 6, "*2/8"},
      // Complex packing: 10 values in tiles of 4 need 4 + 2 slots, in tiles of 8 need 8.
      {TTDim(10, 4, 1, false, false, true), 2, 6, 2, "10(c)/4"},
      {TTDim(10, 8, 1, false, false, true), 1, 8, 0, "10(c)/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.dim.getExternalSize(), c.externalSize);
    EXPECT_EQ(c.dim.getNumUsedSlots(), c.usedSlots);
    EXPECT_EQ(c.dim.getNumUnusedSlots(), c.unusedSlots);
    EXPECT_EQ(c.dim.toString(VERBOSITY_REGULAR), c.text);
  }
  EXPECT_EQ(TTDim(-1, 8).getMinimalExternalSize(), -1);
  EXPECT_TRUE(full.isFullyDuplicated());
  EXPECT_FALSE(dup2.isFullyDuplicated());
}

TEST(TTDimTest, DuplicationAndItsRefusals)
{
  TTDim d(1, 8);
  // An argument of -1 asks for as many copies as the tile has slots, here 8.
  d.duplicate(-1);
  EXPECT_EQ(d.getNumDuplicated(), 8);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.duplicate(); }), "Dimension already duplicated");
  TTDim two(2, 8);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { two.duplicate(); }),
            "Dimension has size larger than 1 and cannot be duplicated");
  // The size 2 would be refused as well, so this message shows that the number of copies is
  // checked before the size.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { two.duplicate(0); }),
            "Illegaul value to duplicate: 0");
  // Duplicating an incomplete interleaved dimension completes it with one tile.
  TTDim inc(-1, 4);
  inc.setInterleaved(true);
  inc.duplicate();
  EXPECT_EQ(inc.toString(VERBOSITY_REGULAR), "*~/4");
  EXPECT_EQ(inc.getExternalSize(), 1);
  // Complex packing doubles the copies of a whole tile.
  TTDim c(1, 4, 2, false, false, true);
  // The two copies share one slot, one in the real part and one in the imaginary part, so 2 / 2 =
  // 1 slot is used.
  EXPECT_EQ(c.getNumDuplicatedSlots(), 1);
}

// Each edit starts from a fresh copy of the same dimension and must throw. Comparing saved bytes
// rather than the notation also covers fields that the text might not show.
TEST(TTDimTest, ARefusedSetterLeavesTheDimensionAsItWas)
{
  const TTDim orig = interleaved(10, 4, 2);
  struct Case
  {
    std::function<void(TTDim&)> edit;
  };
  // Each edit breaks a rule for an interleaved dimension of size 10 with 4 tiles of 4. An external
  // size of 2 is below the minimum of 3, and complex packing cannot be combined with interleaving.
  // Reducing to 11 would be an increase, and the size rules out duplicates.
  const std::vector<Case> cases = {
      {[](TTDim& d) { d.setTileSize(3); }},
      {[](TTDim& d) { d.setNumDuplicated(2); }},
      {[](TTDim& d) { d.setOriginalSize(0); }},
      {[](TTDim& d) { d.setInterleavedExternalSize(2); }},
      {[](TTDim& d) { d.setIsComplexPacked(true); }},
      {[](TTDim& d) { d.duplicate(); }},
      {[](TTDim& d) { d.setDiagonalized(true, 8, 2); }},
      {[](TTDim& d) { d.reduceOriginalSize(11); }},
      {[](TTDim& d) {
         TTDim diag(8, 4);
         diag.setDiagonalized(true, 8, 1);
         d.applyCompatibilityAdjustments(diag, OTHER_ACTION_TYPE);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TTDim d = orig;
    EXPECT_ANY_THROW(cases[i].edit(d));
    EXPECT_EQ(bytesOf(d), bytesOf(orig));
  }
  // The message names the dimension as it stands before the refused change, and its minimum is 10
  // / 4 rounded up, which is 3.
  TTDim d = orig;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.setInterleavedExternalSize(2); }),
            "Trying to set to dim [10~4/4] an external size 2 smaller than the minimum 3");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { TTDim(5, 4).setInterleavedExternalSize(2); }),
            "TTDim::setInterleavedExternalSize: dim [5/4] is not interleaved");
}

TEST(TTDimTest, Diagonalization)
{
  TTDim d(10, 4);
  d.setDiagonalized(true, 8, 0);
  // 10 rounded up to the block size 16, four tiles of 4.
  EXPECT_EQ(d.getExternalSize(), 4);
  // With index 1 the block size does not round the size up: 10 elements in tiles of 4 need 3
  // tiles, where index 0 gave 4.
  TTDim second(10, 4);
  second.setDiagonalized(true, 8, 1);
  EXPECT_EQ(second.getExternalSize(), 3);
  // The two values lie just outside the valid range on either side.
  for (int index : {-1, 2})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTDim(10, 4).setDiagonalized(true, 8, index); }),
              "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=" +
                  std::to_string(index));
  // The block size must hold whole tiles, so 2 fails for a tile size of 4. A block size of 0 is
  // also a multiple of 4, and is refused by a rule of its own.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { TTDim(10, 4).setDiagonalized(true, 2, 0); }),
            "Diagonalized dim must have a block size that is a multiple of its tile size. "
            "Current block size=2, tile size=4");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { TTDim(10, 4).setDiagonalized(true, 0, 0); }),
            "Diagonalized dim must have a positive diagonalized block size. Current block size=0");
  // Block size and flag must agree, so switching diagonalisation off while passing a block size is
  // refused.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { TTDim(10, 4).setDiagonalized(false, 8, -1); }),
            "A non-diagonalized dim must have an unset diagonalized block size. Current block size=8");
}

TEST(TTDimTest, CompatibilityAndResultOfOperators)
{
  TTDim five(5, 8);
  TTDim dup(1, 8);
  dup.duplicate();
  for (ActionType at : {ADDITIVE_ACTION_TYPE, MULTIPLICATIVE_ACTION_TYPE, OTHER_ACTION_TYPE}) {
    EXPECT_TRUE(five.isCompatible(dup, at));
    EXPECT_TRUE(dup.isCompatible(five, at));
  }
  // Adding a fully duplicated value also writes it into the 3 slots beyond the 5 elements, so they
  // no longer hold zeros and the result is marked with a ?.
  TTDim add = five;
  add.applyCompatibilityAdjustments(dup, ADDITIVE_ACTION_TYPE);
  EXPECT_EQ(add.toString(VERBOSITY_REGULAR), "5?/8");
  // Under multiplication the zeros in the unused slots stay zero whatever they are multiplied by,
  // so no ? appears.
  TTDim mul = five;
  mul.applyCompatibilityAdjustments(dup, MULTIPLICATIVE_ACTION_TYPE);
  EXPECT_EQ(mul.toString(VERBOSITY_REGULAR), "5/8");
  // With the operands swapped, the duplicated side must take over the original size 5 and the same
  // unknown slots.
  TTDim fromDup = dup;
  fromDup.applyCompatibilityAdjustments(five, ADDITIVE_ACTION_TYPE);
  EXPECT_EQ(fromDup.toString(VERBOSITY_REGULAR), "5?/8");

  // Each line differs from 5/8 in one respect: tile size, original size, completeness, then
  // interleaving.
  EXPECT_FALSE(five.isCompatible(TTDim(5, 4)));
  EXPECT_FALSE(five.isCompatible(TTDim(6, 8)));
  EXPECT_FALSE(five.isCompatible(TTDim(-1, 8)));
  EXPECT_FALSE(five.isCompatible(interleaved(5, 8, 1)));

  // A duplicated dimension without complex packing may multiply a complex-packed one, since a real
  // factor scales the real and imaginary parts alike. For other actions both sides need the same
  // packing.
  const TTDim c(6, 8, 1, false, false, true);
  TTDim cdup(1, 8);
  cdup.duplicate();
  EXPECT_TRUE(c.isCompatible(TTDim(6, 8, 1, false, false, true), ADDITIVE_ACTION_TYPE));
  EXPECT_FALSE(c.isCompatible(TTDim(6, 8), ADDITIVE_ACTION_TYPE));
  EXPECT_TRUE(c.isCompatible(cdup, MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_FALSE(c.isCompatible(cdup, OTHER_ACTION_TYPE));
}

// allowPacking takes the accepted tiling methods, the accepted special flags and the operation's
// name for the message. Whatever the dimension has beyond those lists makes it throw.
TEST(TTDimTest, PackingPermission)
{
  TTDim inter = interleaved(5, 4, 1);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { inter.allowPacking({BASIC_TILING_METHOD}, {}, "splitDimTile"); }),
            "Operation splitDimTile is not applicable to interleaved tiling");
  // Two copies in a tile of 4 count as custom duplication, which permission for full duplication
  // does not cover.
  TTDim dup(1, 4);
  dup.duplicate(2);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { dup.allowPacking({BASIC_TILING_METHOD}, {FULLY_DUPLICATED_DIM_FLAG}, "op"); }),
            "Operation op is not applicable to custom duplicated dimension");
  EXPECT_NO_THROW(dup.allowPacking({BASIC_TILING_METHOD}, {CUSTOM_DUPLICATED_DIM_FLAG}, "op"));
  // A flag value outside the known ones raises a different exception type, so it cannot be
  // mistaken for an ordinary refusal.
  EXPECT_THROW(dup.allowPacking({BASIC_TILING_METHOD}, {static_cast<TTDimFlag>(5)}, "op"),
               std::out_of_range);
}

TEST(TTDimTest, OriginalSizeChanges)
{
  TTDim d(10, 4);
  // Sizes 10 and 9 both need 3 tiles of 4, so the change is allowed. The tenth element's slot may
  // still hold a value, which is why the unused slots become unknown. Size 4 would need only 1
  // tile and is refused.
  d.reinterpretOriginalSize(9);
  EXPECT_EQ(d.toString(VERBOSITY_REGULAR), "9?/4");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { d.reinterpretOriginalSize(4); }),
            "Cannot reinterpret a dimension into a different external size");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { d.reduceOriginalSize(12); }),
            "reduceOriginalSize: cannot increase original size. In dim 9?/4, newOriginalSize=12");
  TTDim inc(-1, 4);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { inc.reinterpretOriginalSize(3); }),
            "Cannot reinterpret an incomplete dimension");
  TTDim i = interleaved(10, 4, 2);
  // Dropping the original size keeps the interleaving and the 4 tiles, while a dimension that is
  // not interleaved keeps only its tile size.
  EXPECT_EQ(i.getAsIncompleteTileSizeAndInterleaved().toString(VERBOSITY_REGULAR), "-1~4/4");
  EXPECT_EQ(TTDim(3, 4).getAsIncompleteTileSizeAndInterleaved(), TTDim(-1, 4));
  // Passing true keeps the 4 tiles although 7 elements need only 2. Without it, the next call
  // works the count out again and gives 2.
  i.setOriginalSize(7, true);
  EXPECT_EQ(i.getExternalSize(), 4);
  i.setOriginalSize(7);
  EXPECT_EQ(i.getExternalSize(), 2);
  // A kept external size must still give every element a slot: 100 elements do not fit
  // 4 tiles of 4 slots.
  TTDim layout(-1, 4);
  layout.setInterleaved(true);
  layout.setInterleavedExternalSize(4);
  // Filling a copy leaves layout incomplete for the refusal below. The 12 elements need 3 tiles,
  // and the 4 set beforehand are kept.
  TTDim filled = layout;
  filled.setOriginalSize(12, true);
  EXPECT_EQ(filled.toString(VERBOSITY_REGULAR), "12~4/4");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { layout.setOriginalSize(100, true); }),
            "Trying to set to dim [100~4/4] an external size 4 smaller than the minimum 25");
  EXPECT_EQ(layout.toString(VERBOSITY_REGULAR), "-1~4/4");
}

TEST(TTDimTest, SavedFormAndHostileForms)
{
  const TTDim d(5, 8);
  const std::string bytes = bytesOf(d);
  // The explicit length is needed because the text contains zero bytes, at the first of which a
  // plain C string would end.
  EXPECT_EQ(bytes, std::string("\x05\0\0\0\x08\0\0\0\x01\0\0\0\0\0\0\0", 16));
  const TTDim inter = interleaved(10, 4, 2);
  // The saved length depends on the kind of dimension: interleaving adds 4 bytes to the basic 16,
  // and diagonalisation adds 8.
  EXPECT_EQ(bytesOf(inter).size(), 20u);
  TTDim diag(10, 4);
  diag.setDiagonalized(true, 8, 0);
  EXPECT_EQ(bytesOf(diag).size(), 24u);
  for (const TTDim& src : {d, inter, diag}) {
    // Starting from a different dimension makes sure that the equality below comes from load,
    // which must also report exactly the number of bytes it consumed.
    TTDim back(1, 1);
    std::istringstream in(bytesOf(src));
    EXPECT_EQ(back.load(in), static_cast<std::streamoff>(bytesOf(src).size()));
    EXPECT_EQ(back, src);
    EXPECT_EQ(bytesOf(back), bytesOf(src));
  }
  // Every truncation, and records that break a dimension's own rules, are refused and
  // leave the target as it was.
  std::vector<std::string> hostile;
  // Every proper prefix is tried, from the empty one up to 15 of the 16 bytes.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    hostile.push_back(bytes.substr(0, n));
  auto patched = [&](std::size_t at, char v) {
    std::string b = bytes;
    b[at] = v;
    return b;
  };
  hostile.push_back(patched(4, 0));     // tile size 0
  hostile.push_back(patched(4, 6));     // tile size 6
  hostile.push_back(patched(0, 0));     // original size 0
  hostile.push_back(patched(8, 2));     // duplicated with original size 5
  hostile.push_back(patched(13, 1));    // complex packed with an odd size
  // Size 1 makes the 3 duplicates legal in themselves, so only the rule for complex packing, which
  // wants an even number, is left to refuse the record.
  std::string oddDuplicates = patched(13, 1);
  oddDuplicates[0] = 1;
  oddDuplicates[8] = 3;
  hostile.push_back(oddDuplicates);     // complex packed with 3 duplicates
  std::string badInterleaved = bytesOf(inter);
  badInterleaved[15] = 0;               // external size 0 below the minimum 3
  hostile.push_back(badInterleaved);
  std::string badBlock = bytesOf(diag);
  badBlock[16] = 0;                     // block size 0
  hostile.push_back(badBlock);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    // The target has unknown unused slots and sizes unlike those in the records, so a partial load
    // would show in its notation.
    TTDim target(3, 4, 1, true);
    std::istringstream in(hostile[i]);
    // A sentence about the record, never an assertion's text.
    const std::string what = errorOf<std::runtime_error>([&] { target.load(in); });
    EXPECT_EQ(what.find("Assertion"), std::string::npos) << what;
    EXPECT_NE(what, "<no throw>");
    EXPECT_EQ(target.toString(VERBOSITY_REGULAR), "3?/4");
  }
}

// A complex-packed size with a tile size near the int limit, as a saved form can
// hold: the derived sizes are computed without overflow.
TEST(TTDimTest, ComplexPackedSizesNearTheIntLimit)
{
  const std::string bytes("\xfe\xff\xff\x7f" // original size 2^31 - 2
                          "\0\0\0\x40"       // tile size 2^30
                          "\x01\0\0\0"       // not duplicated
                          "\0\x01\0\0",      // complex packed
                          16);
  TTDim d(1, 1);
  std::istringstream in(bytes);
  d.load(in);
  // One slot holds two values, so a tile has room for 2^31, one more than an int can hold. The
  // first 2^30 values take the real parts of all slots and the other 2^30 - 2 share those slots as
  // imaginary parts. Hence 2^30 slots and one tile.
  EXPECT_EQ(d.getOriginalSizeSlots(), 1 << 30);
  EXPECT_EQ(d.getExternalSize(), 1);
}

TEST(TTDimTest, SlotBoundsAndDuplicationReadiness)
{
  TTDim dup2(1, 8);
  dup2.duplicate(2);
  struct Case
  {
    TTDim dim;
    int maxUsedInTile;
    bool canBecomeFullyDuplicated;
  };
  // Interleaving spreads elements evenly, so the fullest tile depends on the number of tiles: 10
  // elements over 3 tiles give at most 4, and over 4 tiles at most 3. Without interleaving, the
  // first tile of 10/4 is simply full. Only a single element with zeros around it can become fully
  // duplicated.
  const std::vector<Case> cases = {
      {TTDim(7, 1), 1, false},        {dup2, 2, false},
      {TTDim(5, 8), 5, false},        {interleaved(10, 4, 1), 4, false},
      {interleaved(10, 4, 2), 3, false}, {TTDim(10, 4), 4, false},
      {TTDim(1, 8), 1, true},         {TTDim(1, 8, 1, true), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim.toString(VERBOSITY_REGULAR));
    EXPECT_EQ(c.dim.getMaxUsedSlotsInTile(), c.maxUsedInTile);
    EXPECT_EQ(c.dim.canBecomeFullyDuplicated(false), c.canBecomeFullyDuplicated);
  }
  // Passing true accepts unknown unused slots, which the table refuses with false.
  EXPECT_TRUE(TTDim(1, 8, 1, true).canBecomeFullyDuplicated(true));
  // The two differ only in external size, 4 against 3, which counts only when the second argument
  // is true. Interleaving itself must match even when it is false.
  EXPECT_TRUE(interleaved(10, 4, 2).isEqualOnOriginalSlots(interleaved(10, 4, 1), false));
  EXPECT_FALSE(interleaved(10, 4, 2).isEqualOnOriginalSlots(interleaved(10, 4, 1), true));
  EXPECT_FALSE(TTDim(10, 4).isEqualOnOriginalSlots(interleaved(10, 4, 1), false));
}
