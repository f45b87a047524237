/*
 * Tests iterators that walk the index tuples of a shape while keeping a running position, and the
 * targets that receive index changes from them. An iterator can drive another one, directly or
 * through a target that shifts an index on the way. Clamping fixes a dimension during a walk, the
 * permissive variant tolerates out-of-range indices, and the projector maps one position to
 * positions in two smaller shapes.
 */
#include "norvanta/math/MultiDimOffsettingTensorIteratorTarget.h"
#include "norvanta/math/ReorderingTensorIteratorTarget.h"
#include "norvanta/math/OffsettingTensorIteratorTarget.h"
#include "norvanta/math/PermissiveTensorIterator.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/math/TensorProjector.h"
#include "norvanta/base/AlwaysAssert.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

// Records each index tuple followed by its position. The do-while is needed because a fresh
// iterator already stands on its first element; next returns false when it wraps, which leaves the
// iterator back at the start.
std::vector<std::vector<int>> visits(TensorIterator& it)
{
  std::vector<std::vector<int>> res;
  do {
    std::vector<int> v = it.getIndices();
    v.push_back(it.getPos());
    res.push_back(v);
  } while (it.next());
  return res;
}

} // namespace

TEST(TensorIteratorTest, ScanOrders)
{
  TensorIterator col({2, 3}, true);
  EXPECT_EQ(visits(col), (std::vector<std::vector<int>>{
                             {0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 3}, {0, 2, 4}, {1, 2, 5}}));
  EXPECT_EQ(col.getIndices(), (std::vector<int>{0, 0}));
  EXPECT_EQ(col.getPos(), 0);
  // The position counts steps in the iterator's own scan order, so (1, 0) is position 3 here but
  // position 1 in the column-major walk.
  TensorIterator row({2, 3}, false);
  EXPECT_EQ(visits(row), (std::vector<std::vector<int>>{
                             {0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {1, 0, 3}, {1, 1, 4}, {1, 2, 5}}));
  TensorIterator scalar({}, true);
  EXPECT_EQ(scalar.getTotalSize(), 1);
  EXPECT_FALSE(scalar.next());
  TensorIterator ones({1, 1, 4}, true);
  EXPECT_EQ(visits(ones).size(), 4u);
}

TEST(TensorIteratorTest, DrivesTargetInLockstep)
{
  TensorIterator row({2, 3}, false);
  TensorIterator col({2, 3}, true);
  // Index changes in row are passed on to col, which turns the same indices into a column-major
  // position. The map thus converts row-major order to column-major: the second step, (0, 1),
  // lands on 0 + 1 * 2 = 2.
  row.setTarget(col);
  std::vector<int> map;
  do {
    map.push_back(col.getPos());
  } while (row.next());
  EXPECT_EQ(map, (std::vector<int>{0, 2, 4, 1, 3, 5}));
}

TEST(TensorIteratorTest, ClampingAndSetPos)
{
  TensorIterator it({2, 3}, true);
  // Fixing dimension 1 at 2 moves the position to 0 + 2 * 2 = 4 and leaves only dimension 0 to
  // step, so the walk has two elements.
  it.clamp(1, 2);
  EXPECT_EQ(it.getPos(), 4);
  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.getIndices(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(it.next());
  EXPECT_NO_THROW(it.clamp(1, 2));
  try {
    it.clamp(1, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Can't clamp dim 1 to 0, it is already clamped to a different value 2");
  }
  // Setting a clamped dimension to its clamped value is allowed; another value, or any jump with
  // setPos, is refused until reset lifts the clamp.
  EXPECT_NO_THROW(it.set(1, 2));
  EXPECT_THROW(it.set(1, 1), std::runtime_error);
  EXPECT_THROW(it.setPos(0), std::runtime_error);
  it.reset();
  // Position 5 splits column-major into 5 % 2 = 1 and 5 / 2 = 2.
  it.setPos(5);
  EXPECT_EQ(it.getIndices(), (std::vector<int>{1, 2}));
  TensorIterator row({2, 3}, false);
  row.setPos(2);
  EXPECT_EQ(row.getIndices(), (std::vector<int>{0, 2}));
}

TEST(TensorIteratorTest, PermissiveIteratorTracksValidity)
{
  PermissiveTensorIterator p({2, 3}, true);
  // Index 2 is outside extent 2: the iterator becomes invalid but keeps the last good index, 0. It
  // cannot advance until a valid value is set for that dimension.
  p.set(0, 2);
  EXPECT_FALSE(p.isValid());
  EXPECT_EQ(p.getIndex(0), 0);
  EXPECT_THROW(p.next(), assert_error);
  p.set(0, 1);
  EXPECT_TRUE(p.isValid());
  EXPECT_EQ(p.getPos(), 1);
  // A negative value is out of range too; an unknown dimension is refused whatever
  // the value.
  p.set(1, -1);
  EXPECT_FALSE(p.isValid());
  p.set(1, 2);
  EXPECT_TRUE(p.isValid());
  EXPECT_EQ(p.getPos(), 5);
  EXPECT_THROW(p.set(2, -1), std::out_of_range);
  EXPECT_THROW(p.set(2, 0), std::out_of_range);
}

TEST(TensorIteratorTest, Targets)
{
  TensorIterator wrapped({2, 3}, true);
  OffsettingTensorIteratorTarget wrap(wrapped, 1, 1, true);
  // The offset of 1 turns index 2 into 3, which wraps to 0 in an extent of 3. Without wrapping, 3
  // is passed on as it is, and the plain iterator stores it.
  wrap.set(1, 2);
  EXPECT_EQ(wrapped.getIndex(1), 0);
  TensorIterator wrapped2({2, 3}, true);
  OffsettingTensorIteratorTarget noWrap(wrapped2, 1, 1, false);
  noWrap.set(1, 2);
  EXPECT_EQ(wrapped2.getIndex(1), 3);
}

TEST(TensorIteratorTest, TargetAssertionTexts)
{
  using testutil::assertionOf;
  TensorIterator it({2, 3}, true);
  EXPECT_EQ(assertionOf([&] { MultiDimOffsettingTensorIteratorTarget t(it, {2}, {0}, false); }),
            "dim < extents.size()");
  // An offset must be below the extent, so 3 is already too large for dimension 1.
  EXPECT_EQ(assertionOf([&] { MultiDimOffsettingTensorIteratorTarget t(it, {1}, {3}, false); }),
            "offset < extents.at(dim)");
  ReorderingTensorIteratorTarget reorder(it);
  // Naming dimension 0 twice leaves dimension 1 without a place in the order.
  EXPECT_EQ(assertionOf([&] { reorder.setDimOrder({0, 0}); }), "dimMap[i] >= 0");
  // Longer than the wrapped order: refused without reading past the map.
  EXPECT_EQ(assertionOf([&] { reorder.setDimOrder({1, 0, 0}); }), "dimMap[i] >= 0");
}

TEST(TensorIteratorTest, Projector)
{
  // Each output shape keeps one dimension and collapses the other to extent 1. Position 5 is (1,
  // 2) column-major, so it projects to 1 in {2, 1} and to 2 in {1, 3}.
  TensorProjector p({2, 3}, {2, 1}, {1, 3});
  int a = -1;
  int b = -1;
  p.project(5, a, b);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  p.project(0, a, b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  // An output extent must equal the input extent or be 1; 3 against 2 is neither.
  EXPECT_THROW(TensorProjector({2, 3}, {3, 3}, {1, 3}), std::invalid_argument);
}

TEST(TensorIteratorTest, PrintsItsShapeAndIndices)
{
  std::ostringstream out;
  out << TensorIterator({2, 3});
  EXPECT_EQ(out.str(), "TensorIterator for [2, 3]\n\tCurrent indices: [0, 0]\n\tPos: 0");
}
