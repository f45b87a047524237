#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/BootstrapPrecision.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/lattigo/LattigoBlobIo.h"
#include "norvanta/hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoEncoder.h"
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/lattigo/LattigoSecurity.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/Directories.h"
#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/hebase/utils/JsonWrapper.h"
#include "norvanta/hebase/utils/MemoryBudget.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// The prototype that HeContext::create and the context loaders clone.
const bool registered = HeContext::internalRegisterContext(new LattigoContext());

using Section = NorvantaTimer::ScopedPush;

const std::string NOT_INITIALIZED = "HE context has not been initialized yet";
const std::string NO_BOOTSTRAPPING_KEY_SAVE =
    "Lattigo HeContext does not support save/load for BootstrappingKey";
// The longest rotation-step list a saved context may hold.
constexpr int32_t MAX_SAVED_ROTATION_STEPS = 100000;
// The chain index after bootstrapping of the hierarchical bootstrapping set.
constexpr int32_t HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING = 9;

// One row of the saved form: the object marshalled, as a 64-bit blob.
template <class H>
void writeRow(std::ostream& out, void (*marshal)(const H&, std::ostream&), const H& h)
{
  // A key set can be gigabytes: where the stream can seek back, the object
  // goes straight into it and its length is filled in afterwards.
  std::streampos at = out.tellp();
  if (at != std::streampos(-1)) {
    BinIoUtils::writeInt64(out, 0);
    marshal(h, out);
    BinIoUtils::checkStream(out, "Writing a lattigo object");
    std::streampos end = out.tellp();
    out.seekp(at);
    BinIoUtils::writeInt64(out, static_cast<int64_t>(end - at) - 8);
    out.seekp(end);
    BinIoUtils::checkStream(out, "Writing a lattigo object");
    return;
  }
  std::stringstream buffer(std::ios::in | std::ios::out | std::ios::binary);
  marshal(h, buffer);
  LattigoBlobIo::write(buffer, out);
}

// Reads one row; a short blob or one the library refuses names the row.
template <class H>
H readRow(std::istream& in, H (*unmarshal)(std::istream&), const char* row)
{
  try {
    std::stringstream buffer(std::ios::in | std::ios::out | std::ios::binary);
    LattigoBlobIo::read(in, buffer);
    return unmarshal(buffer);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to load the ") + row +
                             " of a saved LattigoContext: " + e.what());
  }
}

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

// Whether the rotation keys carry the conjugation key. A context without
// rotation keys saves none, so it has none to carry it; hierarchical key sets
// hold rotations only, from which the others are derived.
bool withConjugation(const HeConfigRequirement& req, const std::vector<int>& steps)
{
  return req.publicFunctions.conjugate() != CONJUGATION_SUPPORT_FALSE && !steps.empty() &&
         !req.publicFunctions.hierarchicalKeys();
}

// The Go runtime under lattigo collects only when its heap has doubled, by
// default: with keys and bootstrapping making garbage by the gigabyte, that left
// peaks at twice what was live. The library sets its own bound, once, from the
// memory this process may take (the environment's GOGC or GOMEMLIMIT wins).
void boundGoMemoryOnce()
{
  static std::once_flag once;
  std::call_once(once, [] {
    const AvailableMemory have = MemoryBudget::available();
    latticpp::boundMemory(have.known() ? static_cast<int64_t>(have.bytes) : 0);
  });
}

// Relative distance within which a ciphertext's scale is taken to be the scale
// of its chain index: products of the library's big floats and of doubles
// differ in the last bits only.
constexpr double LEVEL_SCALE_TOLERANCE = 1e-9;

// Whether a requirement is served from prime sizes rather than a preset.
bool isInsecure(const HeConfigRequirement& req)
{
  return !req.bootstrappable && req.securityLevel <= 0;
}

// The precision one bootstrap keeps on each bootstrapping set, in bits (-log2 of the
// largest error on reals in [-1, 1]). Set 3 was measured here with
// bench/bench_bootstrap_precision: 15.1 bits (2.8e-5, the worse of two bootstraps,
// peak 10.8 GB), where lattigo v6.2.0 publishes 17.3 for it
// (he/hefloat/bootstrapping/default_params.go). The other sets need more memory than
// the test machine has: each counts as the figure lattigo publishes less the 2.2 bits
// that set 3 lost here.
//   0 N16QP1767H32768H32  published 23.8 bits at 2^15 slots -> 21.6
//   1 N16QP1788H32768H32  published 29.8                    -> 27.6
//   2 N16QP1793H32768H32  published 17.8 (for the set with one residual and one
//                         CoeffsToSlots level more; the reduction is the same) -> 15.6
//   3 N15QP880H16384H32   measured 15.1 at 2^14 slots
//   4 hierarchical        the SlotsToCoeffs and EvalMod levels of set 0 -> 21.6 (its
//                         keys need about 45 GB)
double bootstrappedPrecisionBits(uint8_t bootstrapSet)
{
  static const double bits[] = {21.6, 27.6, 15.6, 15.1, 21.6};
  return bootstrapSet < 5 ? bits[bootstrapSet] : 0;
}

