/*
 * Tests DoubleTensor against hand-worked values and slow reference loops, from filling, streaming
 * and reshaping to slicing, convolution, pooling, matrix products, error measures and printing.
 * Most tests build deterministic tensors with the helpers below, apply one operation to a copy,
 * and compare element by element with the untouched source by coordinates. Storage is column-major
 * throughout, and a single index addresses storage directly, so literal value lists are in storage
 * order unless the call asks for reading order. Many refused calls are followed by checks that
 * shape and contents have not moved, since callers may go on using a tensor after a failure.
 */
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/Padding2d.h"

#include "base/TestHelpers.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cmath>
#include <limits>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

// A tensor whose storage index k holds k + offset.
DoubleTensor iota(const std::vector<int>& shape, double offset = 0)
{
  // Storage runs down the columns, so shape {2, 3} without an offset has rows 0, 2, 4 and 1, 3, 5.
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i + offset;
  return t;
}

// Rows given in reading order.
DoubleTensor matrix(const std::vector<std::vector<double>>& rows)
{
  // The column count comes from the first row, so at least one row is required; init then checks
  // the lengths of the others.
  DoubleTensor t({static_cast<int>(rows.size()), static_cast<int>(rows[0].size())});
  t.init(rows);
  return t;
}

// A pseudo-random but deterministic tensor.
DoubleTensor filled(const std::vector<int>& shape, int seed)
{
  DoubleTensor t(shape);
  // The seed changes both the sine argument and the phase of the small repeating step, so tensors
  // of one shape with different seeds differ while each run sees the same numbers.
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = std::sin(0.37 * (i + 1) * seed) + 0.1 * ((i * 7 + seed) % 5);
  return t;
}

// A failed size check returns from this helper only, so the calling test carries on. Values are
// compared within a few units in the last place, and -0.0 equals 0.
void expectValues(const DoubleTensor& t, const std::vector<double>& storage)
{
  ASSERT_EQ(static_cast<std::size_t>(t.size()), storage.size());
  for (int i = 0; i < t.size(); ++i)
    EXPECT_DOUBLE_EQ(t.at(i), storage[i]) << "at storage index " << i;
}

} // namespace

TEST(DoubleTensorTest, ConstructionAndFilling)
{
  DoubleTensor d;
  EXPECT_EQ(d.getShape(), std::vector<int>{0});
  EXPECT_EQ(d.size(), 0);
  std::ostringstream s;
  EXPECT_EQ(d.save(s), 8);
  // The length 8 must be given, because a string built from the literal alone would stop at the
  // first zero byte.
  EXPECT_EQ(s.str(), std::string("\x01\0\0\0\0\0\0\0", 8));

  DoubleTensor t({2, 3});
  // The flag selects the order of the values. In storage order, (1, 1) is element 1 + 1 * 2 = 3;
  // in reading order, as in the next init, it is element 1 * 3 + 1 = 4.
  t.init({0, 1, 2, 3, 4, 5}, true);
  EXPECT_EQ(t.at(1, 1), 3);
  t.init({0, 1, 2, 3, 4, 5}, false);
  EXPECT_EQ(t.at(1, 1), 4);
  EXPECT_EQ(t.at(0, 2), 2);
  EXPECT_THROW(t.init({1, 2}, true), assert_error);
  // The given shape must match the number of values before it is adopted, so the tensor still has
  // shape {2, 3} afterwards.
  EXPECT_THROW(t.init({3}, std::vector<double>{1, 2}, true), assert_error);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  // The short second row must be noticed before anything is written: element (0, 0) still holds 0
  // and not the 1 from the valid first row.
  EXPECT_THROW(t.init({{1, 2, 3}, {4, 5}}), assert_error);
  EXPECT_EQ(t.at(0, 0), 0);
}

// Broken preconditions name the failed expression exactly as documented, whatever
// casts the check needs internally.
TEST(DoubleTensorTest, AssertionTextsNameThePrecondition)
{
  // The cases share these tensors by reference, so each one relies on the earlier refused calls
  // having left them unchanged.
  DoubleTensor t({2, 3}), m24({2, 4}), col({2, 1}), out;
  DoubleTensor img({3, 3, 2, 1}), filt({2, 2, 3, 1});
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { t.init({1, 2}, true); }, "size() == vals.size()"},
      {[&] { t.init(std::vector<std::vector<double>>{{1, 2, 3}}); }, "getDimSize(0) == matrix.size()"},
      {[&] { t.init({{1, 2, 3}, {4, 5}}); }, "getDimSize(1) == matrix.at(row).size()"},
      {[&] { t.reshape({4}, true, false); }, "size() == vals.size()"},
      {[&] { t.flatten(3, true); }, "axis <= order()"},
      {[&] { t.changeOrder(1); }, "newShape.back() == 1"},
      {[&] { t.multiplyScalarsDimWise(1, {1}); }, "vals.size() == getDimSize(dim)"},
      {[&] { t.getMultiDimSlice({0, 0, 0}, {1, 1, 1}, {0, 1, 0}); }, "starts.size() <= order()"},
      {[&] { t.getMultiDimSlice({1}, {1}, {0}); }, "starts.at(i) < ends.at(i)"},
      {[&] { m24.getSlice(0, 1, 2); }, "startIndex + sliceDepth <= getDimSize(dim)"},
      {[&] { t.putSlice(1, 4, col); }, "startIndex <= getDimSize(dim)"},
      {[&] { t.getMatrixMultiply(t, out); }, "getDimSize(1) == other.getDimSize(0)"},
      {[&] { DoubleTensor::computeDim(0, -1); }, "order >= 0"},
      {[&] {
         img.calcConvolution(out, filt, std::nullopt, 1, 1, Padding2d(), true);
       },
       "filters.getDimSize(2) == getDimSize(2) Expecting number of channels equal in filters "
       "and image"},
  };
  // The whole text is compared, so rewording a checked expression in the implementation, even by
  // adding a cast, makes this fail.
  for (const auto& [f, text] : cases)
    EXPECT_EQ(testutil::assertionOf(f), text);
}

