#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoEncoder.h"
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/Directories.h"
#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/hebase/utils/JsonWrapper.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/math/MathUtils.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace norvanta {

namespace {

// The prototype that HeContext::create and the context loaders clone.
const bool registered = HeContext::internalRegisterContext(new LattigoContext());

using Section = NorvantaTimer::ScopedPush;

const std::string NOT_INITIALIZED = "HE context has not been initialized yet";

LattigoPreset classical(const std::string& name, uint8_t index, int slots, int depth,
                        double frac, int integer)
{
  LattigoPreset p;
  p.name = name;
  p.classicalParams = index;
  p.numSlots = slots;
  p.multiplicationDepth = depth;
  p.securityLevel = 128;
  p.fractionalPartPrecision = frac;
  p.integerPartPrecision = integer;
  return p;
}

LattigoPreset bootstrapping(const std::string& name, uint8_t index, int slots, int depth,
                            double frac, int integer, int after)
{
  LattigoPreset p;
  p.name = name;
  p.bootstrapParams = index;
  p.numSlots = slots;
  p.multiplicationDepth = depth;
  p.securityLevel = 128;
  p.fractionalPartPrecision = frac;
  p.integerPartPrecision = integer;
  p.bootstrappable = true;
  p.chainIndexAfterBootstrapping = after;
  return p;
}

// Whether a requirement is served from prime sizes rather than a preset.
bool isInsecure(const HeConfigRequirement& req)
{
  return !req.bootstrappable && req.securityLevel <= 0;
}

} // namespace

// The library's sets behind the names. "N15QP880H16384H32" encodes at 2^31:
// no 128-bit set at ring degree 2^15 holds 40-bit levels at depth 15, so it
// offers 31 fractional bits. Its integer column keeps the 20 bits the preset
// was published with, below what its 40-bit first prime would hold.
const std::vector<LattigoPreset>& LattigoContext::presets()
{
  static const std::vector<LattigoPreset> table = {
      classical("PN12QP109", 0, 2048, 1, 32, 37),
      classical("PN13QP218", 1, 4096, 5, 30, 33),
      classical("PN14QP438", 2, 8192, 9, 34, 45),
      classical("PN15QP880", 3, 16384, 17, 40, 50),
      classical("PN16QP1761", 4, 32768, 33, 45, 55),
      bootstrapping("N16QP1767H32768H32", 0, 32768, 28, 40, 60, 13),
      bootstrapping("N16QP1788H32768H32", 1, 32768, 27, 45, 60, 9),
      bootstrapping("N16QP1793H32768H32", 2, 32768, 25, 30, 55, 12),
      bootstrapping("N15QP880H16384H32", 3, 16384, 15, 31, 20, 4),
  };
  return table;
}

bool LattigoPreset::satisfiesRequirement(const HeConfigRequirement& req) const
{
  return req.bootstrappable == bootstrappable && req.numSlots == numSlots &&
         req.multiplicationDepth <= multiplicationDepth && req.securityLevel <= securityLevel &&
         static_cast<double>(req.fractionalPartPrecision) <= fractionalPartPrecision &&
         req.integerPartPrecision <= integerPartPrecision;
}

// Everything init builds before it commits.
struct LattigoContext::Keys
{
  latticpp::Parameters parameters;
  latticpp::BootstrappingParameters bootstrapParameters;
  latticpp::KeyGenerator keyGenerator;
  latticpp::SecretKey secretKey;
  latticpp::PublicKey publicKey;
  latticpp::RelinearizationKey relinearizationKey;
  latticpp::RotationKeys rotationKeys;
  latticpp::BootstrappingKey bootstrappingKey;
  int32_t securityLevel = 0;
  double scale = 0;
  int32_t fractionalPartPrecision = 0;
  int32_t integerPartPrecision = 0;
  int32_t chainIndexAfterBootstrapping = -1;
};

