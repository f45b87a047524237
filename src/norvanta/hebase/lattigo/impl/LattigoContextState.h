#pragma once

// Internal to the lattigo backend: the state a lattigo context owns and what the
// units that build it, key it, bootstrap with it and save it agree on.

#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/LattigoUtils.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta {

/// The chain index after bootstrapping of the hierarchical bootstrapping set.
constexpr int32_t HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING = 9;

/// The set of hierarchical bootstrapping serving a requirement: the secure one at
/// security level 128, its insecure set for tests at level 0.
/// @throws std::runtime_error where none serves it (a saved requirement may name any).
inline const LattigoUtils::BootstrapSet& hierarchicalBootstrapSetOf(const HeConfigRequirement& req)
{
  const LattigoUtils::BootstrapSet* set =
      LattigoUtils::hierarchicalBootstrapSet(req.numSlots, req.securityLevel);
  if (!set)
    throw std::runtime_error("No set of hierarchical bootstrapping serves " +
                             std::to_string(req.numSlots) + " slots at security level " +
                             std::to_string(req.securityLevel));
  return *set;
}

/// Whether a requirement is served from prime sizes rather than a preset.
inline bool isInsecureLattigoRequirement(const HeConfigRequirement& req)
{
  return !req.bootstrappable && req.securityLevel <= 0;
}

/// Everything init and loading build before they commit.
struct LattigoContext::State
{
  latticpp::Parameters parameters;
  latticpp::Parameters hierarchicalParameters;
  latticpp::BootstrappingParameters bootstrapParameters;
  latticpp::KeyGenerator keyGenerator;
  latticpp::SecretKey secretKey;
  latticpp::PublicKey publicKey;
  latticpp::RelinearizationKey relinearizationKey;
  latticpp::RotationKeys rotationKeys;
  latticpp::RotationKeys hierarchicalRotationKeys;
  latticpp::RotationKeys bootstrapRotationKeys;
  latticpp::RotationKeys hierarchicalBootstrapRotationKeys;
  latticpp::SwitchingKey bootstrapSwitchingKey1;
  latticpp::SwitchingKey bootstrapSwitchingKey2;
  latticpp::BootstrappingKey bootstrappingKey;
  latticpp::EvaluationKey evaluationKey;
  bool secretKeyPresent = false;
  std::vector<int> rotationSteps;
  int32_t securityLevel = 0;
  double scale = 0;
  int32_t fractionalPartPrecision = 0;
  int32_t integerPartPrecision = 0;
  int32_t chainIndexAfterBootstrapping = -1;
  // The Q primes, and the scale of each chain index (0 where none is kept).
  std::vector<uint64_t> primes;
  std::vector<double> levelScales;
};

} // namespace norvanta
