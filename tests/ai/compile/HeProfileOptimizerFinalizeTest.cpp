/*
 * Checks how the optimiser treats an HE configuration the user spells out. Its depth settles
 * feasibility without a call to the backend, a conjugation setting of plain true or false is
 * refused at construction, and a compile keeps the given depth even if the model consumes less.
 * The explicit requirement is set on the run requirements before the optimiser is built from them.
 * The last test stands apart and calls a static check on chain indexes.
 */
#include "ai/OptimizerTestUtils.h"

#include "norvanta/ai/compile/HeProfileOptimizer.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Counts how often the backend is asked whether a requirement is feasible.
class CountingOption : public FormulaOption
{
public:
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    ++asked;
    return FormulaOption::isConfigRequirementFeasible(req);
  }
  // Mutable because the overridden query is const.
  mutable std::atomic<int> asked{0};
};

HeConfigRequirement explicitRequirement(int depth)
{
  // Insecure, so that the backend keeps the depth as asked instead of a preset's.
  return HeConfigRequirement::insecure(16384, depth, 40, 10);
}

} // namespace

TEST(HeProfileOptimizerFinalizeTest, AnExplicitDepthDecidesFeasibilityWithoutTheBackend)
{
  auto plain = modesLinearPlain();
  auto counting = std::make_shared<CountingOption>();
  HeRunRequirements req = optimizerRequirements(counting);
  req.setExplicitHeConfigRequirement(explicitRequirement(10));
  const HeProfileOptimizer opt(*plain, req);
  // Read after construction, so that queries made while building the optimiser do not count.
  const int before = counting->asked;
  EXPECT_TRUE(opt.isConfigRequirementFeasibleWithDepth(explicitRequirement(10), 10));
  EXPECT_FALSE(opt.isConfigRequirementFeasibleWithDepth(explicitRequirement(10), 11));
  EXPECT_EQ(counting->asked, before);
}

TEST(HeProfileOptimizerFinalizeTest, AnExplicitRequirementNeedsTheDefaultConjugationKey)
{
  auto plain = modesLinearPlain();
  for (ConjugationSupport c : {CONJUGATION_SUPPORT_TRUE, CONJUGATION_SUPPORT_FALSE}) {
    HeConfigRequirement explicitReq = explicitRequirement(10);
    explicitReq.publicFunctions.setConjugate(c);
    HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
    req.setExplicitHeConfigRequirement(explicitReq);
    try {
      HeProfileOptimizer opt(*plain, req);
      // FAIL returns from the test, so a first value wrongly accepted leaves the second untried.
      FAIL() << "conjugation " << c << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Explicit HE config requirement in HE run requirements must "
                             "contain conjugate key");
    }
  }
}

TEST(HeProfileOptimizerFinalizeTest, AnExplicitRequirementCompilesAtItsOwnDepth)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  req.setExplicitHeConfigRequirement(explicitRequirement(10));
  const std::optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile();
  ASSERT_TRUE(p.has_value());
  // The depth stays at the 10 asked for, though the model consumes only 2 levels.
  EXPECT_EQ(p->heConfReq.multiplicationDepth, 10);
  EXPECT_EQ(p->baseChainIndex, 2); // the model's own consumption
  EXPECT_EQ(p->tileLayout.getNumSlotsInTile(), 16384);
}

TEST(HeProfileOptimizerFinalizeTest, AMaximalChainIndexOtherThanTheBaseIsABugInTheModel)
{
  // Equal indexes pass; one level of difference, 98 against 99, is already an error.
  EXPECT_NO_THROW(HeProfileOptimizer::validateMaxChainIndex(99, 99));
  try {
    HeProfileOptimizer::validateMaxChainIndex(98, 99);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The maximal chain index used by the HE model is 98 while the base "
                           "chain index is 99. This is a bug in the HE model.");
  }
}
