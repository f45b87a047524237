/*
 * Checks the arithmetic of an encrypted decision tree: comparing tiles, negating and adding
 * comparison results, and turning a leaf's score into its output. At depth d the output is the
 * leaf value times the product of (1 - score / i) for i from 1 to d, so score 0 yields the value
 * and scores 1 to d yield 0. The mockup context tracks chain indices and operation counts, from
 * which the tests read the levels and multiplications that a result costs. Refused loads must
 * leave the evaluator as it was, and a refused addition must leave the score as it was.
 */
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

class DTreeDefaultEvaluatorTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = testutil::mockup(16, 20);
  Encoder enc{*he};
  DTreeDefaultEvaluator ev{*he, 1.0, 4, 2};

  CTile encrypt(const std::vector<double>& v) const
  {
    CTile c(*he);
    enc.encodeEncrypt(c, v);
    return c;
  }

  std::shared_ptr<PTile> encode(double v) const
  {
    auto p = std::make_shared<PTile>(*he);
    enc.encode(*p, std::vector<double>(he->slotCount(), v));
    return p;
  }

  std::vector<double> decrypt(const CTile& c, size_t n) const
  {
    auto v = enc.decryptDecodeDouble(c);
    v.resize(n);
    return v;
  }

  // Adds up ciphertext products, products with plaintexts and squares, so 0 means that none of the
  // three ran while counting was on.
  int multiplications() const
  {
    auto stats = he->getRunStats();
    return stats->getOperationCount(RunStats::MULTIPLY_RAW) +
           stats->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW) +
           stats->getOperationCount(RunStats::SQUARE_RAW);
  }

  // The smallest number of levels with 2^levels >= n, which is the depth of a balanced product of
  // n factors: 5 factors need 3 levels.
  static int ceilLog2(int n)
  {
    int levels = 0;
    while ((1 << levels) < n)
      ++levels;
    return levels;
  }
};

} // namespace

TEST_F(DTreeDefaultEvaluatorTest, DepthZeroEncryptsTheLeafValueWithoutMultiplying)
{
  const CTile score = encrypt({3, 1, 0, 2});
  const CTile encrypted = encrypt({7.5, -2, 7.5, -2});
  he->startOperationCountTrack();
  // At depth 0 there is no comparison to add up, so the score's slots must not influence the
  // result. A plaintext leaf value still has to come out as a ciphertext, here at the top chain
  // index.
  CTile fromPlain = ev.computeLeafOutput(score, *encode(-1.25), 0);
  CTile fromCipher = ev.computeLeafOutput(score, encrypted, 0);
  EXPECT_EQ(0, multiplications());
  he->stopOperationCountTrack();
  testutil::expectNear({-1.25, -1.25, -1.25, -1.25}, decrypt(fromPlain, 4), 1e-9);
  testutil::expectNear({7.5, -2, 7.5, -2}, decrypt(fromCipher, 4), 1e-9);
  EXPECT_EQ(he->getTopChainIndex(), fromPlain.getChainIndex());
}

TEST_F(DTreeDefaultEvaluatorTest, DepthOneAndTwoFollowTheirClosedForms)
{
  const std::vector<double> s{0, 1, 2, 0.25, -0.5};
  const CTile score = encrypt(s);
  auto v = encode(3.0);
  const int top = he->getTopChainIndex();

  CTile one = ev.computeLeafOutput(score, *v, 1);
  EXPECT_EQ(top - 1, one.getChainIndex());
  CTile two = ev.computeLeafOutput(score, *v, 2);
  EXPECT_EQ(top - 2, two.getChainIndex());
  std::vector<double> expectOne, expectTwo;
  for (double x : s) {
    expectOne.push_back((1 - x) * 3);
    // At depth 2, score 0.25 gives -0.375 * -5.25 = 1.96875, and score 0 gives -0.5 * -6 = 3, the
    // leaf value.
    expectTwo.push_back(((x - 1) / 2) * ((x - 2) * 3));
  }
  testutil::expectNear(expectOne, decrypt(one, s.size()), 1e-9, "depth 1");
  testutil::expectNear(expectTwo, decrypt(two, s.size()), 1e-9, "depth 2");
}

