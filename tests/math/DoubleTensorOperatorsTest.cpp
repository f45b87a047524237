/*
 * Compares the numpy-style tensor operators with plain definitions evaluated one multi-index at a
 * time. The helpers walk an output shape, map each output index back to an operand index, and read
 * elements by explicit column-major strides, so the expected values do not depend on the
 * operators' own indexing. Binary operators write to a separate result tensor, while reductions,
 * squeeze, unsqueeze, expand and gather change their first argument, which is why the tests copy
 * tensors first. Refused calls are often followed by a check that the tensor is unchanged.
 */
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"

#include "base/TestHelpers.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace norvanta;
using testutil::errorOf;
using Ops = DoubleTensorOperators;
using Shape = std::vector<int>;

namespace {

// The seed scales the cosine argument, so operands made with different seeds hold different but
// repeatable values.
DoubleTensor filled(const Shape& shape, int seed)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = std::cos(0.61 * (i + 1) * seed) + 0.05 * i;
  return t;
}

// Element of t at a multi-index given as a vector (column-major).
double elem(const DoubleTensor& t, const std::vector<int>& idx)
{
  const Shape s = t.getShape();
  long long pos = 0, stride = 1;
  for (std::size_t d = 0; d < s.size(); ++d) {
    // The first dimension has stride 1. In shape {2, 3, 4}, index (1, 2, 3) lies at 1 + 2 * 2 + 3
    // * 6 = 23. An empty shape skips the loop and reads element 0, the scalar.
    pos += idx[d] * stride;
    stride *= s[d];
  }
  return t.at(static_cast<int>(pos));
}

// Visits every multi-index of a shape.
void forEach(const Shape& shape, const std::function<void(const std::vector<int>&)>& f)
{
  // For an empty shape the product stays 1, so a scalar is visited once with an empty index.
  long long total = 1;
  for (int s : shape)
    total *= s;
  std::vector<int> idx(shape.size(), 0);
  for (long long p = 0; p < total; ++p) {
    long long q = p;
    for (std::size_t d = 0; d < shape.size(); ++d) {
      // Splits p into digits with the first dimension fastest: in shape {2, 3}, p = 4 gives 4 % 2
      // = 0, then 4 / 2 = 2, so the index is (0, 2).
      idx[d] = q % shape[d];
      q /= shape[d];
    }
    f(idx);
  }
}

// The operand index of an output index under numpy broadcasting.
std::vector<int> operandIndex(const std::vector<int>& outIdx, const Shape& shape)
{
  // Shapes are aligned at their last dimension, so the leading output indices are dropped; the
  // shape must not be longer than the index. For output (3, 1, 2) and shape {2, 1} this keeps (1,
  // 2), and the size-1 rule below turns it into (1, 0).
  std::vector<int> res(outIdx.end() - shape.size(), outIdx.end());
  for (std::size_t d = 0; d < shape.size(); ++d)
    if (shape[d] == 1)
      res[d] = 0;
  return res;
}

} // namespace

