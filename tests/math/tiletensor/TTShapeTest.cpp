/*
 * Checks the shape that describes how a tensor is cut into tiles: its text form, derived counts,
 * edits, diagonalization, and saving and loading. Shapes are built either from tile sizes alone,
 * which leaves the original sizes open as -1, or from pairs of original and tile size. Much of the
 * checking goes through the text form, so a change to the notation affects many expectations.
 * Failed edits and failed loads must leave the shape untouched, and some refusals also carry the
 * shape concerned as a nested exception.
 */
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/tiletensor/impl/TTDiagUtils.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using norvanta::testutil::errorOf;

namespace {

// Each pair is (original size, tile size), the order in which the text form prints them, so {5, 4}
// reads 5/4.
TTShape complete(const std::vector<std::pair<int, int>>& sizes)
{
  TTShape s;
  for (const auto& p : sizes)
    s.addDim(TTDim(p.first, p.second));
  return s;
}

std::string text(const TTShape& s) { return s.toString(VERBOSITY_REGULAR); }

} // namespace

TEST(TTShapeTest, IncompleteLayoutAndCounts)
{
  TTShape s({16, 8, 1});
  EXPECT_EQ(text(s), "[-1/16, -1/8, -1]");
  EXPECT_EQ(s.tileLayoutToString(), "( 16 x 8 x 1 )");
  EXPECT_EQ(s.getNumSlotsInTile(), 128);
  EXPECT_EQ(s.getNumIncompleteDims(), 3);
  EXPECT_TRUE(s.areAllDimsIncomplete());
  // The offset is the product of the tile sizes after the given dimension: 8 * 1 = 8 for dimension
  // 0. An index past the end gives the empty product 1, and -1 gives the whole tile, 128.
  EXPECT_EQ((std::vector<int>{s.getRotateOffsetOfDim(0), s.getRotateOffsetOfDim(1),
                              s.getRotateOffsetOfDim(2), s.getRotateOffsetOfDim(5),
                              s.getRotateOffsetOfDim(-1)}),
            (std::vector<int>{8, 1, 1, 1, 128}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getRotateOffsetOfDim(-2); }),
            "Dimension -2 does not exist for this shape");

  const TTShape c = complete({{5, 4}, {3, 2}});
  // 5 elements in tiles of 4 and 3 in tiles of 2 both round up to 2 tiles, hence 4 tiles in all,
  // while the original slots are 5 * 3 = 15.
  EXPECT_EQ(c.getExternalSizes(), (std::vector<int>{2, 2}));
  EXPECT_EQ(c.getNumUsedTiles(), 4);
  EXPECT_EQ(c.getNumSlotsInTile(), 8);
  EXPECT_EQ(c.getNumOriginalSlots(), 15);
}

TEST(TTShapeTest, RotatabilityAndBatchPacking)
{
  const TTShape dupFirst = complete({{1, 4}, {3, 4}}).getWithDuplicatedDim(0);
  EXPECT_EQ(text(dupFirst), "[*/4, 3/4]");
  // A rotation along dimension 1 runs over into the neighbouring index of dimension 0. With
  // dimension 0 fully duplicated the neighbour holds the same values, so the wrap-around is
  // correct; with two distinct elements there it is not.
  EXPECT_TRUE(dupFirst.isRotatable(1));
  EXPECT_FALSE(complete({{2, 4}, {3, 4}}).isRotatable(1));
  // With tile size 1 the two elements lie in separate tiles, and rotating slots inside a tile
  // cannot exchange them.
  EXPECT_FALSE(complete({{2, 1}, {3, 4}}).isRotatable(0));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { dupFirst.isRotatable(2); }),
            "Dimension 2 does not exist for this shape");
  EXPECT_TRUE(TTShape({1, 1, 16}).isBatchPacking());
  EXPECT_FALSE(TTShape({1, 1, 16}).isBatchPacking(2));
  EXPECT_FALSE(TTShape({2, 16}).isBatchPacking());
}