// A preset serves a requirement when it satisfies it and, if it bootstraps, keeps
// the precision every backend must keep after a bootstrap.
bool serves(const LattigoPreset& p, const HeConfigRequirement& req)
{
  return p.satisfiesRequirement(req) &&
         (!p.bootstrappable ||
          meetsBootstrappedPrecision(bootstrappedPrecisionBits(p.bootstrapParams.value_or(255))));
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

// Everything init and loading build before they commit.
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


LattigoContext::LattigoContext() : state(std::make_unique<State>())
{
  boundGoMemoryOnce();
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
    if (serves(p, req) && (!best || p.multiplicationDepth < best->multiplicationDepth))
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
  // Key switching adds noise of about N * sigma * q / P for each prime q: a
  // special prime above every Q prime keeps it far below the scale, as in the
  // presets. The library's primes reach 61 bits.
  auto special = static_cast<uint8_t>(std::min(61, static_cast<int>(logQ[0]) + 1));
  return latticpp::newParametersFromLogModuli(logN, logQ, {special}, frac);
}

std::optional<latticpp::Parameters>
LattigoContext::sizedParameters(const HeConfigRequirement& req) const
{
  if (req.bootstrappable || isInsecure(req) || req.publicFunctions.hierarchicalKeys())
    return std::nullopt;
  std::optional<LattigoPreset> preset = getMostSuitablePreset(req);
  if (!preset || req.multiplicationDepth < 0)
    return std::nullopt;
  // A preset whose chain is at most half again as long as the requirement's
  // costs little more than a set of its own and keeps its published primes.
  if (2 * (preset->multiplicationDepth + 1) <= 3 * (req.multiplicationDepth + 1))
    return std::nullopt;
  int first = req.integerPartPrecision + req.fractionalPartPrecision;
  if (first > maxFirstModulusBits || req.fractionalPartPrecision < minFractionalPartPrecision)
    return std::nullopt;
  uint64_t logN = static_cast<uint64_t>(std::log2(preset->numSlots)) + 1;
  std::vector<uint8_t> logQ(1, static_cast<uint8_t>(first));
  logQ.insert(logQ.end(), static_cast<size_t>(req.multiplicationDepth),
              static_cast<uint8_t>(req.fractionalPartPrecision));
  // One special prime above the first: key switching then divides the noise
  // of every digit by more than the digit itself.
  std::vector<uint8_t> logP(1, static_cast<uint8_t>(first + 1));
  latticpp::Parameters p;
  try {
    p = latticpp::newParametersFromLogModuli(logN, logQ, logP,
                                             static_cast<uint8_t>(req.fractionalPartPrecision));
  } catch (const std::exception&) {
    // No primes of these sizes for the ring degree: the preset serves.
    return std::nullopt;
  }
  if (!LattigoSecurity::meets128Bits(p))
    return std::nullopt;
  return p;
}

bool LattigoContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  req.assertComplete();
  // A negative depth or precision asks for nothing a parameter set could serve.
  if (req.multiplicationDepth < 0 || req.fractionalPartPrecision < 0 || req.integerPartPrecision < 0)
    return false;
  if (req.publicFunctions.hierarchicalKeys()) {
    // The bootstrapping set has 32768 slots, but the requirement names twice
    // that, as the sets of hierarchical bootstrapping always have.
    if (req.bootstrappable)
      return req.numSlots == 65536 && req.securityLevel == 128 &&
             req.fractionalPartPrecision <= 40 && req.integerPartPrecision <= 20 &&
             meetsBootstrappedPrecision(bootstrappedPrecisionBits(4));
    // The fixed sets are 128-bit secure: a higher level would be claimed
    // without being provided.
    if (req.securityLevel > 128)
      return false;
    latticpp::Parameters p, large;
    try {
      LattigoUtils::genHierarchicalKeysParams(req.numSlots, p, large);
    } catch (const std::invalid_argument&) {
      return false;
    }
    return latticpp::maxLevel(p) >= req.multiplicationDepth &&
           latticpp::paramsScale(p) >= req.fractionalPartPrecision &&
           latticpp::getQi(p, 0) >= req.integerPartPrecision;
  }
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

std::string LattigoContext::infeasibilityReason(const HeConfigRequirement& req) const
{
  auto below = [](const char* what, int v, int limit) {
    return std::string(what) + " " + std::to_string(v) + " is below " + std::to_string(limit);
  };
  auto above = [](const char* what, int v, int limit) {
    return std::string(what) + " " + std::to_string(v) + " is above " + std::to_string(limit);
  };
  const std::string asked =
      std::to_string(req.numSlots) + " slots, depth " + std::to_string(req.multiplicationDepth) +
      ", " + std::to_string(req.fractionalPartPrecision) + " fractional and " +
      std::to_string(req.integerPartPrecision) + " integer bits at security level " +
      std::to_string(req.securityLevel);
  if (req.multiplicationDepth < 0)
    return below("the multiplication depth", req.multiplicationDepth, 0);
  if (req.fractionalPartPrecision < 0)
    return below("the fractional part precision", req.fractionalPartPrecision, 0);
  if (req.integerPartPrecision < 0)
    return below("the integer part precision", req.integerPartPrecision, 0);
  if (req.publicFunctions.hierarchicalKeys()) {
    if (req.bootstrappable)
      return "hierarchical bootstrapping serves 65536 slots at security level 128 with at most "
             "40 fractional and 20 integer bits; asked " +
             asked;
    if (req.securityLevel > 128)
      return above("the security level", req.securityLevel, 128) +
             " (the hierarchical-key sets are 128-bit secure)";
    return "no hierarchical-key set offers " + asked;
  }
  if (!isInsecure(req)) {
    int deepest = -1, maxSlots = 0, maxInteger = -1;
    double maxFractional = -1;
    for (const LattigoPreset& p : presets()) {
      if (p.bootstrappable != req.bootstrappable)
        continue;
      maxSlots = std::max(maxSlots, p.numSlots);
      if (p.numSlots != req.numSlots || p.securityLevel < req.securityLevel)
        continue;
      maxFractional = std::max(maxFractional, p.fractionalPartPrecision);
      maxInteger = std::max(maxInteger, p.integerPartPrecision);
      if (p.fractionalPartPrecision >= req.fractionalPartPrecision &&
          p.integerPartPrecision >= req.integerPartPrecision)
        deepest = std::max(deepest, p.multiplicationDepth);
    }
    std::string res = std::string("no ") + (req.bootstrappable ? "bootstrappable " : "") +
                      "preset offers " + asked;
    if (deepest >= 0)
      res += " (the deepest such preset has depth " + std::to_string(deepest) + ")";
    else if (maxInteger >= 0)
      res += " (the presets of " + std::to_string(req.numSlots) + " slots have at most " +
             std::to_string(static_cast<int>(maxFractional)) + " fractional and " +
             std::to_string(maxInteger) + " integer bits)";
    else if (req.numSlots > maxSlots)
      res += " (the presets have at most " + std::to_string(maxSlots) + " slots)";
    else
      res += " (no preset has " + std::to_string(req.numSlots) + " slots at that level)";
    return res;
  }
  if (req.numSlots > getMaxSupportedNumSlots())
    return above("the slot count", req.numSlots, getMaxSupportedNumSlots());
  if (req.numSlots < getMinSupportedNumSlots())
    return below("the slot count", req.numSlots, getMinSupportedNumSlots());
  if (!MathUtils::isPowerOf2(static_cast<uint64_t>(req.numSlots)))
    return "the slot count " + std::to_string(req.numSlots) + " is not a power of 2";
  if (req.fractionalPartPrecision + req.integerPartPrecision > maxFirstModulusBits)
    return above("the sum of fractional and integer bits",
                 req.fractionalPartPrecision + req.integerPartPrecision, maxFirstModulusBits);
  if (req.fractionalPartPrecision < minFractionalPartPrecision)
    return below("the fractional part precision", req.fractionalPartPrecision,
                 minFractionalPartPrecision);
  if (req.multiplicationDepth > maxMulDepth)
    return above("the multiplication depth", req.multiplicationDepth, maxMulDepth);
  try {
    insecureParameters(req);
  } catch (const std::exception& e) {
    return "the library builds no parameters for " + asked + " (" + e.what() + ")";
  }
  return "asked " + asked;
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
  res.securityLevel = p.securityLevel;
  // Parameters sized to the requirement serve its own depth and precisions.
  if (!sizedParameters(req)) {
    res.numSlots = p.numSlots;
    res.multiplicationDepth = p.multiplicationDepth;
    res.integerPartPrecision = p.integerPartPrecision;
    res.fractionalPartPrecision = static_cast<int>(p.fractionalPartPrecision);
  }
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
    if (serves(p, req) && p.multiplicationDepth > best)
      best = p.multiplicationDepth;
  return best;
}

int LattigoContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    return -1;
  if (isInsecure(req))
    return maxFirstModulusBits - req.integerPartPrecision;
  // The preset serves its own precision whether or not this requirement gets
  // parameters sized to it.
  if (!req.bootstrappable && !req.publicFunctions.hierarchicalKeys())
    return static_cast<int>(getMostSuitablePreset(req)->fractionalPartPrecision);
  return getActualConfigRequirement(req).fractionalPartPrecision;
}

