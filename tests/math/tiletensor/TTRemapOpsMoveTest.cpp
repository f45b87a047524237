/*
 * Checks the operations that rearrange dimensions of an encrypted tile tensor: moving,
 * interleaving, reordering, reshaping, flattening, slicing and changing the mapping between model
 * and tile dimensions. Each test encrypts a small known tensor, applies an operation and compares
 * the decrypted values with plain index arithmetic. Where a cheaper road exists, the predicates
 * that choose it are tested too, and operation counts or chain indices show what it costs.
 * Arguments that do not fit must be refused with an exception.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include "math/tiletensor/RemapTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(TTRemapOpsMoveTest, MoveADimensionIntoAnEmptyOne)
{
  auto he = mockup(64, 6);
  const TTShape shape = completed(TTShape({8, 8}), {5, 1});
  const TTShape layout({8, 8});
  // The value 7 is no possible result, so the checks below prove that both outputs were written.
  int src = 7, dst = 7;
  // In the order {1, 0} new dimension 0 is old dimension 1. As that one has size 1, the exchange
  // amounts to moving dimension 0 into dimension 1.
  ASSERT_TRUE(TTRemapOps::reorderFitsMoveDim(shape, {1, 0}, layout, src, dst));
  EXPECT_EQ(0, src);
  EXPECT_EQ(1, dst);
  const DoubleTensor vals = counting({5, 1});
  const CTileTensor ctt = encrypted(*he, shape, vals);
  he->startOperationCountTrack();
  const CTileTensor moved = TTRemapOps::getMoveDim(ctt, {1, 0}, layout, 3.0);
  auto stats = he->getRunStats();
  he->stopOperationCountTrack();
  // One multiplication per call: the scale 3 goes into the same mask that clears the moved slots.
  EXPECT_EQ(1, stats->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
  EXPECT_EQ(1, moved.getShape().getDim(0).getOriginalSize());
  EXPECT_EQ(5, moved.getShape().getDim(1).getOriginalSize());
  const DoubleTensor got = decrypted(moved);
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(3 * vals.at(i, 0), got.at(0, i), 1e-6);

  // The reorder front end takes the same road.
  const CTileTensor reordered = TTRemapOps::getReorderDims(ctt, {1, 0}, 1.0);
  EXPECT_EQ(moved.getShape(), reordered.getShape());
  EXPECT_LT(maxDiff(decrypted(reordered), decrypted(TTRemapOps::getMoveDim(ctt, {1, 0}, layout, 1.0))), 1e-6);

  TTShape unknown = shape;
  unknown.getDim(1).setAreUnusedSlotsUnknown(true);
  // Unknown slots rule out the move in both directions, whether the flagged dimension is the
  // target or the source.
  EXPECT_FALSE(TTRemapOps::isShapeValidForMoveDim(unknown, 0, 1));
  EXPECT_FALSE(TTRemapOps::isShapeValidForMoveDim(unknown, 1, 0));
  EXPECT_FALSE(TTRemapOps::reorderFitsMoveDim(unknown, {1, 0}, layout, src, dst));

  const TTShape three = completed(TTShape({4, 4, 4}), {3, 1, 1});
  // This order shifts all three dimensions round and is not an exchange of two, so it does not
  // fit.
  EXPECT_FALSE(TTRemapOps::reorderFitsMoveDim(three, {1, 2, 0}, TTShape({4, 4, 4}), src, dst));
  // A 4 x 16 tile has the same 64 slots as 8 x 8 but other tile sizes, which rules out the move
  // even when the order is unchanged. Calling getMoveDim regardless has to throw.
  EXPECT_FALSE(TTRemapOps::reorderFitsMoveDim(shape, {1, 0}, TTShape({4, 16}), src, dst));
  EXPECT_FALSE(TTRemapOps::reorderFitsMoveDim(shape, {0, 1}, TTShape({4, 16}), src, dst));
  EXPECT_THROW(TTRemapOps::getMoveDim(ctt, {1, 0}, TTShape({4, 16}), 1.0), assert_error);
}

TEST(TTRemapOpsMoveTest, NoMoveOnlyChangesInterleavingAndScale)
{
  auto he = mockup(64, 6);
  const TTShape shape = completed(TTShape({8, 8}), {5, 1});
  TTShape layout({8, 8});
  layout.getDim(1).setInterleaved(true);
  int src = 7, dst = 7;
  ASSERT_TRUE(TTRemapOps::reorderFitsMoveDim(shape, {0, 1}, layout, src, dst));
  // The order fits but nothing moves, which is reported as -1 for both and not as a refusal.
  EXPECT_EQ(-1, src);
  EXPECT_EQ(-1, dst);
  const DoubleTensor vals = counting({5, 1});
  const CTileTensor ctt = encrypted(*he, shape, vals);
  const CTileTensor res = TTRemapOps::getMoveDim(ctt, {0, 1}, layout, 2.0);
  EXPECT_TRUE(res.getShape().getDim(1).isInterleaved());
  DoubleTensor doubled = vals;
  for (int i = 0; i < doubled.size(); ++i)
    doubled.at(i) *= 2;
  EXPECT_LT(maxDiff(doubled, decrypted(res)), 1e-6);
}

TEST(TTRemapOpsMoveTest, ModifyInterleavedDims)
{
  auto he = mockup(16, 6);
  const TTShape shape = completed(TTShape({4, 4}), {7, 3});
  const DoubleTensor vals = counting({7, 3});
  const CTileTensor ctt = encrypted(*he, shape, vals);
  // An entry of -1 leaves its dimension as it is. The call still costs one chain index, even with
  // nothing to change and scale 1.
  const CTileTensor same = TTRemapOps::getModifyInterleavedDims(ctt, {-1, -1}, 1.0);
  EXPECT_EQ(shape, same.getShape());
  EXPECT_LT(maxDiff(vals, decrypted(same)), 1e-6);
  EXPECT_EQ(ctt.getChainIndex() - 1, same.getChainIndex());

  const CTileTensor inter = TTRemapOps::getModifyInterleavedDims(ctt, {3, -1}, 1.0);
  EXPECT_TRUE(inter.getShape().getDim(0).isInterleaved());
  // Seven elements in tiles of 4 need only 2 tiles; the requested external size of 3 must be kept
  // all the same.
  EXPECT_EQ(3, inter.getShape().getDim(0).getExternalSize());
  EXPECT_LT(maxDiff(vals, decrypted(inter)), 1e-6);
  EXPECT_EQ("Interleaved external sizes info should be of the same order as the current shape",
            errorOf([&] { TTRemapOps::getModifyInterleavedDims(ctt, {-1}, 1.0); }));
}

TEST(TTRemapOpsReorderTest, ReorderTransposes)
{
  auto he = mockup(32, 6);
  const TTShape shape = completed(TTShape({4, 8}), {3, 5});
  const DoubleTensor vals = counting({3, 5});
  const CTileTensor ctt = encrypted(*he, shape, vals);
  const CTileTensor res = TTRemapOps::getReorderDims(ctt, {1, 0}, 1.0);
  // Only the original sizes change places. The tile sizes 4 and 8 stay with their positions, so
  // the result is not laid out as a mirror image of the source.
  EXPECT_EQ(completed(TTShape({4, 8}), {5, 3}), res.getShape());
  const DoubleTensor got = decrypted(res);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j)
      EXPECT_NEAR(vals.at(i, j), got.at(j, i), 1e-6);
  EXPECT_LT(res.assertIntegrity(1e-6), 1e-6);

  // The bad orders repeat a dimension, leave one out and name one that does not exist.
  for (const std::vector<int>& bad : {std::vector<int>{0, 0}, std::vector<int>{1}, std::vector<int>{0, 2}})
    EXPECT_EQ("New order of dimensions must include all the dimensions of the tile tensor",
              errorOf([&] { TTRemapOps::getReorderDims(ctt, bad, 1.0); }));
}

TEST(TTRemapOpsReorderTest, ReshapeFlattenAndSlice)
{
  auto he = mockup(32, 6);
  const TensorDimensionMapping trivial2 = TensorDimensionMapping::createTrivial(2);
  // (2, 3) to (3, 2), row-major: flat positions are kept.
  const TTShape shape = completed(TTShape({4, 8}), {2, 3});
  DoubleTensor vals(std::vector<int>{2, 3});
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      vals.at(i, j) = 10 * i + j;
  const CTileTensor ctt = encrypted(*he, shape, vals);
  const CTileTensor reshaped = TTRemapOps::getReshape(ctt, {3, 2}, trivial2, trivial2, false, 1.0);
  EXPECT_EQ(completed(TTShape({4, 8}), {3, 2}), reshaped.getShape());
  const DoubleTensor got = decrypted(reshaped);
  // Flat position 4 is (1, 1) in the source, value 11, and (2, 0) in the result.
  for (int p = 0; p < 6; ++p)
    EXPECT_NEAR(vals.at(p / 3, p % 3), got.at(p / 2, p % 2), 1e-6);

  // Flatten of a model tensor (2, 3, 4).
  const TensorDimensionMapping trivial3 = TensorDimensionMapping::createTrivial(3);
  const TensorDimensionMapping flatMapping = TensorDimensionMapping::createTrivial(2, 3);
  const CTileTensor cube =
      encrypted(*he, completed(TTShape({2, 4, 4}), {2, 3, 4}), counting({2, 3, 4}));
  // The dimensions before the axis multiply into the outer size and the rest into the inner one:
  // axis 1 of (2, 3, 4) gives 2 and 3 * 4 = 12. Axis 0 and axis 3 leave one side empty, which
  // counts as size 1.
  const struct
  {
    int axis;
    int outer, inner;
  } axes[] = {{0, 1, 24}, {3, 24, 1}, {1, 2, 12}};
  for (const auto& a : axes) {
    const CTileTensor flat = TTRemapOps::getFlatten(cube, a.axis, trivial3, flatMapping, true, 1.0);
    EXPECT_EQ(a.outer, flat.getShape().getDim(0).getOriginalSize()) << a.axis;
    EXPECT_EQ(a.inner, flat.getShape().getDim(1).getOriginalSize()) << a.axis;
    const DoubleTensor f = decrypted(flat);
    // Flattening keeps the flat order, so the counting values 1 to 24 stay in sequence for each
    // axis.
    for (int k = 0; k < 24; ++k)
      EXPECT_NEAR(k + 1, f.at(k), 1e-6) << a.axis;
  }
  EXPECT_EQ("Illegal flatten axis -1, axis cannot be negative",
            errorOf([&] { TTRemapOps::getFlatten(cube, -1, trivial3, flatMapping, true, 1.0); }));
  // Axis 3, equal to the number of dimensions, is still legal, but 4 is not. Only the start of the
  // message is compared, because a description of the mapping follows it.
  EXPECT_EQ(0u, errorOf([&] { TTRemapOps::getFlatten(cube, 4, trivial3, flatMapping, true, 1.0); })
                    .find("Illegal flatten axis 4, axis cannot be greater than the order of the "
                          "original shape, defined by the mapping: "));

  // Slice 1 to 3 of a dimension of size 5.
  const TTShape five = completed(TTShape({8, 4}), {5, 3});
  const DoubleTensor fv = counting({5, 3});
  const CTileTensor fc = encrypted(*he, five, fv);
  // The end is exclusive, so rows 1 and 2 remain and become rows 0 and 1.
  const CTileTensor slice = TTRemapOps::getSlice(fc, {1}, {3}, {0});
  EXPECT_EQ(completed(TTShape({8, 4}), {2, 3}), slice.getShape());
  const DoubleTensor sv = decrypted(slice);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(fv.at(i + 1, j), sv.at(i, j), 1e-6);
  EXPECT_LT(slice.assertIntegrity(1e-6), 1e-6);
  // Refused in turn are an end past size 5, a negative start and an empty range.
  EXPECT_THROW(TTRemapOps::getSlice(fc, {3}, {6}, {0}), std::invalid_argument);
  EXPECT_THROW(TTRemapOps::getSlice(fc, {-1}, {2}, {0}), std::invalid_argument);
  EXPECT_THROW(TTRemapOps::getSlice(fc, {2}, {2}, {0}), std::invalid_argument);
}

TEST(TTRemapOpsReorderTest, MappingsThatDifferOnlyInSizeOneDimensionsNeedNoRemap)
{
  auto he = mockup(32, 6);
  const TTShape shape = completed(TTShape({4, 1, 8}), {3, 1, 5});
  const TensorDimensionMapping mapped = TensorDimensionMapping::createTrivial(3);
  // Original dimension 1 has no packed dimension here. As its size is 1, no element changes place.
  const TensorDimensionMapping unmapped = TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {}, {2}}, 3);
  EXPECT_FALSE(TTRemapOps::shouldModifyMappingAndShape(mapped, unmapped, shape, shape));
  const DoubleTensor vals = counting({3, 1, 5});
  const CTileTensor ctt = encrypted(*he, shape, vals, 5);
  he->startOperationCountTrack();
  const CTileTensor res =
      TTRemapOps::getModifyMappingAndShape(ctt, mapped, unmapped, shape, true, 1.0, false);
  auto stats = he->getRunStats();
  he->stopOperationCountTrack();
  // No rotation and an unchanged chain index show that only the description of the tensor was
  // replaced.
  EXPECT_EQ(0, stats->getOperationCount(RunStats::ROTATE));
  EXPECT_EQ(5, res.getChainIndex());
  EXPECT_LT(maxDiff(vals, decrypted(res)), 1e-6);
  // The mapping is the same on both sides, but the sizes 3 and 5 change places, so elements have
  // to move.
  EXPECT_TRUE(TTRemapOps::shouldModifyMappingAndShape(
      mapped, mapped, shape, completed(TTShape({4, 1, 8}), {5, 1, 3})));
}

TEST(TTRemapOpsReorderTest, GeneralMappingsTakeThePermutationRoad)
{
  auto he = mockup(64, 6);
  const TTShape shape = completed(TTShape({16, 4}), {64, 1});
  const DoubleTensor vals = counting({64, 1});
  CTileTensor ctt = encrypted(*he, shape, vals);
  TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(1, 2);
  // Changes the tensor and the mapping together, so the two must be used as a pair from here on.
  // The 64 elements fill one column of 16 in each of 4 tiles, which leaves room to fold.
  TTRemapOps::compressWithValidShapeInPlace(ctt, mapping);
  // Without a general mapping the conversion below would not test the road this test is for, so
  // the test stops here.
  ASSERT_TRUE(mapping.isGeneral());
  // The folded dimension is the more significant one: row-major order pairs elements.
  const CTileTensor back = TTRemapOps::getModifyMappingAndShape(
      ctt, mapping, TensorDimensionMapping::createTrivial(1, 2), shape, false, 1.0, false);
  EXPECT_EQ(shape, back.getShape());
  EXPECT_LT(maxDiff(vals, decrypted(back)), 1e-6);
}
