/*
 * Turns a configuration requirement into a ready CKKS context over the Lattigo library and hands
 * out what ciphertexts, encoders and keys need from it. Initialisation fills a separate State with
 * parameters, chain-index scales and keys, and commit then swaps it in; the bootstrapping set-up
 * comes last because it works on the installed context. Later calls read that State, while
 * evaluators, encoders and encryptors are made on a thread's first request and kept per thread id
 * under one mutex. Since those objects are built from the State's parameters and keys, replacing
 * the State must also empty the maps.
 */
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/lattigo/impl/LattigoContextState.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoEncoder.h"
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MemoryBudget.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

// The prototype that HeContext::create and the context loaders clone.
const bool registeredLattigoContext = HeContext::internalRegisterContext(new LattigoContext());

using Section = NorvantaTimer::ScopedPush;

// Relative distance within which a ciphertext's scale is taken to be the scale
// of its chain index: products of the library's big floats and of doubles
// differ in the last bits only.
constexpr double LEVEL_SCALE_TOLERANCE = 1e-9;

} // namespace

// Starts with an allocated State, and commit only ever installs another one, so getters that skip
// validateReady can still dereference it before initialisation.
LattigoContext::LattigoContext() : state(std::make_unique<State>())
{
  traits.setAutomaticallyMatchChainIndicesReduce(true);
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsExplicitRescale(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsBsValuesLimitation(true);
  traits.setSupportsHierarchicalRotationKeys(true);
  traits.setSupportsScaleReporting(true);
  traits.setSupportsComplexNumbers(true);
}

// Defined here because unique_ptr needs the complete State type to delete it.
LattigoContext::~LattigoContext() = default;

std::string LattigoContext::getLibraryName() const { return LATTIGO_LIBRARY_NAME; }

std::string LattigoContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

// Gives a blank context: no parameters, keys or configuration are carried over, so the result has
// to be initialised before use.
std::shared_ptr<HeContext> LattigoContext::clone() const
{
  return std::make_shared<LattigoContext>();
}

// Throws whatever the context's condition; there is no object to return a reference to.
const MultiPartyBackend& LattigoContext::getMultiParty() const
{
  throw std::runtime_error(getContextFileHeaderCode() +
                           " has no multi-party protocols; threshold key generation and "
                           "decryption are offered by the OpenFHE CKKS backend "
                           "(OpenFheCkksContext, OpenFHE_CKKS)");
}

// ------------------------------------------------------------------- init

std::vector<int> LattigoContext::rotationStepsFor(const HeConfigRequirement& req, int slots)
{
  // The slot count matters only for the default set; custom steps are passed on exactly as the
  // requirement lists them.
  switch (req.publicFunctions.rotate()) {
  case DEFAULT_ROTATIONS:
    return HeUtils::getPowerOf2Rotations(slots);
  case CUSTOM_ROTATIONS:
    return req.publicFunctions.getRotationSteps();
  case NO_ROTATIONS:
    return {};
  default:
    throw std::runtime_error("Unexpected rotate value in public functions " +
                             std::to_string(static_cast<int>(req.publicFunctions.rotate())));
  }
}

// Used where the parameters decide the precision instead of the requirement. All quantities are in
// bits: a first prime of 60 bits with a scale of 45 bits leaves 15 bits for the integer part and
// 45 for the fractional part.
void LattigoContext::initParamsConfig(State& k, const HeConfigRequirement& req)
{
  k.securityLevel = req.securityLevel;
  k.scale = latticpp::paramsScale(k.parameters);
  k.fractionalPartPrecision = static_cast<int32_t>(k.scale);
  // A value at chain index 0 comes back modulo the first prime over the scale.
  k.integerPartPrecision =
      static_cast<int32_t>(latticpp::getQi(k.parameters, 0) - static_cast<int64_t>(k.scale));
}

void LattigoContext::initImpl(const HeConfigRequirement& req)
{
  Section section("LattigoContext::init");
  validateNotInit();
  // Everything that can refuse runs before anything changes.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Lattigo does not support the requested requirements: " +
                             infeasibilityReason(req) + ".");
  // The completed requirement serves below for the rotation steps and the security level of sized
  // parameters; the branches otherwise go by the caller's own requirement.
  HeConfigRequirement actual = getActualConfigRequirement(req);
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  if (req.bootstrappable)
    getBootstrapChainIndexes(req); // refuses a target the bootstrap does not land on

  // Parameters and keys are gathered in a separate State, so an exception before commit leaves the
  // current one as it was.
  auto next = std::make_unique<State>();
  State& k = *next;
  // The combined case has to be tested first, since either of the two single-flag branches below
  // would also accept it. The preset in the last branch is reached only when no specialised choice
  // applies and sizedParameters returns nothing.
  if (req.bootstrappable && hierarchical) {
    Section v("LattigoContext::initHierarchicalBootstrappableContext");
    LattigoUtils::genHierarchicalKeysBtsParams(k.parameters, k.hierarchicalParameters,
                                               hierarchicalBootstrapSetOf(req).logN);
    initParamsConfig(k, req);
    // Must be set before deriveLevelScales runs, which anchors the scales of a bootstrappable
    // context at this chain index.
    k.chainIndexAfterBootstrapping = HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING;
  } else if (req.bootstrappable) {
    Section v("LattigoContext::initBootstrappableContext");
    LattigoPreset p = *getMostSuitablePreset(req);
    k.securityLevel = p.securityLevel;
    k.scale = p.fractionalPartPrecision;
    k.fractionalPartPrecision = static_cast<int32_t>(p.fractionalPartPrecision);
    k.integerPartPrecision = p.integerPartPrecision;
    k.chainIndexAfterBootstrapping = p.chainIndexAfterBootstrapping;
    k.bootstrapParameters = latticpp::getBootstrappingParams(*p.bootstrapParams);
    k.parameters = latticpp::params(*p.bootstrapParams);
  } else if (hierarchical) {
    Section v("LattigoContext::initHierarchicalContext");
    LattigoUtils::genHierarchicalKeysParams(req.numSlots, k.parameters, k.hierarchicalParameters);
    initParamsConfig(k, req);
  } else if (isInsecureLattigoRequirement(req)) {
    Section v("LattigoContext::initInsecureContext");
    // Level 0 is what printSignature reports as insecure.
    k.securityLevel = 0;
    k.fractionalPartPrecision = req.fractionalPartPrecision;
    k.integerPartPrecision = req.integerPartPrecision;
    k.scale = req.fractionalPartPrecision;
    k.parameters = insecureParameters(req);
  } else if (std::optional<latticpp::Parameters> sized = sizedParameters(req)) {
    Section v("LattigoContext::initSizedContext");
    k.securityLevel = actual.securityLevel;
    k.fractionalPartPrecision = req.fractionalPartPrecision;
    k.integerPartPrecision = req.integerPartPrecision;
    // A base-2 logarithm, as in the other branches; the absolute scales are worked out in
    // deriveLevelScales.
    k.scale = req.fractionalPartPrecision;
    k.parameters = *sized;
  } else {
    Section v("LattigoContext::initClassicContext");
    LattigoPreset p = *getMostSuitablePreset(req);
    k.securityLevel = p.securityLevel;
    k.scale = p.fractionalPartPrecision;
    k.fractionalPartPrecision = static_cast<int32_t>(p.fractionalPartPrecision);
    k.integerPartPrecision = p.integerPartPrecision;
    k.parameters = latticpp::getDefaultClassicalParams(*p.classicalParams);
  }
  // The context's own slot count: a hierarchical bootstrappable requirement
  // names twice as many.
  std::vector<int> steps = rotationStepsFor(actual, static_cast<int>(latticpp::numSlots(k.parameters)));

  // Needs the final parameters and, for a bootstrappable context, the chain index after
  // bootstrapping, so it follows all the branches.
  deriveLevelScales(k, req.bootstrappable);

  // HeContext::init puts the base's state back if anything below throws; this
  // context undoes only its own state.
  HeContext::initImpl(req);
  generateKeys(k, heConfigRequirement, steps);
  k.secretKeyPresent = true;
  k.rotationSteps = steps;
  // Bundles the relinearisation and rotation keys, so it can only be made once generateKeys has
  // filled them. Every evaluator getEvaluator creates is built on this bundle.
  k.evaluationKey = latticpp::makeEvaluationKey(k.relinearizationKey, k.rotationKeys);
  if (heConfigRequirement.publicFunctions.rotate() == DEFAULT_ROTATIONS || hierarchical)
    initRotateDependencyMapper(steps);

  Section common("LattigoContext::commonInit");
  // Ownership moves to the context, but the State object itself stays where it is, so k still
  // refers to it. The steps below take no State argument and work on the installed one.
  commit(std::move(next));
  try {
    if (req.bootstrappable && hierarchical) {
      // The bootstrapping key comes from genRotKeysFromHierarchicalKeys(); the
      // configuration is known now, the evaluator is made then. A requirement that
      // names none gets the default one, as initBootstrap gives it.
      if (!heConfigRequirement.bootstrapConfig.has_value())
        heConfigRequirement.bootstrapConfig = BootstrapConfig();
      completeBootstrapConfig();
    } else {
      // Reached by requirements that are not bootstrappable too, as well as by bootstrappable ones
      // without hierarchical keys.
      initBootstrap();
    }
  } catch (...) {
    // The new State is already installed at this point, so undoing means replacing it with a blank
    // one, which also drops its keys and any evaluator made during the failed step.
    commit(std::make_unique<State>());
    throw;
  }
}