TEST(DoubleTensorTest, ElementWiseAndScalar)
{
  DoubleTensor a({2, 3});
  DoubleTensor b({3, 2});
  // Both tensors have six elements, so comparing sizes would not be enough; the shapes themselves
  // must match.
  EXPECT_EQ(errorOf([&] { a.elementAdd(b); }),
            "Tensors shape mismatch: [2,3] vs [3,2]: Dimension 0 size mismatch");

  DoubleTensor inv({3});
  inv.init({2, 1e-11, 4});
  // A value as small as 1e-11 counts as not invertible. The 2 stored before it must stay 2, so the
  // values have to be examined before the first one is replaced.
  EXPECT_THROW(inv.elementInverse(), std::runtime_error);
  expectValues(inv, {2, 1e-11, 4});

  DoubleTensor s({3});
  // Negative zero has sign 0, and a NaN is mapped to -1.
  s.init({-0.0, 3, NAN});
  s.sign();
  expectValues(s, {0, 1, -1});
  s.init({0, -2, NAN});
  // Anything other than zero becomes 1, including a negative value and NaN.
  s.castToBool();
  expectValues(s, {0, 1, 1});
  DoubleTensor c({4});
  c.init({2.7, -2.7, 1e20, NAN});
  // Fractions are cut toward zero, a value beyond the int range is clamped to the largest int, and
  // NaN becomes 0.
  c.castToInt();
  expectValues(c, {2, -2, 2147483647.0, 0});

  DoubleTensor m({3});
  m.init({1, 3, 3});
  // The last of equal maxima wins, so {1, 3, 3} gives index 2. NaN is passed over, and with no
  // usable element the result is -1.
  EXPECT_EQ(m.argmax(), 2);
  m.init({NAN, NAN, NAN});
  EXPECT_EQ(m.argmax(), -1);
  EXPECT_EQ(DoubleTensor().argmax(), -1);
  m.init({-5, 2, NAN});
  EXPECT_EQ(m.maxAbs(), 5);

  DoubleTensor p({1});
  p.init(std::vector<double>{3});
  // Coefficients start with the constant term: 1 + 0 * 3 + 2 * 9 = 19. With no coefficients the
  // polynomial is 0.
  p.elementPolyEval({1, 0, 2});
  EXPECT_EQ(p.at(0), 19);
  p.elementPolyEval({});
  EXPECT_EQ(p.at(0), 0);

  EXPECT_EQ(DoubleTensor::computeDim(-1, 4), 3);
  // Only negative dimensions are translated. An index beyond the order passes through unchanged,
  // so callers that need a valid dimension must check the upper bound themselves.
  EXPECT_EQ(DoubleTensor::computeDim(5, 4), 5);
  EXPECT_THROW(DoubleTensor::computeDim(0, -1), assert_error);

  EXPECT_EQ(errorOf([] { DoubleTensor({2, 3}).assertSameShape(DoubleTensor({2, 3, 1}), "x"); }),
            "x: Tensors shape mismatch: [2,3] vs [2,3,1]: Orders mismatch: 2 vs 3");
  // The third argument names one dimension that may differ. Here 3 against 4 in dimension 1 is
  // accepted, while the next check shows that dimension 0 is still compared.
  EXPECT_NO_THROW(DoubleTensor({2, 3}).assertSameShape(DoubleTensor({2, 4}), "", 1));
  EXPECT_NE(errorOf([] { DoubleTensor({2, 3}).assertSameShape(DoubleTensor({5, 4}), "", 1); })
                .find("Dimension 0 size mismatch"),
            std::string::npos);
}

TEST(DoubleTensorTest, SaveLoadRoundTripAndHostileInput)
{
  DoubleTensor t = iota({2, 3}, 0.5);
  std::stringstream s;
  // Four bytes for the order, two dimensions of four bytes and six doubles of eight make 60.
  EXPECT_EQ(t.save(s), 60);
  DoubleTensor r;
  EXPECT_EQ(r.load(s), 60);
  EXPECT_EQ(r.getShape(), t.getShape());
  EXPECT_EQ(r.getFlattened(), t.getFlattened());

  // An empty shape means a scalar with one element and no dimensions, so its stream is four bytes
  // of order plus one double, 12 in all.
  DoubleTensor scalar(std::vector<int>{});
  scalar.at(0) = 2.5;
  std::stringstream s2;
  EXPECT_EQ(scalar.save(s2), 12);

  // Truncations at every byte, negative and zero dimensions, counts above the bound and
  // element counts that do not fit are all refused without touching the target.
  const std::string full = s.str();
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    std::istringstream in(full.substr(0, cut));
    // The target starts with its own shape and the values 9 to 12, so a partly applied load would
    // show.
    DoubleTensor target = iota({4}, 9);
    EXPECT_THROW(target.load(in), std::runtime_error) << "cut at " << cut;
    EXPECT_EQ(target.getShape(), std::vector<int>{4});
    EXPECT_EQ(target.at(3), 12);
  }
  // Copies the raw bytes of the ints, which makes it possible to write headers that save would not
  // produce. This relies on four-byte ints.
  auto ints = [](std::vector<int> v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  };
  for (const std::string& hostile :
       {ints({100001}), ints({-1}), ints({1, -5}), ints({2, 3, 0}), ints({2, 65536, 65536}),
        ints({1, 1000000})}) {
    // The product 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits, so the element count
    // needs a wider type or a check before multiplying. The header {1, 1000000} promises a million
    // values with none following.
    std::istringstream in(hostile);
    DoubleTensor target;
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target.getShape(), std::vector<int>{0});
  }
}

TEST(DoubleTensorTest, ReshapeAndFlatten)
{
  DoubleTensor t = iota({2, 3});
  DoubleTensor a = t;
  // Keeping the storage sequence puts storage element 0 + 1 * 3 = 3 at (0, 1). The row-major
  // variant below refills from the reading order 0, 2, 4, 1, 3, 5 in rows of two, so (0, 1) holds
  // 2.
  a.reshape({3, 2}, false, true);
  EXPECT_EQ(a.at(0, 1), 3);
  DoubleTensor b = t;
  b.reshape({3, 2}, false, false);
  EXPECT_EQ(b.at(0, 1), 2);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{0, 2, 4, 1, 3, 5}));
  DoubleTensor c = t;
  EXPECT_THROW(c.reshape({4}, true, false), assert_error);
  EXPECT_EQ(c.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(c.getFlattened(), t.getFlattened());

  // Row-major order over higher orders and size-1 dimensions, against numpy's C order
  // computed here: flat index ((i * n1 + j) * n2 + k) * n3 + l.
  for (const std::vector<int>& shape :
       std::vector<std::vector<int>>{{2, 3, 4}, {1, 3, 1, 2}, {3, 1, 2, 2}, {4, 1}, {5}}) {
    // Padding the shape with ones lets a single four-index formula serve lower orders as well,
    // since an index over a size-1 dimension is 0 and adds nothing to the position.
    std::vector<int> s4 = shape;
    s4.resize(4, 1);
    DoubleTensor u = iota(shape, 1);
    const std::vector<double> rowMajor = u.getFlattened(false);
    std::vector<double> expected(u.size());
    for (int i = 0; i < s4[0]; ++i)
      for (int j = 0; j < s4[1]; ++j)
        for (int k = 0; k < s4[2]; ++k)
          for (int l = 0; l < s4[3]; ++l)
            expected[((i * s4[1] + j) * s4[2] + k) * s4[3] + l] =
                u.at(i + s4[0] * (j + s4[1] * (k + s4[2] * l)));
    EXPECT_EQ(rowMajor, expected);
    DoubleTensor v(shape);
    // Filling in reading order has to undo the row-major flattening exactly, which ties init and
    // getFlattened to the same convention.
    v.init(rowMajor, false);
    EXPECT_EQ(v.getFlattened(), u.getFlattened());
  }

  DoubleTensor f({2, 3, 4});
  for (auto [axis, shape] : std::vector<std::pair<int, std::vector<int>>>{
           {1, {2, 12}}, {0, {1, 24}}, {3, {24, 1}}}) {
    DoubleTensor g = f;
    // The axis splits the dimensions into those before it and the rest: axis 1 of {2, 3, 4} gives
    // 2 by 12. An axis equal to the order leaves nothing on the right, so the second size is 1, as
    // the empty product is for axis 0 on the left.
    g.flatten(axis, true);
    EXPECT_EQ(g.getShape(), shape);
  }
  EXPECT_THROW(f.flatten(4, true), assert_error);
}

