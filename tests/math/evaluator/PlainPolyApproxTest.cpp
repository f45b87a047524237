/*
 * Checks the plaintext versions of the iterative approximations: inverse, inverse square root,
 * sign, ReLU, power normalisation and argmax. Scalar results are compared with values that can be
 * worked out by hand or with the exact function, and tensor results with plain formulas. Most
 * tensor functions overwrite their argument, so the tests keep a copy of the input where it is
 * needed later, and refused calls must leave the tensor as it was.
 */
#include "norvanta/math/evaluator/PlainPolyApprox.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace norvanta;
using testutil::errorOf;

namespace {

DoubleTensor vec(const std::vector<double>& v)
{
  DoubleTensor t({static_cast<int>(v.size())});
  for (size_t i = 0; i < v.size(); ++i)
    t.at(static_cast<int>(i)) = v[i];
  return t;
}

} // namespace

TEST(PlainPolyApproxTest, ScalarValuesOfTheIterationsAndSteps)
{
  struct Case
  {
    const char* what;
    std::function<double()> f;
    double expected;
  };
  // With x = 0.5 the inverse multiplies 1 + 0.5 = 1.5 by 1 + 0.25 in the second iteration, which
  // gives 1.875 on the way to 2. With no sign steps the input comes back as it is, and the 0/1
  // form maps it to (0.3 + 1) / 2 = 0.65.
  const std::vector<Case> cases = {
      {"inverse, one iteration", [] { return PlainPolyApprox::inversePositiveWithoutScaling(0.5, 1); }, 1.5},
      {"inverse, two iterations", [] { return PlainPolyApprox::inversePositiveWithoutScaling(0.5, 2); }, 1.875},
      {"inverse scaled by 1", [] { return PlainPolyApprox::inversePositive(1, 0, 2, 1); }, 1},
      {"inverse of 4 in [1, 8]", [] { return PlainPolyApprox::inversePositive(4, 1, 8, 12); }, 0.25},
      {"inverse sqrt of 1", [] { return PlainPolyApprox::goldschmidtInverseSqrt(1, 1, 1); }, 1},
      {"inverse sqrt of 2 below 4", [] { return PlainPolyApprox::goldschmidtInverseSqrt(2, 8, 4); }, 1 / std::sqrt(2.0)},
      {"g3(1)", [] { return PlainPolyApprox::signGiant(1, 3); }, 0.748046875},
      {"g1(1)", [] { return PlainPolyApprox::signGiant(1, 1); }, 0.7490234375},
      {"f3(1)", [] { return PlainPolyApprox::signBaby(1, 3); }, 1},
      {"no steps", [] { return PlainPolyApprox::approxSign(0.3, 0, 0, false); }, 0.3},
      {"no steps, 0/1 form", [] { return PlainPolyApprox::approxSign(0.3, 0, 0, true); }, 0.65},
      {"sign of -0.2", [] { return PlainPolyApprox::approxSign(-0.2, 4, 2, false); }, -1},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(c.f(), c.expected, 1e-6) << c.what;

  double max = 0, sign = 0;
  // Compares 1 with 0, so both the maximum and the indicator of the first value must come out near
  // 1.
  PlainPolyApprox::approxMax(max, sign, 1, 0, 4, 2);
  EXPECT_NEAR(max, 1, 1e-3);
  EXPECT_NEAR(sign, 1, 1e-3);
}

TEST(PlainPolyApproxTest, RefusedArguments)
{
  DoubleTensor t = vec({0.5, -0.25});
  const DoubleTensor before = t;
  EXPECT_EQ(errorOf([] { PlainPolyApprox::signBaby(0.1, 1); }),
            "baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)");
  EXPECT_EQ(errorOf([] { PlainPolyApprox::signGiant(0.1, 2); }),
            "Giant step functions for sign (g1, g2, ...) supported only for index 1 or 3 (i.e. "
            "g1 or g3)");
  EXPECT_EQ(errorOf([&] { PlainPolyApprox::powerNorm(t, 0, 3, 4, 0.01, 2); }),
            "Expecting the power to be a power of 2");
  EXPECT_EQ(errorOf([] { PlainPolyApprox::goldschmidtInverseSqrt(1, 2, 0); }),
            "1/sqrt approximation failed: the given maxAbsVal (0.000000) is not positive.");
  // The string is well formed, but x names no known polynomial; the error has to say so.
  EXPECT_THROW(PlainPolyApprox::signByGiantBabyComposition(t, "x3_g3", false),
               std::invalid_argument);
  EXPECT_TRUE(errorOf([&] { PlainPolyApprox::signByGiantBabyComposition(t, "x3_g3", false); })
                  .find("unknown sign polynomial x") != std::string::npos);
  // In order: empty, nothing after the last separator, two separators in a row, and a letter
  // without its index.
  for (const char* bad : {"", "g3_", "g3__f3", "g"})
    EXPECT_THROW(PlainPolyApprox::geluBySigmoid(t, 1, bad), std::invalid_argument) << bad;
  // The bound is used as a divisor, so zero, negative, NaN and infinite values are refused.
  for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    EXPECT_THROW(PlainPolyApprox::reluBySign15(t, bad), std::invalid_argument);
    DoubleTensor r;
    EXPECT_THROW(PlainPolyApprox::argmax(t, r, 0, 3, 1, bad), std::invalid_argument);
  }
  // One comparison at the end covers the refused calls on t above, because none of them may write
  // to it.
  for (int i = 0; i < t.size(); ++i)
    EXPECT_EQ(t.at(i), before.at(i));
}