// Entries in the three maps belong to the previous parameters and keys and must not serve the new
// State. Clearing destroys the evaluators, so a reference obtained earlier from getEvaluator does
// not survive this call.
void LattigoContext::commit(std::unique_ptr<State> next)
{
  state = std::move(next);
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  evaluators.clear();
  encoders.clear();
  encryptors.clear();
}

// Records the prime and the intended absolute scale of each chain index from 0 to the top.
// Starting from one anchor, it picks scales s with s[l] * s[l] / prime(l) = s[l - 1], so
// multiplying two ciphertexts at index l and rescaling lands on the scale kept at l - 1. An entry
// of 0 means that no scale is kept there.
void LattigoContext::deriveLevelScales(State& k, bool bootstrappable)
{
  int top = static_cast<int>(latticpp::maxLevel(k.parameters));
  double logScale = latticpp::paramsScale(k.parameters);
  k.primes.resize(static_cast<size_t>(top) + 1);
  for (int i = 0; i <= top; ++i)
    k.primes[static_cast<size_t>(i)] = latticpp::qiValue(k.parameters, i);
  k.levelScales.assign(static_cast<size_t>(top) + 1, 0.0);
  // A bootstrap returns ciphertexts at the parameters' scale: the chain index
  // it returns to keeps exactly that scale, and the others follow from it.
  int anchor = bootstrappable ? k.chainIndexAfterBootstrapping : 0;
  // With an anchor outside the chain every scale stays 0, while the primes are already recorded
  // and getPrime still works.
  if (anchor < 0 || anchor > top)
    return;
  auto prime = [&](int level) { return static_cast<double>(k.primes[static_cast<size_t>(level)]); };
  // Half a bit either way: for a scale of 2^40 the prime must lie strictly between 2^39.5 and
  // 2^40.5.
  auto nearScale = [&](int level) { return std::abs(std::log2(prime(level)) - logScale) < 0.5; };
  std::vector<double>& s = k.levelScales;
  // ldexp takes a whole exponent, so a fractional part of the logarithm would be dropped.
  s[static_cast<size_t>(anchor)] = std::ldexp(1.0, static_cast<int>(logScale));
  // Upwards each scale is the geometric mean of the one below and its prime,
  // so that a product at c rescales exactly to the scale of c - 1. On the
  // large primes of a bootstrapping circuit the scales grow towards the
  // primes: a product of two ciphertexts at the parameters' scale would be
  // too small to divide by such a prime, and the library would leave it
  // unrescaled at the square of the scale.
  for (int l = anchor + 1; l <= top; ++l)
    s[static_cast<size_t>(l)] =
        std::sqrt(s[static_cast<size_t>(l) - 1] * prime(l));
  // Solves the same relation downwards; with anchor 0 there is nothing to do. From 2^40 and a
  // prime of 2^40.2 the next scale is 2^(80 - 40.2) = 2^39.8, and a prime of 2^40.1 below that
  // gives 2^39.5. Deviations double at each step down, whereas the square root above halves them.
  // The walk ends at the first prime that is not near the scale, leaving 0 at the indexes below.
  for (int l = anchor; l >= 1 && nearScale(l); --l) {
    double above = s[static_cast<size_t>(l)];
    s[static_cast<size_t>(l) - 1] = above * above / prime(l);
  }
}

