/*
 * Tests evaluation of polynomials from their roots, the table of saved roots behind the
 * numerically stable scheme, and polynomials whose coefficients are encrypted too. Saved entries
 * are matched by coefficients up to a common factor; on a match the roots are used, and the
 * evaluation multiplies factors x - r in blocks. For encrypted coefficients the tests compare the
 * chain index at which each one is used with the index planned in advance, with and without
 * bootstrapping. Plain references are computed in long double or directly from the roots.
 */
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/PolyRootsSaver.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

using namespace norvanta;
using testutil::errorOf;
using cd = std::complex<double>;

namespace {

class FunctionEvaluatorRootsTest : public ::testing::Test
{
protected:
  testutil::SimContext sim{8, 40};
  FunctionEvaluator fe{*sim.he};
  const std::vector<double> xs{-1.5, -1, -0.5, 0, 0.25, 0.5, 1, 1.5};
  const int top = sim.he->getTopChainIndex();

  // Reference values by Horner's rule, one per entry of xs, rounded to double after the last step.
  std::vector<double> evalPlain(const std::vector<double>& coefs) const
  {
    std::vector<double> res;
    for (double x : xs) {
      long double r = 0;
      for (auto it = coefs.rbegin(); it != coefs.rend(); ++it)
        r = r * x + *it;
      res.push_back(static_cast<double>(r));
    }
    return res;
  }
};

// prod (x - r) by multiplying the factors in one at a time, in long double.
std::vector<std::complex<long double>> expandSlowly(const std::vector<cd>& roots)
{
  // Coefficients run from the constant term upwards. Multiplying by x - r moves p[i] up to degree
  // i + 1 and adds -r * p[i] at degree i. Roots 1 and 2 give {1}, then {-1, 1}, then {2, -3, 1}.
  std::vector<std::complex<long double>> p{1};
  for (const cd& r : roots) {
    std::vector<std::complex<long double>> q(p.size() + 1, 0);
    for (size_t i = 0; i < p.size(); ++i) {
      q[i + 1] += p[i];
      q[i] -= p[i] * std::complex<long double>(r);
    }
    p = q;
  }
  return p;
}

} // namespace

TEST_F(FunctionEvaluatorRootsTest, SavedRootsReproduceTheirCoefficients)
{
  const auto& table = FunctionEvaluator::savedPolynomials();
  ASSERT_EQ(5u, table.size());
  // Root counts in table order. Order matters, as tests below pick entries by position: 4 is the
  // sign polynomial of degree 29.
  const std::vector<size_t> numRoots{2, 2, 27, 15, 29};
  for (size_t t = 0; t < table.size(); ++t) {
    const auto& roots = table[t].getRoots();
    const auto& coefs = table[t].getCoefs();
    ASSERT_EQ(numRoots[t], roots.size()) << t;
    double maxCoef = 0;
    for (double c : coefs)
      maxCoef = std::max(maxCoef, std::abs(c));
    auto expanded = expandSlowly(roots);
    for (size_t i = 0; i < coefs.size(); ++i) {
      // The error is relative to the coefficient, but a zero coefficient would leave no tolerance,
      // so it is measured against the largest one.
      double scale = coefs[i] == 0 ? maxCoef : std::abs(coefs[i]);
      EXPECT_LE(std::abs(static_cast<double>(expanded[i].real()) - coefs[i]), 1e-9 * scale)
          << "entry " << t << " coefficient " << i;
      // The coefficients are real, so imaginary parts have to cancel between conjugate roots, up
      // to rounding.
      EXPECT_LE(std::abs(static_cast<double>(expanded[i].imag())), 1e-9 * maxCoef);
    }
    // Conjugate pairs are consecutive, positive imaginary part first.
    for (size_t i = 0; i < roots.size(); ++i)
      if (roots[i].imag() > 0) {
        // Stops the test before roots[i + 1] could be read past the end.
        ASSERT_LT(i + 1, roots.size());
        EXPECT_EQ(std::conj(roots[i]), roots[i + 1]) << "entry " << t << " root " << i;
      }
  }
  // These two real roots differ in size by about 1e-10, so neither can be replaced by the negative
  // of the other.
  EXPECT_EQ(cd(-1.9759747116073094), table[2].getRoots()[0]);
  EXPECT_EQ(cd(1.9759747115146362), table[2].getRoots()[1]);
}