TEST(DoubleTensorOperatorsTest, BroadcastingAddMulTable)
{
  struct Case
  {
    Shape a, b, out;
  };
  for (const Case& c : {Case{{2, 3}, {3}, {2, 3}}, Case{{4, 1, 3}, {2, 1}, {4, 2, 3}},
                        Case{{1, 5}, {4, 1}, {4, 5}}, Case{{}, {2, 2}, {2, 2}},
                        Case{{3, 1, 2}, {3, 4, 2}, {3, 4, 2}}, Case{{2, 3, 4}, {2, 3, 4}, {2, 3, 4}},
                        Case{{2, 1, 4}, {1, 3, 1}, {2, 3, 4}}, Case{{3, 2, 1}, {1, 1, 4}, {3, 2, 4}},
                        Case{{5, 1}, {1}, {5, 1}}, Case{{1, 1, 6}, {2, 3, 1}, {2, 3, 6}},
                        Case{{2, 3, 1, 5}, {3, 4, 1}, {2, 3, 4, 5}}}) {
    DoubleTensor a = filled(c.a, 1), b = filled(c.b, 2), sum, prod, diff;
    Ops::broadcastingAdd(a, b, sum);
    Ops::broadcastingMul(a, b, prod);
    Ops::broadcastingSub(a, b, diff);
    DoubleTensor custom;
    // Runs the generic entry point with a caller-supplied function, here the larger of the two
    // values, over the same shapes as the built-in operations.
    Ops::broadcastingElementWiseBinaryOp(
        a, b, [](const double& x, const double& y) { return x < y ? y : x; }, custom);
    ASSERT_EQ(sum.getShape(), c.out);
    ASSERT_EQ(custom.getShape(), c.out);
    forEach(c.out, [&](const std::vector<int>& o) {
      const double x = elem(a, operandIndex(o, c.a)), y = elem(b, operandIndex(o, c.b));
      EXPECT_EQ(elem(sum, o), x + y);
      EXPECT_EQ(elem(prod, o), x * y);
      EXPECT_EQ(elem(diff, o), x - y);
      EXPECT_EQ(elem(custom, o), std::max(x, y));
    });
  }
  DoubleTensor a({2, 3}), b({4}), r;
  // The order-1 operand appears in the message as [1,4], already padded to the order of the other
  // operand.
  EXPECT_EQ(errorOf([&] { Ops::broadcastingAdd(a, b, r); }),
            "Cannot add/multiply tensors of shapes [2,3] and [1,4]");
  // Two order-1 operands are refused even though their shapes are equal.
  EXPECT_THROW(Ops::broadcastingAdd(DoubleTensor({5}), DoubleTensor({5}), r), assert_error);

  DoubleTensor col({2, 1}), row({3});
  col.init({1, 2});
  row.init({10, 20, 30});
  // Both operands stretch: the column repeats over three columns and the row over two rows, so the
  // first output row is 1 - 10, 1 - 20, 1 - 30.
  Ops::broadcastingSub(col, row, r);
  EXPECT_EQ(r.getFlattened(false), (std::vector<double>{-9, -19, -29, -8, -18, -28}));
  // An empty vector aligned with a size-1 dimension gives output size 1 there but has
  // nothing to read; the result is left as it was.
  DoubleTensor empty, keep = r;
  EXPECT_THROW(Ops::broadcastingAdd(empty, DoubleTensor({3, 1}), r), std::out_of_range);
  EXPECT_THROW(Ops::broadcastingMul(DoubleTensor({3, 1}), empty, r), std::out_of_range);
  EXPECT_EQ(r.getFlattened(), keep.getFlattened());
  // The result may be an operand.
  Ops::broadcastingAdd(col, row, col);
  // The result has six elements while col held two, so col's old values must still be available
  // while the sum is formed.
  EXPECT_EQ(col.getFlattened(false), (std::vector<double>{11, 21, 31, 12, 22, 32}));
}

TEST(DoubleTensorOperatorsTest, BroadcastingMatMulMatchesLoops)
{
  struct Case
  {
    Shape a, b, out;
  };
  // Only the dimensions before the last two broadcast. In the third case, batch shapes {3, 1} and
  // {2} give {3, 2}, and each 2x4 by 4x3 product is 2x3.
  for (const Case& c : {Case{{2, 3}, {4, 3, 5}, {4, 2, 5}}, Case{{2, 3}, {3, 4}, {2, 4}},
                        Case{{3, 1, 2, 4}, {2, 4, 3}, {3, 2, 2, 3}}}) {
    DoubleTensor a = filled(c.a, 3), b = filled(c.b, 4), r;
    Ops::broadcastingMatMul(a, b, r);
    ASSERT_EQ(r.getShape(), c.out);
    const std::size_t n = c.out.size();
    forEach(c.out, [&](const std::vector<int>& o) {
      // The batch part of these indices is final. The last two entries are overwritten in the
      // loop, because the matrix dimensions follow the product rule and not broadcasting.
      std::vector<int> ia = operandIndex(o, c.a), ib = operandIndex(o, c.b);
      double s = 0;
      for (int k = 0; k < c.a.back(); ++k) {
        ia[c.a.size() - 1] = k;
        ia[c.a.size() - 2] = o[n - 2];
        ib[c.b.size() - 2] = k;
        ib[c.b.size() - 1] = o[n - 1];
        s += elem(a, ia) * elem(b, ib);
      }
      // Compared with a tolerance because the terms of the sum may be accumulated in another
      // order.
      EXPECT_NEAR(elem(r, o), s, 1e-12);
    });
  }
  DoubleTensor a({2, 3}), r;
  EXPECT_EQ(errorOf([&] { Ops::broadcastingMatMul(a, a, r); }),
            "Cannot multiply two matrices of shapes [2,3] and [2,3]");
}