TEST(TTShapeTest, EditsAndTheirRefusals)
{
  TTShape s = complete({{5, 32}});
  // The second new dimension must hold all the original elements, so 5 fits into 8 and the first
  // gets size 1. Ten elements would not fit and are refused below.
  s.splitDimTile(0, 4, 8);
  EXPECT_EQ(text(s), "[1/4, 5/8]");
  struct Case
  {
    std::function<void()> call;
    std::string message;
  };
  const TTShape ten = complete({{10, 32}});
  const TTShape two = complete({{5, 8}, {3, 4}});
  const std::vector<Case> runtimeCases = {
      {[&] { TTShape(ten).splitDimTile(0, 4, 8); }, "Original size is too big to be splitted"},
      {[&] { TTShape(ten).splitDimTile(0, 4, 4); }, "Tile sizes do not match when splitting dimension"},
      {[&] { TTShape(two).removeDim(0); }, "Number of dims is less than 3"},
      {[&] { TTShape(two).removeDim(2); }, "Given dim doesn't exists"},
  };
  // The template argument is the expected exception type, which is why refusals with
  // std::runtime_error and std::invalid_argument sit in separate tables.
  for (const Case& c : runtimeCases)
    EXPECT_EQ(errorOf<std::runtime_error>(c.call), c.message);
  const std::vector<Case> argumentCases = {
      {[&] { two.assertCompatible(complete({{5, 8}, {3, 4}, {1, 4}})); }, "Mismatching order: 2 vs 3"},
      {[&] { complete({{5, 8}}).assertCompatible(complete({{5, 8}, {1, 4}})); },
       "Mismatching order: 1 vs 2"},
      {[&] { two.assertCompatible(complete({{5, 8}, {2, 4}})); }, "Dimension 1 mismatches: 3/4 vs. 2/4"},
      {[&] { two.getDim(-1); }, "Dimension -1 does not exist for this shape"},
      {[&] { two.assertOriginalSizes({5}); }, "expected shape with 1 dims"},
      {[&] { two.assertOriginalSizes({0, 4}); }, "expected shape with original size of 4"},
      {[&] { two.getSubShape(1, 1); }, "Can't return an empty sub shape"},
      {[&] { two.getSubShape(0, 3); }, "Dimension 2 does not exist for this shape"},
      {[&] { two.getSubShape(-1, 1); }, "Dimension -1 does not exist for this shape"},
      {[&] { TTShape(two).reorderDims({1, 2}); }, "Dimension 2 does not exist for this shape"},
      {[&] { TTShape(two).insertDimAt(TTDim(1, 1), 3); }, "Dimension 3 does not exist for this shape"},
      {[&] { TTShape({4}).setDiagonalized(true); },
       "To turn on diagonlization at least two dimensions must be present"},
      {[&] {
         TTShape i = complete({{5, 8}});
         i.getDim(0).setInterleaved(true);
         i.splitDimTile(0, 2, 4);
       },
       "Operation splitDimTile is not applicable to interleaved tiling"},
  };
  for (const Case& c : argumentCases)
    EXPECT_EQ(errorOf<std::invalid_argument>(c.call), c.message);
  // A 0 in the expected sizes matches any size, so only the 3 is checked.
  EXPECT_NO_THROW(two.assertOriginalSizes({0, 3}));

  TTShape r = complete({{5, 8}, {3, 4}, {2, 2}});
  // The list selects dimensions as well as ordering them: dimension 1 is not listed and
  // disappears.
  r.reorderDims({2, 0});
  EXPECT_EQ(text(r), "[2/2, 5/8]");
  r.addDim(TTDim(7, 1), 1);
  EXPECT_EQ(text(r), "[2/2, 7, 5/8]");
  r.removeDim(1);
  EXPECT_EQ(text(r), "[2/2, 5/8]");
}