TEST_F(FunctionEvaluatorRootsTest, NumericallyStableSchemeUsesSavedRootsAndDegreeDivisor)
{
  // A placeholder holding the constant 1, which has no roots; a successful lookup overwrites it.
  PolyRootsSaver match({1}, {});
  // {4, 6, 2} is 2(x + 1)(x + 2), so dividing by the leading 2 gives {2, 3, 1} with roots -1 and
  // -2. The next lookup, with 1.02 in the lead, finds nothing and leaves those roots in place.
  EXPECT_TRUE(FunctionEvaluator::findSavedPolynomial(match, {4, 6, 2}));
  EXPECT_EQ((std::vector<cd>{-1, -2}), match.getRoots());
  EXPECT_FALSE(FunctionEvaluator::findSavedPolynomial(match, {2, 3, 1.02}));
  EXPECT_EQ((std::vector<cd>{-1, -2}), match.getRoots());

  // Considers the degrees with non-zero coefficients: 3 and 6 give 3, so the polynomial can be
  // evaluated in x^3. A constant has no positive degree and yields 1.
  EXPECT_EQ(3, fe.findPolynomialDegreesGCD({1, 0, 0, 2, 0, 0, 5}));
  EXPECT_EQ(1, fe.findPolynomialDegreesGCD({1, 2, 3}));
  EXPECT_EQ(2, fe.findPolynomialDegreesGCD({0, 0, 1, 0, 1}));
  EXPECT_EQ(1, fe.findPolynomialDegreesGCD({5}));

  // A saved polynomial, a near miss, one in x^2, one in x^3, and one whose degrees 1 and 4 have no
  // common divisor above 1.
  for (const auto& coefs : std::vector<std::vector<double>>{
           {4, 6, 2}, {2, 3, 1.02}, {0, 0, 1, 0, 1}, {-3, 0, 0, -0.5}, {0.1, -2, 0, 0, 0.25}}) {
    CTile c = sim.encrypt(xs);
    int predicted = FunctionEvaluator::getPolyEvalMulDepth(coefs, NUMERICAL_STABILITY);
    fe.polyEvalInPlace(c, coefs, NUMERICAL_STABILITY);
    EXPECT_EQ(predicted, top - c.getChainIndex()) << testing::PrintToString(coefs);
    testutil::expectNear(evalPlain(coefs), sim.decrypt(c), 1e-9, testing::PrintToString(coefs));
  }

  // The degree-29 sign polynomial goes by its roots and stays near +-1.
  std::vector<double> sign29 = FunctionEvaluator::savedPolynomials()[4].getCoefs();
  for (double& v : sign29)
    v *= 0.17814215695649502;
  CTile c = sim.encrypt({0.5, 0.75, 1, 1.5, -0.5, -0.75, -1, -1.5});
  fe.polyEvalInPlace(c, sign29, NUMERICAL_STABILITY);
  testutil::expectNear({1, 1, 1, 1, -1, -1, -1, -1}, sim.decrypt(c), 1e-4);
}

