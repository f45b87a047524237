/*
 * Checks how two operands of a binary operation are brought to one packed layout. One operand is
 * the stable one: its mapping and tile sizes stay, and the other is moved onto them. Original
 * dimensions are paired by generated names, so the naming helpers decide what broadcasts against
 * what. The result, a BinaryOpInfo, holds the new mapping and shape of the other operand, the
 * output mapping, the packed dimensions to duplicate on either side and those to sum over. The
 * last test pins its byte form and how it loads.
 */
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingAligner.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

using Lists = std::vector<std::vector<int>>;

// Both lists run over packed dimensions, not original ones. A packed dimension that holds no
// original dimension has size 1.
TTShape shapeOf(const std::vector<int>& tiles, const std::vector<int>& sizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

// Entry o of lists names the packed dimensions that hold original dimension o. packedOrder may be
// larger than the number used: {{1}} with order 2 leaves packed dimension 0 free.
TensorDimensionMapping mappingOf(const Lists& lists, int packedOrder)
{
  return TensorDimensionMapping::createOriginalToPackedGeneral(lists, packedOrder);
}

// The inverse of mappingOf, so that mappings can be compared and printed as plain lists.
Lists listsOf(const TensorDimensionMapping& m)
{
  Lists res;
  for (int o = 0; o < m.getOrigOrder(); ++o)
    res.push_back(m.origToPackedDims(o));
  return res;
}

} // namespace

TEST(BinaryBroadcastingTest, GenericNames)
{
  using V = std::vector<std::string>;
  EXPECT_EQ(BinaryBroadcastingUtils::createGenericDimNames(0), V{});
  // Numbers count from the last dimension, so operands of different order share the names of their
  // trailing dimensions.
  EXPECT_EQ(BinaryBroadcastingUtils::createGenericDimNames(3), (V{"X2", "X1", "X0"}));
  EXPECT_EQ(BinaryBroadcastingUtils::createGenericDimNames(12).front(), "X11");
  EXPECT_THROW(BinaryBroadcastingUtils::createGenericDimNames(-1), assert_error);

  V a, b, out;
  // Order 2 against order 4: b gets the names of the last two dimensions of a, which is
  // right-aligned broadcasting, and the output takes the names of the longer operand.
  BinaryBroadcastingUtils::populateOrigDimNamesElementWise(4, 2, a, b, out);
  EXPECT_EQ(a, (V{"X3", "X2", "X1", "X0"}));
  EXPECT_EQ(b, (V{"X1", "X0"}));
  EXPECT_EQ(out, a);

  BinaryBroadcastingUtils::populateOrigDimNamesMatMulMultiplyAndSum(2, 2, a, b, out);
  EXPECT_EQ(a, (V{"leftVals", "commonDim"}));
  EXPECT_EQ(b, (V{"commonDim", "rightVals"}));
  EXPECT_EQ(out, (V{"leftVals", "rightVals"}));
  // The last two dimensions of each operand have fixed roles, and commonDim is missing from the
  // output because it is summed away. What comes before is batch: a has X1 and X0, b has X0 alone,
  // so X1 is broadcast over b.
  BinaryBroadcastingUtils::populateOrigDimNamesMatMulMultiplyAndSum(4, 3, a, b, out);
  EXPECT_EQ(a, (V{"X1", "X0", "leftVals", "commonDim"}));
  EXPECT_EQ(b, (V{"X0", "commonDim", "rightVals"}));
  EXPECT_EQ(out, (V{"X1", "X0", "leftVals", "rightVals"}));
  // A refused order leaves the caller's lists as they were.
  EXPECT_THROW(BinaryBroadcastingUtils::populateOrigDimNamesMatMulMultiplyAndSum(1, 2, a, b, out),
               assert_error);
  EXPECT_EQ(b, (V{"X0", "commonDim", "rightVals"}));
}