// A refusal writes nothing to the error stream: its message is the exception's, and the
// shape it was refused on is the nested cause.
TEST(TTShapeTest, RefusalsCarryTheShapeInsteadOfPrintingIt)
{
  const TTShape two = complete({{5, 8}, {3, 4}});
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { two.assertOriginalSizes({0, 4}); },
       "In this shape: [5/8, 3/4]; in dimension 1: 3/4"},
      {[&] { two.reportError("refused", complete({{5, 8}})); },
       "In this shape: [5/8, 3/4]; expected shape: [5/8]"},
      {[&] { two.reportError("refused", 0, TTDim(4, 8)); },
       "In this shape: [5/8, 3/4]; in dimension 0: 5/8; expected dimension: 4/8"},
      {[&] { two.assertCompatible(complete({{5, 8}, {2, 4}}), OTHER_ACTION_TYPE, "adding"); },
       "Mismatching tile tensor shapes: first [5/8, 3/4], second [5/8, 2/4]; adding"},
  };
  for (const auto& [call, cause] : cases) {
    // Capturing has to start before the call and end once per case, or the output of one case
    // would spill into the next.
    testing::internal::CaptureStderr();
    std::string nested;
    try {
      call();
      ADD_FAILURE() << "no refusal for " << cause;
    } catch (const std::invalid_argument& e) {
      try {
        // If no cause is attached this does nothing, nested stays empty and the comparison below
        // fails.
        std::rethrow_if_nested(e);
      } catch (const std::invalid_argument& inner) {
        nested = inner.what();
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(nested, cause);
  }
}

TEST(TTShapeTest, ARefusedEditLeavesTheShapeAsItWas)
{
  TTShape orig = complete({{5, 8}, {3, 4}, {1, 2}});
  const std::vector<std::function<void(TTShape&)>> edits = {
      [](TTShape& s) { s.setOriginalSizes({4, 0, 1}); },
      [](TTShape& s) { s.splitDimTile(0, 4, 4); },
      [](TTShape& s) { s.reorderDims({0, 7}); },
      [](TTShape& s) { s.applyCompatibilityAdjustments(TTShape({8}), OTHER_ACTION_TYPE); },
      [](TTShape& s) {
        TTShape other = s;
        // Only the other shape has a diagonalized dimension, a mismatch the additive adjustment
        // must notice before it writes to s.
        other.getDim(1).setDiagonalized(true, 4, 1);
        s.applyCompatibilityAdjustments(other, ADDITIVE_ACTION_TYPE);
      },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    TTShape s = orig;
    EXPECT_ANY_THROW(edits[i](s));
    // Comparing the saved bytes covers the full stored state.
    EXPECT_EQ(bytesOf(s), bytesOf(orig));
  }
}

TEST(TTShapeTest, Diagonalization)
{
  TTShape d = complete({{16, 4}, {6, 4}});
  d.setDiagonalized(true);
  EXPECT_EQ(text(d), "[ (d)16/4, 6/4]");
  EXPECT_EQ(d.getDim(0).getDiagonalizedBlockSize(), 16);
  // Appending after the two diagonalized dimensions is allowed; inserting at position 0 or 1 is
  // not.
  d.addDim(TTDim(2, 2));
  EXPECT_TRUE(d.getSubShape(0, 2).isDiagonalized());
  EXPECT_FALSE(d.getSubShape(2, 3).isDiagonalized());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.getSubShape(0, 1); }),
            "Cannot return a subshape of a diagonalized shape with just one of the two "
            "diagonalized dimensions. first=0 last=1");
  // Even the identity order is refused, so the check does not depend on whether anything would
  // move.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.reorderDims({0, 1, 2}); }),
            "Cannot reorder a diagonalized shape");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.addDim(TTDim(2, 2), 1); }),
            "Can't add dimensions in the first or second positions of a diagonalized shape.");
  // Compatibility fails for a diagonalized shape even against itself, so it cannot serve as an
  // equality test.
  EXPECT_FALSE(d.isCompatible(d));

  TTShape inter = complete({{16, 4}, {6, 4}});
  inter.getDim(0).setInterleaved(true);
  const TTShape before = inter;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { inter.setDiagonalized(true); }),
            "Diagonalized dim can't be interleaved, complex packed, or duplicated");
  EXPECT_EQ(inter, before);
  EXPECT_EQ(errorOf<std::invalid_argument>([] { TTDiagUtils::validateShape(TTShape({4, 4})); }),
            "Internal error: TTDiagUtils::validate called on shape without diag");

  struct Case
  {
    int t1;
    int babySteps;
  };
  // The expected counts equal the square root of t1 rounded up: for t1 = 8 it is about 2.83, so 3
  // baby steps.
  for (const Case& c : std::vector<Case>{{1, 1}, {2, 2}, {4, 2}, {8, 3}, {16, 4}}) {
    TTShape s = complete({{4, 2}, {4, c.t1}});
    s.setDiagonalized(true);
    EXPECT_EQ(TTDiagUtils(s).getNumBabySteps(), c.babySteps);
  }
  TTShape s = complete({{8, 2}, {4, 4}});
  s.setDiagonalized(true);
  const TTDiagUtils u(s);
  EXPECT_EQ(u.computeLogicalInTile(3, 0, 0, 0), std::make_pair(1, 2));
}