// --------------------------------------------------------------- services

void LattigoContext::validateReady() const
{
  // Checks the State as well as the base's flag, because commit replaces the State independently
  // of that flag.
  if (!isInitialized() || state->parameters.isNull())
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
}

// Finds or creates the calling thread's evaluator. Creation happens under the lock, so first calls
// from several threads wait for one another. An entry stays until commit clears the map, even if
// its thread has ended, and a later thread given the same id picks it up.
const latticpp::Evaluator& LattigoContext::getEvaluator() const
{
  validateReady();
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  auto id = std::this_thread::get_id();
  auto it = evaluators.find(id);
  if (it == evaluators.end())
    it = evaluators.emplace(id, latticpp::newEvaluator(state->parameters, state->evaluationKey))
             .first;
  // std::map nodes stay put, so the reference outlives the lock.
  return it->second;
}

size_t LattigoContext::getNumEvaluators() const
{
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  return evaluators.size();
}

// Cached per thread like the evaluators, but returned by value, so the caller's handle does not
// depend on the map entry staying in place.
latticpp::Encoder LattigoContext::getLattigoEncoder() const
{
  validateReady();
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  auto it = encoders.find(std::this_thread::get_id());
  if (it == encoders.end())
    it = encoders.emplace(std::this_thread::get_id(), latticpp::newEncoder(state->parameters)).first;
  return it->second;
}