TEST(BinaryBroadcastingTest, MatMulMinApplicableTileOrder)
{
  struct Case
  {
    std::vector<int> s1, s2;
    int expected;
  };
  // The base is 3: rows, common dimension and columns. A batch dimension adds one if either
  // operand has a size above 1 there: {2, 1, 4, 5} with {3, 1, 5, 6} gives 3 + 1 = 4, as 2 against
  // 3 counts once and 1 against 1 not at all.
  const std::vector<Case> cases = {{{4, 5}, {5, 6}, 3},       {{2, 4, 5}, {2, 5, 6}, 4},
                                   {{1, 4, 5}, {5, 6}, 3},    {{3, 4, 5}, {5, 6}, 4},
                                   {{4}, {4}, 2},             {{2, 1, 4, 5}, {3, 1, 5, 6}, 4}};
  for (const Case& c : cases)
    EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(c.s1, c.s2), c.expected);

  // Both outputs start at 7, a value none of the calls gives, so the checks show that they were
  // written.
  int origDim = 7, size = 7;
  // In a common order of 3, a shape of order 2 has a gap of 1. Index 0 falls into the gap and
  // gives -1 and size 1; index 2 maps to 2 - 1 = 1, with size 5. An order below that of the shape
  // makes the gap negative and is refused.
  BinaryBroadcastingUtils::getInfoForOrigDim({4, 5}, 3, 0, origDim, size);
  EXPECT_EQ(origDim, -1);
  EXPECT_EQ(size, 1);
  BinaryBroadcastingUtils::getInfoForOrigDim({4, 5}, 3, 2, origDim, size);
  EXPECT_EQ(origDim, 1);
  EXPECT_EQ(size, 5);
  EXPECT_NE(errorOf<assert_error>([&] {
              BinaryBroadcastingUtils::getInfoForOrigDim({4, 5}, 1, 0, origDim, size);
            }).find("gap >= 0"),
            std::string::npos);
}