TEST(DoubleTensorTest, Dimensions)
{
  DoubleTensor t({2, 1, 3});
  DoubleTensor u = t;
  u.removeDim(1);
  EXPECT_EQ(u.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(errorOf([&] { t.removeDim(0); }),
            "DoubleTensor::removeDim - given dim is not of size 1, this is not supported.");
  EXPECT_THROW(t.removeDim(3), std::invalid_argument);
  EXPECT_THROW(t.removeDim(-1), std::invalid_argument);
  DoubleTensor one({1});
  // Removing the only dimension is allowed and leaves an order-0 tensor.
  one.removeDim(0);
  EXPECT_EQ(one.order(), 0);

  DoubleTensor v({2});
  v.init({7, 8});
  // The new dimension goes last, so the old values keep their storage places as the first column
  // and the added columns are zero.
  v.addDim(1, 3);
  EXPECT_EQ(v.getShape(), (std::vector<int>{2, 3}));
  expectValues(v, {7, 8, 0, 0, 0, 0});

  DoubleTensor o({2, 3});
  // Raising the order appends dimensions of size 1. Lowering it drops trailing ones only, so {2,
  // 3} cannot become order 1 and stays as it was.
  o.changeOrder(4);
  EXPECT_EQ(o.getShape(), (std::vector<int>{2, 3, 1, 1}));
  DoubleTensor o2({2, 1, 1});
  o2.changeOrder(1);
  EXPECT_EQ(o2.getShape(), std::vector<int>{2});
  DoubleTensor o3({2, 3});
  EXPECT_THROW(o3.changeOrder(1), assert_error);
  EXPECT_EQ(o3.getShape(), (std::vector<int>{2, 3}));

  // The result lists positions of dimensions and not their sizes: those at 1 and 3 are larger than
  // one.
  EXPECT_EQ(DoubleTensor({1, 3, 1, 2}).getNonTrivialDims(), (std::vector<int>{1, 3}));

  // Negative dimensions are refused instead of indexing before the shape.
  DoubleTensor n({2, 2});
  EXPECT_THROW(n.resizeDim(-1, 3), assert_error);
  EXPECT_THROW(n.duplicateOverDim(-1), assert_error);
  EXPECT_THROW(n.rotateAlongDim(-1), assert_error);
  EXPECT_THROW(n.multiplyScalarsDimWise(-1, {1, 1}), assert_error);
  EXPECT_THROW(n.addDim(-1, 1), assert_error);
  // The slice methods accept -1 as the last dimension, so -3 is used here: on an order-2 tensor it
  // is still negative after translation.
  EXPECT_THROW(n.getSlice(-3, 0, 1), assert_error);
  EXPECT_THROW(n.getSlices(-3, 1), assert_error);
  EXPECT_THROW(n.putSlice(-3, 0, n), assert_error);
  EXPECT_THROW(n.removeSlice(-3, 0, 1), std::invalid_argument);
  EXPECT_THROW(n.batchNorm(-1, {}, {}, {}, {}, 0), assert_error);
  // The null reducer shows that the dimension has to be checked before the function is used.
  EXPECT_THROW(n.reduceDim(-1, nullptr), assert_error);
}

TEST(DoubleTensorTest, ReorderTransposeMatchLoops)
{
  DoubleTensor t = filled({2, 3, 4}, 3);
  DoubleTensor r = t;
  // Entry d of the list names the old dimension that becomes new dimension d, so {2, 3, 4} turns
  // into {4, 2, 3}.
  r.reorderDims({2, 0, 1});
  ASSERT_EQ(r.getShape(), (std::vector<int>{4, 2, 3}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(r.at(k, i, j), t.at(i, j, k));
  DoubleTensor m = filled({2, 3}, 5);
  DoubleTensor mt = m;
  mt.transpose(0, 1);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(mt.at(j, i), m.at(i, j));
  EXPECT_THROW(t.reorderDims({0, 0, 1}), std::invalid_argument);
  // A repeated entry and an entry outside the tensor are told apart by exception type.
  EXPECT_THROW(t.reorderDims({0, 1, 3}), std::out_of_range);
  EXPECT_THROW(m.transpose(0, 2), std::out_of_range);
}

TEST(DoubleTensorTest, RotateResizeDuplicate)
{
  // Rows (1,2,3) and (4,5,6); the rotation moves elements toward higher indices.
  DoubleTensor m = matrix({{1, 2, 3}, {4, 5, 6}});
  DoubleTensor r1 = m;
  r1.rotateAlongDim(1);
  EXPECT_EQ(r1.getFlattened(false), (std::vector<double>{3, 1, 2, 6, 4, 5}));
  DoubleTensor r0 = m;
  // Along dimension 0 the sequence continues from one column into the next: 1, 4, 2, 5, 3, 6
  // becomes 6, 1, 4, 2, 5, 3. Each column therefore receives the bottom element of the column
  // before it, not its own.
  r0.rotateAlongDim(0);
  EXPECT_EQ(r0.getFlattened(false), (std::vector<double>{6, 4, 5, 1, 2, 3}));
  DoubleTensor e;
  EXPECT_NO_THROW(e.rotateAlongDim(0));
  // Three dimensions: with the indices before dim fixed, the elements ordered with dim
  // fastest, then the later dimensions, each move one place forward.
  const DoubleTensor c = filled({2, 3, 4}, 8);
  DoubleTensor c1 = c, c2 = c;
  c1.rotateAlongDim(1);
  c2.rotateAlongDim(2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k) {
        // Adding 11 modulo 12 steps back by one without going negative. For j = 0, k = 1, it gives
        // 14 % 12 = 2, so the value comes from j = 2, k = 0. Dimension 2 has no later dimension to
        // carry into, so each line rotates within itself.
        const int q1 = (j + 3 * k + 11) % 12; // previous place in the (j, k) sequence
        EXPECT_EQ(c1.at(i, j, k), c.at(i, q1 % 3, q1 / 3));
        EXPECT_EQ(c2.at(i, j, k), c.at(i, j, (k + 3) % 4));
      }

  DoubleTensor sq = matrix({{1, 2}, {3, 4}});
  DoubleTensor g = sq;
  // Growing fills the new entries with zero and keeps existing elements at their coordinates,
  // although their storage positions shift.
  g.resizeDim(0, 3);
  EXPECT_EQ(g.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 0, 0}));
  DoubleTensor h = sq;
  h.resizeDim(1, 1);
  EXPECT_EQ(h.getFlattened(false), (std::vector<double>{1, 3}));

  DoubleTensor d = matrix({{1, 9, 9}, {2, 9, 9}});
  // The entries at index 0 of the dimension are copied over the others, so the nines vanish.
  d.duplicateOverDim(1);
  EXPECT_EQ(d.getFlattened(false), (std::vector<double>{1, 1, 1, 2, 2, 2}));
  DoubleTensor w = matrix({{1, 1}, {1, 1}});
  // One factor belongs to each index of the dimension, here 2 for the first column and 3 for the
  // second.
  w.multiplyScalarsDimWise(1, {2, 3});
  EXPECT_EQ(w.getFlattened(false), (std::vector<double>{2, 3, 2, 3}));
}

TEST(DoubleTensorTest, SlicesMatchLoops)
{
  DoubleTensor t = filled({3, 4, 2}, 7);
  // Start and end positions belong to the dimension listed at the same place in the third
  // argument, and ends are exclusive. Dimension 2 is not listed and is kept whole.
  DoubleTensor s = t.getMultiDimSlice({1, 1}, {3, 4}, {0, 1});
  ASSERT_EQ(s.getShape(), (std::vector<int>{2, 3, 2}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(s.at(i, j, k), t.at(i + 1, j + 1, k));

  DoubleTensor m = iota({2, 4});
  // Dimension -1 is the last one. Two columns starting at index 1 hold the storage values 2 to 5.
  DoubleTensor cols = m.getSlice(-1, 1, 2);
  EXPECT_EQ(cols.getShape(), (std::vector<int>{2, 2}));
  expectValues(cols, {2, 3, 4, 5});
  EXPECT_THROW(m.getSlice(0, 1, 2), assert_error);
  EXPECT_THROW(m.getMultiDimSlice({1}, {1}, {0}), assert_error);

  DoubleTensor five = iota({5});
  // Five elements in steps of 2 give slices of 2, 2 and 1; the last one is shorter and not padded.
  auto slices = five.getSlices(0, 2);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[2]->getShape(), std::vector<int>{1});
  EXPECT_EQ(slices[2]->at(0), 4);
  EXPECT_EQ(five.getSlices(0, 5).size(), 1u);

  DoubleTensor rm = iota({2, 3});
  rm.removeSlice(1, 1, 1);
  expectValues(rm, {0, 1, 4, 5});
  DoubleTensor all = iota({2, 3});
  // Removing the full extent collapses the shape to {0}, the shape of a default tensor, and the
  // other dimension is lost.
  all.removeSlice(0, 0, 2);
  EXPECT_EQ(all.getShape(), std::vector<int>{0});
  EXPECT_EQ(errorOf([] { DoubleTensor({2, 3}).removeSlice(2, 0, 1); }), "dim does not exist.");

  DoubleTensor p = iota({2, 3});
  DoubleTensor col = iota({2, 1}, 10);
  // A start of -1 appends, so the two values land in a new fourth column.
  p.putSlice(1, -1, col);
  EXPECT_EQ(p.getShape(), (std::vector<int>{2, 4}));
  expectValues(p, {0, 1, 2, 3, 4, 5, 10, 11});
  DoubleTensor q = iota({2, 3});
  // Starting at 3 would append directly, but 4 would leave an undefined column between the old
  // data and the slice.
  EXPECT_THROW(q.putSlice(1, 4, col), assert_error);
  q.fillSlice(1, 0, -1);
  expectValues(q, {-1, -1, 2, 3, 4, 5});

  std::vector<std::shared_ptr<const DoubleTensor>> parts = {
      std::make_shared<DoubleTensor>(iota({2, 1}, 0)), std::make_shared<DoubleTensor>(iota({2, 2}, 10)),
      std::make_shared<DoubleTensor>(iota({2, 1}, 20))};
  auto joined = DoubleTensor::joinSlices(parts, 1);
  EXPECT_EQ(joined->getShape(), (std::vector<int>{2, 4}));
  expectValues(*joined, {0, 1, 10, 11, 12, 13, 20, 21});
  // The parts may differ only in the joined dimension; here their row counts are 2 and 3.
  EXPECT_THROW(DoubleTensor::joinSlices({std::make_shared<DoubleTensor>(iota({2, 1})),
                                         std::make_shared<DoubleTensor>(iota({3, 1}))},
                                        1),
               std::invalid_argument);
}

// Slicing, joining, resizing and removing along every dimension of a 3-D tensor, each
// checked element by element against its definition by coordinates.
TEST(DoubleTensorTest, LayoutOpsAlongEveryDimMatchCoordinates)
{
  const DoubleTensor t = filled({3, 4, 5}, 11);
  auto at3 = [](const DoubleTensor& x, std::vector<int> c) { return x.at(c[0], c[1], c[2]); };
  // Calls f(c) for every coordinate c of shape.
  auto each = [](const std::vector<int>& shape, const std::function<void(std::vector<int>)>& f) {
    for (int i = 0; i < shape[0]; ++i)
      for (int j = 0; j < shape[1]; ++j)
        for (int k = 0; k < shape[2]; ++k)
          f({i, j, k});
  };
  for (int dim = 0; dim < 3; ++dim) {
    const int n = t.getDimSize(dim);
    SCOPED_TRACE("dim " + std::to_string(dim));

    // Skips the first and last index, so a wrong start or a wrong length along any dimension shows
    // up.
    DoubleTensor mid = t.getSlice(dim, 1, n - 2);
    each(mid.getShape(), [&](std::vector<int> c) {
      std::vector<int> o = c;
      o[dim] += 1;
      EXPECT_EQ(at3(mid, c), at3(t, o));
    });

    auto parts = t.getSlices(dim, 2);
    // The count is rounded up: sizes 3, 4 and 5 give 2, 2 and 3 parts.
    ASSERT_EQ(static_cast<int>(parts.size()), (n + 1) / 2);
    for (std::size_t p = 0; p < parts.size(); ++p)
      each(parts[p]->getShape(), [&](std::vector<int> c) {
        std::vector<int> o = c;
        // Part p begins at index 2 * p of the source, including the last part, which may be
        // shorter.
        o[dim] += 2 * static_cast<int>(p);
        EXPECT_EQ(at3(*parts[p], c), at3(t, o));
      });
    // joinSlices takes pointers to const tensors, which is a different vector type, so the
    // pointers are copied while the tensors themselves stay shared.
    std::vector<std::shared_ptr<const DoubleTensor>> constParts(parts.begin(), parts.end());
    auto joined = DoubleTensor::joinSlices(constParts, dim);
    EXPECT_EQ(joined->getFlattened(), t.getFlattened());

    DoubleTensor removed = t;
    removed.removeSlice(dim, 1, 1);
    each(removed.getShape(), [&](std::vector<int> c) {
      std::vector<int> o = c;
      // Index 0 lies before the removed entry and is unchanged; each later index reads one place
      // further on in the source.
      if (o[dim] >= 1)
        o[dim] += 1;
      EXPECT_EQ(at3(removed, c), at3(t, o));
    });

    DoubleTensor grown = t;
    grown.resizeDim(dim, n + 2);
    DoubleTensor shrunk = t;
    shrunk.resizeDim(dim, n - 1);
    each(grown.getShape(), [&](std::vector<int> c) {
      // The old size n is the border between copied elements and zero filling.
      EXPECT_EQ(at3(grown, c), c[dim] < n ? at3(t, c) : 0.0);
    });
    each(shrunk.getShape(), [&](std::vector<int> c) { EXPECT_EQ(at3(shrunk, c), at3(t, c)); });

    // Writing a slice over the middle, and past the end (which grows the dimension).
    DoubleTensor put = t;
    // Both slices are taken from t and not from put, so the first write cannot alter what the
    // second one stores.
    put.putSlice(dim, 1, t.getSlice(dim, 2, 1));
    put.putSlice(dim, n - 1, t.getSlice(dim, 1, 2));
    ASSERT_EQ(put.getDimSize(dim), n + 1);
    each(put.getShape(), [&](std::vector<int> c) {
      std::vector<int> src = c;
      if (c[dim] == 1)
        src[dim] = 2;
      else if (c[dim] >= n - 1)
        src[dim] = c[dim] - (n - 1) + 1;
      EXPECT_EQ(at3(put, c), at3(t, src));
    });
  }

  // The listed dimensions are deliberately out of order. Dimension 2 takes 2 to 5, dimension 0
  // takes 1 to 3 and dimension 1 takes 1 to 4, yet the result keeps the source order, {2, 3, 3}.
  DoubleTensor multi = t.getMultiDimSlice({2, 1, 1}, {5, 3, 4}, {2, 0, 1});
  ASSERT_EQ(multi.getShape(), (std::vector<int>{2, 3, 3}));
  each(multi.getShape(), [&](std::vector<int> c) {
    EXPECT_EQ(at3(multi, c), t.at(c[0] + 1, c[1] + 1, c[2] + 2));
  });
  for (const std::vector<int>& order : std::vector<std::vector<int>>{
           {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}) {
    DoubleTensor r = t;
    r.reorderDims(order);
    each(t.getShape(), [&](std::vector<int> o) {
      // New dimension d is addressed by the source coordinate of dimension order[d]; the list
      // covers the six permutations of three dimensions.
      EXPECT_EQ(r.at(o[order[0]], o[order[1]], o[order[2]]), at3(t, o));
    });
  }
}

namespace {

// Straightforward reference convolution on [rows, cols, channels, batch].
DoubleTensor refConv(const DoubleTensor& img, const DoubleTensor& f, int sr, int sc, int up,
                     int down, int left, int right)
{
  const int R = img.getDimSize(0), C = img.getDimSize(1), H = img.getDimSize(2),
            B = img.getDimSize(3);
  const int FR = f.getDimSize(0), FC = f.getDimSize(1), N = f.getDimSize(3);
  // Integer division drops a last step that does not fit: with five rows, a filter of 3, stride 2
  // and no padding, (5 - 3) / 2 + 1 gives 2 outputs.
  const int OR = (up + R + down - FR) / sr + 1, OC = (left + C + right - FC) / sc + 1;
  DoubleTensor out({OR, OC, N, B});
  for (int b = 0; b < B; ++b)
    for (int n = 0; n < N; ++n)
      for (int r = 0; r < OR; ++r)
        for (int c = 0; c < OC; ++c) {
          double s = 0;
          for (int k = 0; k < FR; ++k)
            for (int g = 0; g < FC; ++g) {
              // Maps filter cell (k, g) of output (r, c) to image coordinates. With stride 2 and
              // one padded row on top, output row 1 starts at image row 1 * 2 - 1 = 1. The filter
              // is applied without flipping.
              const int y = r * sr - up + k, x = c * sc - left + g;
              // Cells outside the image count as zero, both in the padding and where a filter
              // overhangs the image.
              if (y < 0 || y >= R || x < 0 || x >= C)
                continue;
              for (int h = 0; h < H; ++h)
                s += img.at(y, x, h, b) * f.at(k, g, h, n);
            }
          out.at(r, c, n, b) = s;
        }
  return out;
}

} // namespace

TEST(DoubleTensorTest, ConvolutionTable)
{
  struct Case
  {
    std::vector<int> img, filt;
    // The paddings are listed up, down, left, right, whereas the Padding2d constructor takes left,
    // right, up, down; the call below reorders them.
    int sr, sc, up, down, left, right;
  };
  for (const Case& c : {Case{{5, 5, 1, 1}, {3, 3, 1, 1}, 2, 2, 0, 0, 0, 0},
                        Case{{6, 7, 3, 2}, {3, 2, 3, 4}, 1, 2, 1, 1, 0, 2},
                        Case{{8, 8, 2, 3}, {5, 5, 2, 2}, 3, 2, 2, 1, 2, 2},
                        Case{{4, 9, 4, 1}, {1, 1, 4, 5}, 1, 1, 0, 0, 0, 0},
                        // The output size divides truncating toward zero: a filter one
                        // longer than the image still gives one output of a partial window.
                        Case{{2, 2, 2, 2}, {3, 3, 2, 3}, 2, 2, 0, 0, 0, 0}}) {
    DoubleTensor img = filled(c.img, 2), f = filled(c.filt, 3), out;
    img.calcConvolution(out, f, std::nullopt, c.sr, c.sc, Padding2d(c.left, c.right, c.up, c.down),
                        true);
    DoubleTensor ref = refConv(img, f, c.sr, c.sc, c.up, c.down, c.left, c.right);
    ASSERT_EQ(out.getShape(), ref.getShape());
    // assertEquals also returns the mean squared error, so the bound here is on squared
    // differences, well below the element tolerance would suggest.
    EXPECT_LT(out.assertEquals(ref, "conv", 1e-12, true), 1e-20);
  }
}

TEST(DoubleTensorTest, ConvolutionEdgeCases)
{
  DoubleTensor img({3, 3, 1, 1});
  img.init({1, 4, 7, 2, 5, 8, 3, 6, 9}, true); // rows 1..9 in reading order
  DoubleTensor ones({2, 2, 1, 1});
  ones.setVal(1);
  DoubleTensor out;
  // With a filter of ones each output is a plain window sum; the first is 1 + 2 + 4 + 5 = 12.
  img.calcConvolution(out, ones, std::nullopt, 1, 1, Padding2d(), true);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 2, 1, 1}));
  EXPECT_EQ(out.getFlattened(false), (std::vector<double>{12, 16, 24, 28}));
  // One padded column on the left and one row on top give a 3x3 output. Its first window touches
  // the image only at the value 1, while its last covers 5, 6, 8 and 9, which sum to 28.
  img.calcConvolution(out, ones, std::nullopt, 1, 1, Padding2d(1, 0, 1, 0), true);
  EXPECT_EQ(out.at(0, 0, 0, 0), 1);
  EXPECT_EQ(out.at(2, 2, 0, 0), 28);
  DoubleTensor bias({1});
  bias.init(std::vector<double>{0.5});
  // The bias holds one value per filter and is added once to each output of that filter, so 12
  // becomes 12.5.
  img.calcConvolution(out, ones, bias, 1, 1, Padding2d(), true);
  EXPECT_EQ(out.at(0, 0, 0, 0), 12.5);

  // Depthwise: channel c of the output is channel c of the image with filter channel c.
  DoubleTensor two = filled({4, 4, 2, 1}, 4), f1 = filled({2, 2, 2, 1}, 5);
  two.calcConvolution(out, f1, std::nullopt, 1, 1, Padding2d(), false);
  ASSERT_EQ(out.getShape(), (std::vector<int>{3, 3, 2, 1}));
  for (int ch = 0; ch < 2; ++ch) {
    // Each slice keeps its channel dimension with size 1, so the reference sums over that single
    // channel and yields the depthwise result.
    DoubleTensor imgC = two.getSlice(2, ch, 1), fC = f1.getSlice(2, ch, 1);
    DoubleTensor ref = refConv(imgC, fC, 1, 1, 0, 0, 0, 0);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(out.at(r, c, ch, 0), ref.at(r, c, 0, 0), 1e-12);
  }
  DoubleTensor f2 = filled({2, 2, 2, 2}, 5);
  EXPECT_EQ(errorOf([&] { two.calcConvolution(out, f2, std::nullopt, 1, 1, Padding2d(), false); }),
            "When sumOverChannels=false only one filter is allowed. Supplied 2");
  DoubleTensor f3({2, 2, 3, 1});
  EXPECT_NE(errorOf([&] { two.calcConvolution(out, f3, std::nullopt, 1, 1, Padding2d(), true); })
                .find("Expecting number of channels equal in filters and image"),
            std::string::npos);
  // Refused before the parallel region: short bias, empty output, bad stride, padding.
  DoubleTensor bias1({1});
  // Two filters need two bias values, but only one is supplied.
  EXPECT_THROW(two.calcConvolution(out, f2, bias1, 1, 1, Padding2d(), true), std::invalid_argument);
  DoubleTensor big({5, 5, 2, 1});
  // With stride 1 the output size is (4 - 5) / 1 + 1 = 0, which is refused. With stride 2 the same
  // overhang of one would truncate to an output of size 1.
  EXPECT_THROW(two.calcConvolution(out, big, std::nullopt, 1, 1, Padding2d(), true),
               std::invalid_argument);
  EXPECT_THROW(two.calcConvolution(out, f2, std::nullopt, 0, 1, Padding2d(), true),
               std::invalid_argument);
  EXPECT_THROW(two.calcConvolution(out, f2, std::nullopt, 1, 1, Padding2d(-1, 0, 0, 0), true),
               std::invalid_argument);
}

