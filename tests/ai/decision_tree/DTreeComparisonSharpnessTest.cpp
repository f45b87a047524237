#include "norvanta/ai/decision_tree/DTreeComparisonSharpness.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/math/evaluator/SignOptimizer.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;

namespace {

// The default binning: half a bin of 4 on the scale of 500, over 1.2 * 500.
const double HALF_BIN = 2.0 / 600;

} // namespace

// The worst error of a comparison is reached at a multiple of the gap, where the steps
// are the fewest that reach the required error.
TEST(DTreeComparisonSharpnessTest, ChoosesTheCheapestStepsThatKeepEveryComparisonWithinTheError)
{
  const double required = XGBoostPlain::requiredComparisonError(6);
  const struct
  {
    std::vector<double> gaps;
    int gRep, fRep;
    int chosenG, chosenF;
  } cases[] = {
      {{HALF_BIN}, 3, 1, 4, 2},  // the defaults fall short: 0.20 off at one half bin
      {{HALF_BIN}, 5, 3, 5, 3},  // sharper than needed: kept
      {{0.5 / 101, 0.5 / 3}, 1, 0, 3, 3},
  };
  for (const auto& c : cases) {
    const DTreeComparisonSharpness s = DTreeComparisonSharpness::choose(c.gaps, c.gRep, c.fRep, required);
    EXPECT_EQ(c.chosenG, s.gRep);
    EXPECT_EQ(c.chosenF, s.fRep);
    EXPECT_LE(s.comparisonError, required);
    EXPECT_EQ(s.comparisonError, DTreeComparisonSharpness::errorOver(c.gaps, s.gRep, s.fRep));
    EXPECT_EQ(c.gaps.at(0), s.gap);
    if (c.gRep != s.gRep || c.fRep != s.fRep) {
      for (int g = 0; g < s.gRep + s.fRep; ++g)
        EXPECT_GT(DTreeComparisonSharpness::errorOver(c.gaps, g, s.gRep + s.fRep - 1 - g), required) << g;
    }
  }
  // The gap itself is among the points.
  EXPECT_GE(DTreeComparisonSharpness::errorOver({HALF_BIN}, 3, 1),
            std::abs(1 - SignOptimizer::sign(HALF_BIN, 3, 1)) / 2);
  // Unmapped values have no gap: the given steps stay, with no error stated.
  const DTreeComparisonSharpness raw = DTreeComparisonSharpness::choose({}, 3, 1, required);
  EXPECT_EQ(3, raw.gRep);
  EXPECT_EQ(1, raw.fRep);
  EXPECT_TRUE(std::isnan(raw.comparisonError));
  EXPECT_NE(std::string::npos,
            testutil::errorOf<std::runtime_error>([&] { DTreeComparisonSharpness::choose({1e-12}, 3, 1, required); })
                .find("no comparison of at most 20 sign steps resolves a gap of 1e-12"));
}
