/*
 * Tests the tensor container and its shape helpers. Elements sit in one flat column-major buffer
 * that can be reached by flat index or by one index per dimension, and reshape reinterprets that
 * buffer instead of moving elements. The remaining tests cover copy and move, abbreviated
 * printing, and shape checks with a wildcard.
 */
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/TensorImpl.h"
#include "norvanta/math/TensorUtils.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

// Sets each element to its own flat index, so a value read through several indices shows directly
// which buffer position was reached.
TensorImpl<double> iota(const std::vector<int>& shape)
{
  TensorImpl<double> t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i;
  return t;
}

std::string printed(const TensorImpl<double>& t)
{
  std::ostringstream s;
  s << t;
  return s.str();
}

} // namespace

TEST(TensorImplTest, OrdersAndSizes)
{
  // An empty shape is a scalar with one element, whereas {0} is the empty vector. A zero extent is
  // refused in the two-dimensional shape.
  TensorImpl<double> s(std::vector<int>{});
  EXPECT_EQ(s.getOrder(), 0);
  EXPECT_EQ(s.size(), 1);
  EXPECT_TRUE(s.getShape().empty());
  TensorImpl<double> v({0});
  EXPECT_EQ(v.getOrder(), 1);
  EXPECT_EQ(v.size(), 0);
  EXPECT_THROW(TensorImpl<double>({2, 0}), std::length_error);
  EXPECT_THROW(TensorImpl<double>({2, -1}), std::invalid_argument);
  EXPECT_THROW(TensorImpl<double>({-3}), std::invalid_argument);
  // The product is 2^32, which overflows a 32-bit element count although each extent fits.
  EXPECT_THROW(TensorImpl<double>({65536, 65536}), std::invalid_argument);
  // The failed precondition is named as documented, not by the member that holds it.
  using testutil::assertionOf;
  EXPECT_EQ(assertionOf([&] { s.getDimSize(0); }), "order > 0");
  EXPECT_EQ(assertionOf([&] { v.getDimSize(1); }), "dim == 0");
  EXPECT_EQ(assertionOf([&] { s.at(1); }), "i == 0");
  EXPECT_EQ(assertionOf([&] { s.at(0, 0); }), "sizeof...(is) == 0");
  EXPECT_EQ(assertionOf([&] { v.at(0, 0); }), "sizeof...(is) == 0");
  EXPECT_THROW(v.at(0), std::out_of_range);
}

TEST(TensorImplTest, ColumnMajorAccessAndReshape)
{
  TensorImpl<double> t = iota({2, 3});
  // The first index runs fastest: 1 + 2 * 2 = 5. After the reshape to {3, 2}, the same element is
  // at (2, 1), as 2 + 1 * 3 = 5.
  EXPECT_EQ(t.at(1, 2), 5);
  t.reshape({3, 2}, false);
  EXPECT_EQ(t.at(2, 1), 5);
  EXPECT_EQ(t.at(0, 1), 3);

  TensorImpl<double> v = iota({6});
  v.reshape({2, 3}, false);
  EXPECT_EQ(v.at(1, 1), 3);

  TensorImpl<double> m = iota({2, 3});
  try {
    // With false the element count must stay the same; a mismatch throws and leaves the shape as
    // it was.
    m.reshape({4}, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Trying to reshape a tensor of shape [2,3] with 6 elements to a new "
                           "shape [4] with 4 elements");
  }
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 3}));
  // With true the buffer may shrink, keeping the first elements in flat order, or grow, with zeros
  // added at the end.
  m.reshape({4}, true);
  EXPECT_EQ(m.getOrder(), 1);
  EXPECT_EQ(m.at(3), 3);

  TensorImpl<double> ab({2});
  ab.at(0) = 7;
  ab.at(1) = 8;
  ab.reshape({2, 2}, true);
  EXPECT_EQ(ab.at(0), 7);
  EXPECT_EQ(ab.at(1), 8);
  EXPECT_EQ(ab.at(2), 0);
  EXPECT_EQ(ab.at(3), 0);

  TensorImpl<double> e({0});
  // Going from an empty vector to a scalar grows the buffer from 0 to 1 element, so the new one
  // reads as zero.
  e.reshape({}, true);
  EXPECT_EQ(e.getOrder(), 0);
  EXPECT_EQ(e.at(0), 0);
  TensorImpl<double> one({1, 1});
  one.at(0) = 7;
  one.reshape({}, false);
  EXPECT_EQ(one.at(0), 7);
  EXPECT_THROW(one.reshape({2, 0}, true), std::length_error);
  EXPECT_EQ(one.getOrder(), 0);
}

TEST(TensorImplTest, CopiesAreDeepAndMovesLeaveEmptyVector)
{
  TensorImpl<double> a = iota({2, 2});
  TensorImpl<double> b = a;
  b.at(0) = 100;
  EXPECT_EQ(a.at(0), 0);
  TensorImpl<double> c = std::move(b);
  EXPECT_EQ(c.at(0), 100);
  // The moved-from tensor has shape {0}, not the scalar shape, so its order and size still agree
  // with an empty buffer.
  EXPECT_EQ(b.getOrder(), 1);
  EXPECT_EQ(b.size(), 0);
}

TEST(TensorImplTest, PrintsAbbreviatedVectors)
{
  // The options are shared state changed through a reference, so they are copied first and put
  // back at the end for later tests.
  PrintOptions saved = getPrintOptions();
  getPrintOptions().numPrintedElements = 3;
  getPrintOptions().numPrintedLastElements = 2;
  struct Case
  {
    int n;
    const char* text;
  };
  // Three leading and at most two trailing values are shown. The dots appear only when something
  // is left out: 12 values skip 4 to 10, while 5 values are covered exactly by 3 + 2.
  for (const Case& c : {Case{12, "[1,2,3 ...  11 12]"}, Case{5, "[1,2,3 4 5]"},
                        Case{4, "[1,2,3 4]"}, Case{3, "[1,2,3]"}}) {
    TensorImpl<double> v({c.n});
    for (int i = 0; i < c.n; ++i)
      v.at(i) = i + 1;
    EXPECT_EQ(printed(v), c.text);
  }
  getPrintOptions() = saved;
}

TEST(TensorUtilsTest, ShapeTextAndChecks)
{
  EXPECT_EQ(TensorUtils::shapeToString({2, -1, 3}, -1), "[2,any,3]");
  EXPECT_EQ(TensorUtils::shapeToString({}, -1), "[]");
  EXPECT_NO_THROW(TensorUtils::assertShapeEquals({2, -1}, {2, 5}, -1));
  try {
    // The wildcard matches any extent but not a missing dimension, so the orders must still agree.
    TensorUtils::assertShapeEquals({2, -1}, {2, 5, 1}, -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting shape [2,any] but found [2,5,1]");
  }
  EXPECT_THROW(TensorUtils::getExtents({3}), std::length_error);
}
