/*
 * Exercises polynomial approximations of the sign and the functions built on them: comparison,
 * absolute value, sigmoid, ReLU, GELU and plain polynomial evaluation. Each test encrypts a short
 * vector, runs an evaluator call on it and compares the decrypted slots with the same formula in
 * plain doubles. Where depth matters, the chain index left on the tile is compared with the
 * fixture's starting index, so an extra multiplication fails a test even when the values are
 * right. The refusal tests reuse one tile across rejected calls and then check that neither its
 * values nor its chain index moved.
 */
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/SignOptimizer.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using testutil::errorOf;

namespace {

class FunctionEvaluatorSignTest : public ::testing::Test
{
protected:
  // Must stay the first member: the evaluator and the starting chain index below are both
  // initialised from it, and members are built in declaration order.
  testutil::SimContext sim{64, 40};
  FunctionEvaluator fe{*sim.he};
  const int top = sim.he->getTopChainIndex();

  // 32 magnitudes spread geometrically over [2^-bits, 1], positive then negative.
  static std::vector<double> spread(int bits)
  {
    std::vector<double> v;
    // The exponent climbs evenly from -bits at i = 0 to 0 at i = 31, so both 2^-bits and 1 are
    // hit; small magnitudes, the hard ones for a sign, get as many points as large ones.
    for (int i = 0; i < 32; ++i)
      v.push_back(std::pow(2.0, -bits * (1 - i / 31.0)));
    // Only the first 32 entries are read while the vector grows. The negation makes a temporary,
    // so a reallocation inside push_back cannot disturb it.
    for (int i = 0; i < 32; ++i)
      v.push_back(-v[i]);
    return v;
  }

  // Runs over the inputs, so ys must hold at least as many values and further slots are ignored.
  // An input of 0 would be held to -1, which is why the grids passed here contain no zero.
  static double maxErrToSign(const std::vector<double>& xs, const std::vector<double>& ys)
  {
    double worst = 0;
    for (size_t i = 0; i < xs.size(); ++i)
      worst = std::max(worst, std::abs(ys[i] - (xs[i] > 0 ? 1 : -1)));
    return worst;
  }
};

} // namespace

TEST_F(FunctionEvaluatorSignTest, CompositeSignAccuracyAndDepth)
{
  struct Case
  {
    int gRep, fRep, bits;
    double maxErr;
  };
  // The second bound is the rounded 1.4e-6 of the plain composition (1.405e-6).
  for (const Case& c : std::vector<Case>{{3, 2, 7, 1.9e-5}, {4, 2, 9, 1.41e-6}}) {
    // The extra g step of the second case buys reach: four steps are held to magnitudes down to
    // 2^-9, three only to 2^-7.
    auto xs = spread(c.bits);
    // Scaled by 4: the division by maxAbsVal costs one chain index.
    std::vector<double> scaled(xs);
    for (double& v : scaled)
      v *= 4;
    CTile t = sim.encrypt(scaled);
    fe.signInPlace(t, c.gRep, c.fRep, 4, false);
    // Each g or f step takes three chain indices and the scaling one: 1 + 3 * 5 = 16 for (3, 2)
    // and 1 + 3 * 6 = 19 for (4, 2).
    EXPECT_EQ(top - 1 - 3 * (c.gRep + c.fRep), t.getChainIndex());
    EXPECT_LT(maxErrToSign(xs, sim.decrypt(t)), c.maxErr) << c.gRep << ", " << c.fRep;
  }

  auto xs = spread(8);
  CTile t = sim.encrypt(xs);
  fe.compositeRemezDepth12SignInPlace(t, 1, false);
  // With a bound of 1 there is no scaling index to pay for, so exactly 12 are used.
  EXPECT_EQ(top - 12, t.getChainIndex());
  EXPECT_LT(maxErrToSign(xs, sim.decrypt(t)), 3e-4);

  CTile b = fe.compositeRemezDepth12Sign(sim.encrypt(xs), 1, true);
  auto ys = sim.decrypt(b);
  // The 0/1 form is (s + 1) / 2, which halves the error: 3e-4 in the +-1 form becomes 1.5e-4,
  // within the 2e-4 allowed here.
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(xs[i] > 0 ? 1 : 0, ys[i], 2e-4);
}