TEST(DoubleTensorTest, PoolingMatchesLoops)
{
  DoubleTensor img = filled({5, 6, 2, 2}, 9);
  struct Case
  {
    int wr, wc, sr, sc;
    Padding2d pad;
  };
  // In the last case the window exceeds the 5x6 image by one in both directions. The stride of 4
  // truncates (5 - 6) / 4 and (6 - 7) / 4 to 0, leaving a single output over the whole image.
  for (const Case& c : {Case{2, 2, 2, 2, Padding2d(0, 0, 0, 0)}, Case{3, 2, 1, 2, Padding2d(1, 1, 1, 1)},
                        Case{2, 3, 2, 1, Padding2d(0, 2, 1, 0)}, Case{6, 7, 4, 4, Padding2d()}}) {
    DoubleTensor avg, sum;
    img.calcAveragePooling(avg, c.wr, c.wc, c.sr, c.sc, c.pad);
    img.calcSumPooling(sum, c.wr, c.wc, c.sr, c.sc, c.pad);
    const int OR = (c.pad.up + 5 + c.pad.down - c.wr) / c.sr + 1;
    const int OC = (c.pad.left + 6 + c.pad.right - c.wc) / c.sc + 1;
    ASSERT_EQ(avg.getShape(), (std::vector<int>{OR, OC, 2, 2}));
    for (int b = 0; b < 2; ++b)
      for (int h = 0; h < 2; ++h)
        for (int r = 0; r < OR; ++r)
          for (int col = 0; col < OC; ++col) {
            double s = 0;
            // Counts the image positions under the window. The average divides by this number and
            // not by the window area, so padding does not pull border averages toward zero.
            int n = 0;
            for (int y = r * c.sr - c.pad.up; y < r * c.sr - c.pad.up + c.wr; ++y)
              for (int x = col * c.sc - c.pad.left; x < col * c.sc - c.pad.left + c.wc; ++x)
                if (y >= 0 && y < 5 && x >= 0 && x < 6) {
                  s += img.at(y, x, h, b);
                  ++n;
                }
            EXPECT_NEAR(sum.at(r, col, h, b), s, 1e-12);
            EXPECT_NEAR(avg.at(r, col, h, b), s / n, 1e-12);
          }
  }
  // A 3x3 image, 2x2 window, stride 2, one padded column: the second output averages
  // only the two image positions under its window.
  DoubleTensor small({3, 3, 1, 1});
  small.init({1, 4, 7, 2, 5, 8, 3, 6, 9}, true);
  DoubleTensor out;
  small.calcAveragePooling(out, 2, 2, 2, 2, Padding2d(0, 1, 0, 0));
  EXPECT_EQ(out.getShape(), (std::vector<int>{1, 2, 1, 1}));
  // The second window covers columns 2 and 3, of which only column 2 is in the image. Its values 3
  // and 6 average to 4.5; dividing by the full window area would give 2.25.
  EXPECT_EQ(out.at(0, 1, 0, 0), (3 + 6) / 2.0);
  // A window wholly in the padding.
  DoubleTensor one({1, 1, 1, 1});
  one.setVal(5);
  one.calcAveragePooling(out, 1, 1, 1, 1, Padding2d(1, 0, 0, 0));
  // No image position lies under this window, so the average is 0 / 0 and comes out as NaN, while
  // the sum of nothing is 0.
  EXPECT_TRUE(std::isnan(out.at(0, 0, 0, 0)));
  one.calcSumPooling(out, 1, 1, 1, 1, Padding2d(1, 0, 0, 0));
  EXPECT_EQ(out.at(0, 0, 0, 0), 0);
  EXPECT_THROW(one.calcSumPooling(out, 2, 2, 1, 1, Padding2d()), std::invalid_argument);
}