// Each row: the stable and the other operand (mapping lists, tile sizes, original
// sizes), the batch flag, and what the element-wise deduction gives.
TEST(BinaryBroadcastingTest, AlignerCases)
{
  struct Case
  {
    const char* what;
    Lists stable;
    std::vector<int> stableTiles, stableSizes;
    // The other operand comes in its own layout, which may have a different number of packed
    // dimensions and different tile sizes.
    Lists other;
    std::vector<int> otherTiles, otherSizes;
    // When false, a batch dimension of size 1 in both operands keeps its packed dimension. When
    // true, the other operand gives it up, and its new mapping has an empty list there.
    bool fixedBatchSize;
    // Packed dimensions along which each operand must be duplicated because it lacks a dimension
    // that its partner has.
    std::vector<int32_t> otherDup, stableDup;
    Lists newOther, output;
    std::vector<int> newOtherSizes;
    // True where the new shape of the other operand marks the packed dimension as fully
    // duplicated.
    std::vector<bool> newOtherDuplicated;
  };
  // In the fifth case the last dimension of the other operand pairs with the single stable one and
  // moves to packed 0. Its first dimension sat on packed 3, which does not exist in an order of 3,
  // so it takes the first free one, 1. Its second sat on packed 0, now taken, and gets 2. The
  // sizes 5, 2 and 3 follow, and the stable operand is duplicated along 1 and 2.
  const std::vector<Case> cases = {
      {"other lacks the leading dimension", {{0}, {1}}, {4, 8}, {4, 5}, {{1}}, {4, 8}, {1, 5},
       true, {0}, {}, {{1}}, {{0}, {1}}, {1, 5}, {true, false}},
      {"stable lacks the leading dimension", {{1}}, {4, 8}, {1, 5}, {{0}, {1}}, {4, 8}, {3, 5},
       true, {}, {0}, {{0}, {1}}, {{0}, {1}}, {3, 5}, {false, false}},
      {"degenerate in both, fixed batch", {{0}, {1}}, {4, 8}, {1, 5}, {{0}, {1}}, {4, 8},
       {1, 5}, true, {}, {}, {{}, {1}}, {{0}, {1}}, {1, 5}, {false, false}},
      {"degenerate batch protected", {{0}, {1}}, {4, 8}, {1, 5}, {{0}, {1}}, {4, 8}, {1, 5},
       false, {}, {}, {{0}, {1}}, {{0}, {1}}, {1, 5}, {false, false}},
      {"own index taken, fallbacks in order", {{0}}, {8, 4, 4}, {5, 1, 1}, {{3}, {0}, {2}},
       {4, 4, 8, 4}, {3, 1, 5, 2}, true, {}, {1, 2}, {{1}, {2}, {0}}, {{1}, {2}, {0}},
       {5, 2, 3}, {false, false, false}},
      {"stable size wins", {{0}, {1}}, {4, 8}, {4, 5}, {{0}, {1}}, {4, 8}, {2, 5}, true, {},
       {}, {{0}, {1}}, {{0}, {1}}, {4, 5}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TensorDimensionMapping stable = mappingOf(c.stable, (int)c.stableTiles.size());
    const TensorDimensionMapping other = mappingOf(c.other, (int)c.otherTiles.size());
    const BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(
        stable, other, shapeOf(c.stableTiles, c.stableSizes),
        shapeOf(c.otherTiles, c.otherSizes), c.fixedBatchSize);
    EXPECT_EQ(info.otherDimsToDuplicate, c.otherDup);
    EXPECT_EQ(info.stableDimsToDuplicate, c.stableDup);
    EXPECT_TRUE(info.dimsSummedOver.empty());
    EXPECT_TRUE(info.extraDims.empty());
    EXPECT_EQ(listsOf(info.newOtherMapping), c.newOther);
    EXPECT_EQ(listsOf(info.outputMapping), c.output);
    // The aligned operand has the packed order of the stable one, even where it came with more
    // dimensions, as 4 against 3 in the fifth case.
    EXPECT_EQ(info.newOtherMapping.getOrder(), (int)c.stableTiles.size());
    ASSERT_EQ(info.newOtherTtShape.getNumDims(), (int)c.stableTiles.size());
    for (int p = 0; p < info.newOtherTtShape.getNumDims(); ++p) {
      const TTDim& d = info.newOtherTtShape.getDim(p);
      // Tile sizes come from the stable operand, while the original size may be the other
      // operand's own.
      EXPECT_EQ(d.getTileSize(), c.stableTiles[p]);
      EXPECT_EQ(d.getOriginalSize(), c.newOtherSizes[p]);
      EXPECT_EQ(d.isFullyDuplicated(), c.newOtherDuplicated[p]);
    }
  }

  // The seventh case: the stable layout has no packed dimension left for the other
  // operand's own dimension.
  const TensorDimensionMapping stable = mappingOf({{0}}, 1);
  // Its last dimension pairs with the stable one on packed 0, which uses up a layout of order 1,
  // and the dimension of size 3 has no place left.
  const TensorDimensionMapping other = mappingOf({{0}, {1}}, 2);
  const std::string err = errorOf<std::runtime_error>([&] {
    BinaryBroadcastingUtils::deduceElementWiseInfo(stable, other, shapeOf({8}, {5}),
                                                   shapeOf({4, 8}, {3, 5}), true);
  });
  // rfind with position 0 can match at the start alone, so this tests for a prefix and leaves the
  // text after it open.
  EXPECT_EQ(err.rfind("Cannot align operands of binary operation with broadcasting, not enough "
                      "available packed dimensions exist. Stable mapping: plainToPacked: [[0]]",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(", other mapping: plainToPacked: [[0], [1]]"), std::string::npos) << err;
}

TEST(BinaryBroadcastingTest, AlignerRefusesInconsistentInputs)
{
  const TensorDimensionMapping m = mappingOf({{0}, {1}}, 2);
  const TTShape s = shapeOf({4, 8}, {4, 5});
  const std::vector<std::string> names = {"X1", "X0"};
  const std::vector<std::string> one = {"X0"};
  const std::vector<std::string> stray = {"Y"};
  const std::vector<std::string> none;
  // The other operand's shape and both mappings stay fixed, so each call below breaks one argument
  // of an otherwise matching set.
  auto errorWith = [&](const std::vector<std::string>& a, const std::vector<std::string>& b,
                       const std::vector<std::string>& out, const TTShape& shape) {
    return errorOf<assert_error>(
        [&] { BinaryBroadcastingAligner(m, m, shape, s, a, b, out, true); });
  };
  auto has = [](const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
  };
  EXPECT_TRUE(has(errorWith(none, names, names, s), "!stableOrigDimNames.empty()"));
  EXPECT_TRUE(has(errorWith(one, names, names, s),
                  "stableOrigDimNames.size() == stableMapping.getOrigOrder()"));
  EXPECT_TRUE(has(errorWith(names, names, names, shapeOf({8}, {5})),
                  "stableTtShape.getNumDims() == stableMapping.getOrder()"));
  // An output name found in neither operand cannot be placed. The message carries the class name
  // and the text of the failed condition.
  EXPECT_TRUE(has(errorWith(names, names, stray, s), "BinaryBroadcastingAligner"));
  EXPECT_TRUE(has(errorWith(names, names, stray, s), "origDimName) != otherOrigDimNames.end())"));
  // The wrapper derives its names from the mappings, so an empty mapping leads to an empty name
  // list and the same kind of refusal.
  EXPECT_THROW(BinaryBroadcastingUtils::deduceElementWiseInfo(
                   TensorDimensionMapping(), m, TTShape(), s, true),
               assert_error);
}

TEST(BinaryBroadcastingTest, MatMulSumsOverTheCommonDimension)
{
  // Stable [batch 4, features 5] on packed (1, 0); other [5, 6] as a weight matrix.
  const TensorDimensionMapping stable = mappingOf({{1}, {0}}, 3);
  const TTShape stableShape = shapeOf({8, 4, 8}, {5, 4, 1});
  const TTShape weightShape = shapeOf({8, 4, 8}, {5, 1, 6});
  const TensorDimensionMapping w2 = mappingOf({{0}, {2}}, 3);
  // The common size 5 is on packed 0 in both operands, so it is summed there. Batch 4 stays on
  // packed 1 and the 6 on packed 2. The stable operand lacks the 6 and is duplicated along 2; the
  // weights lack the batch and are duplicated along 1.
  const BinaryOpInfo right = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
      stable, w2, stableShape, weightShape, false, true);
  EXPECT_EQ(right.dimsSummedOver, std::vector<int32_t>{0});
  EXPECT_EQ(right.getDimSummedOver(), 0);
  EXPECT_EQ(listsOf(right.newOtherMapping), (Lists{{0}, {2}}));
  EXPECT_EQ(listsOf(right.outputMapping), (Lists{{1}, {2}}));
  EXPECT_EQ(right.stableDimsToDuplicate, std::vector<int32_t>{2});
  EXPECT_EQ(right.otherDimsToDuplicate, std::vector<int32_t>{1});

  // The other operand as the left factor: its last dimension is the common one.
  const TensorDimensionMapping left = mappingOf({{2}, {0}}, 3);
  const TTShape leftShape = shapeOf({8, 4, 8}, {5, 1, 6});
  const TensorDimensionMapping stableRight = mappingOf({{0}, {1}}, 3);
  // The fifth argument says that the other operand is the left factor. Here 6 x 5 meets 5 x 4, so
  // the common dimension is the last of the other operand and the first of the stable one, again
  // on packed 0.
  const BinaryOpInfo l = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
      stableRight, left, shapeOf({8, 4, 8}, {5, 4, 1}), leftShape, true, true);
  EXPECT_EQ(l.dimsSummedOver, std::vector<int32_t>{0});

  EXPECT_NE(errorOf<assert_error>([&] {
              BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
                  mappingOf({{0}}, 3), w2, stableShape, weightShape, false, true);
            }).find("stableMapping.getOrigOrder() >= 2"),
            std::string::npos);

  // getDimSummedOver is for results with exactly one such dimension. Two give a named error, and
  // none fails as an out-of-range access.
  BinaryOpInfo split;
  split.dimsSummedOver = {0, 1};
  EXPECT_EQ(errorOf<std::runtime_error>([&] { split.getDimSummedOver(); }),
            "Error BBU25: There is more than one dim to sum over");
  EXPECT_THROW(BinaryOpInfo().getDimSummedOver(), std::out_of_range);
}