TEST_F(FunctionEvaluatorSignTest, StepsAndBinaryForms)
{
  // The reference here is the plain polynomial, not the true sign, so the tolerance can be 1e-12
  // and a zero input is allowed.
  const std::vector<double> xs{0.3, -0.6, 0.9, 0};
  // f3 alone, in the +-1 form.
  CTile f = fe.sign(sim.encrypt(xs), 0, 1, 1, false);
  EXPECT_EQ(top - 3, f.getChainIndex());
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(SignOptimizer::fPoly(xs[i]), sim.decrypt(f)[i], 1e-12);

  // With fRep = 0 the last g step gives the 0/1 form; with fRep > 0 every g
  // step stays in the +-1 form.
  CTile g = fe.sign(sim.encrypt(xs), 2, 0, 1, true);
  CTile gf = fe.sign(sim.encrypt(xs), 1, 1, 1, true);
  for (size_t i = 0; i < xs.size(); ++i) {
    EXPECT_NEAR((SignOptimizer::sign(xs[i], 2, 0) + 1) / 2, sim.decrypt(g)[i], 1e-12);
    EXPECT_NEAR((SignOptimizer::sign(xs[i], 1, 1) + 1) / 2, sim.decrypt(gf)[i], 1e-12);
  }

  // g1 by the degree-3 route, two chain indices.
  CTile g1 = sim.encrypt(xs);
  // Worked value for 0.3: (2126 * 0.3 - 1359 * 0.027) / 1024 = 601.107 / 1024, about 0.587.
  fe.signGiant(g1, 1, false);
  EXPECT_EQ(top - 2, g1.getChainIndex());
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR((2126 * xs[i] - 1359 * std::pow(xs[i], 3)) / 1024, sim.decrypt(g1)[i], 1e-12);

  CTile c = sim.encrypt(xs);
  EXPECT_EQ("Giant step functions for sign (g1, g2, ...) supported only for index 1 or 3 (i.e. g1 "
            "or g3)",
            errorOf<std::runtime_error>([&] { fe.signGiant(c, 2, false); }));
  EXPECT_EQ("baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)",
            errorOf<std::runtime_error>([&] { fe.signBaby(c, 1, false); }));
}

TEST_F(FunctionEvaluatorSignTest, ComparisonAndAbsoluteValue)
{
  CTile a = sim.encrypt({3, 1, 2, -1});
  CTile b = sim.encrypt({1, 3, 2, -1});
  // The bound of 4 applies to the difference of the operands, here 2, -2, 0 and 0. Equal operands
  // give 0.5, halfway between the two answers. The tile a is used again below, so the call has to
  // leave it unchanged.
  CTile cmp = fe.compare(a, b, 4, 2, 4);
  testutil::expectNear({1, 0, 0.5, 0.5}, sim.decrypt(cmp, 4), 1e-3);

  // A plaintext operand.
  PTile p(*sim.he);
  sim.enc->encode(p, std::vector<double>(64, 2.0));
  // The last slot now compares -1 with 2: the difference -3 is still within the bound of 4 and
  // gives 0.
  CTile cmpPlain = fe.compare(a, p, 4, 2, 4);
  testutil::expectNear({1, 0, 0.5, 0}, sim.decrypt(cmpPlain, 4), 1e-3);

  CTile abs = fe.abs(sim.encrypt({0.5, -0.25, -0.75, 0}), 4, 2, 1);
  testutil::expectNear({0.5, 0.25, 0.75, 0}, sim.decrypt(abs, 4), 1e-3);
}