TEST_F(FunctionEvaluatorRootsTest, EvaluationByRootsInBlocks)
{
  std::vector<cd> roots;
  // Ten real roots from -0.4 to 0.5 in steps of 0.1.
  for (int i = 0; i < 10; ++i)
    roots.emplace_back(0.1 * i - 0.4, 0);
  std::vector<double> expected;
  for (double x : xs) {
    double v = -0.5;
    for (const cd& r : roots)
      v *= x - r.real();
    expected.push_back(v);
  }
  CTile src = sim.encrypt(xs);
  CTile automatic(*sim.he), three(*sim.he), one(*sim.he);
  fe.polyEvalByRoots(automatic, src, roots, -0.5, -1);
  fe.polyEvalByRoots(three, src, roots, -0.5, 3);
  fe.polyEvalByRoots(one, src, roots, -0.5, 1);
  testutil::expectNear(expected, sim.decrypt(automatic), 1e-9);
  testutil::expectNear(expected, sim.decrypt(one), 1e-9);
  // The automatic choice for 10 roots is blocks of 3 (3, 3, 3, 1).
  EXPECT_EQ(sim.decrypt(three), sim.decrypt(automatic));
  EXPECT_EQ(three.getChainIndex(), automatic.getChainIndex());
  testutil::expectNear(xs, sim.decrypt(src), 0);

  EXPECT_EQ("polyEvalByRoots requires \"blockSize\" to be no more than 30. The given value is 31",
            errorOf<std::invalid_argument>([&] { fe.polyEvalByRoots(one, src, roots, 1, 31); }));

  // One root and an integral factor: no chain index is spent.
  CTile c = sim.encrypt(xs);
  // Computes 2(x - 0.5): subtracting a plain constant and multiplying by an integer both leave the
  // chain index alone.
  fe.polyEvalByRootsInPlace(c, {cd(0.5)}, 2, -1);
  EXPECT_EQ(top, c.getChainIndex());
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(2 * (xs[i] - 0.5), sim.decrypt(c)[i], 1e-12);

  // Lowest degree first: (x - 1)(x - 2) = x^2 - 3x + 2. The limit of 30 roots matches the largest
  // block size accepted above.
  EXPECT_EQ((std::vector<cd>{2, -3, 1}), FunctionEvaluator::expandPoly({1, 2}));
  EXPECT_THROW(FunctionEvaluator::expandPoly(std::vector<cd>(31, 1)), assert_error);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fe.polyEvalByRootsInPlace(c, {}, 1, -1); }),
            "polyEvalByRootsInPlace: no roots given");
}

TEST(PolyRootsSaverTest, NormalisesMatchesAndRefuses)
{
  // Division by the leading 4 gives {0.5, 1}, whose root is -0.5. Candidates are normalised the
  // same way before comparison, so {-1.5, -3} matches even with tolerance 0.
  PolyRootsSaver p({2, 4}, {cd(-0.5)});
  EXPECT_EQ((std::vector<double>{0.5, 1}), p.getCoefs());
  EXPECT_TRUE(p.isEqual({1, 2}, 0));
  EXPECT_TRUE(p.isEqual({-1.5, -3}, 0));
  EXPECT_FALSE(p.isEqual({1, 2, 0}, 1));
  // The tolerance is inclusive: 0.75 and 0.5 differ by exactly 0.25, and 0.24 is too small. Lists
  // of different length do not match at any of these tolerances.
  EXPECT_TRUE(p.isEqual({0.75, 1}, 0.25));
  EXPECT_FALSE(p.isEqual({0.75, 1}, 0.24));
  EXPECT_FALSE(p.isEqual({1, 0}, 100));

  EXPECT_EQ("Can not create PolyRootsSaver: The number of coefficients should be greater by one "
            "than the number of roots. 3 coefficients are given, while 1 roots are given.",
            errorOf<std::invalid_argument>([] { PolyRootsSaver({1, 2, 3}, {cd(1)}); }));
  EXPECT_EQ("Can not create PolyRootsSaver: The number of coefficients should be greater by one "
            "than the number of roots. 0 coefficients are given, while 0 roots are given.",
            errorOf<std::invalid_argument>([] { PolyRootsSaver({}, {}); }));
  // The counts agree here, so what is refused is the zero leading coefficient, by which nothing
  // can be divided.
  EXPECT_THROW(PolyRootsSaver({1, 0}, {cd(1)}), std::invalid_argument);
}

