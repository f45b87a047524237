/*
 * Runs the encrypted functions of TTFunctionEvaluator on a small tensor spread over four tiles and
 * compares them with PlainPolyApprox or with exact values. Sign, ReLU, GELU, inverses, products
 * and polynomials are covered, the last with plain and with encrypted coefficients. Besides
 * values, the tests follow the chain index, the number of conjugations and the state of unused
 * slots. Refused arguments must leave the input ciphertext unchanged, and a separate test without
 * the fixture covers bootstrapping ahead of sign steps.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/evaluator/PlainPolyApprox.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using testutil::errorOf;

namespace {

// Shared context, encoder and evaluator for the tests below. The context has to stay the first
// member: members are initialised in declaration order, and both the encoder and the evaluator are
// built from it. The 8 slots match one tile of 4 x 2, so a 3 x 3 tensor takes 1 x 2 tiles, with
// row 3 unused in both and one column unused in the second.
class TTFunctionEvaluatorTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = testutil::mockup(8, 40);
  TTEncoder enc{*he};
  TTFunctionEvaluator tfe{*he};
  // A 3 x 3 tensor in tiles of 4 x 2: four tiles, some slots unused.
  const TTShape shape = TTShape({4, 2});

  DoubleTensor values(const std::vector<double>& v) const
  {
    DoubleTensor t({3, 3});
    t.init({3, 3}, v);
    return t;
  }

  CTileTensor encrypt(const DoubleTensor& v) const
  {
    CTileTensor c(*he);
    enc.encodeEncrypt(c, shape, v);
    return c;
  }

  // Decrypts and compares element by element. A size mismatch ends only this helper, since ASSERT
  // returns from the current function, and the calling test goes on.
  void expectNear(const CTileTensor& c, const DoubleTensor& expected, double eps,
                  const std::string& what = "") const
  {
    DoubleTensor got = enc.decryptDecodeDouble(c);
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (int i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got.at(i), expected.at(i), eps) << what << " at " << i;
  }

  // Inputs with both signs and magnitudes from 0.05 to 0.9, so they fit a bound of 1 without
  // scaling.
  const DoubleTensor xs = values({0.3, -0.3, 0.05, -0.8, 0.9, -0.05, 0.5, -0.6, 0.2});
};

} // namespace

TEST_F(TTFunctionEvaluatorTest, ParsesCompositionStrings)
{
  struct Case
  {
    const char* text;
    std::vector<std::pair<std::string, int>> components; // name+index, depth
    std::vector<int> depths;
  };
  // One digit is read after the letter, so g31 yields g3. The parser accepts letters it has no
  // polynomial for, such as x; those are refused at evaluation. The depth is the number of levels
  // a component needs, for example 2 for g1 and 3 for g3.
  const std::vector<Case> cases = {
      {"g3_g3_f3", {{"g", 3}, {"g", 3}, {"f", 3}}, {3, 3, 3}},
      {"g1_f3", {{"g", 1}, {"f", 3}}, {2, 3}},
      {"g31", {{"g", 3}}, {3}},
      {"g0", {{"g", 0}}, {1}},
      {"x3_g3", {{"x", 3}, {"g", 3}}, {3, 3}},
  };
  for (const Case& c : cases) {
    auto list = TTFunctionEvaluator::getCompositionList(c.text);
    ASSERT_EQ(list.size(), c.components.size()) << c.text;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].name, c.components[i].first) << c.text;
      EXPECT_EQ(list[i].index, c.components[i].second) << c.text;
      EXPECT_EQ(list[i].depth, c.depths[i]) << c.text;
    }
  }
  // Empty components and a missing index are errors, wherever in the string they occur.
  for (const char* bad : {"", "g3_", "g3__f3", "g", "_g3"})
    EXPECT_THROW(TTFunctionEvaluator::getCompositionList(bad), std::invalid_argument) << bad;
}

TEST_F(TTFunctionEvaluatorTest, CompositionSignAndGeluMatchThePlainTwins)
{
  CTileTensor sign = encrypt(xs);
  tfe.signByGiantBabyCompositionInPlace(sign, "g3_g3_f3", true);
  // The plain function gets the same approximation steps, so the two agree even where the
  // polynomial is still far from the true sign, as for 0.05.
  DoubleTensor plainSign = xs;
  PlainPolyApprox::signByGiantBabyComposition(plainSign, "g3_g3_f3", true);
  expectNear(sign, plainSign, 1e-3, "sign");

  CTileTensor gelu = encrypt(xs);
  tfe.geluBySigmoid(gelu, 2, "g3_g3_f3");
  DoubleTensor plainGelu = xs;
  PlainPolyApprox::geluBySigmoid(plainGelu, 2, "g3_g3_f3");
  expectNear(gelu, plainGelu, 1e-3, "gelu");

  CTileTensor relu = encrypt(xs);
  // The bounds are -0.8 and 0.9 and the larger magnitude does the scaling, which is why the plain
  // version is called with 0.9.
  tfe.relu(relu, -0.8, 0.9);
  DoubleTensor plainRelu = xs;
  PlainPolyApprox::reluBySign15(plainRelu, 0.9);
  expectNear(relu, plainRelu, 1e-3, "relu");

  // An unknown letter fails at its component; a malformed string before any change.
  CTileTensor c = encrypt(xs);
  EXPECT_TRUE(errorOf([&] { tfe.signByGiantBabyCompositionInPlace(c, "x3_g3", false); })
                  .find("contains an unknown sign polynomial x") != std::string::npos);
  EXPECT_THROW(tfe.signByGiantBabyCompositionInPlace(c, "g3_", false), std::invalid_argument);
  EXPECT_THROW(tfe.geluBySigmoid(c, 1, "g3__f3"), std::invalid_argument);
  // The unknown x is the first component, so that call fails before any step has altered c, and a
  // single comparison covers the three refusals.
  expectNear(c, xs, 1e-9, "unchanged");
}

TEST_F(TTFunctionEvaluatorTest, SignClearsImaginaryPartsOnFiveStepCycles)
{
  struct Case
  {
    int gRep, fRep;
    int clears;
  };
  // The expected clears follow (gRep + fRep + 1) / 5 in whole numbers: 4 and 5 steps give 1, 4 + 3
  // = 7 steps give 1, and 9 steps give 2.
  const std::vector<Case> cases = {{0, 0, 0}, {4, 0, 1}, {5, 0, 1}, {9, 0, 2}, {4, 3, 1}};
  const DoubleTensor small = values({0.3, -0.3, 0.5, -0.8, 0.9, -0.5, 0.5, -0.6, 0.2});
  // The dry-run context counts the conjugations that clearing takes.
  auto dry = testutil::dryRun(8, 80);
  TTFunctionEvaluator dryFe(*dry);
  for (const Case& c : cases) {
    CTileTensor counted(*dry);
    TTEncoder(*dry).encodeEncrypt(counted, shape, small);
    // Counting begins after the encryption so that only operations of the sign itself are
    // recorded.
    dry->startOperationCountTrack();
    dryFe.signInPlace(counted, c.gRep, c.fRep, 1.0, false);
    // Clearing works tile by tile with one conjugation each, so one clear of the whole tensor
    // counts as many conjugations as it has used tiles.
    EXPECT_EQ(dry->getRunStats()->getOperationCount(RunStats::CONJUGATE),
              c.clears * counted.getNumUsedTiles())
        << c.gRep << "," << c.fRep;
    CTileTensor x = encrypt(small);
    tfe.signInPlace(x, c.gRep, c.fRep, 1.0, false);
    // With zero steps only the conjugation count is checked.
    if (c.gRep + c.fRep > 0) {
      DoubleTensor expected = small;
      for (int i = 0; i < expected.size(); ++i)
        expected.at(i) = PlainPolyApprox::approxSign(expected.at(i), c.gRep, c.fRep, false);
      expectNear(x, expected, 1e-6);
    }
  }

  // The 0/1 form and the comparison with a plain tensor.
  CTileTensor a = encrypt(xs);
  PTileTensor b(*he);
  enc.encode(b, shape, values({0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Since b is zero, the comparison reduces to the 0/1 sign of a itself: near 1 where a is larger,
  // near 0 where b is.
  CTileTensor t = tfe.compare(a, b, 4, 2, 1.0);
  DoubleTensor expected = xs;
  for (int i = 0; i < expected.size(); ++i)
    expected.at(i) = PlainPolyApprox::approxSign(xs.at(i), 4, 2, true);
  expectNear(t, expected, 1e-6, "compare");
}

TEST_F(TTFunctionEvaluatorTest, RefusedBoundsLeaveTheTensorUnchanged)
{
  CTileTensor c = encrypt(xs);
  EXPECT_EQ(errorOf([&] { tfe.goldschmidtInverseSqrt(c, 3, 0); }),
            "1/sqrt approximation failed: the given maxAbsVal (0.000000) is not positive.");
  EXPECT_EQ(errorOf([&] { tfe.inverse(c, -1, 3); }),
            "inverse() failed: absUpperBound must be strictly positive. The given value is "
            "-1.000000.");
  // The bound divides the input, so zero, negative, NaN and infinite values are refused before the
  // ciphertext is scaled.
  for (double bad : {0.0, -2.0, double(NAN), double(INFINITY)}) {
    EXPECT_THROW(tfe.signInPlace(c, 3, 1, bad, false), std::invalid_argument);
    EXPECT_THROW(tfe.compare(c, c, 3, 1, bad), std::invalid_argument);
    if (!(bad < 0)) { // only the larger magnitude of the two bounds divides
      EXPECT_THROW(tfe.relu(c, -bad, bad), std::invalid_argument);
    }
    EXPECT_THROW(tfe.sigmoidBySignScaled(c, bad, "f3"), std::invalid_argument);
  }
  // The exception type depends on the size: no coefficients give out_of_range, a lone constant
  // gives runtime_error. Callers that catch one will not catch the other.
  EXPECT_THROW(tfe.polyEvalInPlace(c, {}, MIN_DEPTH), std::out_of_range);
  EXPECT_THROW(tfe.polyEvalInPlace(c, {0.5}, MIN_DEPTH), std::runtime_error);
  // Three points have indices 0 to 2, so index 3 is out of range.
  EXPECT_THROW(tfe.computeLagrangeBasis(c, c, {0, 1, 2}, 3), std::invalid_argument);
  // The number of points must be 2^k + 1, such as 2, 3 or 5; four points fail this and none at all
  // get their own message.
  EXPECT_EQ(errorOf([&] { tfe.computeLagrangeBasis(c, c, {0, 1, 2, 3}, 0); }),
            "we don't support non powers of 2 right now");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.computeLagrangeBasis(c, c, {}, 0); }),
            "computeLagrangeBasis: no data points were given; expected 2^k + 1 points (k >= 0)");
  EXPECT_THROW(tfe.polyEvalInPlace(c, {0, 1, double(NAN)}, MIN_DEPTH), std::invalid_argument);
  std::vector<CTileTensor> none;
  EXPECT_THROW(tfe.multiplyMany(c, none), std::invalid_argument);
  // A single comparison after the refusals is enough, because any partial change to c would remain
  // visible here.
  expectNear(c, xs, 1e-9);

  // A second context with equal settings is still a different one, and ciphertexts of the two must
  // not be mixed.
  auto other = testutil::mockup(8, 40);
  CTileTensor foreign(*other);
  TTEncoder(*other).encodeEncrypt(foreign, shape, xs);
  EXPECT_THROW(tfe.compare(c, foreign, 3, 1, 1), std::invalid_argument);
  expectNear(c, xs, 1e-9);
}

TEST_F(TTFunctionEvaluatorTest, InversesMatchThePlainTwins)
{
  const DoubleTensor pos = values({0.5, 1, 2, 3, 0.25, 1.5, 3.5, 0.75, 2.5});
  CTileTensor inv = encrypt(pos);
  // The bounds 0.2 and 4 enclose the inputs, which run from 0.25 to 3.5.
  tfe.inversePositive(inv, 0.2, 4, 8);
  DoubleTensor plainInv = pos;
  PlainPolyApprox::goldschmidtInversePositive(plainInv, 0.2, 4, 8);
  expectNear(inv, plainInv, 1e-6, "inversePositive");

  CTileTensor isq = encrypt(pos);
  tfe.goldschmidtInverseSqrt(isq, 6, 4);
  DoubleTensor plainIsq = pos;
  PlainPolyApprox::goldschmidtInverseSqrt(plainIsq, 6, 4);
  expectNear(isq, plainIsq, 1e-6, "inverse sqrt");
  // Also compares the plain version with the exact root, since agreement between the two versions
  // alone would not show that they converge.
  for (int i = 0; i < pos.size(); ++i)
    EXPECT_NEAR(plainIsq.at(i), 1 / std::sqrt(pos.at(i)), 1e-3);

  // Inputs of both signs: inverse takes a bound on the magnitude, here 4, and has to keep the
  // sign, so -2.5 becomes -0.4.
  CTileTensor neg = encrypt(values({-2, 2, -1, 1, -3, 3, -0.5, 0.5, -2.5}));
  tfe.inverse(neg, 4, 10);
  expectNear(neg, values({-0.5, 0.5, -1, 1, -1 / 3.0, 1 / 3.0, -2, 2, -0.4}), 1e-3, "inverse");

  CTileTensor same = encrypt(xs);
  // Zero iterations hand back the input itself, not a first estimate of the inverse.
  tfe.inverseWithoutScaling(same, 0);
  expectNear(same, xs, 1e-9, "no iterations");
}

TEST_F(TTFunctionEvaluatorTest, MultiplyManyPairsFactorsOfOneChainIndex)
{
  const DoubleTensor f = values({1, 2, 0.5, 1, 1, 1, 2, 1, 0.5});
  std::vector<CTileTensor> four(4, encrypt(f));
  CTileTensor out(*he);
  const int ci = four[0].getChainIndex();
  tfe.multiplyMany(out, four);
  // Four factors are multiplied as two pairs and then once more, which costs 2 levels; one after
  // the other they would cost 3.
  EXPECT_EQ(out.getChainIndex(), ci - 2);
  DoubleTensor p4 = f;
  for (int i = 0; i < p4.size(); ++i)
    p4.at(i) = std::pow(f.at(i), 4);
  expectNear(out, p4, 1e-9);

  // The factors sit at ci, ci - 1 and ci - 5. Multiplying the two higher ones first gives ci - 2,
  // and joining the lowest then gives ci - 6. Starting with the lowest would end one level deeper,
  // at ci - 7.
  std::vector<CTileTensor> mixed = {encrypt(f), encrypt(f), encrypt(f)};
  mixed[1].setChainIndex(ci - 1);
  mixed[2].setChainIndex(ci - 5);
  tfe.multiplyMany(out, mixed);
  EXPECT_EQ(out.getChainIndex(), ci - 6);

  std::vector<CTileTensor> one = {encrypt(f)};
  tfe.multiplyMany(out, one);
  // A single factor is passed on without a multiplication and keeps its chain index.
  EXPECT_EQ(out.getChainIndex(), ci);
  expectNear(out, f, 1e-12);
}

TEST_F(TTFunctionEvaluatorTest, LagrangeBasisAndPolynomials)
{
  CTileTensor src = encrypt(values({0, 1, 2, 0, 1, 2, 0.5, 1.5, 3}));
  CTileTensor res(*he);
  tfe.computeLagrangeBasis(res, src, {0, 1, 2}, 0);
  // The basis polynomial of point 0 is (x - 1)(x - 2) / 2: 1 at 0, 0 at 1 and 2, and away from the
  // points 0.375 at 0.5, -0.125 at 1.5 and 1 at 3.
  DoubleTensor expected = values({1, 0, 0, 1, 0, 0, 0.375, -0.125, 1});
  expectNear(res, expected, 1e-9, "basis of point 0");

  CTileTensor id = encrypt(xs);
  // Coefficients start with the constant term, so {0, 1} is x and must return the input.
  tfe.polyEvalInPlace(id, {0, 1}, MIN_DEPTH);
  expectNear(id, xs, 1e-9, "identity");
  CTileTensor p = encrypt(xs);
  tfe.polyEvalInPlace(p, {0.5, 0, 2}, MIN_DEPTH);
  DoubleTensor q = xs;
  PlainPolyApprox::polyEvalPlainInPlace(q, {0.5, 0, 2});
  expectNear(p, q, 1e-9, "0.5 + 2x^2");

  // The tensor sigmoids agree with the single-tile ones on every tile.
  FunctionEvaluator fe(*he);
  for (SigmoidType type : {SIGMOID_DEGREE_3_POLYNOMIAL, SIGMOID_DEGREE_7_POLYNOMIAL,
                           SIGMOID_DEGREE_9_POLYNOMIAL}) {
    CTileTensor s = encrypt(xs);
    // Copied before the tensor version overwrites s, so both evaluations start from the same
    // ciphertexts.
    CTileTensor perTile = s;
    tfe.sigmoidInPlace(s, type);
    for (int i = 0; i < perTile.getNumUsedTiles(); ++i)
      fe.sigmoidInPlace(perTile.getTileByFlatIndex(i), type);
    expectNear(s, enc.decryptDecodeDouble(perTile), 1e-9, "sigmoid " + std::to_string(type));
  }
}

TEST_F(TTFunctionEvaluatorTest, PolynomialWithEncryptedCoefficients)
{
  // Encrypts one coefficient as a tile with the same value in its 8 slots, so that it multiplies
  // each element of a tile alike.
  auto coef = [&](double v) {
    CTile c(*he);
    enc.getEncoder().encodeEncrypt(c, std::vector<double>(8, v), -1);
    return c;
  };
  struct Case
  {
    std::vector<double> coefs;
    bool normalized;
  };
  const std::vector<Case> cases = {
      {{0.5, -1, 2}, false}, {{0.5, -1, 2}, true}, {{0.25, 3}, false}, {{0.75}, true}, {{0.75}, false}};
  for (const Case& c : cases) {
    std::vector<CTile> tiles;
    for (double v : c.coefs)
      tiles.push_back(coef(v));
    CTileTensor x = encrypt(xs);
    tfe.polyEvalInPlace(x, tiles, c.normalized);
    std::vector<double> full = c.coefs;
    // A normalized polynomial has an implied leading coefficient of 1 that is not among the
    // encrypted ones: {0.5, -1, 2} then means 0.5 - x + 2x^2 + x^3, and {0.75} means 0.75 + x. The
    // plain version needs that 1 written out.
    if (c.normalized)
      full.push_back(1);
    DoubleTensor expected = xs;
    PlainPolyApprox::polyEvalPlainInPlace(expected, full);
    expectNear(x, expected, 1e-9, std::to_string(c.coefs.size()) + " " + std::to_string(c.normalized));
    // Slot 7 of tile 0 (row 3) is unused: it receives no free coefficient.
    EXPECT_NEAR(enc.getEncoder().decryptDecodeDouble(x.getTileByFlatIndex(0))[7], 0, 1e-9);

    // An input whose unused slots are unknown (as a convolution leaves them) is
    // evaluated alike, and its unused slots stay unknown unless the polynomial is a
    // constant, which is masked.
    CTileTensor u = encrypt(xs);
    // The scalar is added to the unused slots too, so they are no longer known to be zero.
    u.addScalar(1.0);
    ASSERT_TRUE(u.getShape().containsUnknownUnusedSlots());
    tfe.polyEvalInPlace(u, tiles, c.normalized);
    DoubleTensor shifted = xs;
    shifted.addScalar(1.0);
    PlainPolyApprox::polyEvalPlainInPlace(shifted, full);
    expectNear(u, shifted, 1e-9, "unknown unused slots");
    // Only {0.75} without the implied leading term is a constant, so it is the one case here that
    // must end with known unused slots.
    EXPECT_EQ(u.getShape().containsUnknownUnusedSlots(), c.coefs.size() >= 2 || c.normalized);
  }
  CTileTensor x = encrypt(xs);
  // Without coefficients there is nothing to evaluate; the call is refused and x keeps its values.
  EXPECT_THROW(tfe.polyEvalInPlace(x, std::vector<CTile>{}, false), std::invalid_argument);
  expectNear(x, xs, 1e-12);
}

TEST(TTFunctionEvaluatorBootstrapTest, BootstrapsOnceAheadOfSignSteps)
{
  // Bootstrappable with automatic bootstrapping off: the sign steps bootstrap the
  // whole tensor ahead (they ask only whether the context bootstraps).
  auto he = testutil::mockup(8, 12, true, 2, false);
  TTEncoder enc(*he);
  TTFunctionEvaluator tfe(*he);
  DoubleTensor x({3, 3});
  x.init({3, 3}, std::vector<double>{0.3, -0.3, 0.5, -0.8, 0.9, -0.5, 0.5, -0.6, 0.2});
  CTileTensor c(*he);
  // Encrypted at chain index 2, which is too low for the 3 levels that g3 takes, so a bootstrap
  // must come first.
  enc.encodeEncrypt(c, TTShape({4, 2}), x, 2);
  tfe.signByGiantBabyCompositionInPlace(c, "g3", false);
  // Bootstrapping lifts the tensor to the context's fixed index and the g3 step then takes 3
  // levels. A bootstrap after the step, or a second one, would end at another index.
  EXPECT_EQ(c.getChainIndex(), he->getChainIndexAfterBootstrapping() - 3);
  // The tiles have to be bootstrapped together; a tile left at another chain index would no longer
  // match the tensor.
  for (int i = 0; i < c.getNumUsedTiles(); ++i)
    EXPECT_EQ(c.getTileByFlatIndex(i).getChainIndex(), c.getChainIndex());

  // At a chain index with room for the step nothing is bootstrapped.
  CTileTensor d(*he);
  enc.encodeEncrypt(d, TTShape({4, 2}), x, 6);
  tfe.signInPlace(d, 1, 0, 1.0, false);
  // From 6 the step leads straight to 6 - 3 = 3, which shows that no bootstrap took place.
  EXPECT_EQ(d.getChainIndex(), 3);
}