TEST(TTShapeTest, SavedFormAndHostileForms)
{
  const TTShape s = complete({{5, 8}});
  const std::string bytes = bytesOf(s);
  ASSERT_EQ(bytes.size(), 21u);
  // A 4-byte dimension count comes first, then one byte for the diagonalized flag. The explicit
  // length 5 is needed because the literal contains zero bytes.
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x01\0\0\0\0", 5));

  TTShape d = complete({{16, 4}, {6, 4}, {3, 2}});
  d.setDiagonalized(true);
  TTShape inter = complete({{10, 4}, {1, 8}}).getWithDuplicatedDim(1);
  inter.getDim(0).setInterleaved(true, 2);
  for (const TTShape& src : {s, d, inter, TTShape({2, 4})}) {
    TTShape back;
    std::istringstream in(bytesOf(src));
    // load returns the number of bytes it consumed, which must match what was saved.
    EXPECT_EQ(back.load(in), static_cast<std::streamoff>(bytesOf(src).size()));
    EXPECT_EQ(back, src);
  }

  // Builds just the header, a count and a cleared flag, so that a test can announce dimensions
  // that do not follow.
  auto withCount = [](int32_t n) {
    std::ostringstream out;
    out.write(reinterpret_cast<const char*>(&n), 4);
    out.put(0);
    return out.str();
  };
  std::vector<std::string> hostile;
  // Adds every proper prefix of the saved form, from the empty string to one byte short, so a
  // break inside any field is covered.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    hostile.push_back(bytes.substr(0, n));
  hostile.push_back(withCount(-1));
  hostile.push_back(withCount(101));
  // 40 dimensions of 8 tiles each: 2^120 tiles.
  {
    std::ostringstream out;
    const std::string c = withCount(40);
    out << c;
    for (int i = 0; i < 40; ++i)
      complete({{8, 1}}).getDim(0).save(out);
    hostile.push_back(out.str());
  }
  // The flag says diagonalised but the dimensions do not.
  {
    std::string b = bytesOf(complete({{5, 8}, {3, 4}}));
    // Byte 4 is the flag that follows the 4-byte count.
    b[4] = 1;
    hostile.push_back(b);
  }
  // Diagonalised dimensions in a shape whose flag is off.
  {
    std::string b = bytesOf(d);
    b[4] = 0;
    hostile.push_back(b);
  }
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    // The target starts with interleaved and duplicated dimensions, so a partly applied load would
    // show up in the comparison.
    TTShape target = inter;
    std::istringstream in(hostile[i]);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target, inter);
  }
}

TEST(TTShapeTest, WholeShapeChanges)
{
  TTShape s = complete({{5, 8}, {1, 4}, {3, 2}});
  const TTShape dup = s.getWithDuplicatedDims({1});
  EXPECT_EQ(text(dup), "[5/8, */4, 3/2]");
  EXPECT_TRUE(dup.includesDuplicatedSlots());
  // With true, a duplicated dimension counts its copies, so dimension 1 reports its tile size 4
  // instead of 1.
  EXPECT_EQ(dup.getOriginalSizes(true), (std::vector<int>{5, 4, 3}));
  TTShape unknown = dup;
  unknown.setAllUnusedSlotsUnknown();
  // The duplicated dimension gets no question mark, because its copies leave no slot unused.
  EXPECT_EQ(text(unknown), "[5?/8, */4, 3?/2]");
  unknown.clearUnknowns();
  unknown.removeDuplications();
  EXPECT_EQ(text(unknown), "[5/8, 1/4, 3/2]");
  unknown.setAllInterleaved();
  EXPECT_EQ(text(unknown), "[5~/8, 1~/4, 3~/2]");
  // Tile sizes and the interleaved marks survive, while the original sizes go back to open.
  EXPECT_EQ(text(unknown.getIncompleteTileSizesAndInterleaved()), "[-1~/8, -1~/4, -1~/2]");
  // A missing dimension is reported here as std::out_of_range, unlike the std::invalid_argument of
  // the edits above.
  EXPECT_THROW(s.getWithDuplicatedDim(3), std::out_of_range);

  TTShape c = complete({{5, 8}});
  c.addDim(TTDim(6, 4, 1, false, false, true));
  EXPECT_EQ(c.getComplexPackedDim(), 1);
  EXPECT_EQ(c.getNumComplexPackedDims(), 1);
}