TEST_F(FunctionEvaluatorSignTest, RefusedArgumentsLeaveTheTileAsItWas)
{
  const std::vector<double> xs{0.5, -0.5};
  const std::string invalidReps = "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.";
  const double nan = std::nan("");
  // A single zero count is legal, as the calls with (0, 1) and (2, 0) above show; what is refused
  // is no step at all or a negative count.
  for (auto [g, f] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 2}, {2, -1}}) {
    CTile c = sim.encrypt(xs);
    EXPECT_EQ(invalidReps,
              errorOf<std::invalid_argument>([&] { fe.signInPlace(c, g, f, 1, false); }));
    EXPECT_EQ(top, c.getChainIndex());
  }
  // NaN needs its own case because every ordered comparison with it is false, so a test such as
  // bound <= 0 would not catch it.
  for (double bound : {0.0, -2.0, nan, double(INFINITY)}) {
    // One tile goes through all six refused calls, so a call that scaled or multiplied it before
    // checking the bound would show in the two checks that follow them.
    CTile c = sim.encrypt(xs);
    EXPECT_THROW(fe.signInPlace(c, 1, 1, bound, false), std::invalid_argument) << bound;
    EXPECT_THROW(fe.compareInPlace(c, sim.encrypt(xs), 1, 1, bound), std::invalid_argument);
    EXPECT_THROW(fe.compositeRemezDepth12SignInPlace(c, bound, false), std::invalid_argument);
    EXPECT_THROW(fe.sigmoidBySignScaled(c, bound), std::invalid_argument);
    EXPECT_THROW(fe.geluBySigmoid(c, bound), std::invalid_argument);
    EXPECT_THROW(fe.reluBySign15(c, bound), std::invalid_argument);
    EXPECT_EQ(top, c.getChainIndex());
    testutil::expectNear(xs, sim.decrypt(c, 2), 0);
  }
  EXPECT_EQ("FunctionEvaluator::signInPlace: \"maxAbsVal\" must be finite and strictly positive, "
            "while the given \"maxAbsVal\" is 0.",
            errorOf<std::invalid_argument>([&] {
              CTile c = sim.encrypt(xs);
              fe.signInPlace(c, 1, 1, 0, false);
            }));

  // Built with the same parameters as the fixture's context, so the refusal can only come from the
  // tile belonging to a different context.
  testutil::SimContext other(64, 40);
  CTile c = sim.encrypt(xs);
  EXPECT_THROW(fe.compareInPlace(c, other.encrypt(xs), 1, 1, 1), std::invalid_argument);
  testutil::expectNear(xs, sim.decrypt(c, 2), 0);
  EXPECT_EQ(top, c.getChainIndex());
}

TEST_F(FunctionEvaluatorSignTest, Activations)
{
  CTile s3 = sim.encrypt({0, 4});
  fe.sigmoid3InPlace(s3);
  // The cubic is taken at x / 8, so 4 becomes 0.5: 0.5 + 0.60048 - 0.1019525 = 0.9985275, the
  // 0.99853 of the next check.
  testutil::expectNear({0.5, 0.5 + 1.20096 * 0.5 - 0.81562 * 0.125}, sim.decrypt(s3, 2), 1e-9);
  EXPECT_NEAR(0.99853, sim.decrypt(s3)[1], 1e-5);

  // The degree-7 table is applied at -x/8: at 8 it is evaluated at -1.
  CTile s7(*sim.he);
  fe.sigmoid(s7, sim.encrypt({8}), SIGMOID_DEGREE_7_POLYNOMIAL);
  // At -1 the polynomial reduces to the alternating sum of its coefficients, taken from the
  // constant term upwards.
  double at7 = 0;
  for (size_t i = 0; i < FunctionEvaluator::sig7Coeffs.size(); ++i)
    at7 += FunctionEvaluator::sig7Coeffs[i] * std::pow(-1.0, static_cast<double>(i));
  EXPECT_NEAR(at7, sim.decrypt(s7)[0], 1e-9);

  CTile s9 = sim.encrypt({-3, 0, 3});
  fe.sigmoidInPlace(s9, SIGMOID_DEGREE_9_POLYNOMIAL);
  testutil::expectNear({1 / (1 + std::exp(3)), 0.5, 1 / (1 + std::exp(-3))}, sim.decrypt(s9, 3),
                       0.01);

  // B(A(x)) is within 0.0019 of +-0.5 for 0.05 <= |x| <= 1.
  const std::vector<double> rx{5, -5, 0, 8, -10};
  CTile relu = sim.encrypt(rx);
  // Dividing by the bound of 10 gives 0.5, -0.5, 0, 0.8 and -1, all inside the range where the
  // approximation holds or exactly zero. Its error is multiplied by x, hence a tolerance
  // proportional to |x|: 0.0095 at 5, and only 1e-9 at 0.
  fe.reluBySign15(relu, 10);
  auto ry = sim.decrypt(relu);
  for (size_t i = 0; i < rx.size(); ++i)
    EXPECT_NEAR(std::max(rx[i], 0.0), ry[i], 0.0019 * std::abs(rx[i]) + 1e-9) << rx[i];

  std::vector<double> xs{-3, -1, 0, 0.5, 2};
  CTile gelu = sim.encrypt(xs);
  fe.geluBySigmoid(gelu, FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE);
  // The reference is x times the sigmoid of 1.702 x, not the exact GELU. The tolerance again grows
  // with |x|, from 1e-9 at 0 to 0.088 at 2.
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(xs[i] / (1 + std::exp(-1.702 * xs[i])), sim.decrypt(gelu)[i],
                0.044 * std::abs(xs[i]) + 1e-9);

  CTile p = sim.encrypt({0.5, -1});
  // Coefficients run from the constant upwards: 1 + 2x + 3x^2 + 4x^3 is 3.25 at 0.5 and -2 at -1.
  FunctionEvaluator::evalProductOfPolyDeg4Or3(p, {{1, 2, 3, 4}});
  testutil::expectNear({1 + 1 + 0.75 + 0.5, 1 - 2 + 3 - 4}, sim.decrypt(p, 2), 1e-9);
  // The first polynomial is the one just accepted, so adding the second causes the refusal, and it
  // must come before the tile is touched.
  CTile q = sim.encrypt({0.5, -1});
  EXPECT_THROW(FunctionEvaluator::evalProductOfPolyDeg4Or3(q, {{1, 2, 3, 4}, {1, 2, 3, 4, 2}}),
               std::runtime_error);
  EXPECT_EQ(top, q.getChainIndex());
  testutil::expectNear({0.5, -1}, sim.decrypt(q, 2), 0);
}

