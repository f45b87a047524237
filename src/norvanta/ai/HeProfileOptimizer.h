#pragma once

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"

#include <optional>

namespace norvanta {

class PlainModel;

/// Searches for the profile that best meets run requirements for a plain model. The
/// search itself is not available yet: getOptimizedProfile refuses, so models are
/// encoded under profiles made explicitly.
class HeProfileOptimizer
{
public:
  /// Keeps a reference to `plain` (which must outlive the optimiser) and a copy of
  /// `req`.
  HeProfileOptimizer(const PlainModel& plain, const HeRunRequirements& req);

  /// The best feasible profile, empty when none is feasible.
  /// @throws std::logic_error until the search is available.
  std::optional<HeProfile> getOptimizedProfile() const;

private:
  const PlainModel& plain;
  HeRunRequirements req;
};

} // namespace norvanta