BootstrapConfig LattigoContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  if (!req.bootstrappable)
    throw std::invalid_argument(getContextFileHeaderCode() +
                                " has no bootstrap chain indexes for a requirement that is not "
                                "bootstrappable");
  const bool hierarchical = req.publicFunctions.hierarchicalKeys();
  std::optional<LattigoPreset> p;
  if (!hierarchical)
    p = getMostSuitablePreset(req);
  if (!isConfigRequirementFeasible(req) || (!hierarchical && !p))
    throw std::runtime_error(getContextFileHeaderCode() + " cannot bootstrap: " +
                             infeasibilityReason(req));
  // As init leaves them, so that a plan made from this configuration bootstraps where
  // the context does.
  BootstrapConfig config = req.bootstrapConfig.value_or(BootstrapConfig());
  config.targetChainIndex =
      hierarchical ? HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING : p->chainIndexAfterBootstrapping;
  config.minChainIndexForBootstrapping = getMinChainIndexForBootstrapping();
  return config;
}

std::vector<double> LattigoContext::getMaxAllowedValues() const
{
  validateInit();
  int top = getTopChainIndex();
  std::vector<double> res(static_cast<size_t>(top) + 1);
  // ldexp overflows to +inf rather than failing for large exponents.
  int logScale = static_cast<int>(state->scale);
  res[0] = std::ldexp(1.0, state->integerPartPrecision + logScale);
  for (int i = 1; i <= top; ++i)
    res[static_cast<size_t>(i)] = std::ldexp(1.0, (i + 1) * logScale);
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
  return state->chainIndexAfterBootstrapping;
}