LattigoContext::LattigoContext()
{
  traits.setAutomaticallyMatchChainIndicesReduce(true);
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsExplicitRescale(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsBsValuesLimitation(true);
  // Hierarchical rotation keys are not built here yet, so the trait stays off.
  traits.setSupportsScaleReporting(true);
}

LattigoContext::~LattigoContext() = default;

std::string LattigoContext::getLibraryName() const { return LATTIGO_LIBRARY_NAME; }

std::string LattigoContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

std::shared_ptr<HeContext> LattigoContext::clone() const
{
  return std::make_shared<LattigoContext>();
}

// ------------------------------------------------------------ feasibility

std::optional<LattigoPreset> LattigoContext::getMostSuitablePreset(const HeConfigRequirement& req)
{
  std::optional<LattigoPreset> best;
  for (const LattigoPreset& p : presets())
    if (p.satisfiesRequirement(req) &&
        (!best || p.multiplicationDepth < best->multiplicationDepth))
      best = p;
  return best;
}

latticpp::Parameters LattigoContext::insecureParameters(const HeConfigRequirement& req)
{
  uint64_t logN = static_cast<uint64_t>(std::ceil(std::log2(req.numSlots))) + 1;
  auto frac = static_cast<uint8_t>(req.fractionalPartPrecision);
  std::vector<uint8_t> logQ(1, static_cast<uint8_t>(req.integerPartPrecision +
                                                    req.fractionalPartPrecision));
  logQ.insert(logQ.end(), static_cast<size_t>(req.multiplicationDepth), frac);
  return latticpp::newParametersFromLogModuli(logN, logQ, {frac}, frac);
}

bool LattigoContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  req.assertComplete();
  // Hierarchical rotation keys are not built by this backend yet.
  if (req.publicFunctions.hierarchicalKeys())
    return false;
  if (!isInsecure(req))
    return getMostSuitablePreset(req).has_value();
  if (req.numSlots > getMaxSupportedNumSlots() || req.numSlots < getMinSupportedNumSlots() ||
      !MathUtils::isPowerOf2(static_cast<uint64_t>(req.numSlots)) ||
      req.fractionalPartPrecision + req.integerPartPrecision > maxFirstModulusBits ||
      req.fractionalPartPrecision < minFractionalPartPrecision ||
      req.multiplicationDepth > maxMulDepth || req.multiplicationDepth < 0 ||
      req.integerPartPrecision < 0)
    return false;
  // The limits above do not promise primes of those sizes for the ring degree
  // (16-bit primes at 32768 slots do not exist): ask the library.
  try {
    insecureParameters(req);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

HeConfigRequirement LattigoContext::getActualConfigRequirement(const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("LattigoContext::getActualConfigRequirement: Given configuration "
                             "requirement is not feasible");
  HeConfigRequirement res = req;
  if (req.publicFunctions.hierarchicalKeys() || isInsecure(req))
    return res;
  LattigoPreset p = *getMostSuitablePreset(req);
  res.numSlots = p.numSlots;
  res.multiplicationDepth = p.multiplicationDepth;
  res.securityLevel = p.securityLevel;
  res.integerPartPrecision = p.integerPartPrecision;
  res.fractionalPartPrecision = static_cast<int>(p.fractionalPartPrecision);
  if (req.bootstrappable)
    res.bootstrapConfig = getBootstrapChainIndexes(req);
  else
    res.bootstrapConfig.reset();
  return res;
}

int LattigoContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  int best = -1;
  for (const LattigoPreset& p : presets())
    if (p.satisfiesRequirement(req) && p.multiplicationDepth > best)
      best = p.multiplicationDepth;
  return best;
}

int LattigoContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    return -1;
  if (isInsecure(req))
    return maxFirstModulusBits - req.integerPartPrecision;
  return getActualConfigRequirement(req).fractionalPartPrecision;
}

BootstrapConfig LattigoContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  std::optional<LattigoPreset> p = getMostSuitablePreset(req);
  if (!p)
    throw std::runtime_error("There is no suitable Lattigo preset.");
  BootstrapConfig config;
  config.targetChainIndex = p->chainIndexAfterBootstrapping;
  config.minChainIndexForBootstrapping = 0;
  return config;
}

std::vector<double> LattigoContext::getMaxAllowedValues() const
{
  validateInit();
  int top = getTopChainIndex();
  std::vector<double> res(static_cast<size_t>(top) + 1);
  // ldexp overflows to +inf rather than failing for large exponents.
  res[0] = std::ldexp(1.0, integerPartPrecision + static_cast<int>(scale));
  for (int i = 1; i <= top; ++i)
    res[static_cast<size_t>(i)] = std::ldexp(1.0, (i + 1) * static_cast<int>(scale));
  return res;
}