TEST_F(FunctionEvaluatorSignTest, CompositeRemezSignKeepsItsStatedBoundsOnAFineGrid)
{
  // 64 slots per tile: 32 magnitudes and their negatives, over consecutive sub-ranges,
  // so that the whole grid is 1024 magnitudes spread geometrically over [2^-9, 1].
  double worstBelow8 = 0, worstAbove8 = 0;
  const int chunks = 32;
  for (int k = 0; k < chunks; ++k) {
    std::vector<double> xs;
    // The position k * 32 + i runs from 0 to 1023 over all chunks, so the exponent goes from -9 to
    // 0 without a gap or repeat between tiles.
    for (int i = 0; i < 32; ++i)
      xs.push_back(std::pow(2.0, -9 * (1 - (k * 32 + i) / (chunks * 32 - 1.0))));
    for (int i = 0; i < 32; ++i)
      xs.push_back(-xs[i]);
    const std::vector<double> ys = sim.decrypt(fe.compositeRemezDepth12Sign(sim.encrypt(xs), 1, false));
    for (size_t i = 0; i < xs.size(); ++i) {
      const double err = std::abs(ys[i] - (xs[i] > 0 ? 1 : -1));
      // Binds to one of the two maxima, so the update below writes straight into it. A magnitude
      // of exactly 2^-8 counts as above; 114 of the 1024 magnitudes fall below.
      double& worst = std::abs(xs[i]) >= std::pow(2.0, -8) ? worstAbove8 : worstBelow8;
      worst = std::max(worst, err);
    }
  }
  EXPECT_LT(worstBelow8, 0.14);
  EXPECT_GT(worstBelow8, 0.1); // the bound once promised here does not hold
  EXPECT_LT(worstAbove8, 3e-4);
}

TEST_F(FunctionEvaluatorSignTest, RefusesNonFiniteCoefficientsNamingTheirIndex)
{
  CTile c = sim.encrypt({0.5, -0.25});
  // Taken before any refused call and compared for exact equality at the end, so one snapshot
  // covers every call in the loops.
  const std::vector<double> before = sim.decrypt(c);
  for (double bad : {double(NAN), double(INFINITY), -double(INFINITY)}) {
    const std::vector<double> coefs{0.5, bad, 0.25};
    for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
      const std::string msg = errorOf<std::invalid_argument>([&] { fe.polyEvalInPlace(c, coefs, type); });
      EXPECT_NE(msg.find("coefficient 1 is"), std::string::npos) << msg;
      // This call takes no tile, so the coefficients must be checked here too and not only on the
      // evaluation path.
      EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth(coefs, type), std::invalid_argument);
      CTile res(*sim.he);
      EXPECT_THROW(fe.polyEval(res, c, coefs, type), std::invalid_argument);
    }
    // A non-finite leading coefficient used to be taken for a negligible one.
    EXPECT_THROW(fe.polyEvalInPlace(c, {0.5, 1, bad}, MIN_DEPTH), std::invalid_argument);
    EXPECT_THROW(FunctionEvaluator::deg3PolyEvalInPlace(c, {0, 1, 0, bad}), std::invalid_argument);
  }
  EXPECT_EQ(sim.decrypt(c), before);
}
