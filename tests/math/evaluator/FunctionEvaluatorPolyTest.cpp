/*
 * Tests polynomial evaluation on encrypted tiles against plain Horner evaluation, along with the
 * number of chain indexes it consumes. Most value checks go through expectPoly, which asks for the
 * predicted depth first, evaluates in place, and then compares the index drop and the decrypted
 * values. The remaining tests cover refused input, constants, the Paterson-Stockmeyer split,
 * composition and the coefficient helpers. Refusals are followed by checks that the tile kept its
 * index or values.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/PatersonStockmeyerHe.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"

#include <gtest/gtest.h>

#include <random>

using namespace norvanta;
using testutil::errorOf;

namespace {

// Compared as a whole string, so the wording and the 1e-08 limit are both part of what is tested.
// The Paterson-Stockmeyer class used directly reports a limit of 1e-10 instead.
const std::string zeroPolyError =
    "Can't evaluate a zero polynomial (all coefficients are smaller than 1e-08) to a CTile: the "
    "result will be a clear-text zero";

// Horner's rule from the highest coefficient down, with coefs[i] belonging to x^i. For {1, 2, 3}
// at x = 2 it goes 3, 3 * 2 + 2 = 8, 8 * 2 + 1 = 17. An empty list gives 0.
long double polyval(const std::vector<double>& coefs, double x)
{
  long double r = 0;
  for (auto it = coefs.rbegin(); it != coefs.rend(); ++it)
    r = r * x + *it;
  return r;
}

class FunctionEvaluatorPolyTest : public ::testing::Test
{
protected:
  // Must stay ahead of fe and top, which are initialised from its context in declaration order.
  testutil::SimContext sim{8, 40};
  FunctionEvaluator fe{*sim.he};
  const std::vector<double> xs{-1, -0.75, -0.3, 0, 0.2, 0.5, 0.9, 1};
  const int top = sim.he->getTopChainIndex();

  // The tile starts at the top chain index, so top minus its final index is the number of levels
  // spent. That has to equal the prediction exactly, while values may differ by eps.
  void expectPoly(const std::vector<double>& coefs, EvalType type, double eps,
                  const std::string& what)
  {
    CTile c = sim.encrypt(xs);
    int predicted = FunctionEvaluator::getPolyEvalMulDepth(coefs, type);
    fe.polyEvalInPlace(c, coefs, type);
    EXPECT_EQ(predicted, top - c.getChainIndex()) << what;
    auto res = sim.decrypt(c);
    for (size_t i = 0; i < xs.size(); ++i)
      EXPECT_NEAR(static_cast<double>(polyval(coefs, xs[i])), res[i], eps)
          << what << " at x = " << xs[i];
  }
};

} // namespace

TEST_F(FunctionEvaluatorPolyTest, PredictedDepths)
{
  struct Case
  {
    std::vector<double> coefs;
    EvalType type;
    int depth;
  };
  // An integral leading coefficient costs no level and a fractional one costs one. Thus 3x^4 needs
  // the two squarings alone, 2.5x^4 needs three levels, and x^5 goes from three to four when its
  // coefficient becomes 1.5. Trailing zeros do not raise the degree: the last case is the constant
  // 1 and costs nothing.
  const std::vector<Case> cases = {
      {{0, 1}, MIN_DEPTH, 0},
      {{0, 0.5}, MIN_DEPTH, 1},
      {{0, 0, 0, 0, 3}, MIN_DEPTH, 2},
      {{0, 0, 0, 0, 2.5}, MIN_DEPTH, 3},
      {{1, 0.5, 0, 0, 0, 1}, EFFICIENT_POWERS, 3},
      {{1, 0.5, 0, 0, 0, 1.5}, EFFICIENT_POWERS, 4},
      {{7}, EFFICIENT_POWERS, 0},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0}, MIN_DEPTH, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.depth, FunctionEvaluator::getPolyEvalMulDepth(c.coefs, c.type))
        << testing::PrintToString(c.coefs) << " type " << c.type;
}

TEST_F(FunctionEvaluatorPolyTest, ZeroPolynomialAndUnknownTypeAreRefusedUnchanged)
{
  // The non-zero entries are 1e-9 in size, under the 1e-8 limit, so the polynomial counts as zero
  // without being exactly zero.
  const std::vector<double> zero{1e-9, -1e-9, 0};
  for (EvalType t : {MIN_DEPTH, EFFICIENT_POWERS}) {
    EXPECT_EQ(zeroPolyError,
              errorOf<std::runtime_error>([&] { FunctionEvaluator::getPolyEvalMulDepth(zero, t); }));
    CTile c = sim.encrypt(xs);
    EXPECT_EQ(zeroPolyError, errorOf<std::runtime_error>([&] { fe.polyEvalInPlace(c, zero, t); }));
    EXPECT_EQ(top, c.getChainIndex());
    testutil::expectNear(xs, sim.decrypt(c), 0);
  }
  CTile c = sim.encrypt(xs);
  // The value 4 matches none of the schemes. Evaluation reports it as a runtime_error with a
  // message, whereas the prediction below fails an assertion.
  EXPECT_EQ("Evaluation type not supported", errorOf<std::runtime_error>([&] {
              fe.polyEvalInPlace(c, {1, 2}, static_cast<EvalType>(4));
            }));
  EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth({1, 2}, static_cast<EvalType>(4)),
               assert_error);
  testutil::expectNear(xs, sim.decrypt(c), 0);

  // A tile of another context is refused before anything changes.
  testutil::SimContext other(8, 40);
  CTile foreign = other.encrypt(xs);
  EXPECT_THROW(fe.polyEvalInPlace(foreign, {1, 2, 3}, MIN_DEPTH), std::invalid_argument);
  EXPECT_EQ(other.he->getTopChainIndex(), foreign.getChainIndex());
}

TEST_F(FunctionEvaluatorPolyTest, FourSchemesMatchPlainEvaluationAndTheirPrediction)
{
  // The fixed seed keeps the coefficients the same from run to run, so a failing degree can be
  // reproduced.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> coef(-1, 1);
  for (int degree = 1; degree <= 63; ++degree) {
    std::vector<double> coefs(degree + 1);
    for (double& c : coefs)
      c = coef(gen);
    for (EvalType t : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY})
      expectPoly(coefs, t, 1e-6, "degree " + std::to_string(degree) + " type " + std::to_string(t));
  }
}

TEST_F(FunctionEvaluatorPolyTest, SparsePolynomials)
{
  std::vector<std::vector<double>> polys;
  for (int degree : {2, 6, 14, 21, 31, 63}) {
    // Two polynomials per degree n: x^n, then -3x^n - 0.5. The first push_back stores a copy, so
    // changing p afterwards leaves it intact.
    std::vector<double> p(degree + 1, 0.0);
    p[degree] = 1;
    polys.push_back(p);
    p[0] = -0.5;
    p[degree] = -3;
    polys.push_back(p);
  }
  for (const auto& p : polys)
    for (EvalType t : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY})
      expectPoly(p, t, 1e-6,
                 "degree " + std::to_string(p.size() - 1) + " lead " + std::to_string(p.back()) +
                     " type " + std::to_string(t));
}

TEST_F(FunctionEvaluatorPolyTest, ConstantPolynomialIsAFreshEncryptionAtTheInputChainIndex)
{
  for (EvalType t : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
    CTile c = sim.encrypt(xs, top - 3);
    // The 1e-11 term counts as zero, which makes this the constant 5. Keeping it would shift the
    // slot with x = 1 by 1e-11, more than the 1e-12 allowed. Starting three below the top shows
    // that the result takes the input's index and not the top one.
    fe.polyEvalInPlace(c, {5, 1e-11}, t);
    EXPECT_EQ(top - 3, c.getChainIndex()) << t;
    testutil::expectNear(std::vector<double>(8, 5), sim.decrypt(c), 1e-12);
  }
}

TEST_F(FunctionEvaluatorPolyTest, PatersonStockmeyerSplitsAndLeadingCoefficientsNearMinusOne)
{
  // (n: k, m)
  const std::vector<std::array<int, 3>> table = {{2, 1, 2},  {3, 1, 2},   {4, 1, 3},  {6, 2, 2},
                                                 {7, 2, 3},  {14, 3, 3},  {31, 4, 4}, {63, 6, 4},
                                                 {100, 7, 4}, {127, 8, 5}};
  // sp0 returns m and leaves k in the object, so getK is read after it and each degree gets a new
  // object. In these rows k(2^m - 1) is at least n: degree 7 gives 2 * 7 = 14, degree 100 gives 7
  // * 15 = 105.
  for (const auto& row : table) {
    PatersonStockmeyerHe ps(*sim.he);
    CTile x = sim.encrypt(xs);
    EXPECT_EQ(row[2], ps.sp0(x, row[0])) << row[0];
    EXPECT_EQ(row[1], ps.getK()) << row[0];
  }
  // Degree 6 and 21 equal k(2^m - 1): a leading -1 or -2 would divide by zero
  // in the recursion.
  std::vector<double> p6{0.5, -0.25, 0.1, 0.3, -0.2, 0.7, -1};
  std::vector<double> p21(22, 0.1);
  p21[21] = -2;
  std::vector<double> p21b(p21);
  p21b[21] = -1;
  for (const auto& p : {p6, p21, p21b})
    expectPoly(p, PATERSONSTOCKMAYER, 1e-6, "degree " + std::to_string(p.size() - 1));

  // Horner: one product more than the degree, also for a constant.
  PatersonStockmeyerHe ps(*sim.he);
  CTile h = ps.horner(sim.encrypt(xs), {0.25});
  EXPECT_EQ(top - 1, h.getChainIndex());
  testutil::expectNear(std::vector<double>(8, 0.25), sim.decrypt(h), 1e-12);
  // Degree 6, hence seven products and seven chain indexes.
  h = ps.horner(sim.encrypt(xs), p6);
  EXPECT_EQ(top - 7, h.getChainIndex());
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(static_cast<double>(polyval(p6, xs[i])), sim.decrypt(h)[i], 1e-9);

  EXPECT_EQ(std::string("Can't evaluate a zero polynomial (all coefficients are smaller than "
                        "1e-10) to a CTile: the result will be a clear-text zero"),
            errorOf<std::runtime_error>([&] {
              PatersonStockmeyerHe ps(*sim.he);
              ps.sp(sim.encrypt(xs), {0, 1e-11, 0, 0});
            }));
}

TEST_F(FunctionEvaluatorPolyTest, PolyEvalKeepsItsSourceAndCompositionChains)
{
  CTile src = sim.encrypt(xs);
  CTile res(*sim.he);
  fe.polyEval(res, src, {1, 2, 3, 4}, PATERSONSTOCKMAYER);
  testutil::expectNear(xs, sim.decrypt(src), 0);
  EXPECT_EQ(top, src.getChainIndex());
  // Slot 7 holds x = 1, where the value is the sum of the coefficients, 1 + 2 + 3 + 4 = 10.
  EXPECT_NEAR(10, sim.decrypt(res)[7], 1e-9);

  // (x^2 + 1) then 2y: 2x^2 + 2.
  fe.compositePolynomialEvaluation(res, src, {{1, 0, 1}, {0, 2}}, MIN_DEPTH);
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(2 * xs[i] * xs[i] + 2, sim.decrypt(res)[i], 1e-9);
}

TEST_F(FunctionEvaluatorPolyTest, DegreeThreeAndMonomialChecks)
{
  CTile c = sim.encrypt(xs);
  FunctionEvaluator::deg3PolyEvalInPlace(c, {1, 2, 3, 4});
  EXPECT_EQ(top - 2, c.getChainIndex());
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(static_cast<double>(polyval({1, 2, 3, 4}, xs[i])), sim.decrypt(c)[i], 1e-9);

  // The degree is judged by the number of coefficients: five mean degree 4.
  EXPECT_EQ("Expecting polynomial of degree 3 or lower", errorOf<std::runtime_error>([&] {
              FunctionEvaluator::deg3PolyEvalInPlace(c, {1, 2, 3, 4, 5});
            }));
  // Four coefficients are not enough by themselves, since a leading one of 1e-31 leaves no real
  // cubic term.
  EXPECT_EQ("Expecting non negligent coefficient for monom of degree 3",
            errorOf<std::runtime_error>(
                [&] { FunctionEvaluator::deg3PolyEvalInPlace(c, {1, 2, 3, 1e-31}); }));

  // The index is the degree, with x itself at 1. Four entries cover degrees 0 to 3, so 4 lies past
  // the end, and degree 0 is refused as well.
  std::vector<CTile> store(4, CTile(*sim.he));
  store[1] = sim.encrypt(xs);
  EXPECT_THROW(fe.computeMonomial(0, store, 1), assert_error);
  EXPECT_THROW(fe.computeMonomial(4, store, 1), assert_error);

  std::vector<double> coefs{1, 1, 1};
  // Turns p(x) into p(2x) by multiplying the coefficient of x^i by 2^i: 1, 2, 4. The call after it
  // scales the result, so the three coefficients are halved alike.
  fe.scalePolyInput(coefs, 2);
  EXPECT_EQ((std::vector<double>{1, 2, 4}), coefs);
  fe.scalePolyRes(coefs, 0.5);
  EXPECT_EQ((std::vector<double>{0.5, 1, 2}), coefs);
}