TEST(PlainPolyApproxTest, TensorApproximations)
{
  DoubleTensor relu = vec({0.5, -0.5, 0.9, -0.1});
  PlainPolyApprox::reluBySign15(relu, 1);
  const std::vector<double> reluExpected = {0.5, 0, 0.9, 0};
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(relu.at(i), reluExpected[i], 2e-2) << i;

  DoubleTensor poly = vec({2, -1});
  // Coefficients start with the constant term: 1 + 3x^2 gives 13 at 2 and 4 at -1.
  PlainPolyApprox::polyEvalPlainInPlace(poly, {1, 0, 3});
  EXPECT_DOUBLE_EQ(poly.at(0), 13);
  EXPECT_DOUBLE_EQ(poly.at(1), 4);

  // Power 2 along dimension 1 of a 2 x 3 tensor: x^2 / (eps + sum of squares).
  DoubleTensor pn({2, 3});
  pn.init({2, 3}, std::vector<double>{1, 2, 0.5, 1, 0.5, 1});
  // Keeps the inputs, since powerNorm overwrites pn. For row 0 the sum is 0.01 + 1 + 4 + 0.25 =
  // 5.26, so its middle entry becomes 4 / 5.26, about 0.76.
  DoubleTensor expected = pn;
  PlainPolyApprox::powerNorm(pn, 1, 2, 20, 0.01, 8);
  for (int r = 0; r < 2; ++r) {
    double sum = 0.01;
    for (int c = 0; c < 3; ++c)
      sum += std::pow(expected.at(r, c), 2);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(pn.at(r, c), std::pow(expected.at(r, c), 2) / sum, 1e-4) << r << "," << c;
  }

  DoubleTensor sign = vec({0.3, -0.3});
  PlainPolyApprox::signByGiantBabyComposition(sign, "g3_g3_f3", true);
  EXPECT_NEAR(sign.at(0), 1, 1e-2);
  EXPECT_NEAR(sign.at(1), 0, 1e-2);
}

TEST(PlainPolyApproxTest, TournamentArgmaxPadsToAPowerOfTwo)
{
  // Three candidates (padded to four) in two slices along dimension 0; the
  // second slice is all negative, so the padded zero wins it.
  DoubleTensor src({3, 2});
  src.init({3, 2}, std::vector<double>{0.1, -0.3, 0.9, -0.2, 0.3, -0.5}, false);
  DoubleTensor res;
  // Turns src into the indicators and writes the maxima to res, divided by the scale of 2: slice 0
  // has its maximum 0.9 in row 1, so res holds 0.45. In slice 1 no real candidate wins, hence
  // zeros in its three rows and a maximum of 0. The padding row must not remain in src.
  PlainPolyApprox::argmax(src, res, 0, 5, 2, 2);
  ASSERT_EQ(src.getShape(), (std::vector<int>{3, 2}));
  ASSERT_EQ(res.getShape(), (std::vector<int>{1, 2}));
  const double ind0[] = {0, 1, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(src.at(i, 0), ind0[i], 1e-2) << i;
    EXPECT_NEAR(src.at(i, 1), 0, 1e-2) << i;
  }
  EXPECT_NEAR(res.at(0, 0), 0.45, 1e-2);
  EXPECT_NEAR(res.at(0, 1), 0, 1e-2);

  DoubleTensor single({1, 2});
  single.init({1, 2}, std::vector<double>{0.4, -0.6});
  // A single candidate needs neither padding nor comparison, so the indicator is exactly 1 even
  // for the negative value, and the maxima are only scaled: 0.4 / 2 and -0.6 / 2.
  PlainPolyApprox::argmax(single, res, 0, 3, 1, 2);
  EXPECT_EQ(single.at(0, 0), 1);
  EXPECT_EQ(single.at(0, 1), 1);
  EXPECT_DOUBLE_EQ(res.at(0, 0), 0.2);
  EXPECT_DOUBLE_EQ(res.at(0, 1), -0.3);
}