int LattigoContext::getMinSupportedNumSlots() const { return 512; }

int LattigoContext::getMaxSupportedNumSlots() const { return 32768; }

// ------------------------------------------------------------------- init

std::vector<int> LattigoContext::rotationStepsFor(const HeConfigRequirement& req, int slots)
{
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

void LattigoContext::initParamsConfig(State& k, const HeConfigRequirement& req)
{
  k.securityLevel = req.securityLevel;
  k.scale = latticpp::paramsScale(k.parameters);
  k.fractionalPartPrecision = static_cast<int32_t>(k.scale);
  k.integerPartPrecision = static_cast<int32_t>(latticpp::getQi(k.parameters, 0));
}

void LattigoContext::generateKeys(State& k, const HeConfigRequirement& req,
                                  const std::vector<int>& steps)
{
  Section section("LattigoContext::generateKeys");
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  if (!hierarchical) {
    // A key set that cannot fit is refused here: made, it would end the whole
    // process in the Go runtime's "out of memory" under an address-space limit.
    MemoryBudget::require(
        "The keys of this lattigo context (relinearization, " + std::to_string(steps.size()) +
            " rotations" + (req.bootstrappable ? ", bootstrapping" : "") + ")",
        static_cast<uint64_t>(
            latticpp::keySetBytes(k.parameters, req.bootstrappable ? &k.bootstrapParameters : nullptr,
                                  steps, withConjugation(req, steps))));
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
  if (hierarchical) {
    // The secret key is still private to this init, so it may be taken out of
    // its form while the expanded key is made.
    latticpp::SecretKey expanded =
        LattigoUtils::expandSecretKey(k.secretKey, k.parameters, k.hierarchicalParameters);
    buildHierarchicalRotationKeys(k, req, expanded);
    if (req.bootstrappable)
      buildHierarchicalBootstrappingKeys(k, expanded);
    return;
  }
  {
    Section rot("LattigoContext::buildRotationKeys");
    k.rotationKeys = latticpp::genRotationKeysForRotations(k.keyGenerator, k.secretKey, steps,
                                                           withConjugation(req, steps));
  }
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
  k.rotationKeys = latticpp::genRotationKeysForRotations(k.keyGenerator, k.secretKey, small,
                                                         withConjugation(req, small));
  k.hierarchicalRotationKeys =
      latticpp::genRotationKeysForRotations(largeKeyGenerator, expanded, large, false);
}

void LattigoContext::buildHierarchicalBootstrappingKeys(State& k,
                                                        const latticpp::SecretKey& expanded)
{
  Section section("LattigoContext::buildHierarchicalBootstrappingKeys");
  k.bootstrapRotationKeys = latticpp::genRotationKeysForRotations(
      k.keyGenerator, k.secretKey, LattigoUtils::SMALL_BTS_ROT_STEPS, true);
  latticpp::KeyGenerator largeKeyGenerator = latticpp::newKeyGenerator(k.hierarchicalParameters);
  k.hierarchicalBootstrapRotationKeys = latticpp::genRotationKeysForRotations(
      largeKeyGenerator, expanded, LattigoUtils::LARGE_BTS_ROT_STEPS, false);
  k.bootstrapParameters = latticpp::getBootstrappingParams(4);
  auto pair = latticpp::genBootstrapSwkPair(k.parameters, k.bootstrapParameters, k.secretKey);
  k.bootstrapSwitchingKey1 = pair.first;
  k.bootstrapSwitchingKey2 = pair.second;
}

void LattigoContext::initImpl(const HeConfigRequirement& req)
{
  Section section("LattigoContext::init");
  validateNotInit();
  // Everything that can refuse runs before anything changes.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Lattigo does not support the requested requirements: " +
                             infeasibilityReason(req) + ".");
  HeConfigRequirement actual = getActualConfigRequirement(req);
  bool hierarchical = req.publicFunctions.hierarchicalKeys();

  auto next = std::make_unique<State>();
  State& k = *next;
  if (req.bootstrappable && hierarchical) {
    Section v("LattigoContext::initHierarchicalBootstrappableContext");
    LattigoUtils::genHierarchicalKeysBtsParams(k.parameters, k.hierarchicalParameters);
    initParamsConfig(k, req);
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
  } else if (isInsecure(req)) {
    Section v("LattigoContext::initInsecureContext");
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

  deriveLevelScales(k, req.bootstrappable);

  // HeContext::init puts the base's state back if anything below throws; this
  // context undoes only its own state.
  HeContext::initImpl(req);
  generateKeys(k, heConfigRequirement, steps);
  k.secretKeyPresent = true;
  k.rotationSteps = steps;
  k.evaluationKey = latticpp::makeEvaluationKey(k.relinearizationKey, k.rotationKeys);
  if (heConfigRequirement.publicFunctions.rotate() == DEFAULT_ROTATIONS || hierarchical)
    initRotateDependencyMapper(steps);

  Section common("LattigoContext::commonInit");
  commit(std::move(next));
  try {
    if (req.bootstrappable && hierarchical) {
      // The bootstrapping key comes from genRotKeysFromHierarchicalKeys(); the
      // configuration is known now, the evaluator is made then.
      if (!heConfigRequirement.bootstrapConfig.has_value())
        heConfigRequirement.bootstrapConfig = BootstrapConfig();
      heConfigRequirement.bootstrapConfig->minChainIndexForBootstrapping =
          getMinChainIndexForBootstrapping();
      heConfigRequirement.bootstrapConfig->targetChainIndex = state->chainIndexAfterBootstrapping;
    } else {
      initBootstrap();
    }
  } catch (...) {
    commit(std::make_unique<State>());
    throw;
  }
}

namespace {

// The Q and P primes of a parameter set, in order.
std::vector<uint64_t> moduliOf(const latticpp::Parameters& p, bool withP)
{
  std::vector<uint64_t> res;
  for (int64_t i = 0; i < latticpp::qiCount(p); ++i)
    res.push_back(latticpp::qiValue(p, i));
  if (withP)
    for (int64_t i = 0; i < latticpp::piCount(p); ++i)
      res.push_back(latticpp::piValue(p, i));
  return res;
}

std::string primesText(const std::vector<uint64_t>& primes)
{
  std::string res;
  for (uint64_t q : primes)
    res += (res.empty() ? "" : ", ") + std::to_string(q);
  return "[" + res + "]";
}

// Sets of one ring degree and prime count but other primes hold objects of the
// same shape that decrypt to noise under each other: only the primes tell them
// apart.
void checkSameModuli(const latticpp::Parameters& saved, const latticpp::Parameters& expected,
                     bool withP, const std::string& what)
{
  std::vector<uint64_t> a = moduliOf(saved, withP);
  std::vector<uint64_t> b = moduliOf(expected, withP);
  if (a != b || latticpp::logN(saved) != latticpp::logN(expected))
    throw std::runtime_error("The " + what + " of a saved LattigoContext have the primes " +
                             primesText(a) + ", its requirement names " + primesText(b));
}

} // namespace

void LattigoContext::checkParametersOf(const State& k, const HeConfigRequirement& req) const
{
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  if (req.bootstrappable && hierarchical) {
    // Its chain is the one of the bootstrapping set, which the stream carries.
    if (!latticpp::equals(k.bootstrapParameters, latticpp::getBootstrappingParams(4)))
      throw std::runtime_error("The bootstrapping parameters of a saved LattigoContext are not "
                               "the set of hierarchical bootstrapping");
    return;
  }
  latticpp::Parameters expected, expectedLarge;
  // Insecure sets are rebuilt from prime sizes whose special prime has grown
  // since sets were first saved: their keys come with them, so only the chain
  // that ciphertexts live on must agree.
  bool withP = true;
  if (hierarchical) {
    LattigoUtils::genHierarchicalKeysParams(req.numSlots, expected, expectedLarge);
  } else if (isInsecure(req)) {
    expected = insecureParameters(req);
    withP = false;
  } else if (std::optional<latticpp::Parameters> sized = sizedParameters(req)) {
    expected = *sized;
  } else {
    std::optional<LattigoPreset> p = getMostSuitablePreset(req);
    if (!p)
      throw std::runtime_error("A saved LattigoContext names a requirement that no preset serves");
    expected = p->bootstrappable ? latticpp::params(*p->bootstrapParams)
                                 : latticpp::getDefaultClassicalParams(*p->classicalParams);
  }
  checkSameModuli(k.parameters, expected, withP, "parameters");
  if (hierarchical)
    checkSameModuli(k.hierarchicalParameters, expectedLarge, true, "hierarchical parameters");
}

void LattigoContext::commit(std::unique_ptr<State> next)
{
  state = std::move(next);
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  evaluators.clear();
}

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
  if (anchor < 0 || anchor > top)
    return;
  auto prime = [&](int level) { return static_cast<double>(k.primes[static_cast<size_t>(level)]); };
  auto nearScale = [&](int level) { return std::abs(std::log2(prime(level)) - logScale) < 0.5; };
  std::vector<double>& s = k.levelScales;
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
  for (int l = anchor; l >= 1 && nearScale(l); --l) {
    double above = s[static_cast<size_t>(l)];
    s[static_cast<size_t>(l) - 1] = above * above / prime(l);
  }
}

// ------------------------------------------------------------ hierarchical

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
        state->hierarchicalBootstrapRotationKeys, LattigoUtils::ROT_STEPS_BTS);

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

