#pragma once

// Requirements and contexts as the backends' tests build them: each backend's helper
// sets its own defaults on these, so that a field added to the requirement is set in
// one place.

#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/MultiPartyConfig.h"

#include <memory>
#include <vector>

namespace norvanta::testutil {

/// A requirement of the given sizes and security level, rotating as `rot` says (by
/// `steps` where they are given); encryption and relinearisation on.
inline HeConfigRequirement requirement(int slots, int depth, int frac, int integer, int level,
                                       RotationSetType rot, const std::vector<int>& steps = {})
{
  HeConfigRequirement r;
  r.numSlots = slots;
  r.multiplicationDepth = depth;
  r.fractionalPartPrecision = frac;
  r.integerPartPrecision = integer;
  r.securityLevel = level;
  r.publicFunctions.setRotate(rot);
  if (!steps.empty())
    r.publicFunctions.setRotationSteps(steps);
  return r;
}

/// A context of class C initialised with `r`.
template <typename C>
std::shared_ptr<C> initialised(const HeConfigRequirement& r)
{
  auto he = std::make_shared<C>();
  he->init(r);
  return he;
}

/// `r` for participant `id` of the multi-party setup with the given key owners,
/// initiator and aggregator.
inline HeConfigRequirement participantOf(HeConfigRequirement r, int id,
                                         const std::vector<int>& keyOwners, int initiator,
                                         int aggregator)
{
  MultiPartyConfig config;
  config.participantId = id;
  config.keyOwnersIds = keyOwners;
  config.initiatorId = initiator;
  config.aggregatorId = aggregator;
  r.multiPartyConfig = config;
  return r;
}

} // namespace norvanta::testutil
