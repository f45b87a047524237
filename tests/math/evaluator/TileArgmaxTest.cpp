/*
 * Checks three ways to find the largest slot of one encrypted tile on a simulated context of 8
 * slots: bisecting for a threshold, a tournament, and repeated sharpening. Each works in place, so
 * the tile passed in holds the indicator afterwards. The sign parameters are set before each test,
 * and results are compared with loose tolerances wherever the method only approximates.
 */
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"

#include <gtest/gtest.h>

using namespace norvanta;

namespace {

class TileArgmaxTest : public ::testing::Test
{
protected:
  testutil::SimContext sim{8, 250};
  FunctionEvaluator fe{*sim.he};
  MinMaxEvaluator mm{*sim.he, fe, VERBOSITY_NONE};
  void SetUp() override { mm.setSignParameters(6, 2); }
};

} // namespace

TEST_F(TileArgmaxTest, ApproxArgmaxBisectsToAThresholdBelowTheMaximum)
{
  struct Case
  {
    std::vector<double> slots;
    int iterations;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      // Thresholds 0.5, 0.75, 0.875, 0.9375, then back to 0.875: 0.86 stays below.
      {{0.1, 0.9, 0.3, 0.86, 0, 0, 0, 0}, 3, {0, 1, 0, 0.0, 0, 0, 0, 0}},
      {{0.1, 0.9, 0.3, 0, 0, 0, 0, 0}, 3, {0, 1, 0, 0, 0, 0, 0, 0}},
      // One count: the threshold stays at 0.5 when a slot exceeds it, else drops to 0.
      {{0.2, 0.7, 0.6, 0.1, 0, 0, 0, 0}, 0, {0, 1, 1, 0, 0, 0, 0, 0}},
      {{0.2, 0.4, 0.1, 0.1, 0.05, 0.05, 0.05, 0.05}, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    CTile t = sim.encrypt(c.slots);
    mm.approxArgmax(t, c.iterations, 1.0);
    testutil::expectNear(c.expected, sim.decrypt(t), 1e-2);
  }
  // The bound scales the slots first.
  CTile scaled = sim.encrypt({1, 9, 3, 0, 0, 0, 0, 0});
  // Divided by the bound 10, the slots 1, 9, 3 become 0.1, 0.9, 0.3, the same input as the second
  // case above.
  mm.approxArgmax(scaled, 3, 10);
  testutil::expectNear({0, 1, 0, 0, 0, 0, 0, 0}, sim.decrypt(scaled), 1e-2);

  CTile t = sim.encrypt({0.1, 0.9});
  EXPECT_THROW(mm.approxArgmax(t, -1, 1), std::invalid_argument);
  EXPECT_THROW(mm.approxArgmax(t, 2, 0), std::invalid_argument);
  EXPECT_THROW(mm.tournamentArgmax(t, -1), std::invalid_argument);
  EXPECT_THROW(mm.argmax(t, 3, 2, double(INFINITY)), std::invalid_argument);
  // The refused calls must leave the tile as it was, although these methods overwrite their input.
  testutil::expectNear({0.1, 0.9}, sim.decrypt(t), 1e-12);
}

TEST_F(TileArgmaxTest, TournamentAndSharpeningArgmax)
{
  // The maximum 0.7 occurs twice, and the two slots share the indicator as 0.5 each.
  CTile t = sim.encrypt({0.1, 0.7, 0.3, 0.2, 0.7, 0.0, 0.4, 0.6});
  mm.tournamentArgmax(t, 1.0);
  testutil::expectNear({0, 0.5, 0, 0, 0.5, 0, 0, 0}, sim.decrypt(t), 2e-2);

  // With a negative slot the values now spread over 1.5, from -0.7 to 0.8, and the call passes 2.0
  // instead of 1.0.
  CTile u = sim.encrypt({0.1, -0.7, 0.3, 0.2, 0.8, 0.0, 0.4, 0.6});
  mm.tournamentArgmax(u, 2.0);
  testutil::expectNear({0, 0, 0, 0, 1, 0, 0, 0}, sim.decrypt(u), 2e-2);

  // No steps: the mapped input x / (M scale) + 0.5 / M.
  const std::vector<double> xs = {0.1, -0.2, 0.3, 0.2, 0.45, 0.0, -0.4, 0.1};
  // With M = 8 slots and scale 1, 0.1 maps to 0.0125 + 0.0625 = 0.075.
  CTile mapped = sim.encrypt(xs);
  mm.argmax(mapped, 5, 0, 1.0);
  std::vector<double> expected;
  for (double x : xs)
    expected.push_back(x / 8 + 0.5 / 8);
  testutil::expectNear(expected, sim.decrypt(mapped), 1e-12);

  // Sharpening: after enough steps the largest slot dominates.
  CTile sharp = sim.encrypt(xs);
  mm.argmax(sharp, 12, 6, 1.0);
  const auto got = sim.decrypt(sharp);
  // Slot 4 holds the maximum 0.45, ahead of 0.3. Sharpening only approaches 0 and 1, hence the
  // wide tolerance.
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(got[i], i == 4 ? 1 : 0, 0.1) << i;
}