void LattigoContext::genBootstrappingKeysFromHierarchicalKeys(
    const std::vector<LattigoUtils::Derivation>& plan)
{
  Section section("LattigoContext::genBootstrappingKeysFromHierarchicalKeys");
  LattigoUtils::applyHierarchicalPlan(state->bootstrapRotationKeys, state->parameters,
                                      state->hierarchicalParameters,
                                      state->hierarchicalBootstrapRotationKeys, plan);
  state->bootstrappingKey = latticpp::genBootstrappingKeyByParams(
      state->relinearizationKey, state->bootstrapRotationKeys, state->bootstrapSwitchingKey2,
      state->bootstrapSwitchingKey1);
  try {
    initBootstrap();
  } catch (...) {
    // Without an evaluator the key would only claim what the context cannot do.
    state->bootstrappingKey = latticpp::BootstrappingKey();
    throw;
  }
}

// ----------------------------------------------------------------- saving

void LattigoContext::assertSavePublicFunctionsSupported(const PublicFunctions& pf) const
{
  HeContext::assertSavePublicFunctionsSupported(pf);
  if (getBootstrappable() && !getPublicFunctions().hierarchicalKeys())
    throw std::runtime_error(NO_BOOTSTRAPPING_KEY_SAVE);
}

void LattigoContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  validateReady();
  const PublicFunctions& own = getPublicFunctions();
  bool hierarchical = own.hierarchicalKeys();
  bool bootstrappable = getBootstrappable();
  if (bootstrappable && !hierarchical)
    throw std::runtime_error(NO_BOOTSTRAPPING_KEY_SAVE);
  Section section("LattigoContext::saveImpl");

  // The hierarchical settings decide which rows follow, so the saved
  // requirement keeps the context's own whatever `pf` says of them.
  PublicFunctions written = own;
  written.setEncrypt(pf.encrypt());
  written.setRelinearize(pf.relinearize());
  written.setRotate(pf.rotate());
  written.setConjugate(pf.conjugate());
  written.setRotationSteps(pf.getRotationSteps());
  HeContext::saveImpl(out, written);

  BinIoUtils::writeInt32(out, state->securityLevel);
  BinIoUtils::writeDouble(out, state->scale);
  BinIoUtils::writeInt32(out, state->fractionalPartPrecision);
  BinIoUtils::writeInt32(out, state->integerPartPrecision);
  writeRow(out, latticpp::marshalBinaryParameters, state->parameters);
  if (bootstrappable)
    writeRow(out, latticpp::marshalBinaryBootstrapParameters, state->bootstrapParameters);
  writeRow(out, latticpp::marshalBinaryPublicKey, state->publicKey);
  writeRow(out, latticpp::marshalBinaryRelinearizationKey, state->relinearizationKey);
  BinIoUtils::writeInt32Vector(out, state->rotationSteps);
  if (!state->rotationSteps.empty())
    writeRow(out, latticpp::marshalBinaryRotationKeys, state->rotationKeys);
  if (hierarchical) {
    writeRow(out, latticpp::marshalBinaryParameters, state->hierarchicalParameters);
    writeRow(out, latticpp::marshalBinaryRotationKeys, state->hierarchicalRotationKeys);
    if (bootstrappable) {
      writeRow(out, latticpp::marshalBinaryRotationKeys, state->bootstrapRotationKeys);
      writeRow(out, latticpp::marshalBinaryRotationKeys, state->hierarchicalBootstrapRotationKeys);
      writeRow(out, latticpp::marshalBinarySwitchingKey, state->bootstrapSwitchingKey1);
      writeRow(out, latticpp::marshalBinarySwitchingKey, state->bootstrapSwitchingKey2);
    }
  }
  BinIoUtils::checkStream(out, "Writing a LattigoContext");
}