TEST(DoubleTensorOperatorsTest, Reductions)
{
  DoubleTensor t = filled({2, 3}, 5);
  DoubleTensor k = t, nk = t, mean = t;
  // The last argument decides whether the summed dimension stays with size 1, giving {2, 1}, or
  // disappears, giving {2}.
  Ops::reduceSum(k, 1, true);
  Ops::reduceSum(nk, 1, false);
  Ops::reduceMean(mean, 1, false);
  EXPECT_EQ(k.getShape(), (Shape{2, 1}));
  EXPECT_EQ(nk.getShape(), (Shape{2}));
  for (int i = 0; i < 2; ++i) {
    const double s = t.at(i, 0) + t.at(i, 1) + t.at(i, 2);
    EXPECT_DOUBLE_EQ(k.at(i, 0), s);
    EXPECT_DOUBLE_EQ(nk.at(i), s);
    EXPECT_DOUBLE_EQ(mean.at(i), s / 3);
  }
  DoubleTensor k0 = t;
  Ops::reduceSum(k0, 0, false);
  EXPECT_EQ(k0.getShape(), (Shape{3}));
  EXPECT_DOUBLE_EQ(k0.at(2), t.at(0, 2) + t.at(1, 2));

  DoubleTensor v = filled({4}, 1);
  // Dropping the only dimension of a vector is refused, and the vector keeps its shape.
  EXPECT_THROW(Ops::reduceSum(v, 0, false), assert_error);
  EXPECT_EQ(v.getShape(), Shape{4});
  // A negative axis is refused here, whereas squeeze and unsqueeze count it from the end.
  EXPECT_THROW(Ops::reduceSum(t, -1, true), assert_error);

  DoubleTensor big = filled({4, 2, 3}, 6);
  DoubleTensor small = big;
  // The target is aligned at the last dimension: the leading 4 is summed away, 2 is kept, and 3 is
  // summed to 1. Each result is therefore a sum of 12 elements.
  Ops::reduceSumToShape(small, {2, 1});
  EXPECT_EQ(small.getShape(), (Shape{2, 1}));
  for (int j = 0; j < 2; ++j) {
    double s = 0;
    for (int i = 0; i < 4; ++i)
      for (int l = 0; l < 3; ++l)
        s += big.at(i, j, l);
    EXPECT_NEAR(small.at(j, 0), s, 1e-12);
  }
  // Unreachable targets leave the tensor as it was.
  for (const Shape& target : {Shape{5, 1}, Shape{2, 3, 4, 1}, Shape{}}) {
    DoubleTensor copy = big;
    EXPECT_ANY_THROW(Ops::reduceSumToShape(copy, target));
    EXPECT_EQ(copy.getShape(), big.getShape());
    EXPECT_EQ(copy.getFlattened(), big.getFlattened());
  }
}