std::map<std::string, int64_t> LattigoContext::getEstimatedMeasures() const
{
  Section section("LattigoContext::getEstimatedMeasures");
  std::string path = getResourcesDir() + "/optimizer/lattigo.json";
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("Lattigo's measures file not found at: " + path);
  std::ifstream in = FileUtils::openIfstream(path, std::ios::in | std::ios::binary,
                                             std::ios::failbit | std::ios::badbit);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

int LattigoContext::getMinChainIndexForBootstrapping() const { return 1; }

int LattigoContext::getChainIndexAfterBootstrapping() const
{
  return chainIndexAfterBootstrapping;
}

int LattigoContext::getMinSupportedNumSlots() const { return 512; }

int LattigoContext::getMaxSupportedNumSlots() const { return 32768; }

// ------------------------------------------------------------------- init

std::vector<int> LattigoContext::rotationStepsFor(const HeConfigRequirement& req)
{
  switch (req.publicFunctions.rotate()) {
  case DEFAULT_ROTATIONS:
    return HeUtils::getPowerOf2Rotations(req.numSlots);
  case CUSTOM_ROTATIONS:
    return req.publicFunctions.getRotationSteps();
  case NO_ROTATIONS:
    return {};
  default:
    throw std::runtime_error("Unexpected rotate value in public functions " +
                             std::to_string(static_cast<int>(req.publicFunctions.rotate())));
  }
}

void LattigoContext::generateKeys(Keys& k, const HeConfigRequirement& req,
                                  const std::vector<int>& steps)
{
  Section section("LattigoContext::generateKeys");
  k.keyGenerator = latticpp::newKeyGenerator(k.parameters);
  // The sparse pair of a bootstrappable context keeps the parameters' dense
  // main secret: the sparse secret lives only inside the bootstrapping key.
  auto pair = req.bootstrappable
                  ? latticpp::genKeyPairSparse(k.keyGenerator,
                                               static_cast<uint64_t>(latticpp::ephemeralSecretWeight(
                                                   k.bootstrapParameters)))
                  : latticpp::genKeyPair(k.keyGenerator);
  k.secretKey = pair.first;
  k.publicKey = pair.second;
  k.relinearizationKey = latticpp::genRelinearizationKey(k.keyGenerator, k.secretKey);
  {
    Section rot("LattigoContext::buildRotationKeys");
    k.rotationKeys =
        latticpp::genRotationKeysForRotations(k.keyGenerator, k.secretKey, steps, false);
  }
  if (req.bootstrappable)
    k.bootstrappingKey = latticpp::genBootstrappingKey(k.keyGenerator, k.parameters,
                                                       k.bootstrapParameters, k.secretKey);
}

void LattigoContext::initImpl(const HeConfigRequirement& req)
{
  Section section("LattigoContext::init");
  validateNotInit();
  // Everything that can refuse runs before anything changes.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Lattigo does not support the requested requirements.");
  HeConfigRequirement actual = getActualConfigRequirement(req);
  std::vector<int> steps = rotationStepsFor(actual);

  Keys k;
  if (req.bootstrappable) {
    Section v("LattigoContext::initBootstrappableContext");
    LattigoPreset p = *getMostSuitablePreset(req);
    k.securityLevel = p.securityLevel;
    k.scale = p.fractionalPartPrecision;
    k.fractionalPartPrecision = static_cast<int32_t>(p.fractionalPartPrecision);
    k.integerPartPrecision = p.integerPartPrecision;
    k.chainIndexAfterBootstrapping = p.chainIndexAfterBootstrapping;
    k.bootstrapParameters = latticpp::getBootstrappingParams(*p.bootstrapParams);
    k.parameters = latticpp::params(*p.bootstrapParams);
  } else if (isInsecure(req)) {
    Section v("LattigoContext::initInsecureContext");
    k.securityLevel = 0;
    k.fractionalPartPrecision = req.fractionalPartPrecision;
    k.integerPartPrecision = req.integerPartPrecision;
    k.scale = req.fractionalPartPrecision;
    k.parameters = insecureParameters(req);
  } else {
    Section v("LattigoContext::initClassicContext");
    LattigoPreset p = *getMostSuitablePreset(req);
    k.securityLevel = p.securityLevel;
    k.scale = p.fractionalPartPrecision;
    k.fractionalPartPrecision = static_cast<int32_t>(p.fractionalPartPrecision);
    k.integerPartPrecision = p.integerPartPrecision;
    k.parameters = latticpp::getDefaultClassicalParams(*p.classicalParams);
  }

  BaseState oldBase = getBaseState();
  try {
    HeContext::initImpl(req);
    generateKeys(k, heConfigRequirement, steps);

    Section common("LattigoContext::commonInit");
    parameters = k.parameters;
    bootstrapParameters = k.bootstrapParameters;
    keyGenerator = k.keyGenerator;
    secretKey = k.secretKey;
    publicKey = k.publicKey;
    relinearizationKey = k.relinearizationKey;
    rotationKeys = k.rotationKeys;
    bootstrappingKey = k.bootstrappingKey;
    secretKeyPresent = true;
    rotationSteps = steps;
    securityLevel = k.securityLevel;
    scale = k.scale;
    fractionalPartPrecision = k.fractionalPartPrecision;
    integerPartPrecision = k.integerPartPrecision;
    chainIndexAfterBootstrapping = k.chainIndexAfterBootstrapping;
    if (heConfigRequirement.publicFunctions.rotate() == DEFAULT_ROTATIONS)
      initRotateDependencyMapper(rotationSteps);
    evaluationKey = latticpp::makeEvaluationKey(relinearizationKey, rotationKeys);
    initBootstrap();
  } catch (...) {
    restoreBaseState(std::move(oldBase));
    Keys empty;
    parameters = empty.parameters;
    bootstrapParameters = empty.bootstrapParameters;
    keyGenerator = empty.keyGenerator;
    secretKey = empty.secretKey;
    publicKey = empty.publicKey;
    relinearizationKey = empty.relinearizationKey;
    rotationKeys = empty.rotationKeys;
    bootstrappingKey = empty.bootstrappingKey;
    evaluationKey = latticpp::EvaluationKey();
    secretKeyPresent = false;
    rotationSteps.clear();
    securityLevel = 0;
    scale = 0;
    fractionalPartPrecision = 0;
    integerPartPrecision = 0;
    chainIndexAfterBootstrapping = -1;
    std::lock_guard<std::mutex> lock(evaluatorsMutex);
    evaluators.clear();
    throw;
  }
}

void LattigoContext::saveImpl(std::ostream&, const PublicFunctions&) const
{
  throw std::runtime_error("Saving a LattigoContext is not supported yet");
}

void LattigoContext::loadImpl(std::istream&)
{
  throw std::runtime_error("Loading a LattigoContext is not supported yet");
}

// --------------------------------------------------------------- services

void LattigoContext::validateReady() const
{
  if (!isInitialized() || parameters.isNull())
    throw std::runtime_error(NOT_INITIALIZED);
}

const latticpp::Evaluator& LattigoContext::getEvaluator() const
{
  validateReady();
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  auto id = std::this_thread::get_id();
  auto it = evaluators.find(id);
  if (it == evaluators.end())
    it = evaluators.emplace(id, latticpp::newEvaluator(parameters, evaluationKey)).first;
  // std::map nodes stay put, so the reference outlives the lock.
  return it->second;
}

size_t LattigoContext::getNumEvaluators() const
{
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  return evaluators.size();
}

latticpp::Encoder LattigoContext::getLattigoEncoder() const
{
  validateReady();
  return latticpp::newEncoder(parameters);
}

latticpp::Encryptor LattigoContext::getLattigoEncryptor() const
{
  validateReady();
  return latticpp::newEncryptorFromPk(parameters, publicKey);
}

latticpp::Decryptor LattigoContext::getLattigoDecryptor() const
{
  Section section("LattigoContext::getLattigoDecryptor");
  validateReady();
  if (!hasSecretKey())
    throw std::runtime_error("Can't create a decryptor as there is no secret key in the context.");
  return latticpp::newDecryptor(parameters, secretKey);
}

std::shared_ptr<AbstractEncoder> LattigoContext::getEncoder() const
{
  Section section("LattigoContext::getEncoder");
  validateReady();
  return std::make_shared<LattigoEncoder>(*this);
}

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

std::shared_ptr<AbstractBootstrapEvaluator>
LattigoContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  validateReady();
  return std::make_shared<LattigoBootstrapEvaluator>(*this, config);
}

