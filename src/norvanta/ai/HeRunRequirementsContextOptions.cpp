// The context options, the explicit configuration requirement and generic packing of
// the run requirements: fields derived from one another, so each setter works on a
// copy and commits it whole once every derivation has succeeded.

#include "norvanta/ai/HeRunRequirements.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"

#include <stdexcept>

namespace norvanta {

// The defaults stand in only while no list was set. The derivations below, validate and the report
// all read the options through here, so they agree on the list in force.
const HeRunRequirements::HeContextOptions& HeRunRequirements::getHeContextOptions() const
{
  return heContextOptions.empty() ? defaultHeContextOptions : heContextOptions;
}

void HeRunRequirements::setHeContextOptions(const HeContextOptions& options)
{
  // An empty list would read as unset and bring the defaults back, so it is refused.
  if (options.empty())
    throw std::invalid_argument(
        "No HE context options were given when setting HE context options. Please include at "
        "least one HeContext object in the list of context options when calling "
        "\"setHeContextOptions\".");
  for (const auto& option : options)
    if (!option)
      throw std::invalid_argument("A null HE context option was given to setHeContextOptions");
  HeRunRequirements next(*this);
  next.heContextOptions = options;
  // Both derived requirements follow the new first option.
  if (next.simpleGenericPacking)
    next.initSimpleGenericPacking();
  // With simple packing on, the step above has already replaced origExplicitHeConfReq and resolved
  // it, so this resolves the same requirement again. For a requirement set directly, this is the
  // only step that follows the new option.
  if (next.origExplicitHeConfReq)
    next.initExplicitHeConfReq();
  *this = next;
}

void HeRunRequirements::setExplicitHeConfigRequirement(const HeConfigRequirement& req)
{
  req.checkValues();
  req.assertComplete();
  HeRunRequirements next(*this);
  // The requirement is kept as given beside its resolved form, so a later change of options
  // resolves from the original and not from a result made for another option.
  next.origExplicitHeConfReq = req;
  if (!next.getHeContextOptions().empty())
    next.initExplicitHeConfReq();
  *this = next;
}

void HeRunRequirements::initExplicitHeConfReq()
{
  always_assert(!getHeContextOptions().empty());
  always_assert(origExplicitHeConfReq.has_value());
  // Only the first option counts here; validate refuses lists longer than one.
  explicitHeConfReq = getHeContextOptions()[0]->getActualConfigRequirement(*origExplicitHeConfReq);
}

std::optional<HeConfigRequirement> HeRunRequirements::getExplicitHeConfigRequirement() const
{
  return explicitHeConfReq;
}

void HeRunRequirements::setExplicitHeConfigRequirementForGenericPacking(
    const HeConfigRequirement& req, const GenericPackingConfig& config)
{
  HeRunRequirements next(*this);
  // The nested setter commits into the copy, so a throw from its checks leaves this object
  // untouched.
  next.setExplicitHeConfigRequirement(req);
  next.useGenericPackingInputs = true;
  next.genericPackingConfig = config;
  *this = next;
}

void HeRunRequirements::setSimpleGenericPacking(bool light, const GenericPackingConfig& config)
{
  HeRunRequirements next(*this);
  next.simpleGenericPacking = true;
  next.genericPackingConfig = config;
  next.simpleGenericPackingLight = light;
  if (!next.getHeContextOptions().empty())
    next.initSimpleGenericPacking();
  *this = next;
}

void HeRunRequirements::initSimpleGenericPacking()
{
  always_assert(!getHeContextOptions().empty());
  const HeConfigRequirement req =
      getHeContextOptions()[0]->getConfigRequirementForGenericPacking(simpleGenericPackingLight);
  // Goes through the same setter as a requirement given by hand, so it overwrites
  // origExplicitHeConfReq and switches useGenericPackingInputs on.
  setExplicitHeConfigRequirementForGenericPacking(req, genericPackingConfig);
}

const GenericPackingConfig& HeRunRequirements::getGenericPackingConfig() const
{
  if (!useGenericPackingInputs)
    throw std::runtime_error("Using generically-packed inputs is not enabled");
  return genericPackingConfig;
}

} // namespace norvanta