TEST_F(FunctionEvaluatorRootsTest, EncryptedCoefficients)
{
  // The first argument counts encrypted coefficients, and true means an implied leading 1 that
  // adds a degree. Three with it and four without it are both cubics of depth 2; five without it
  // are degree 4 and depth 3.
  EXPECT_EQ(2, FunctionEvaluator::getPolyEvalMulDepth(3, true));
  EXPECT_EQ(2, FunctionEvaluator::getPolyEvalMulDepth(4, false));
  EXPECT_EQ(3, FunctionEvaluator::getPolyEvalMulDepth(5, false));
  EXPECT_EQ(0, FunctionEvaluator::getPolyEvalMulDepth(0, false));
  // Degree 2^31 - 1 needs 31 levels. Adding one to this count would overflow an int.
  EXPECT_EQ(31, FunctionEvaluator::getPolyEvalMulDepth(std::numeric_limits<int>::max(), true));
  EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth(-1, true), std::invalid_argument);

  std::vector<CTile> coefs{sim.encrypt({1}, 12), sim.encrypt({-2}, 10), sim.encrypt({0.5}, 11)};
  CTile c = sim.encrypt(xs, 10);
  std::vector<int> cis;
  fe.polyEvalInPlace(c, coefs, cis, false, false);
  // x is at 10, where c1 multiplies it. x^2 is at 9, so c2 is used there, and its product ends at
  // 8, where c0 is added. The coefficients start at 12, 10 and 11, so two of them are lowered.
  EXPECT_EQ((std::vector<int>{8, 10, 9}), cis);
  EXPECT_EQ((std::vector<int>{8, 10, 9}),
            FunctionEvaluator::polyEvalGetCoefsCI(10, 3, false, false, -1));
  testutil::expectNear(evalPlain({1, -2, 0.5}), sim.decrypt(c), 1e-9);

  // Normalized: x^2 + c1 x + c0.
  CTile d = sim.encrypt(xs);
  fe.polyEvalInPlace(d, std::vector<CTile>{sim.encrypt({3}), sim.encrypt({0.25})}, true, false);
  testutil::expectNear(evalPlain({3, 0.25, 1}), sim.decrypt(d), 1e-9);

  EXPECT_EQ("polyEvalGetCoefsCI() failed: \"numEncryptedCoefs\" should be at least 2, but the "
            "received value is: 1",
            errorOf<std::invalid_argument>(
                [] { FunctionEvaluator::polyEvalGetCoefsCI(10, 1, false, false, -1); }));

  // A coefficient of another context is refused before src changes.
  testutil::SimContext other(8, 40);
  CTile e = sim.encrypt(xs);
  EXPECT_THROW(fe.polyEvalInPlace(e, std::vector<CTile>{sim.encrypt({1}), other.encrypt({1})},
                                  false, false),
               std::invalid_argument);
  EXPECT_EQ(top, e.getChainIndex());
}

// The chain indexes planned for encrypted coefficients are those the evaluation uses,
// also where the input is too low for the polynomial and the evaluation bootstraps it.
TEST(FunctionEvaluatorEncryptedCoefsTest, ThePlanBootstrapsALowInputWhereTheEvaluationDoes)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 10, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig config;
  // A tile can be bootstrapped from index 1 upwards and returns at 8. The same two numbers are
  // passed to the planning call below, which has no context to read them from.
  config.minChainIndexForBootstrapping = 1;
  config.targetChainIndex = 8;
  req.bootstrapConfig = config;
  // Declared ahead of the encoder, evaluator and tiles that refer to it, so it outlives them.
  MockupContext he;
  he.init(req);
  Encoder enc(he);
  const FunctionEvaluator fe(he, VERBOSITY_NONE);
  // A quadratic spends two levels, so inputs at 1 and 2 cannot finish at or above index 1 without
  // bootstrapping, 3 just can, and 9 has plenty.
  for (int ci : {1, 2, 3, 9}) {
    SCOPED_TRACE(ci);
    CTile x(he);
    enc.encodeEncrypt(x, std::vector<double>(8, 0.5), ci);
    std::vector<CTile> coefs;
    for (double v : {1.0, -2.0, 0.5}) {
      coefs.emplace_back(he);
      enc.encodeEncrypt(coefs.back(), std::vector<double>(8, v), 10);
    }
    std::vector<int> used;
    fe.polyEvalInPlace(x, coefs, used, false, false);
    const std::vector<int> planned =
        FunctionEvaluator::polyEvalGetCoefsCI(ci, 3, false, false, 1, 8);
    // An assertion and not an expectation, because the loop below indexes both lists. For ci = 3,
    // a coefficient used at index 1 is expected in the plan at max(2, 3 - 1) = 2.
    ASSERT_EQ(planned.size(), used.size());
    // A coefficient used at the chain index of bootstrapping is planned above it, to be
    // lowered when used.
    for (size_t i = 0; i < used.size(); ++i)
      EXPECT_EQ(planned[i], used[i] > 1 ? used[i] : std::max(2, ci - 1)) << i;
  }
}
