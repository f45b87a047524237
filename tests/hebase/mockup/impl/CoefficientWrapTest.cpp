/*
 * Checks how values are reduced in place into a range of one span centered on zero, and when they
 * must be left untouched. A table of constant vectors covers both sides of the half-span limit,
 * lengths of eight, six and zero, and extreme magnitudes; a vector with one NaN follows
 * separately.
 */
#include "norvanta/hebase/mockup/impl/CoefficientWrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

using namespace norvanta;

namespace {

using Values = std::vector<std::complex<long double>>;

// With equal real slots only the mean differs from zero, so at most one coefficient can move.
Values constant(size_t n, long double v) { return Values(n, {v, 0}); }

} // namespace

// What the backends' agreement test does not reach: the edges of the reduction. The
// slots' patterns against lattigo and OpenFHE are tests/python/test_integer_bits.py's.
TEST(CoefficientWrapTest, EdgesOfTheReduction)
{
  const long double inf = std::numeric_limits<long double>::infinity();
  struct Case
  {
    const char* what;
    Values values;
    long double span;
    size_t moved;
    long double first; // the first slot after
  } cases[] = {
      {"within half the span", constant(8, 511.5L), 1024, 0, 511.5L},
      {"half the span stays", constant(8, 512), 1024, 0, 512},
      {"past it, every slot less the span", constant(8, 700), 1024, 1, 700 - 1024},
      {"several spans", constant(8, -5000), 1024, 1, -5000 + 5 * 1024},
      {"no ring: the mean alone", constant(6, 700), 1024, 1, 700 - 1024},
      {"an infinite span", constant(8, 1e30L), inf, 0, 1e30L},
      {"a value past what a double holds", constant(8, 1e400L), 1024, 0, 1e400L},
      {"no values", Values(), 1024, 0, 0},
  };
  // For -5000 the nearest multiple of 1024 is -5 * 1024, which leaves 120; 700 becomes -324.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Values before = c.values;
    EXPECT_EQ(coefficient_wrap::wrap(c.values, c.span), c.moved);
    // Untouched values must match exactly, while moved ones are allowed a rounding error.
    if (c.moved == 0) {
      EXPECT_EQ(c.values, before);
      continue;
    }
    for (const auto& v : c.values) {
      EXPECT_NEAR(double(v.real()), double(c.first), 1e-9);
      EXPECT_NEAR(double(v.imag()), 0, 1e-9);
    }
  }
  Values nan = constant(8, 700);
  // The other slots hold 700, past half the span of 1024, so they would move if the NaN did not
  // hold back the whole vector.
  nan[3] = {std::numeric_limits<long double>::quiet_NaN(), 0};
  EXPECT_EQ(coefficient_wrap::wrap(nan, 1024), 0u);
  EXPECT_EQ(nan[0].real(), 700);
}