TEST_F(DTreeDefaultEvaluatorTest, EveryDepthSelectsScoreZeroAtLogarithmicLevels)
{
  const double v = -4.5;
  for (int d = 1; d <= 8; ++d) {
    std::vector<double> scores;
    for (int s = 0; s <= d; ++s)
      scores.push_back(s);
    const CTile score = encrypt(scores);
    double coefficient = 1;
    // The product of (score - i) at score 0 is (-1)^d * d!, which this coefficient of (-1)^d / d!
    // cancels: it is -1/6 at depth 3.
    for (int i = 1; i <= d; ++i)
      coefficient *= -1.0 / i;
    // Factors to multiply: d differences, the leaf value, and the coefficient unless it is 1 or
    // -1. Depth 1 has 2 factors and takes 1 level; depth 3 has 5 and takes 3.
    const int n = d + 1 + (std::abs(std::abs(coefficient) - 1) < 1e-6 ? 0 : 1);
    he->startOperationCountTrack();
    CTile out = ev.computeLeafOutput(score, *encode(v), d);
    // Multiplying d encrypted differences takes d - 1 ciphertext products; the leaf value and the
    // coefficient are plain and are counted elsewhere.
    EXPECT_EQ(d - 1, he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW)) << d;
    he->stopOperationCountTrack();
    EXPECT_EQ(ceilLog2(n), he->getTopChainIndex() - out.getChainIndex()) << "depth " << d;
    std::vector<double> expected(scores.size(), 0.0);
    expected[0] = v;
    testutil::expectNear(expected, decrypt(out, scores.size()), 1e-4,
                         "depth " + std::to_string(d));
  }
}

TEST_F(DTreeDefaultEvaluatorTest, NegationAndScoreAddition)
{
  CTile c = encrypt({0, 1, 0.25});
  testutil::expectNear({1, 0, 0.75}, decrypt(ev.negateCompRes(c), 3), 1e-12);
  // negateCompRes returns a new tile and leaves its argument alone, unlike addScore, which changes
  // its first argument.
  testutil::expectNear({0, 1, 0.25}, decrypt(c, 3), 0);
  CTile score = encrypt({1, 2, 3});
  ev.addScore(score, c);
  testutil::expectNear({1, 3, 3.25}, decrypt(score, 3), 1e-12);
}

TEST_F(DTreeDefaultEvaluatorTest, CompareIsTheFunctionEvaluatorsComparison)
{
  const CTile x = encrypt({0.5, 0.2, -0.3, 0.9});
  const CTile got = ev.compare(x, *encode(0.4));
  const CTile want = FunctionEvaluator(*he).compare(x, *encode(0.4), 4, 2, 1.0);
  // The tolerance is 0: both must give the same numbers with gRep 4, fRep 2 and a maximal
  // difference of 1.0.
  testutil::expectNear(decrypt(want, 4), decrypt(got, 4), 0);
  testutil::expectNear({1, 0, 0, 1}, decrypt(got, 4), 1e-6);
}

// The smallest gaps that the features manager leaves between a mapped value and a
// mapped threshold: half a bin (2/600 with the default target and bin size) and half a
// step among stored thresholds. These figures are the ones the hyper-parameters state.
TEST_F(DTreeDefaultEvaluatorTest, ComparisonAccuracyAtTheMappingsSmallestGaps)
{
  auto he2 = testutil::mockup(16, 40);
  Encoder enc2(*he2);
  struct Case
  {
    int gRep, fRep;
    double gap, lowest, highest;
  };
  const std::vector<Case> cases = {
      {3, 1, 0.01, 1 - 6.3e-3, 1},      // gRep 3 resolves a gap of 0.01
      {3, 1, 2.0 / 600, 0.79, 0.81},    // but not half a default bin
      {4, 1, 2.0 / 600, 1 - 6.3e-3, 1}, // gRep 4 does; fRep 1 leaves its ripple
      {4, 2, 2.0 / 600, 1 - 1e-7, 1 + 1e-7},
      {4, 2, 0.5 / 9, 1 - 1e-7, 1 + 1e-7},
  };
  for (const Case& c : cases) {
    DTreeDefaultEvaluator e(*he2, 1.0, c.gRep, c.fRep);
    // The smallest gap goes first, because the bounds below look at slot 0.
    std::vector<double> xs;
    for (double d : {c.gap, 0.1, 0.5, 0.85})
      xs.push_back(0.1 + d);
    CTile x(*he2);
    enc2.encodeEncrypt(x, xs);
    PTile t(*he2);
    enc2.encode(t, std::vector<double>(he2->slotCount(), 0.1));
    auto up = enc2.decryptDecodeDouble(e.compare(x, t));
    // The same gaps below the threshold mirror around 0.5.
    for (double& v : xs)
      v = 0.2 - v;
    // Each 0.1 + d has become 0.1 - d, the same distance below the threshold of 0.1.
    enc2.encodeEncrypt(x, xs);
    auto down = enc2.decryptDecodeDouble(e.compare(x, t));
    const std::string what = "g" + std::to_string(c.gRep) + " f" + std::to_string(c.fRep) +
                             " gap " + std::to_string(c.gap);
    EXPECT_GE(up[0], c.lowest) << what;
    EXPECT_LE(up[0], c.highest) << what;
    EXPECT_NEAR(1 - up[0], down[0], 1e-9) << what;
    // A comparison takes three levels per step: 18 for gRep 4 and fRep 2.
    EXPECT_EQ(he2->getTopChainIndex() - 3 * (c.gRep + c.fRep), e.compare(x, t).getChainIndex());
  }
}