// Built from the public key, so encryption works in a context that holds no secret key.
latticpp::Encryptor LattigoContext::getLattigoEncryptor() const
{
  validateReady();
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  auto it = encryptors.find(std::this_thread::get_id());
  if (it == encryptors.end())
    it = encryptors
             .emplace(std::this_thread::get_id(),
                      latticpp::newEncryptorFromPk(state->parameters, state->publicKey))
             .first;
  return it->second;
}

// Not cached: each call makes a new decryptor. Presence is decided by the State's flag, not by
// inspecting the key handle.
latticpp::Decryptor LattigoContext::getLattigoDecryptor() const
{
  Section section("LattigoContext::getLattigoDecryptor");
  validateReady();
  if (!hasSecretKey())
    throw std::runtime_error("Can't create a decryptor as there is no secret key in the context.");
  return latticpp::newDecryptor(state->parameters, state->secretKey);
}

std::shared_ptr<AbstractEncoder> LattigoContext::getEncoder() const
{
  Section section("LattigoContext::getEncoder");
  validateReady();
  return std::make_shared<LattigoEncoder>(*this);
}

// The new ciphertext is empty and keeps a reference to this context, which therefore has to
// outlive it.
std::shared_ptr<AbstractCiphertext> LattigoContext::createAbstractCipher() const
{
  validateReady();
  return std::make_shared<LattigoCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> LattigoContext::createAbstractPlain() const
{
  validateReady();
  return std::make_shared<LattigoPlaintext>(*this);
}

bool LattigoContext::hasSecretKey() const { return state->secretKeyPresent; }

int LattigoContext::slotCount() const
{
  validateReady();
  return static_cast<int>(latticpp::numSlots(state->parameters));
}

// Estimates the memory that parallel work will still claim. Each thread that fits is charged its
// working space, but evaluators are charged only where they are yet to be made, as existing ones
// already occupy their memory. Negative sizes from the library count as 0, since the cast to
// unsigned would turn them into huge values.
uint64_t LattigoContext::getWorkspaceBytes() const
{
  if (!isInitialized() || state->parameters.isNull())
    return 0;
  // The index of every rotation key an evaluator holds: the context's own and
  // conjugation, and a bound on a bootstrapping circuit's.
  constexpr int64_t BOOTSTRAP_KEYS = 128;
  // With 20 rotation steps this gives 21 keys, or 149 once a bootstrapping key is present.
  const int64_t keys = static_cast<int64_t>(state->rotationSteps.size()) + 1 +
                       (state->bootstrappingKey.isNull() ? 0 : BOOTSTRAP_KEYS);
  const auto [perThread, perEvaluator] = latticpp::workspaceBytes(state->parameters, keys);
  const uint64_t threads = static_cast<uint64_t>(MemoryBudget::openMpThreadsThatFit());
  const uint64_t made = getNumEvaluators();
  // The comparison guards an unsigned subtraction: 8 threads with 3 evaluators made need 5 more,
  // while 3 threads with 8 made need 0 instead of wrapping around.
  const uint64_t newThreads = threads > made ? threads - made : 0;
  // The heap's next arena is left below the collector's bound as each call is counted
  // (MemoryBudget::setCollectedHeap), not here: counted here too, it refused work that
  // compile's stated peak lets run.
  return threads * static_cast<uint64_t>(std::max<int64_t>(perThread, 0)) +
         newThreads * static_cast<uint64_t>(std::max<int64_t>(perEvaluator, 0));
}

int LattigoContext::getTopChainIndex() const
{
  validateReady();
  return static_cast<int>(latticpp::maxLevel(state->parameters));
}

int LattigoContext::getSecurityLevel() const { return state->securityLevel; }

// Tells whether a single key performs exactly this rotation. A step that could only be composed
// from several keys gives false.
bool LattigoContext::isRotationExist(int rotation) const
{
  validateReady();
  uint64_t galEl = latticpp::galoisElementForColumnRotationBy(state->parameters, rotation);
  return latticpp::switchingKeyExist(state->rotationKeys, galEl) != 0;
}

bool LattigoContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  // The conjugation key travels with the rotation keys: without them it cannot
  // be promised.
  return pf.encrypt() &&
         !(pf.rotate() == NO_ROTATIONS && pf.conjugate() == CONJUGATION_SUPPORT_TRUE);
}