TEST(DoubleTensorOperatorsTest, SqueezeUnsqueezeExpand)
{
  DoubleTensor t({3, 1, 1});
  DoubleTensor s = t;
  // An empty axis list removes the dimensions of size 1.
  Ops::squeeze(s, {});
  EXPECT_EQ(s.getShape(), Shape{3});
  DoubleTensor c({3, 1});
  Ops::squeeze(c, {-1});
  EXPECT_EQ(c.getShape(), Shape{3});
  DoubleTensor c2({3, 1});
  EXPECT_EQ(errorOf([&] { Ops::squeeze(c2, {0}); }),
            "Illegal axis 0 for squeeze with input  [0]=3  [1]=1, dimension size is not 1");
  EXPECT_EQ(errorOf([&] { Ops::squeeze(c2, {2}); }),
            "Illegal axis 2 for squeeze with input  [0]=3  [1]=1");

  DoubleTensor u({3});
  // Axes refer to positions in the output. Here the output has order 2, so -1 means position 1 and
  // the shape becomes {3, 1}.
  Ops::unsqueeze(u, {-1});
  EXPECT_EQ(u.getShape(), (Shape{3, 1}));
  DoubleTensor u2({3});
  Ops::unsqueeze(u2, {0, 2});
  EXPECT_EQ(u2.getShape(), (Shape{1, 3, 1}));
  DoubleTensor u3({3});
  EXPECT_EQ(errorOf([&] { Ops::unsqueeze(u3, {2}); }),
            "Illegal axis 2 for unsqueeze with input of order 2");
  EXPECT_THROW(Ops::unsqueeze(u3, {}), std::runtime_error);
  EXPECT_THROW(Ops::unsqueeze(u3, {2, 2}), std::runtime_error);
  // Two new axes on an order-1 tensor give order 3, so -3 means position 0 and repeats the axis
  // already listed.
  EXPECT_THROW(Ops::unsqueeze(u3, {0, -3}), std::runtime_error);
  EXPECT_EQ(u3.getShape(), Shape{3});

  DoubleTensor e = filled({3, 1}, 2);
  DoubleTensor orig = e;
  // A 1 in the target keeps the tensor's own size, so {3, 1} expanded by {2, 1, 4} becomes {2, 3,
  // 4}, not {2, 1, 4}.
  Ops::expand(e, {2, 1, 4});
  ASSERT_EQ(e.getShape(), (Shape{2, 3, 4}));
  forEach({2, 3, 4}, [&](const std::vector<int>& o) { EXPECT_EQ(elem(e, o), orig.at(o[1], 0)); });
}

TEST(DoubleTensorOperatorsTest, Gather)
{
  DoubleTensor data = filled({5, 4}, 7);
  DoubleTensor scalar(Shape{});
  scalar.at(0) = 2;
  DoubleTensor row = data;
  // An index of order 0 selects one entry and removes the gathered dimension, so {5, 4} becomes
  // {4}.
  Ops::gather(row, scalar, 0);
  ASSERT_EQ(row.getShape(), Shape{4});
  for (int j = 0; j < 4; ++j)
    EXPECT_EQ(row.at(j), data.at(2, j));

  DoubleTensor idx({2, 3});
  idx.init({0, 3, -1, 1, 2, 0}, true);
  DoubleTensor g = data;
  // The index shape replaces the gathered dimension, so {5, 4} becomes {5, 2, 3}. Index -1 counts
  // from the end and selects column 3.
  Ops::gather(g, idx, 1);
  ASSERT_EQ(g.getShape(), (Shape{5, 2, 3}));
  forEach({5, 2, 3}, [&](const std::vector<int>& o) {
    int v = static_cast<int>(idx.at(o[1], o[2]));
    if (v < 0)
      v += 4;
    EXPECT_EQ(elem(g, o), data.at(o[0], v));
  });
  // These are a fraction, one past the last index, one below the lowest negative index of -4, and
  // not a number.
  for (double bad : {2.5, 4.0, -5.0, double(NAN)}) {
    DoubleTensor badIdx(Shape{});
    badIdx.at(0) = bad;
    DoubleTensor d = data;
    EXPECT_THROW(Ops::gather(d, badIdx, 1), assert_error);
    EXPECT_EQ(d.getShape(), data.getShape());
  }
}
