#pragma once

#include "norvanta/hebase/HeConfigRequirement.h"

#include <optional>
#include <vector>

namespace norvanta {

class HeContext;

/// The chains a backend offers, read from its own feasibility rules
/// (HeContext::isConfigRequirementFeasible) for requirements that do not bootstrap: what
/// the backend's measures must cover, and the contexts its measure programs build.
class FeasibleDepths
{
public:
  /// The security levels a requirement may name.
  static const std::vector<int>& securityLevels();

  /// The largest multiplication depth, up to maxDepth, of a feasible requirement of
  /// `numSlots` slots at `securityLevel`, over fractional precisions 1 to 60 with
  /// integer precision 0 (a larger one only takes bits away); -1 when none is. A
  /// requirement the backend refuses by throwing counts as not feasible.
  static int deepest(const HeContext& he, int numSlots, int securityLevel, int maxDepth = 100);

  /// The largest over the security levels.
  static int deepest(const HeContext& he, int numSlots);

  /// A feasible requirement of `numSlots` slots and `depth` that a user is likely to
  /// make: at security level 128 if any is feasible there, else at level 0; at that
  /// level the given precisions, else the fractional precision nearest to `fractional`
  /// with the given integer precision, else with integer precision 0; none when no
  /// requirement of that depth is feasible.
  static std::optional<HeConfigRequirement> typical(const HeContext& he, int numSlots, int depth,
                                                    int fractional, int integer);

  /// Whether `req` is feasible on `he`, a refusal by exception counting as not.
  static bool feasible(const HeContext& he, const HeConfigRequirement& req);
};

} // namespace norvanta