void LattigoContext::validateSavedNumSlots(int numSlots) const
{
  // Hierarchical bootstrapping names twice the slots of its largest set.
  validateSavedPowerOfTwoSlots(numSlots, 2 * getMaxSupportedNumSlots(), "lattigo");
}

void LattigoContext::loadImpl(std::istream& in)
{
  Section section("LattigoContext::loadImpl");
  HeContext::loadImpl(in);
  const HeConfigRequirement& req = heConfigRequirement;
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  bool bootstrappable = req.bootstrappable;
  // Such a stream is never written: its bootstrapping key would be missing.
  if (bootstrappable && !hierarchical)
    throw std::runtime_error(NO_BOOTSTRAPPING_KEY_SAVE);

  // Everything is read aside; the context changes only after the last row.
  auto next = std::make_unique<State>();
  State& k = *next;
  k.securityLevel = BinIoUtils::readInt32(in);
  k.scale = BinIoUtils::readDouble(in);
  k.fractionalPartPrecision = BinIoUtils::readInt32(in);
  k.integerPartPrecision = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "Reading a saved LattigoContext");
  k.parameters = readRow(in, latticpp::unmarshalBinaryParameters, "parameters");
  // The scale sizes every bound the context reports: it must be the one of
  // the parameters it came with.
  if (!(k.scale == latticpp::paramsScale(k.parameters)))
    throw std::runtime_error("Invalid scale " + std::to_string(k.scale) +
                             " in a saved LattigoContext: its parameters have 2^" +
                             std::to_string(latticpp::paramsScale(k.parameters)));
  if (bootstrappable)
    k.bootstrapParameters =
        readRow(in, latticpp::unmarshalBinaryBootstrapParameters, "bootstrapping parameters");
  k.publicKey = readRow(in, latticpp::unmarshalBinaryPublicKey, "public key");
  k.relinearizationKey =
      readRow(in, latticpp::unmarshalBinaryRelinearizationKey, "relinearization key");
  std::vector<int32_t> steps = BinIoUtils::readInt32Vector(in, MAX_SAVED_ROTATION_STEPS);
  BinIoUtils::checkStream(in, "Reading the rotation steps of a saved LattigoContext");
  if (steps.empty()) {
    // An empty set of the parameters, from a throw-away key pair.
    latticpp::KeyGenerator kg = latticpp::newKeyGenerator(k.parameters);
    auto pair = latticpp::genKeyPair(kg);
    k.rotationKeys = latticpp::genRotationKeysForRotations(kg, pair.first, {}, false);
  } else {
    k.rotationKeys = readRow(in, latticpp::unmarshalBinaryRotationKeys, "rotation keys");
  }
  if (hierarchical) {
    k.hierarchicalParameters =
        readRow(in, latticpp::unmarshalBinaryParameters, "hierarchical parameters");
    k.hierarchicalRotationKeys =
        readRow(in, latticpp::unmarshalBinaryRotationKeys, "hierarchical rotation keys");
    if (bootstrappable) {
      k.bootstrapRotationKeys =
          readRow(in, latticpp::unmarshalBinaryRotationKeys, "bootstrapping rotation keys");
      k.hierarchicalBootstrapRotationKeys = readRow(
          in, latticpp::unmarshalBinaryRotationKeys, "hierarchical bootstrapping rotation keys");
      k.bootstrapSwitchingKey1 =
          readRow(in, latticpp::unmarshalBinarySwitchingKey, "first bootstrapping switching key");
      k.bootstrapSwitchingKey2 =
          readRow(in, latticpp::unmarshalBinarySwitchingKey, "second bootstrapping switching key");
      k.chainIndexAfterBootstrapping = HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING;
    }
  }
  checkParametersOf(k, req);
  deriveLevelScales(k, bootstrappable);
  k.rotationSteps = steps;
  k.evaluationKey = latticpp::makeEvaluationKey(k.relinearizationKey, k.rotationKeys);
  if (!steps.empty() && (req.publicFunctions.rotate() == DEFAULT_ROTATIONS || hierarchical))
    initRotateDependencyMapper(steps);

  Section common("LattigoContext::commonInit");
  commit(std::move(next));
}

