/*
 * Checks the mapping between the dimensions of an original tensor and those of its packed form,
 * where one original dimension may be spread over several packed ones. The tests cover
 * construction, edits, refused edits, derived sizes and tile shapes, conversion of tensors in both
 * directions, and the saved form. Most of them compare the lists of packed dimensions, one list
 * per original dimension. Comparisons of saved bytes are used where the inverse entries, from
 * packed to original, must match too, since equality of mappings ignores those.
 */
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

using Lists = std::vector<std::vector<int>>;
using Mapping = TensorDimensionMapping;

Lists listsOf(const Mapping& m)
{
  Lists res;
  for (int o = 0; o < m.getOrigOrder(); ++o)
    res.push_back(m.origToPackedDims(o));
  return res;
}

std::string text(const Mapping& m) { return m.toString(VERBOSITY_REGULAR); }

// Original dimension 0 is spread over packed dimensions 0 and 1, and original dimension 1 goes to
// packed dimension 2. This is the general case, with a list longer than one, and the tests copy it
// before they edit it.
const Mapping split = Mapping::createOriginalToPackedGeneral({{0, 1}, {2}}, 3);

// Builds a shape whose dimensions have both an original size and a tile size, given as pairs in
// that order.
TTShape complete(const std::vector<std::pair<int, int>>& sizes)
{
  TTShape s;
  for (const auto& p : sizes)
    s.addDim(TTDim(p.first, p.second));
  return s;
}

} // namespace

TEST(TensorDimensionMappingTest, PredefinedMappingsAndConstruction)
{
  // The text holds both directions. Original dimension 3 has an empty list here, while packed
  // dimensions 0, 1 and 2 come from original dimensions 1, 2 and 0. In the last of these three
  // mappings, "_" marks a packed dimension without an origin.
  EXPECT_EQ(text(Mapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST),
            "plainToPacked: [[2], [0], [1], []] (packedOrder=3) packedToPlain=1,2,0,");
  EXPECT_EQ(text(Mapping::TENSOR_DIM_MAPPING_XYB_C),
            "plainToPacked: [[2], [], [0], [1]] (packedOrder=3) packedToPlain=2,3,0,");
  EXPECT_EQ(text(Mapping::TENSOR_DIM_MAPPING_XB),
            "plainToPacked: [[2], [1]] (packedOrder=3) packedToPlain=_,1,0,");

  EXPECT_EQ(errorOf<std::invalid_argument>([] { Mapping::createFromPerm({0, 0}); }),
            "Illegal map provided. Plain dimension 0 appears more than once");
  EXPECT_THROW(Mapping(std::vector<std::optional<int>>{1, std::nullopt}), std::out_of_range);
  // A packed order of -1 stands for the original order.
  EXPECT_EQ(Mapping::createTrivial(2, -1), Mapping::createTrivial(2, 2));
  EXPECT_EQ(assertionOf([] { Mapping::createTrivial(3, 2); }), "origOrder <= packedOrder");
  EXPECT_EQ(Mapping::createTrivial(2, 4).getFirstUnmappedPackedDim(), 2);
  EXPECT_EQ(errorOf<std::runtime_error>([] { Mapping::createTrivial(2).getFirstUnmappedPackedDim(); }),
            "No unmapped packed dims left in tensor dimension mapping plainToPacked: [[0], [1]] "
            "(packedOrder=2) packedToPlain=0,1,");
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [] { Mapping::createOriginalToPackedGeneral({{0, 1}, {1}}, 2); }),
            "Duplicate dim");
  EXPECT_THROW(Mapping::createOriginalToPackedGeneral({{0}, {3}}, 3), std::out_of_range);

  EXPECT_TRUE(split.isGeneral());
  // The one-to-one views cannot express a list of two packed dimensions, so they throw. The lookup
  // from packed to original below still works, because a packed dimension has at most one origin.
  EXPECT_THROW(split.getPackedToOrigMapping(), std::runtime_error);
  EXPECT_THROW(split.getOrigToPackedMapping(), std::runtime_error);
  EXPECT_EQ(errorOf<std::runtime_error>([] { split.origToPackedDim(0); }),
            "Tensor dimension mapping " + text(split) +
                " defined that original dimension 0 is mapped to multiple dimensions");
  EXPECT_EQ(split.packedToOrigDim(1), 0);
  // Each packed dimension of the split becomes an original dimension of its own, so the result has
  // three lists of one and is no longer general.
  const Mapping separate = Mapping::createWithSplitOrigDims(split);
  EXPECT_EQ(listsOf(separate), (Lists{{0}, {1}, {2}}));
  EXPECT_FALSE(separate.isGeneral());
}

