/*
 * Runs the profile optimizer on the linear test model with the tile layout pinned to 16384 by 1
 * and prints the profile it picks, checking only that one is found.
 */
#include "OptimizerTestUtils.h"

#include "norvanta/ai/HeProfileOptimizer.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

HeRunRequirements fixedLayoutRequirements(const TTShape& layout)
{
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  req.setFixedTileLayout(layout);
  return req;
}

} // namespace

TEST(HeProfileOptimizerSimulationTest, Probe)
{
  auto plain = modesLinearPlain();
  const HeProfileOptimizer opt(*plain, fixedLayoutRequirements(TTShape({16384, 1})));
  std::optional<HeProfile> p = opt.getOptimizedProfile();
  // ASSERT leaves the test here, before the empty optional would be dereferenced.
  ASSERT_TRUE(p.has_value());
  p->debugPrint("probe", VERBOSITY_REGULAR, std::cout);
  std::cout << p->toString() << std::endl;
  std::cout << "heModels " << plain->heModels << std::endl;
}
