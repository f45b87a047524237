/*
 * Checks the plain sign polynomials, their sampled error, and the search for the fewest g and f
 * steps that reach a wanted accuracy. The search reads a table of errors keyed by g count, f count
 * and bits, which separate SignOptimizer objects share, so its answers are verified against that
 * same table.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/evaluator/SignOptimizer.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using testutil::errorOf;

TEST(SignOptimizerTest, PolynomialsAndSampledErrors)
{
  EXPECT_EQ(0.748046875, SignOptimizer::gPoly(1));
  EXPECT_EQ(1, SignOptimizer::fPoly(1));
  EXPECT_EQ(1, SignOptimizer::sign(1, 0, 7));
  EXPECT_EQ(0.3, SignOptimizer::sign(0.3, 0, 0));
  // The g steps are applied before the f steps; the other order would give a different value.
  EXPECT_EQ(SignOptimizer::fPoly(SignOptimizer::gPoly(0.2)), SignOptimizer::sign(0.2, 1, 1));

  // One sample: only 2^-bits.
  EXPECT_EQ(std::abs(1 - SignOptimizer::sign(0.125, 2, 1)),
            SignOptimizer::calculateSignMaxErr({2, 1, 3}, 1));
  for (int n : {0, -3})
    EXPECT_EQ("calculateSignMaxErr: numSamples must be strictly positive. The given value is " +
                  std::to_string(n),
              errorOf<std::invalid_argument>(
                  [&] { SignOptimizer::calculateSignMaxErr({1, 1, 3}, n); }));
}

TEST(SignOptimizerTest, SharedTableAndSearch)
{
  SignOptimizer a, b;
  EXPECT_EQ(nullptr, a.getSignAccuracyTable());
  a.calculateSignAccuracyTable();
  b.calculateSignAccuracyTable();
  ASSERT_NE(nullptr, a.getSignAccuracyTable());
  // Equal pointers show that the second object uses the existing table instead of holding a copy.
  EXPECT_EQ(a.getSignAccuracyTable(), b.getSignAccuracyTable());
  const auto& table = *a.getSignAccuracyTable();
  EXPECT_EQ(13200u, table.size());
  EXPECT_EQ(0u, table.count({0, 0, 5}));
  EXPECT_EQ(SignOptimizer::calculateSignMaxErr({3, 2, 7}, 100), table.at({3, 2, 7}));

  for (auto [bits, maxErr] : std::vector<std::pair<int, double>>{{7, 1.9e-5}, {9, 1e-3}, {20, 0.1}}) {
    int g = 0, f = 0;
    b.optimizeGRepFRepForSign(g, f, bits, maxErr);
    ASSERT_GE(g, 0);
    ASSERT_GE(f, 0);
    EXPECT_LT(table.at({g, f, bits}), maxErr);
    // No split of one step less qualifies.
    for (int i = 0; i <= g + f - 1 && g + f > 1; ++i)
      EXPECT_GE(table.at({i, g + f - 1 - i, bits}), maxErr) << bits;
  }
  int g = 0, f = 0;
  // No entry reaches this error, which is reported by setting both counts to -1 rather than by
  // throwing.
  b.optimizeGRepFRepForSign(g, f, 30, 1e-30);
  EXPECT_EQ(-1, g);
  EXPECT_EQ(-1, f);
  EXPECT_THROW(b.optimizeGRepFRepForSign(g, f, 0, 0.1), assert_error);
  EXPECT_THROW(b.optimizeGRepFRepForSign(g, f, 31, 0.1), assert_error);
}