// This getter and the key and parameter getters after it make no readiness check; before
// initialisation they return what a blank State holds.
latticpp::Parameters LattigoContext::getParameters() const { return state->parameters; }
latticpp::KeyGenerator LattigoContext::getKeyGenerator() const { return state->keyGenerator; }
latticpp::SecretKey LattigoContext::getSecretKey() const { return state->secretKey; }
latticpp::PublicKey LattigoContext::getPublicKey() const { return state->publicKey; }
latticpp::RelinearizationKey LattigoContext::getRelinearizationKey() const
{
  return state->relinearizationKey;
}
latticpp::RotationKeys LattigoContext::getRotationKeys() const { return state->rotationKeys; }
latticpp::BootstrappingParameters LattigoContext::getBootstrapParameters() const
{
  return state->bootstrapParameters;
}
latticpp::BootstrappingKey LattigoContext::getBootstrappingKey() const
{
  return state->bootstrappingKey;
}
// During initialisation only the two hierarchical branches fill these parameters.
latticpp::Parameters LattigoContext::getHierarchicalParameters() const
{
  return state->hierarchicalParameters;
}
latticpp::RotationKeys LattigoContext::getHierarchicalRotationKeys() const
{
  return state->hierarchicalRotationKeys;
}
latticpp::RotationKeys LattigoContext::getBootstrapRotationKeys() const
{
  return state->bootstrapRotationKeys;
}
latticpp::RotationKeys LattigoContext::getHierarchicalBootstrapRotationKeys() const
{
  return state->hierarchicalBootstrapRotationKeys;
}
// The reference points into the State, so it is valid only until the next commit.
const std::vector<int>& LattigoContext::getRotationSteps() const { return state->rotationSteps; }
// The base-2 logarithm of the scale, unlike getLevelScale, which returns the scale itself.
double LattigoContext::getScaleLog2() const { return state->scale; }
int LattigoContext::getFractionalPartPrecision() const { return state->fractionalPartPrecision; }
int LattigoContext::getIntegerPartPrecision() const { return state->integerPartPrecision; }

