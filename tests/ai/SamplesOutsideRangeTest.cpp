/*
 * Checks that SamplesOutsideRange::find lists each sample holding a value whose magnitude exceeds
 * the bound, along with the count of such values and the largest magnitude. Each case fills a
 * small tensor by formula, runs find with the bound 8 and compares the fields and the description.
 */
#include "norvanta/ai/SamplesOutsideRange.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace norvanta;

namespace {

// A [rows, columns] tensor whose element (r, c) is f(r, c).
template <typename F>
DoubleTensor matrix(int rows, int columns, F f)
{
  DoubleTensor t({rows, columns});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      t.at(r, c) = f(r, c);
  return t;
}

} // namespace

TEST(SamplesOutsideRangeTest, NamesEverySampleWithAValueOutsideOnce)
{
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // In the second case, row 2 holds 0, -9 and -18: two values outside, one sample, largest
  // magnitude 18. In the last, rows 3 and 10 hold 1 and the other 12 hold 20 + r, up to 33; the
  // text names ten samples and counts the remaining 2.
  const struct
  {
    std::string name;
    DoubleTensor values;
    std::vector<int> samples;
    int numValues;
    double largest;
    std::string described;
  } cases[] = {
      {"all inside, the bound included",
       matrix(4, 3, [](int r, int c) { return r - c == 1 ? -8.0 : 8.0; }),
       {}, 0, 0, "no sample of the batch of 4"},
      // The samples are the first index, whatever the storage order.
      {"two values of one sample",
       matrix(4, 3, [](int r, int c) { return r == 2 && c > 0 ? -9.0 * c : 0.0; }),
       {2}, 2, 18, "sample 2 of the batch of 4"},
      {"infinity counts as outside",
       matrix(3, 2, [&](int r, int c) { return c == 1 && r == 2 ? -inf : 1; }),
       {2}, 1, inf, "sample 2 of the batch of 3"},
      // NaN is outside, and the largest magnitude whatever comes after it.
      {"NaN counts as outside",
       matrix(3, 2, [&](int r, int c) { return c == 1 ? (r == 0 ? nan : (r == 2 ? inf : 1)) : 0; }),
       {0, 2}, 2, nan, "samples 0 and 2 of the batch of 3"},
      {"a list past ten",
       matrix(14, 1, [](int r, int) { return r % 7 == 3 ? 1.0 : 20.0 + r; }),
       {0, 1, 2, 4, 5, 6, 7, 8, 9, 11, 12, 13}, 12, 33,
       "samples 0, 1, 2, 4, 5, 6, 7, 8, 9, 11 and 2 more of the batch of 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SamplesOutsideRange found = SamplesOutsideRange::find(c.values, 8);
    EXPECT_EQ(found.samples, c.samples);
    EXPECT_EQ(found.numValues, c.numValues);
    EXPECT_EQ(found.empty(), c.numValues == 0);
    EXPECT_EQ(found.numTotalValues, c.values.size());
    // NaN never equals itself, so the case that expects it needs a test of its own.
    if (std::isnan(c.largest))
      EXPECT_TRUE(std::isnan(found.largest)) << found.largest;
    else
      EXPECT_EQ(found.largest, c.largest);
    EXPECT_EQ(found.describeSamples(), c.described);
  }
}