TEST_F(DTreeDefaultEvaluatorTest, SavesSixteenBytesAndLoadsIntoAnotherContext)
{
  DTreeDefaultEvaluator src(*he, 10.0, 3, 1);
  std::ostringstream out;
  src.save(out);
  // A double of 8 bytes and two integers of 4; the context is not saved, so dst keeps its own.
  EXPECT_EQ(16u, out.str().size());
  auto other = testutil::mockup(16, 8);
  DTreeDefaultEvaluator dst(*other, 1.0, 4, 2);
  std::istringstream in(out.str());
  dst.load(in);
  EXPECT_EQ(10.0, dst.getMaxDiff());
  EXPECT_EQ(3, dst.getGRep());
  EXPECT_EQ(1, dst.getFRep());
  EXPECT_EQ(&dst.getHeContext(), other.get());
}

TEST_F(DTreeDefaultEvaluatorTest, ARefusedLoadLeavesTheEvaluatorAsItWas)
{
  // The constructor takes these values and load refuses them, so saving an evaluator is a way to
  // build bad forms.
  auto form = [](double maxDiff, int gRep, int fRep) {
    std::ostringstream out;
    DTreeDefaultEvaluator(*testutil::mockup(4, 2), maxDiff, gRep, fRep).save(out);
    return out.str();
  };
  const std::string good = form(2.0, 5, 6);
  // In the last form neither step count is negative, yet together they leave no step.
  const std::vector<std::string> bad = {
      good.substr(0, 15),
      form(std::numeric_limits<double>::quiet_NaN(), 4, 2),
      form(std::numeric_limits<double>::infinity(), 4, 2),
      form(0, 4, 2),
      form(1, -1, 2),
      form(1, 4, -3),
      form(1, 0, 0),
  };
  for (const std::string& b : bad) {
    std::istringstream in(b);
    EXPECT_THROW(ev.load(in), std::runtime_error);
    EXPECT_EQ(1.0, ev.getMaxDiff());
    EXPECT_EQ(4, ev.getGRep());
    EXPECT_EQ(2, ev.getFRep());
  }
}

TEST_F(DTreeDefaultEvaluatorTest, RefusesTilesOfAnotherContextAndNegativeDepths)
{
  auto other = testutil::mockup(16, 16);
  CTile foreign(*other);
  Encoder(*other).encodeEncrypt(foreign, std::vector<double>{1, 2});
  CTile mine = encrypt({1, 2});
  CTile score = encrypt({5, 6});
  // Counting starts before the refused calls, so the 0 below shows that the checks come before the
  // multiplications.
  he->startOperationCountTrack();
  EXPECT_THROW(ev.compare(foreign, *encode(1)), std::invalid_argument);
  EXPECT_THROW(ev.compare(mine, foreign), std::invalid_argument);
  EXPECT_THROW(ev.negateCompRes(foreign), std::invalid_argument);
  EXPECT_THROW(ev.addScore(score, foreign), std::invalid_argument);
  EXPECT_THROW(ev.computeLeafOutput(mine, foreign, 3), std::invalid_argument);
  EXPECT_THROW(ev.computeLeafOutput(foreign, *encode(1), 3), std::invalid_argument);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { ev.computeLeafOutput(mine, *encode(1), -1); }),
            "DTreeDefaultEvaluator::computeLeafOutput: depth must not be negative, -1 given");
  EXPECT_THROW(ev.sequenceOfMuls(mine, 3, 2, *encode(1), true, 1.0), std::invalid_argument);
  EXPECT_EQ(0, multiplications());
  he->stopOperationCountTrack();
  testutil::expectNear({5, 6}, decrypt(score, 2), 0);
}
