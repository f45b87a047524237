/*
 * Exercises ComplexTensor at its public surface: filling and reading in both element orders, the
 * binary stream format, and the packing of a real tensor into complex values. Packing is checked
 * against literal tables for vectors and against index arithmetic for a 3-D tensor, and unpacking
 * must then give back the source values. Several refused calls are followed by a shape check,
 * because a failed operation has to leave the tensor as it was.
 */
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using C = std::complex<double>;

namespace {

// Counts from 1, not 0, so a zero in a packed result can only be padding.
DoubleTensor vectorOf(int n)
{
  DoubleTensor t({n});
  for (int i = 0; i < n; ++i)
    t.at(i) = i + 1;
  return t;
}

std::vector<C> packedValues(const ComplexTensor& t)
{
  return t.getFlattened(true);
}

} // namespace

TEST(ComplexTensorTest, FillFlattenReshape)
{
  ComplexTensor d;
  EXPECT_EQ(d.getOrder(), 1);
  EXPECT_EQ(d.size(), 0);
  std::ostringstream s;
  EXPECT_EQ(d.save(s), 8);

  ComplexTensor t({2, 3});
  // With false the values are taken in reading order, so row 1 starts at the fourth value, 3.
  // Storage is column-major, which is why the flattened form with true reads 0, 3, 1, 4, 2, 5.
  t.init({0, 1, 2, 3, 4, 5}, false);
  EXPECT_EQ(t.at(1, 0), C(3));
  EXPECT_EQ(t.getFlattened(true), (std::vector<C>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(t.getFlattened(false), (std::vector<C>{0, 1, 2, 3, 4, 5}));
  ComplexTensor r = t;
  r.reshape({3, 2}, false, false);
  EXPECT_EQ(r.at(1, 0), C(2));
  ComplexTensor q = t;
  // Column-major reshape keeps the storage sequence, so (1, 0) is storage element 1, which is 3.
  // The row-major reshape above refills in reading order and puts 2 there.
  q.reshape({3, 2}, false, true);
  EXPECT_EQ(q.at(1, 0), C(3));
  EXPECT_EQ(testutil::assertionOf([&] { q.init({1, 2}, true); }), "size() == vals.size()");
  EXPECT_THROW(q.reshape({4}, true, false), assert_error);
  EXPECT_EQ(q.getShape(), (std::vector<int>{3, 2}));

  std::ostringstream p;
  t.debugPrint("", 0, p);
  EXPECT_EQ(p.str(), "Tensor[2,3]\n");
}

TEST(ComplexTensorTest, SaveLoadAndTruncation)
{
  ComplexTensor t({2, 2});
  t.init({C(1, 2), C(3, 4), C(5, 6), C(7, 8)});
  std::stringstream s;
  const auto written = t.save(s);
  // Four bytes for the order, four for each of two dimensions, and 16 for each complex value.
  EXPECT_EQ(written, 4 + 8 + 4 * 16);
  ComplexTensor r;
  EXPECT_EQ(r.load(s), written);
  EXPECT_EQ(r.getFlattened(), t.getFlattened());
  const std::string full = s.str();
  // Steps of 3 make the 76-byte stream end inside the header as well as inside values.
  for (std::size_t cut = 0; cut < full.size(); cut += 3) {
    std::istringstream in(full.substr(0, cut));
    ComplexTensor target;
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target.getShape(), std::vector<int>{0});
  }
}

TEST(ComplexTensorTest, PackingTable)
{
  struct Case
  {
    int n, k;
    std::vector<C> packed;
  };
  // Each group of 2k elements gives k complex values: the first k elements become real parts, the
  // next k imaginary parts. For n = 7 and k = 2, the second group is 5, 6, 7, so 6 has no partner
  // and gets imaginary part 0.
  for (const Case& c : {Case{8, 2, {C(1, 3), C(2, 4), C(5, 7), C(6, 8)}},
                        Case{8, 4, {C(1, 5), C(2, 6), C(3, 7), C(4, 8)}},
                        Case{5, 2, {C(1, 3), C(2, 4), C(5, 0)}},
                        Case{7, 2, {C(1, 3), C(2, 4), C(5, 7), C(6, 0)}}}) {
    DoubleTensor src = vectorOf(c.n);
    ComplexTensor p = ComplexTensor::createPacked(src, 0, c.k);
    EXPECT_EQ(packedValues(p), c.packed);
    // The original length must be passed in, since lengths 7 and 8 both pack to four values when k
    // is 2.
    DoubleTensor back = p.unpack(0, c.k, c.n);
    EXPECT_EQ(back.getFlattened(), src.getFlattened());
  }
  // A block longer than the dimension, up to the int limit, leaves every value real.
  ComplexTensor wide = ComplexTensor::createPacked(vectorOf(5), 0, 2147483647);
  EXPECT_EQ(packedValues(wide), (std::vector<C>{1, 2, 3, 4, 5}));
  EXPECT_EQ(wide.unpack(0, 2147483647, 5).getFlattened(), vectorOf(5).getFlattened());
  ComplexTensor p5 = ComplexTensor::createPacked(vectorOf(5), 0, 2);
  EXPECT_THROW(p5.unpack(0, 2, 4), assert_error);
  EXPECT_THROW(p5.unpack(1, 2, 4), std::out_of_range);

  // Round trip along every dimension of a 3-D tensor, with several block sizes.
  DoubleTensor t({3, 5, 4});
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.25 * i - 3;
  for (int dim = 0; dim < 3; ++dim)
    for (int k : {1, 2, 3}) {
      ComplexTensor p = ComplexTensor::createPacked(t, dim, k);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 5; ++j)
          for (int l = 0; l < 4; ++l) {
            // Locate the element in the packed tensor with a direct computation.
            int idx[3] = {i, j, l};
            const int v = idx[dim];
            // For k = 2, coordinate 3 gives group 0 and within 3, so it is the imaginary part at
            // packed index 1. Coordinate 4 opens group 1 and is the real part at index 2.
            const int group = v / (2 * k), within = v % (2 * k);
            idx[dim] = group * k + within % k;
            const C packed = p.at(idx[0], idx[1], idx[2]);
            EXPECT_EQ(within < k ? packed.real() : packed.imag(), t.at(i, j, l));
          }
      EXPECT_EQ(p.unpack(dim, k, t.getDimSize(dim)).getFlattened(), t.getFlattened());
    }
  DoubleTensor m({3, 4});
  EXPECT_EQ(ComplexTensor::createPacked(m, 1, 2).getShape(), (std::vector<int>{3, 2}));
  // Three rows with k = 1 form one full group and one half-filled group, hence two packed rows.
  EXPECT_EQ(ComplexTensor::createPacked(m, 0, 1).getShape(), (std::vector<int>{2, 4}));
  EXPECT_THROW(ComplexTensor::createPacked(m, 2, 1), std::invalid_argument);
  EXPECT_THROW(ComplexTensor::createPacked(m, 0, 0), std::invalid_argument);
}