TEST(TensorDimensionMappingTest, Edits)
{
  Mapping xb = Mapping::TENSOR_DIM_MAPPING_XB;
  // A new packed dimension at position 0 moves the mapped ones up by one: 2 becomes 3 and 1
  // becomes 2.
  xb.addUnmappedDim(0);
  EXPECT_EQ(listsOf(xb), (Lists{{3}, {2}}));
  EXPECT_EQ(xb.getOrder(), 4);
  EXPECT_EQ(xb.getMappedPackedDims(), (std::vector<int>{2, 3}));

  Mapping three = Mapping::createTrivial(3);
  Mapping sel = three;
  // New dimension 0 takes the list of old dimension 2, and -1 makes a dimension with no packed
  // counterpart.
  sel.selectOriginalDims({2, -1});
  EXPECT_EQ(listsOf(sel), (Lists{{2}, {}}));
  Mapping sliced = three;
  // The range is half open, so 1 to 1 selects nothing. The packed dimensions stay but lose their
  // origins, which makes packed dimension 0 the first free one.
  sliced.sliceOriginalDims(1, 1);
  EXPECT_EQ(sliced.getOrigOrder(), 0);
  EXPECT_EQ(sliced.getFirstUnmappedPackedDim(), 0);
  Mapping reordered = three;
  reordered.reorderOriginalDims({2, 0, 1});
  EXPECT_EQ(listsOf(reordered), (Lists{{2}, {0}, {1}}));

  // Compression puts a second packed dimension beside the first: the mapping becomes
  // general, so guards against general mappings see it.
  Mapping comp = Mapping::createTrivial(2, 3);
  comp.insertDimAfter(0, 2);
  EXPECT_EQ(listsOf(comp), (Lists{{0, 2}, {1}}));
  EXPECT_TRUE(comp.isGeneral());
  Mapping before = Mapping::createTrivial(2, 3);
  before.insertDimBefore(1, 2);
  EXPECT_EQ(listsOf(before), (Lists{{0}, {2, 1}}));

  Mapping merged = split;
  // Packed dimension 1 is folded into 0, and the packed dimensions above it move down, so 2
  // becomes 1.
  merged.removeMergedPackedDims(0, 1);
  EXPECT_EQ(listsOf(merged), (Lists{{0}, {1}}));
  EXPECT_EQ(merged.getOrder(), 2);
  EXPECT_FALSE(merged.isGeneral());

  Mapping removed = three;
  // Only the original side shrinks: the packed order stays, and packed dimension 1 is left without
  // an origin.
  removed.removeDimsFromOrig({1});
  EXPECT_EQ(listsOf(removed), (Lists{{0}, {2}}));
  EXPECT_EQ(removed.packedToOrigDim(1), std::nullopt);

  const TTShape degenerate = complete({{4, 4}, {1, 2}, {5, 8}});
  Mapping deg = split;
  // Packed dimension 1 has original size 1, so it leaves the list {0, 1} and the mapping stops
  // being general. The second argument names original dimensions to leave alone, which is why the
  // call with {0} below changes nothing.
  deg.removeDegenerateDims(degenerate, {});
  EXPECT_EQ(listsOf(deg), (Lists{{0}, {2}}));
  EXPECT_FALSE(deg.isGeneral());
  Mapping kept = split;
  kept.removeDegenerateDims(degenerate, {0});
  EXPECT_EQ(kept, split);

  Mapping un = three;
  un.unmapPackedDim(1);
  EXPECT_EQ(listsOf(un), (Lists{{0}, {}, {2}}));

  // Mappings that differ only in the inverse entries compare equal.
  Mapping stale = three;
  stale.unmapPackedDim(0);
  Mapping same = three;
  same.setOrigToPackedDims(0, {});
  EXPECT_EQ(stale, same);
}

