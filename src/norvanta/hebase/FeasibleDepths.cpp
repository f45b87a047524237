/*
 * Searches a backend's feasibility rule for usable requirements by asking the context about one
 * candidate after another. Both searches build candidates with requirement() and test them with
 * feasible(), which turns a thrown refusal into a plain no.
 */
#include "norvanta/hebase/FeasibleDepths.h"

#include "norvanta/hebase/HeContext.h"

#include <algorithm>
#include <cstdlib>

namespace norvanta {

namespace {

HeConfigRequirement requirement(int slots, int depth, int fractional, int integer, int level)
{
  // Level 0 needs the factory, because the constructor throws for levels below 128.
  return level == 0 ? HeConfigRequirement::insecure(slots, depth, fractional, integer)
                    : HeConfigRequirement(slots, depth, fractional, integer, level);
}

} // namespace

const std::vector<int>& FeasibleDepths::securityLevels()
{
  static const std::vector<int> levels = {0, 128, 192, 256};
  return levels;
}

bool FeasibleDepths::feasible(const HeContext& he, const HeConfigRequirement& req)
{
  try {
    return he.isConfigRequirementFeasible(req);
  } catch (const std::exception&) {
    return false;
  }
}

int FeasibleDepths::deepest(const HeContext& he, int numSlots, int level, int maxDepth)
{
  int best = -1;
  for (int f = 1; f <= 60; ++f) {
    // Feasibility falls with the depth: the deepest feasible depth above the best so
    // far, found by halving.
    if (!feasible(he, requirement(numSlots, best + 1, f, 0, level)))
      continue;
    // lo is a depth already found feasible. With best 4 and maxDepth 100 the search starts at 5
    // and 101, so its first probe is 53.
    int lo = best + 1, hi = maxDepth + 1;
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      if (feasible(he, requirement(numSlots, mid, f, 0, level)))
        lo = mid;
      else
        hi = mid;
    }
    best = lo;
  }
  return best;
}

int FeasibleDepths::deepest(const HeContext& he, int numSlots)
{
  int best = -1;
  // A level with no feasible depth yields -1 and leaves best unchanged.
  for (int level : securityLevels())
    best = std::max(best, deepest(he, numSlots, level));
  return best;
}

std::optional<HeConfigRequirement> FeasibleDepths::typical(const HeContext& he, int numSlots,
                                                           int depth, int fractional, int integer)
{
  // Security first, as a user keeps the default level and gives up bits of precision.
  for (int level : {128, 0})
    for (int i : {integer, 0})
      for (int step = 0; step <= 60; ++step)
        for (int f : step == 0 ? std::vector<int>{fractional}
                               : std::vector<int>{fractional - step, fractional + step}) {
          // Candidates outside 1 to 60 are skipped, not clamped. From 40 the order is 40, 39, 41,
          // 38, 42, so at equal distance the lower precision wins.
          if (f < 1 || f > 60)
            continue;
          const HeConfigRequirement r = requirement(numSlots, depth, f, i, level);
          if (feasible(he, r))
            return r;
        }
  return std::nullopt;
}

} // namespace norvanta