// ------------------------------------------------------------- secret key

void LattigoContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  Section section("LattigoContext::saveSecretKey");
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
  latticpp::marshalBinarySecretKey(state->secretKey, out);
  BinIoUtils::checkStream(out, "Writing a secret key");
}

void LattigoContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  Section section("LattigoContext::loadSecretKey");
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  validateReady();
  HeContext::loadSecretKey(in, seedOnly);
  latticpp::SecretKey sk = latticpp::unmarshalBinarySecretKey(in);
  state->secretKey = sk;
  state->secretKeyPresent = true;
}

// --------------------------------------------------------------- services

void LattigoContext::validateReady() const
{
  if (!isInitialized() || state->parameters.isNull())
    throw std::runtime_error(NOT_INITIALIZED);
}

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

latticpp::Encoder LattigoContext::getLattigoEncoder() const
{
  validateReady();
  return latticpp::newEncoder(state->parameters);
}

latticpp::Encryptor LattigoContext::getLattigoEncryptor() const
{
  validateReady();
  return latticpp::newEncryptorFromPk(state->parameters, state->publicKey);
}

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

bool LattigoContext::hasSecretKey() const { return state->secretKeyPresent; }

int LattigoContext::slotCount() const
{
  validateReady();
  return static_cast<int>(latticpp::numSlots(state->parameters));
}