TEST(DoubleTensorTest, MatrixProductsMatchLoops)
{
  // Product of batch slice ta of a (or a itself) with batch slice tb of b.
  auto ref = [](const DoubleTensor& a, const DoubleTensor& b, int ta, int tb) {
    DoubleTensor r({a.getDimSize(0), b.getDimSize(1)});
    for (int i = 0; i < a.getDimSize(0); ++i)
      for (int j = 0; j < b.getDimSize(1); ++j) {
        double s = 0;
        // The inner dimension is summed, and an order-3 operand is read at its batch index while
        // an order-2 operand is reused for each batch entry.
        for (int k = 0; k < a.getDimSize(1); ++k)
          s += (a.order() == 3 ? a.at(i, k, ta) : a.at(i, k)) *
               (b.order() == 3 ? b.at(k, j, tb) : b.at(k, j));
        r.at(i, j) = s;
      }
    return r;
  };
  DoubleTensor a = filled({2, 3}, 1), b = filled({3, 4}, 2), res;
  a.getMatrixMultiply(b, res);
  EXPECT_EQ(res.getShape(), (std::vector<int>{2, 4}));
  res.assertEquals(ref(a, b, 0, 0), "mm", 1e-12, true);
  EXPECT_THROW(a.getMatrixMultiply(a, res), assert_error);

  DoubleTensor batch = filled({3, 4, 5}, 3);
  // The order-2 left operand is applied to each of the five matrices in the batch, and res takes
  // the new shape although it held an earlier result.
  a.getMatrixMultiply(batch, res);
  ASSERT_EQ(res.getShape(), (std::vector<int>{2, 4, 5}));
  for (int t = 0; t < 5; ++t) {
    // A slice keeps the batch dimension with size 1. The reference has order 2, so the slice is
    // reshaped before the shapes are compared.
    DoubleTensor slice = res.getSlice(2, t, 1);
    slice.reshape({2, 4});
    slice.assertEquals(ref(a, batch, 0, t), "batch", 1e-12, true);
  }
  DoubleTensor left = filled({2, 3, 5}, 4);
  // Here the left operand carries the batch and the right one is shared, so the reference advances
  // ta and leaves tb at 0.
  left.getMatrixMultiply(b, res);
  ASSERT_EQ(res.getShape(), (std::vector<int>{2, 4, 5}));
  for (int t = 0; t < 5; ++t) {
    DoubleTensor slice = res.getSlice(2, t, 1);
    slice.reshape({2, 4});
    slice.assertEquals(ref(left, b, t, 0), "batch", 1e-12, true);
  }
  DoubleTensor bb = b;
  // Computes a times b and stores it in the right operand; the next product stores the same result
  // in the left operand, so the two must agree.
  bb.matrixMultiplyLeft(a);
  DoubleTensor ab = a;
  ab.matrixMultiply(b);
  ab.assertEquals(bb, "left", 0, false);
}

