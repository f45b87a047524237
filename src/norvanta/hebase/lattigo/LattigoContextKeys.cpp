#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/impl/LattigoContextState.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <cstdint>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

// Whether the rotation keys carry the conjugation key. A context without
// rotation keys saves none, so it has none to carry it; hierarchical key sets
// hold rotations only, from which the others are derived.
bool withConjugation(const HeConfigRequirement& req, const std::vector<int>& steps)
{
  return req.publicFunctions.conjugate() != CONJUGATION_SUPPORT_FALSE && !steps.empty() &&
         !req.publicFunctions.hierarchicalKeys();
}

// The rotation keys of steps, made a few at a time: a key of a large ring takes up
// to a second, and a Ctrl-C stops the making between two sets. The sets are joined
// without copying a key.
latticpp::RotationKeys genRotationKeysInSets(const latticpp::KeyGenerator& kg,
                                             const latticpp::SecretKey& sk,
                                             const std::vector<int>& steps, bool conjugate)
{
  // As many as the interface makes at once.
  constexpr size_t SET = 4;
  if (steps.size() <= SET)
    return latticpp::genRotationKeysForRotations(kg, sk, steps, conjugate);
  latticpp::RotationKeys keys;
  for (size_t from = 0; from < steps.size(); from += SET) {
    const size_t to = std::min(steps.size(), from + SET);
    const std::vector<int> set(steps.begin() + static_cast<std::ptrdiff_t>(from),
                               steps.begin() + static_cast<std::ptrdiff_t>(to));
    latticpp::RotationKeys made =
        latticpp::genRotationKeysForRotations(kg, sk, set, conjugate && to == steps.size());
    keys = from == 0 ? made : latticpp::joinRotationKeys(keys, made);
    if (to < steps.size())
      checkInterrupt();
  }
  return keys;
}

} // namespace

// ------------------------------------------------------------------- keys

void LattigoContext::generateKeys(State& k, const HeConfigRequirement& req,
                                  const std::vector<int>& steps)
{
  Section section("LattigoContext::generateKeys");
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  // The soft limit set as the runtime started counted everything then available
  // as Go's; since then the rest of the process may have taken its share. Keys
  // are the runtime's largest growth: bound it again beside what is held now,
  // leaving room for the heap's last arena.
  if (const AvailableMemory have = MemoryBudget::available(LATTIGO_LIBRARY_NAME); have.known()) {
    const uint64_t slack = latticpp::GO_HEAP_ARENA_BYTES;
    latticpp::boundMemoryBeside(
        static_cast<int64_t>(std::min<uint64_t>(have.bytes > 2 * slack ? have.bytes - slack
                                                                        : have.bytes / 2,
                                                INT64_MAX)));
  }
  if (!hierarchical) {
    // A key set that cannot fit is refused here: made, it would end the whole
    // process in the Go runtime's "out of memory" under an address-space limit.
    MemoryBudget::require(
        "The keys of this lattigo context (relinearization, " + std::to_string(steps.size()) +
            " rotations" + (req.bootstrappable ? ", bootstrapping" : "") + ")",
        static_cast<uint64_t>(
            latticpp::keySetBytes(k.parameters, req.bootstrappable ? &k.bootstrapParameters : nullptr,
                                  steps, withConjugation(req, steps))),
        MemoryBudget::available(LATTIGO_LIBRARY_NAME));
  }
  k.keyGenerator = latticpp::newKeyGenerator(k.parameters);
  // The sparse pair of a bootstrappable context keeps the parameters' dense
  // main secret: the sparse secret lives only inside the bootstrapping key.
  auto pair = req.bootstrappable && !hierarchical
                  ? latticpp::genKeyPairSparse(k.keyGenerator,
                                               static_cast<uint64_t>(latticpp::ephemeralSecretWeight(
                                                   k.bootstrapParameters)))
                  : latticpp::genKeyPair(k.keyGenerator);
  k.secretKey = pair.first;
  k.publicKey = pair.second;
  k.relinearizationKey = latticpp::genRelinearizationKey(k.keyGenerator, k.secretKey);
  // The keys are the init's own until it commits them; the context is as it was.
  checkInterrupt();
  if (hierarchical) {
    // The secret key is still private to this init, so it may be taken out of
    // its form while the expanded key is made.
    latticpp::SecretKey expanded =
        LattigoUtils::expandSecretKey(k.secretKey, k.parameters, k.hierarchicalParameters);
    buildHierarchicalRotationKeys(k, req, expanded);
    if (req.bootstrappable)
      buildHierarchicalBootstrappingKeys(k, req, expanded);
    return;
  }
  {
    Section rot("LattigoContext::buildRotationKeys");
    k.rotationKeys =
        genRotationKeysInSets(k.keyGenerator, k.secretKey, steps, withConjugation(req, steps));
  }
  checkInterrupt();
  // The circuit's set holds the context's keys where they are its own too.
  if (req.bootstrappable)
    k.bootstrappingKey =
        latticpp::genBootstrappingKey(k.keyGenerator, k.parameters, k.bootstrapParameters,
                                      k.secretKey, &k.relinearizationKey, &k.rotationKeys);
}