TEST(TensorDimensionMappingTest, ARefusedEditLeavesTheMappingAsItWas)
{
  struct Case
  {
    Mapping start;
    std::function<void(Mapping&)> edit;
    std::string message;
  };
  // A packed order of 4 over 3 original dimensions leaves packed dimension 3 free, which the cases
  // about dimensions without an origin rely on. Lists such as {0, 3} put a valid index before the
  // bad one, so an edit that checked as it went would leave a partial change behind.
  const Mapping three = Mapping::createTrivial(3, 4);
  const std::vector<Case> cases = {
      {three, [](Mapping& m) { m.setOrigToPackedDims(0, {1}); }, "Duplicate dim"},
      {three, [](Mapping& m) { m.setOrigToPackedDims(0, {9}); }, "<out_of_range>"},
      {three, [](Mapping& m) { m.addUnmappedDim(9); }, "<out_of_range>"},
      {three, [](Mapping& m) { m.unmapPackedDim(3); }, "Trying to unmap a dimension that has no origin"},
      {split, [](Mapping& m) { m.unmapPackedDim(0); }, "unmapping a dimension but it is not a trivial mapping"},
      {three, [](Mapping& m) { m.insertDimAfter(0, 1); }, "compressing a dimension into a non-empty dimension"},
      {three, [](Mapping& m) { m.insertDimAfter(3, 3); }, "compressing an empty dimension"},
      {Mapping::createTrivial(2, 4), [](Mapping& m) { m.insertDimAfter(2, 3); }, "compressing an empty dimension"},
      {three, [](Mapping& m) { m.insertDimAfter(0, 7); }, "<out_of_range>"},
      {three, [](Mapping& m) { m.removeDimsFromOrig({1, 1}); }, "Dimension 1 repeats twice in dimension list"},
      {three, [](Mapping& m) { m.removeDimsFromOrig({0, 3}); }, "<out_of_range>"},
      {three, [](Mapping& m) { m.selectOriginalDims({1, 1}); }, "Dimension 1 repeats twice in dimension list"},
      {three, [](Mapping& m) { m.selectOriginalDims({0, 5}); }, "<out_of_range>"},
      {three, [](Mapping& m) { m.removeMergedPackedDims(3, 2); }, "<out_of_range>"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Mapping m = cases[i].start;
    std::string message = "<no throw>";
    try {
      cases[i].edit(m);
    } catch (const std::out_of_range&) {
      message = "<out_of_range>";
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, cases[i].message);
    // The saved bytes include the inverse entries, so this also notices a change that == would
    // miss.
    EXPECT_EQ(bytesOf(m), bytesOf(cases[i].start));
  }
  // The limit is on the length of the list: four entries are too many for three original
  // dimensions, even though -1 is a legal entry.
  EXPECT_EQ(assertionOf([&] { Mapping(three).selectOriginalDims({0, 1, 2, -1}); }),
            "dims.size() <= getOrigOrder()");
}

TEST(TensorDimensionMappingTest, UnmappedDimWithLargestTile)
{
  const Mapping m = Mapping::createOriginalToPackedGeneral({{1}, {2}}, 4);
  // Packed dimensions 0 and 3 are unmapped. With equal tiles of 16 the lower index wins; with 8
  // against 16 the larger tile does.
  EXPECT_EQ(m.getUnmappedPackedDimWithLargestTile(TTShape({16, 2, 2, 16})), 0);
  EXPECT_EQ(m.getUnmappedPackedDimWithLargestTile(TTShape({8, 2, 2, 16})), 3);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.getUnmappedPackedDimWithLargestTile(TTShape({8})); }),
            "Tile layout: [-1/8] mismatches tensor dimension mapping: " + text(m));
}