TEST(DoubleTensorTest, ReductionsAndBatchNorm)
{
  DoubleTensor m = matrix({{1, 2, 3}, {4, 5, 6}});
  DoubleTensor s = m;
  s.sumOverDim(1);
  EXPECT_EQ(s.getShape(), (std::vector<int>{2, 1}));
  expectValues(s, {6, 15});
  DoubleTensor a = m;
  // The smallest value of each column is in row 0, so the stored results are row indices and not
  // values.
  a.argMinOverDim(0);
  EXPECT_EQ(a.getShape(), (std::vector<int>{1, 3}));
  expectValues(a, {0, 0, 0});
  DoubleTensor r = matrix({{3, 1, 1}});
  // For equal minima the first index wins, giving 1 for {3, 1, 1}. argmax resolves ties the other
  // way.
  r.argMinOverDim(1);
  EXPECT_EQ(r.at(0), 1);

  DoubleTensor t = filled({3, 4, 2}, 11);
  DoubleTensor t1 = t;
  t1.sumOverDim(1);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 2; ++k) {
      double sum = 0;
      for (int j = 0; j < 4; ++j)
        sum += t.at(i, j, k);
      EXPECT_NEAR(t1.at(i, 0, k), sum, 1e-12);
    }

  DoubleTensor b = matrix({{2, 4}});
  // The lists are means, variances, scales and offsets per column, and the last argument is added
  // to the variance under the root. Column 0 gives 2 / sqrt(1 + 1), and column 1 gives 4 / sqrt(3
  // + 1) + 1 = 3.
  b.batchNorm(1, {0, 0}, {1, 3}, {1, 1}, {0, 1}, 1);
  EXPECT_DOUBLE_EQ(b.at(0, 0), 2 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(b.at(0, 1), 3);

  // Per-feature operations along every dimension of a 3-D tensor, element by element.
  for (int dim = 0; dim < 3; ++dim) {
    const int n = t.getDimSize(dim);
    std::vector<double> means(n), vars(n), scales(n), biases(n), factors(n);
    for (int f = 0; f < n; ++f) {
      // Each coefficient changes with the feature index, so using the wrong index along a
      // dimension alters the result.
      means[f] = 0.1 * f;
      vars[f] = 1 + f;
      scales[f] = 2 - 0.5 * f;
      biases[f] = -f;
      factors[f] = 3 + f;
    }
    DoubleTensor bn = t, scaled = t, dup = t;
    bn.batchNorm(dim, means, vars, scales, biases, 1e-5);
    scaled.multiplyScalarsDimWise(dim, factors);
    dup.duplicateOverDim(dim);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 2; ++k) {
          const int c[3] = {i, j, k};
          const int f = c[dim];
          const double x = t.at(i, j, k);
          // The comparison is exact, so the order of the floating-point steps matters. Computing
          // scale / sqrt(variance) in advance could change the last bits and fail here.
          EXPECT_EQ(bn.at(i, j, k),
                    scales[f] * (x - means[f]) / std::sqrt(vars[f] + 1e-5) + biases[f]);
          EXPECT_EQ(scaled.at(i, j, k), x * factors[f]);
          int z[3] = {i, j, k};
          // duplicateOverDim spreads the entry at index 0, so the source coordinate along that
          // dimension is always 0.
          z[dim] = 0;
          EXPECT_EQ(dup.at(i, j, k), t.at(z[0], z[1], z[2]));
        }
  }
}