void LattigoContext::buildHierarchicalRotationKeys(State& k, const HeConfigRequirement& req,
                                                   const latticpp::SecretKey& expanded)
{
  Section section("LattigoContext::buildHierarchicalRotationKeys");
  const PublicFunctions& pf = req.publicFunctions;
  std::vector<int> small = pf.getHierarchicalSmallRotSteps();
  auto ratio = static_cast<float>(pf.getHierarchicalRatio());
  std::vector<int> large = pf.getHierarchicalLargeRotSteps();
  if (large.empty())
    large = LattigoUtils::defaultLargeRotSteps(req.numSlots, ratio);
  latticpp::KeyGenerator largeKeyGenerator = latticpp::newKeyGenerator(k.hierarchicalParameters);
  k.rotationKeys =
      genRotationKeysInSets(k.keyGenerator, k.secretKey, small, withConjugation(req, small));
  checkInterrupt();
  k.hierarchicalRotationKeys = genRotationKeysInSets(largeKeyGenerator, expanded, large, false);
}

void LattigoContext::genRotKeysFromHierarchicalKeys()
{
  Section section("LattigoContext::genRotKeysFromHierarchicalKeys");
  validateReady();
  if (!getPublicFunctions().hierarchicalKeys() || state->hierarchicalRotationKeys.isNull())
    throw std::runtime_error("This LattigoContext has no hierarchical keys to derive rotation "
                             "keys from");
  // Both plans are made before any key changes, so a rotation that cannot be
  // reached leaves the context as it was.
  std::vector<LattigoUtils::Derivation> plan = LattigoUtils::planHierarchicalRotKeys(
      state->rotationKeys, state->parameters, state->hierarchicalParameters,
      state->hierarchicalRotationKeys, state->rotationSteps);
  bool bootstrapping = getBootstrappable() && state->bootstrappingKey.isNull();
  std::vector<LattigoUtils::Derivation> bootstrapPlan;
  if (bootstrapping)
    bootstrapPlan = LattigoUtils::planHierarchicalRotKeys(
        state->bootstrapRotationKeys, state->parameters, state->hierarchicalParameters,
        state->hierarchicalBootstrapRotationKeys,
        hierarchicalBootstrapSetOf(heConfigRequirement).derivedSteps);

  LattigoUtils::applyHierarchicalPlan(state->rotationKeys, state->parameters,
                                      state->hierarchicalParameters,
                                      state->hierarchicalRotationKeys, plan);
  int slots = slotCount();
  for (int rot : state->rotationSteps)
    if (MathUtils::mod(rot, slots) != 0) // rotation 0 needs no key
      always_assert(isRotationExist(rot));
  initRotateDependencyMapper(state->rotationSteps);
  if (bootstrapping)
    genBootstrappingKeysFromHierarchicalKeys(bootstrapPlan);
}

} // namespace norvanta