TEST(BinaryBroadcastingTest, SaveAndLoad)
{
  BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(
      mappingOf({{0}, {1}}, 2), mappingOf({{1}}, 2), shapeOf({4, 8}, {4, 5}),
      shapeOf({4, 8}, {1, 5}), true);
  // Set by hand after the deduction, so that the lists have the distinct lengths 4, 1, 0 and 1 and
  // an empty list is covered as well.
  info.extraDims = {0, 1, 2, 3};
  info.dimsSummedOver = {1};
  std::stringstream ss;
  const std::streamoff written = info.save(ss);
  const std::string bytes = ss.str();
  EXPECT_EQ(written, (std::streamoff)bytes.size());

  // outputMapping is written right after the four lists, before newOtherMapping.
  std::stringstream out, newOther;
  info.outputMapping.save(out);
  info.newOtherMapping.save(newOther);
  // Each list is a 4-byte count followed by 4-byte entries: four counts take 16 bytes and the 4 +
  // 1 + 0 + 1 entries take 24, so the first mapping starts at byte 40.
  const size_t lists = 4 * 4 + 4 * (4 + 1 + 0 + 1);
  EXPECT_EQ(bytes.substr(lists, out.str().size()), out.str());
  EXPECT_EQ(bytes.substr(lists + out.str().size(), newOther.str().size()), newOther.str());

  BinaryOpInfo loaded;
  // load returns the number of bytes it read, which has to equal what save reported.
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_EQ(loaded.extraDims, info.extraDims);
  EXPECT_EQ(loaded.otherDimsToDuplicate, info.otherDimsToDuplicate);
  EXPECT_EQ(loaded.stableDimsToDuplicate, info.stableDimsToDuplicate);
  EXPECT_EQ(loaded.dimsSummedOver, info.dimsSummedOver);
  EXPECT_EQ(loaded.outputMapping, info.outputMapping);
  EXPECT_EQ(loaded.newOtherMapping, info.newOtherMapping);
  EXPECT_EQ(loaded.newOtherTtShape, info.newOtherTtShape);

  // A refused form (a list count out of range, or a cut-off tail) changes nothing.
  std::string bad = bytes;
  // The four-entry list comes first and takes 4 + 16 = 20 bytes, so bytes 20 to 23 are the next
  // count. Setting its outer two bytes to 0x7f gives a huge positive number in either byte order.
  bad[4 * 5] = '\x7f';
  bad[4 * 5 + 3] = '\x7f';
  std::stringstream badIn(bad);
  EXPECT_THROW(loaded.load(badIn), std::runtime_error);
  // Here the form is intact until its last 3 bytes, so the failure comes at the very end of the
  // load.
  std::stringstream cut(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(loaded.load(cut), std::runtime_error);
  EXPECT_EQ(loaded.otherDimsToDuplicate, info.otherDimsToDuplicate);
  EXPECT_EQ(loaded.outputMapping, info.outputMapping);
  EXPECT_EQ(loaded.newOtherTtShape, info.newOtherTtShape);
}