TEST(DoubleTensorTest, ErrorMeasures)
{
  DoubleTensor a({3}), b({3});
  a.init({1, 2, 4});
  b.init({1, 1, 2});
  double mse, maxAbs, maxRel;
  int absIdx = -1, relIdx = -1;
  // The differences are 0, 1 and 2, so the mean square is (0 + 1 + 4) / 3. The relative errors 1/2
  // and 2/4 tie at 0.5, and the earlier index is reported.
  a.calculateError(b, mse, maxAbs, absIdx, maxRel, relIdx);
  EXPECT_DOUBLE_EQ(mse, 5.0 / 3);
  EXPECT_EQ(maxAbs, 2);
  EXPECT_EQ(absIdx, 2);
  EXPECT_EQ(maxRel, 0.5);
  EXPECT_EQ(relIdx, 1);

  a.init({1, INFINITY, 3});
  b.init({1, 2, 3});
  a.calculateError(b, mse, maxAbs, absIdx, maxRel, relIdx);
  EXPECT_TRUE(std::isinf(mse));
  EXPECT_TRUE(std::isinf(maxAbs));
  EXPECT_EQ(absIdx, 1);
  a.init({1, 2, NAN});
  a.calculateError(b, mse, maxAbs, absIdx, maxRel, relIdx);
  // A NaN gives an infinite error and not NaN, so a comparison with an upper limit still detects
  // it; comparisons with NaN would be false.
  EXPECT_TRUE(std::isinf(mse));
  EXPECT_THROW(a.calculateError(DoubleTensor({2}), mse, maxAbs, absIdx, maxRel, relIdx),
               std::invalid_argument);

  DoubleTensor z({2}), o({2});
  o.init({1, 3});
  testing::internal::CaptureStdout();
  // The squared differences 1 and 9 average to 5. A negative limit switches the check off, so the
  // call only prints and returns.
  EXPECT_EQ(z.testMse(o, "layer", -1), 5);
  EXPECT_EQ(errorOf([&] { z.testMse(o, "layer", 4); }),
            "layer MSE too large: 5.000000, max-allowed: 4.000000");
  EXPECT_EQ(z.testMse(o, "", -1), 5);
  std::string printed = testing::internal::GetCapturedStdout();
  // Two lines for three calls: the one over the limit still prints before it throws, and the one
  // with an empty label prints nothing.
  EXPECT_EQ(printed, "layer MSE: 5\nlayer MSE: 5\n");
  DoubleTensor nan({2});
  nan.init({NAN, 0});
  EXPECT_THROW(nan.testMse(o, "", 100), std::runtime_error);

  DoubleTensor x({2}), y({2});
  x.init({1, 2});
  y.init({1, 2.2});
  testing::internal::CaptureStdout();
  // The last argument selects relative comparison. The absolute difference of 0.2 exceeds 0.1, but
  // relative to 2.2 it is about 0.09 and passes below.
  EXPECT_THROW(x.assertEquals(y, "t", 0.1, false), std::runtime_error);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error in checking diff:"),
            std::string::npos);
  EXPECT_NO_THROW(x.assertEquals(y, "t", 0.1, true));
  // A negative tolerance disables the check, leaving the returned mean squared error 0.2 * 0.2 / 2
  // = 0.02.
  EXPECT_NEAR(x.assertEquals(y, "t", -1, false), 0.02, 1e-12);
  DoubleTensor zero({1}), tiny({1});
  tiny.init(std::vector<double>{1e-9});
  // Measured against the larger value, the relative error of 0 and 1e-9 would be 1, so values this
  // close to zero must not be judged by that ratio alone.
  EXPECT_NO_THROW(zero.assertEquals(tiny, "t", 1e-8, true));
  DoubleTensor inf({1});
  inf.init(std::vector<double>{INFINITY});
  testing::internal::CaptureStdout();
  // Infinity minus infinity is NaN, so even a tensor compared with itself is refused when it holds
  // an infinite value. The captured output is discarded to keep the test log short.
  EXPECT_THROW(inf.assertEquals(inf, "t", 0.1, false), std::runtime_error);
  testing::internal::GetCapturedStdout();
}

