/*
 * Settles where a bootstrap lands on the modulus chain and prepares the keys that bootstrapping
 * with hierarchical keys needs. That key work has two stages joined by the shared state: one
 * builds short sets of rotation keys and a pair of switching keys into a state still under
 * construction, the other later expands them in the live state and assembles the bootstrapping
 * key. The second stage relies on everything the first stored, and ends by setting up the
 * bootstrap evaluator. Contexts without hierarchical keys use only the chain-index and evaluator
 * parts.
 */
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/impl/LattigoContextState.h"
#include "norvanta/hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/NorvantaTimer.h"

#include <optional>
#include <stdexcept>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

} // namespace

// ---------------------------------------------------------- bootstrapping

BootstrapConfig LattigoContext::getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const
{
  const bool hierarchical = req.publicFunctions.hierarchicalKeys();
  std::optional<LattigoPreset> p;
  // Hierarchical requirements are served by a fixed set, so p stays empty for them and must not be
  // dereferenced on that path.
  if (!hierarchical)
    p = getMostSuitablePreset(req);
  if (!isConfigRequirementFeasible(req) || (!hierarchical && !p))
    throw std::runtime_error(getContextFileHeaderCode() + " cannot bootstrap: " +
                             infeasibilityReason(req));
  // As init leaves them, so that a plan made from this configuration bootstraps where
  // the context does.
  BootstrapConfig config = req.bootstrapConfig.value_or(BootstrapConfig());
  const int after =
      hierarchical ? HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING : p->chainIndexAfterBootstrapping;
  // The bootstrapping parameters fix where lattigo's bootstrap lands; another target
  // would silently be another chain than the one asked for.
  if (config.targetChainIndex != -1 && config.targetChainIndex != after)
    throw std::runtime_error(getContextFileHeaderCode() + " cannot bootstrap with " +
                             (hierarchical ? "hierarchical keys" : "preset " + p->name) +
                             ": its bootstraps land on chain index " + std::to_string(after) +
                             ", the configuration asks for " +
                             std::to_string(config.targetChainIndex));
  // An unset target (-1) is filled in here. If bootstraps land on index 9, targets -1 and 9 both
  // return 9, while 8 has already thrown. The minimal index is overwritten without such a check.
  config.targetChainIndex = after;
  config.minChainIndexForBootstrapping = getMinChainIndexForBootstrapping();
  return config;
}

int LattigoContext::getMinChainIndexForBootstrapping() const { return 1; }

int LattigoContext::getChainIndexAfterBootstrapping() const
{
  return state->chainIndexAfterBootstrapping;
}

std::shared_ptr<AbstractBootstrapEvaluator>
LattigoContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  validateReady();
  return std::make_shared<LattigoBootstrapEvaluator>(*this, config);
}

// Needs the key generator, secret key and both parameter sets already in k. Small steps are
// generated under the context's own key, large ones under the expanded key with the hierarchical
// parameters.
void LattigoContext::buildHierarchicalBootstrappingKeys(State& k, const HeConfigRequirement& req,
                                                        const latticpp::SecretKey& expanded)
{
  Section section("LattigoContext::buildHierarchicalBootstrappingKeys");
  const LattigoUtils::BootstrapSet& set = hierarchicalBootstrapSetOf(req);
  k.bootstrapRotationKeys = latticpp::genRotationKeysForRotations(
      k.keyGenerator, k.secretKey, set.smallSteps, true);
  latticpp::KeyGenerator largeKeyGenerator = latticpp::newKeyGenerator(k.hierarchicalParameters);
  k.hierarchicalBootstrapRotationKeys = latticpp::genRotationKeysForRotations(
      largeKeyGenerator, expanded, set.largeSteps, false);
  k.bootstrapParameters = latticpp::getBootstrappingParams(set.bootstrapSet);
  auto pair = latticpp::genBootstrapSwkPair(k.parameters, k.bootstrapParameters, k.secretKey);
  k.bootstrapSwitchingKey1 = pair.first;
  k.bootstrapSwitchingKey2 = pair.second;
}

void LattigoContext::genBootstrappingKeysFromHierarchicalKeys(
    const std::vector<LattigoUtils::Derivation>& plan)
{
  Section section("LattigoContext::genBootstrappingKeysFromHierarchicalKeys");
  // The plan extends bootstrapRotationKeys in place, so it must run before the bootstrapping key
  // is assembled from them.
  LattigoUtils::applyHierarchicalPlan(state->bootstrapRotationKeys, state->parameters,
                                      state->hierarchicalParameters,
                                      state->hierarchicalBootstrapRotationKeys, plan);
  // The second switching key is passed before the first, matching the dense-then-sparse order that
  // loadImpl uses.
  state->bootstrappingKey = latticpp::genBootstrappingKeyByParams(
      state->relinearizationKey, state->bootstrapRotationKeys, state->bootstrapSwitchingKey2,
      state->bootstrapSwitchingKey1);
  // On failure only the bootstrapping key is reset; the rotation keys derived above stay in the
  // state.
  try {
    initBootstrap();
  } catch (...) {
    // Without an evaluator the key would only claim what the context cannot do.
    state->bootstrappingKey = latticpp::BootstrappingKey();
    throw;
  }
}

} // namespace norvanta