// Returns 0 both for an index outside the chain and for one without a kept scale, so callers must
// test for 0 before dividing by the result or comparing with it.
double LattigoContext::getLevelScale(int chainIndex) const
{
  const std::vector<double>& s = state->levelScales;
  if (chainIndex < 0 || static_cast<size_t>(chainIndex) >= s.size())
    return 0;
  return s[static_cast<size_t>(chainIndex)];
}

// Unlike getLevelScale, refuses an index outside the chain. The size is made signed before 1 is
// subtracted, so an empty chain is reported as ending at -1 instead of at a wrapped value.
uint64_t LattigoContext::getPrime(int chainIndex) const
{
  const std::vector<uint64_t>& q = state->primes;
  if (chainIndex < 0 || static_cast<size_t>(chainIndex) >= q.size())
    throw std::invalid_argument("Chain index " + std::to_string(chainIndex) + " outside 0 .. " +
                                std::to_string(static_cast<int64_t>(q.size()) - 1));
  return q[static_cast<size_t>(chainIndex)];
}

// The conjugation key is stored among the rotation keys, under the Galois element of the row
// rotation.
bool LattigoContext::hasConjugationKey() const
{
  validateReady();
  return latticpp::switchingKeyExist(state->rotationKeys,
                                     latticpp::galoisElementForRowRotation(state->parameters)) != 0;
}

// The tolerance is relative: at a kept scale of 2^40 it allows a difference of about 1100. Where
// no scale is kept the answer is false, whatever scale is passed.
bool LattigoContext::isAtLevelScale(double scale, int chainIndex) const
{
  double s = getLevelScale(chainIndex);
  return s > 0 && std::abs(scale - s) <= LEVEL_SCALE_TOLERANCE * s;
}

// The base's part is printed even for an uninitialised context; the lines that query the
// parameters need them to exist.
void LattigoContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (!isInitialized() || state->parameters.isNull())
    return;
  out << "security level: " << state->securityLevel
      << (state->securityLevel == 0 ? " (insecure)" : "") << std::endl;
  out << "Top chain index: " << latticpp::maxLevel(state->parameters) << std::endl;
  out << "Number of slots: " << latticpp::numSlots(state->parameters) << std::endl;
  out << "scale: " << state->scale << std::endl;
  out << "fractionalPartPrecision: " << state->fractionalPartPrecision << std::endl;
  out << "integerPartPrecision: " << state->integerPartPrecision << std::endl;
  out << "bootstrapable: " << getBootstrappable() << std::endl;
  if (getBootstrappable())
    out << "ciAfterBootstrapping: " << state->chainIndexAfterBootstrapping << std::endl;
}

} // namespace norvanta