TEST(DoubleTensorTest, Printing)
{
  DoubleTensor m = iota({2, 3});
  std::ostringstream s;
  m.debugPrint("w", VERBOSITY_REGULAR, s);
  // Searching backward from position 0 can match only at the start, so this tests the heading and
  // leaves the number format open.
  EXPECT_EQ(s.str().rfind("w:\nTensor[2,3]\n", 0), 0u);
  std::ostringstream low;
  m.debugPrint("", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "Tensor[2,3]\n");
  DoubleTensor sc(std::vector<int>{});
  sc.at(0) = 2.5;
  std::ostringstream ss;
  // A scalar has no dimensions to list, so the brackets are empty and the value follows on its own
  // line.
  ss << sc;
  EXPECT_EQ(ss.str(), "Tensor[]\nScalar 2.5\n");

  std::ostringstream table;
  matrix({{1, 2}, {3, 4}}).printDoubleTable(table, false);
  EXPECT_EQ(table.str(), "    1,     2\n    3,     4\n");
  EXPECT_THROW(DoubleTensor({4}).printDoubleTable(table, false), std::invalid_argument);

  using V = std::vector<int>;
  EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint({5}), V{0});
  EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint({2, 3}), (V{0, 1}));
  // The result names the dimensions used as rows and columns. Two dimensions larger than one are
  // chosen wherever they stand; with fewer, the last two are taken, as the next three cases show.
  // Three such dimensions do not fit a flat table, and the result is empty.
  EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint({1, 4, 1, 3}), (V{1, 3}));
  EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint({1, 1, 1}), (V{1, 2}));
  EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint({1, 4, 1}), (V{1, 2}));
  EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint({1, 1, 4}), (V{1, 2}));
  EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint({2, 2, 2}), V{});
  EXPECT_THROW(DoubleTensor::getDimsFor2dArrayPrint({}), std::invalid_argument);

  std::ostringstream nice;
  iota({1, 3, 1, 2}).nicePrint(nice, false);
  const std::string niceText = nice.str();
  // Counting line breaks checks the layout, three rows for dimension 1, without fixing how the
  // numbers are formatted.
  EXPECT_EQ(std::count(niceText.begin(), niceText.end(), '\n'), 3);
}