int LattigoContext::getTopChainIndex() const
{
  validateReady();
  return static_cast<int>(latticpp::maxLevel(state->parameters));
}

int LattigoContext::getSecurityLevel() const { return state->securityLevel; }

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
const std::vector<int>& LattigoContext::getRotationSteps() const { return state->rotationSteps; }
double LattigoContext::getScaleLog2() const { return state->scale; }
int LattigoContext::getFractionalPartPrecision() const { return state->fractionalPartPrecision; }
int LattigoContext::getIntegerPartPrecision() const { return state->integerPartPrecision; }

double LattigoContext::getLevelScale(int chainIndex) const
{
  const std::vector<double>& s = state->levelScales;
  if (chainIndex < 0 || static_cast<size_t>(chainIndex) >= s.size())
    return 0;
  return s[static_cast<size_t>(chainIndex)];
}

uint64_t LattigoContext::getPrime(int chainIndex) const
{
  const std::vector<uint64_t>& q = state->primes;
  if (chainIndex < 0 || static_cast<size_t>(chainIndex) >= q.size())
    throw std::invalid_argument("Chain index " + std::to_string(chainIndex) + " outside 0 .. " +
                                std::to_string(static_cast<int64_t>(q.size()) - 1));
  return q[static_cast<size_t>(chainIndex)];
}

bool LattigoContext::hasConjugationKey() const
{
  validateReady();
  return latticpp::switchingKeyExist(state->rotationKeys,
                                     latticpp::galoisElementForRowRotation(state->parameters)) != 0;
}

bool LattigoContext::isAtLevelScale(double scale, int chainIndex) const
{
  double s = getLevelScale(chainIndex);
  return s > 0 && std::abs(scale - s) <= LEVEL_SCALE_TOLERANCE * s;
}

void LattigoContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (!isInitialized() || state->parameters.isNull())
    return;
  out << "security level: " << state->securityLevel << std::endl;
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