TEST(TensorDimensionMappingTest, SplitSizesAndTileShapes)
{
  const Mapping& xb = Mapping::TENSOR_DIM_MAPPING_XB;
  // Packed dimension 0 has no origin and gets size 1, dimension 1 takes the 10, and dimension 2
  // takes the dynamic batch size, which stays -1.
  EXPECT_EQ(xb.defaultSplitSizes({-1, 10}, {2, 16, 256}), (std::vector<int>{1, 10, -1}));
  EXPECT_EQ(xb.defaultSplitSizes({5, 10}, {2, 16, 256}), (std::vector<int>{1, 10, 5}));
  // Along a split dimension, the first packed dimension takes its whole tile size and the last
  // takes what is left: 100 = 4 x 25. With 98 the division by 4 leaves 2, which is refused below.
  EXPECT_EQ(split.defaultSplitSizes({100, 5}, {4, 8, 16}), (std::vector<int>{4, 25, 5}));
  EXPECT_EQ(split.computeOriginalShape(std::vector<int>{4, 25, 5}), (std::vector<int>{100, 5}));
  EXPECT_EQ(assertionOf([] { split.defaultSplitSizes({98, 5}, {4, 8, 16}); }), "logSize % ts == 0");

  const Mapping three = Mapping::createTrivial(3);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { three.defaultSplitSizes({-1, 2, -1}, {1, 1, 1}); }),
            "Duplicate dynamic batch dim: 0 and 2");
  EXPECT_EQ(assertionOf([&] { xb.defaultSplitSizes({5, 10}, {2, 16}); }), "tileShape.size() == getOrder()");
  // Original dimension 1 has no packed counterpart, so it must have size 1. Both 3 and a dynamic
  // -1 are refused, with different messages.
  const Mapping withUnmapped = Mapping::createOriginalToPackedGeneral({{0}, {}}, 1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { withUnmapped.defaultSplitSizes({4, 3}, {8}); }),
            "Plain shape [4,3] mismatches tensor dimension mapping: " + text(withUnmapped) +
                ", unmapped original dimension 1 has a non-trivial size");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { withUnmapped.defaultSplitSizes({4, -1}, {8}); }),
            "TensorDimensionMapping: " + text(withUnmapped) +
                " must map a dynamic batch dimension 1");

  // The flag decides how packed dimension 0, which has no origin, fills its tile: duplicated over
  // both slots ("*") or with a single used slot.
  for (bool dup : {true, false}) {
    const TTShape s = xb.buildSimpleTtShape(PlainShape({-1, 10}, 0), TTShape({2, 16, 256}), dup);
    EXPECT_EQ(s.toString(VERBOSITY_REGULAR), dup ? "[*/2, 10/16, -1/256]" : "[1/2, 10/16, -1/256]");
  }
  TTShape interLayout({4, 8});
  interLayout.getDim(0).setInterleaved(true);
  // 12 elements in tiles of 4 need only 3 tiles. The external size of 5 set on the layout must
  // carry over to the built shape, where it prints as "~5".
  interLayout.getDim(0).setInterleavedExternalSize(5);
  const TTShape inter = Mapping::createTrivial(2).buildSimpleTtShape(PlainShape({12, 3}), interLayout, true);
  EXPECT_EQ(inter.toString(VERBOSITY_REGULAR), "[12~5/4, 3/8]");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { xb.buildSimpleTtShape(PlainShape({3}), TTShape({2, 16, 256}), true); }),
            "Plain tensor metadata: [3] has order that mismatches the original order of tensor "
            "dimension mapping: " + text(xb));
  EXPECT_EQ(assertionOf([&] { xb.buildSimpleTtShape(PlainShape({3, 4}), complete({{1, 2}, {4, 16}, {3, 4}}), true); }),
            "tileLayout.areAllDimsIncomplete()");

  // The result has one entry per packed dimension of this mapping: the packed dimension of the
  // other mapping with the same origin, or -1. Packed dimension 2 comes from original dimension 0,
  // which the trivial mapping keeps at 0.
  EXPECT_EQ(Mapping::createFromPerm({-1, 1, 0}).computePackedDimsConvertingPermutation(Mapping::createTrivial(2, 3)),
            (std::vector<int>{-1, 1, 0}));
  EXPECT_THROW(split.computePackedDimsConvertingPermutation(three), std::invalid_argument);
  // Returns the sizes of the packed dimensions that make up original dimension 0, here 4 and 25,
  // not their product.
  EXPECT_EQ(split.extractOriginalSizes(complete({{4, 4}, {25, 8}, {5, 16}}), 0), (std::vector<int>{4, 25}));
}

