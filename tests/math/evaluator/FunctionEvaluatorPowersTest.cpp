/*
 * Tests powers, inverses and square roots of encrypted values, both for accuracy and for chain
 * indexes where the cost is fixed. Inverses and roots are iterative approximations, so their
 * expected values come with a tolerance that reflects the bounds and the number of steps given.
 * Unusable bounds must be refused before the tile changes, which is why those checks encrypt a new
 * tile per case and inspect it after the exception.
 */
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using testutil::errorOf;

namespace {

class FunctionEvaluatorPowersTest : public ::testing::Test
{
protected:
  testutil::SimContext sim{8, 40};
  FunctionEvaluator fe{*sim.he};
  const int top = sim.he->getTopChainIndex();
};

} // namespace

TEST_F(FunctionEvaluatorPowersTest, PowersByBinaryExponentiation)
{
  // For degrees from 1 up the cost is log2 of the degree, rounded up. Degree 13 = 8 + 4 + 1 takes
  // three squarings to reach x^8 and one more level to join the rest, four in total.
  const std::vector<double> xs{0.5, -0.9, 1.1, 0.3};
  // degree, chain indices consumed
  const std::vector<std::pair<int, int>> cases = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {6, 3},
                                                  {7, 3}, {8, 3}, {13, 4}};
  for (const auto& [degree, depth] : cases) {
    CTile c = sim.encrypt(xs);
    fe.powInPlace(c, degree);
    EXPECT_EQ(top - depth, c.getChainIndex()) << degree;
    auto res = sim.decrypt(c);
    for (size_t i = 0; i < xs.size(); ++i)
      EXPECT_NEAR(std::pow(xs[i], degree), res[i], 1e-12) << degree;
  }
  CTile c = sim.encrypt(xs);
  EXPECT_EQ("degree must be >= 0",
            errorOf<std::runtime_error>([&] { fe.powInPlace(c, -1); }));
  testutil::expectNear(xs, sim.decrypt(c), 0);

  // x^6 from chain index 9 with an unscaled last product lowered to 5: x^4 and
  // x^2 meet at 5 and the product stays there, raw.
  CTile d = sim.encrypt(xs, 9);
  fe.powInPlace(d, 6, false, true, 5);
  EXPECT_EQ(5, d.getChainIndex());
  // The last product was left unscaled, so the caller finishes it; the rescale is what moves the
  // index from 5 to 4.
  d.relinearize();
  d.rescale();
  EXPECT_EQ(4, d.getChainIndex());
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(std::pow(xs[i], 6), sim.decrypt(d)[i], 1e-12);
}

TEST_F(FunctionEvaluatorPowersTest, InverseAndSquareRoot)
{
  CTile c = sim.encrypt({1});
  fe.inverse(c, 4, 5);
  // Not the exact inverse 1: with a bound of 4, five iterations are still 0.026 short, and the
  // test pins that approximation.
  EXPECT_NEAR(0.974, sim.decrypt(c)[0], 1e-3);

  CTile p = sim.encrypt({2, 1.5, 2.5});
  fe.inversePositive(p, 1, 3, 5);
  testutil::expectNear({0.5, 1 / 1.5, 0.4}, sim.decrypt(p, 3), 1e-3);

  // No iteration: (2 - s x) s with s = 0.5, as the iteration itself gives.
  CTile q = sim.encrypt({3});
  // The factor 0.5 equals 2 / (1 + 3) for these bounds. The result is 0.25 where the true inverse
  // is 0.333, so the value checks the starting step and not convergence.
  fe.inversePositive(q, 1, 3, 1);
  EXPECT_NEAR((2 - 0.5 * 3) * 0.5, sim.decrypt(q)[0], 1e-12);

  CTile s = sim.encrypt({0.25, 0.81, 1});
  fe.sqrt(s, 5);
  testutil::expectNear({0.5, 0.9, 1}, sim.decrypt(s, 3), 1e-3);
}

TEST_F(FunctionEvaluatorPowersTest, UnusableBoundsAreRefusedUnchanged)
{
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Case
  {
    double lower, upper;
    std::string message;
  };
  // The bounds appear in the messages with six decimals. NaN needs a finiteness test of its own,
  // because ordering comparisons with it are false and would let it through. The pair 0, 0 passes
  // the ordering and the lower-bound rule, and fails on the upper bound.
  const std::vector<Case> cases = {
      {3, 2,
       "inverse failed: The given \"lowerBound\" (3.000000) is larger than \"upperBound\" "
       "(2.000000)."},
      {-1, 2,
       "inverse failed: \"lowerBound\" must be non-negative, while the given \"lowerBound\" is "
       "-1.000000."},
      {0, 0,
       "inverse failed: \"upperBound\" must be strictly positive, while the given \"upperBound\" "
       "is 0.000000."},
      {nan, 2,
       "inverse failed: \"lowerBound\" and \"upperBound\" must be finite, while the given values "
       "are nan and 2.000000."},
      {1, inf,
       "inverse failed: \"lowerBound\" and \"upperBound\" must be finite, while the given values "
       "are 1.000000 and inf."},
  };
  for (const auto& k : cases) {
    CTile c = sim.encrypt({2});
    EXPECT_EQ(k.message, errorOf<std::invalid_argument>(
                             [&] { fe.inversePositive(c, k.lower, k.upper, 5); }));
    EXPECT_EQ(top, c.getChainIndex());
    EXPECT_EQ(2, sim.decrypt(c)[0]);
  }
  // inverse takes a single bound on the absolute value, so zero is refused here although it is
  // acceptable as the lower bound of inversePositive.
  for (double bound : {0.0, -1.0, nan, inf}) {
    CTile c = sim.encrypt({2});
    EXPECT_THROW(fe.inverse(c, bound, 5), std::invalid_argument) << bound;
    EXPECT_EQ(top, c.getChainIndex());
  }
  EXPECT_EQ("inverse() failed: absUpperBound must be strictly positive. The given value is "
            "0.000000.",
            errorOf<std::invalid_argument>([&] {
              CTile c = sim.encrypt({2});
              fe.inverse(c, 0, 5);
            }));
}