bool LattigoContext::hasSecretKey() const { return secretKeyPresent; }

int LattigoContext::slotCount() const
{
  validateReady();
  return static_cast<int>(latticpp::numSlots(parameters));
}

int LattigoContext::getTopChainIndex() const
{
  validateReady();
  return static_cast<int>(latticpp::maxLevel(parameters));
}

int LattigoContext::getSecurityLevel() const { return securityLevel; }

bool LattigoContext::isRotationExist(int rotation) const
{
  validateReady();
  return latticpp::switchingKeyExist(
             rotationKeys, latticpp::galoisElementForColumnRotationBy(parameters, rotation)) != 0;
}

bool LattigoContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return pf.encrypt();
}

void LattigoContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (!isInitialized() || parameters.isNull())
    return;
  out << "security level: " << securityLevel << std::endl;
  out << "Top chain index: " << latticpp::maxLevel(parameters) << std::endl;
  out << "Number of slots: " << latticpp::numSlots(parameters) << std::endl;
  out << "scale: " << scale << std::endl;
  out << "fractionalPartPrecision: " << fractionalPartPrecision << std::endl;
  out << "integerPartPrecision: " << integerPartPrecision << std::endl;
  out << "bootstrapable: " << getBootstrappable() << std::endl;
  if (getBootstrappable())
    out << "ciAfterBootstrapping: " << chainIndexAfterBootstrapping << std::endl;
}

} // namespace norvanta