TEST(TensorDimensionMappingTest, TensorConversions)
{
  const Mapping& xb = Mapping::TENSOR_DIM_MAPPING_XB;
  DoubleTensor t({3, 10});
  for (int b = 0; b < 3; ++b)
    for (int x = 0; x < 10; ++x)
      t.at(b, x) = 100 * b + x;
  const DoubleTensor orig = t;
  // Packed dimension 0 has no origin and becomes a dimension of size 1, while the two original
  // dimensions swap places.
  xb.convertTensorFromOrigToPacked(t);
  ASSERT_EQ(t.getShape(), (std::vector<int>{1, 10, 3}));
  for (int b = 0; b < 3; ++b)
    for (int x = 0; x < 10; ++x)
      ASSERT_EQ(t.at(0, x, b), 100 * b + x);
  xb.convertTensorFromPackedToOrig(t);
  ASSERT_EQ(t.getShape(), orig.getShape());
  for (int i = 0; i < t.size(); ++i)
    ASSERT_EQ(t.at(i), orig.at(i));

  // Refusals leave the tensor as it was.
  DoubleTensor three({3, 10, 2});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { xb.convertTensorFromOrigToPacked(three); }),
            "Original tensor of shape: [3,10,2] has order that mismatches the original order of "
            "tensor dimension mapping: " + text(xb));
  EXPECT_EQ(three.getShape(), (std::vector<int>{3, 10, 2}));
  DoubleTensor s({100, 5});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { split.convertTensorFromOrigToPacked(s); }),
            "convertTensorFromOrigToPacked without ttshape not implemented for generalized");
  // Packed dimension 0 has no origin, so it can be dropped only at size 1. With size 2 there is
  // nowhere for the second half to go.
  DoubleTensor packedWide({2, 10, 3});
  EXPECT_THROW(xb.convertTensorFromPackedToOrig(packedWide), std::runtime_error);
  EXPECT_EQ(packedWide.getShape(), (std::vector<int>{2, 10, 3}));

  // A split dimension is spread in mixed radix: element (37, j) sits at (1, 12, j).
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 5; ++j)
      s.at(i, j) = 1000 * j + i;
  DoubleTensor packed = s;
  // The tile sizes settle the split of 100 into 4 x 25. The first packed dimension is the most
  // significant digit, so 37 = 1 x 25 + 12, and the element checked below is 1000 x 3 + 37.
  split.convertTensorFromOrigToPacked(packed, TTShape({4, 8, 16}));
  ASSERT_EQ(packed.getShape(), (std::vector<int>{4, 25, 5}));
  EXPECT_EQ(packed.at(1, 12, 3), 3037);
  split.convertTensorFromPackedToOrig(packed);
  for (int i = 0; i < s.size(); ++i)
    ASSERT_EQ(packed.at(i), s.at(i));
}

TEST(TensorDimensionMappingTest, SavedFormAndHostileForms)
{
  for (const Mapping& m : {Mapping::TENSOR_DIM_MAPPING_XYB_C, split, Mapping()}) {
    // Starting from a different mapping shows that load replaces the old content. It returns the
    // number of bytes it read.
    Mapping back = Mapping::createTrivial(1);
    std::istringstream in(bytesOf(m));
    EXPECT_EQ(back.load(in), static_cast<std::streamoff>(bytesOf(m).size()));
    EXPECT_EQ(back, m);
    EXPECT_EQ(bytesOf(back), bytesOf(m));
  }
  const std::string bytes = bytesOf(split);
  std::vector<std::string> hostile;
  // Each proper prefix of the saved form must be refused, the empty one included.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    hostile.push_back(bytes.substr(0, n));
  auto patched = [&](std::size_t at, char v) {
    std::string b = bytes;
    b[at] = v;
    return b;
  };
  // Layout: flag (1), count (8), list (4 + 8), list (4 + 4), packed order (4), count (8),
  // then per packed dimension a flag and an index.
  hostile.push_back(patched(1, 101));  // 101 original dimensions
  hostile.push_back(patched(0, 0));    // general flag cleared
  hostile.push_back(patched(13, 7));   // packed index 7 beyond the packed order
  hostile.push_back(patched(17, 0));   // a repeated packed index
  hostile.push_back(patched(29, 2));   // packed order below the saved entries
  hostile.push_back(patched(33, 101)); // 101 packed dimensions
  hostile.push_back(patched(42, 1));   // an inverse entry that disagrees with the lists
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    Mapping target = Mapping::TENSOR_DIM_MAPPING_XB;
    std::istringstream in(hostile[i]);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(bytesOf(target), bytesOf(Mapping::TENSOR_DIM_MAPPING_XB));
  }
}
