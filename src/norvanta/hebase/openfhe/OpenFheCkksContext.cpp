#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/BootstrapPrecision.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/openfhe/OpenFheCkksMultiParty.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"

#include <climits>
#include <limits>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace norvanta {

namespace {

// The prototype that HeContext::create and the context loaders clone.
const bool registeredOpenFheCkksContext =
    HeContext::internalRegisterContext(new OpenFheCkksContext());

// OpenFHE's level budget of the two bootstrapping transforms and their baby-step
// dimensions (0: OpenFHE chooses).
const std::vector<uint32_t> bootstrapLevelBudget = {4, 4};
const std::vector<uint32_t> bootstrapDim1 = {0, 0};

constexpr int MAX_MUL_DEPTH = 49;
// One 60-bit special prime is budgeted for key switching without bootstrapping.
constexpr int KEY_SWITCH_BITS = 60;
constexpr int AUX_PRIME_BITS = 60;
constexpr int LARGE_DIGIT_BITS = 60;

// The precision one bootstrap keeps, by the size of the scaling primes: -log2 of the
// largest error on reals in [-1, 1] over two bootstraps, measured with
// bench/bench_bootstrap_precision (OpenFHE 1.2.3, the level budget above, sparse
// ternary key, security level 0, 8 integer bits unless stated):
//   frac  2048 slots  8192 slots
//    40       1.2         1.4
//    42       4.6
//    44       5.5
//    45       8.6   (4 integer bits: 10.1)
//    46       9.9
//    47       8.5         9.5
//    50      12.1         9.5   (10 integer bits at 2048 slots: 12.1)
//    55      17.0               (4 integer bits)
//    59      17.1               (1 integer bit)
// Each row below holds the worst figure measured from its size up to the next row's,
// and serves every size in that span; below 40 bits nothing is kept.
struct PrecisionRow
{
  int fractionalBits;
  double bits;
};
constexpr PrecisionRow bootstrapPrecisionRows[] = {{40, 1.2}, {42, 4.6}, {44, 5.5}, {45, 8.5},
                                                   {50, 9.5}, {55, 17.0}};

double bootstrappedPrecisionBits(int fractionalBits)
{
  double bits = 0;
  for (const PrecisionRow& r : bootstrapPrecisionRows)
    if (r.fractionalBits <= fractionalBits)
      bits = r.bits;
  return bits;
}

} // namespace

int getMaxPolyModulusLength(int securityLevel, int numSlots)
{
  if (securityLevel == 0)
    return INT_MAX;
  lbcrypto::SecurityLevel level = OpenFheTypesMain::intSecurityToOpenFheSecurity(securityLevel);
  uint32_t maxQ = 0;
  // OpenFHE builds its lookup tables lazily and without a lock; the searches may
  // run from parallel regions.
#pragma omp critical
  {
    maxQ = lbcrypto::StdLatticeParm::FindMaxQ(lbcrypto::HEStd_ternary, level,
                                              static_cast<uint32_t>(2 * static_cast<int64_t>(numSlots)));
  }
  return static_cast<int>(maxQ) - 1;
}

uint32_t getBootstrapDepth()
{
  return lbcrypto::FHECKKSRNS::GetBootstrapDepth(bootstrapLevelBudget, lbcrypto::SPARSE_TERNARY);
}

int getExpectedChainIndexAfterBootstrapping(int multiplicationDepth)
{
  return multiplicationDepth - static_cast<int>(getBootstrapDepth()) + 1;
}

// ------------------------------------------------------------ construction

OpenFheCkksContext::OpenFheCkksContext()
{
  traits.setSupportsComplexNumbers(false);
  traits.setSupportsExplicitChainIndices(true);
  traits.setAutomaticallyMatchChainIndicesReduce(true);
  traits.setDefersRescale(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsScaleReporting(true);
  traits.setSupportsGetSize(true);
  traits.setSupportsModulusChainReporting(true);
}

OpenFheCkksContext::~OpenFheCkksContext() = default;

std::string OpenFheCkksContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

std::shared_ptr<HeContext> OpenFheCkksContext::clone() const
{
  return std::make_shared<OpenFheCkksContext>();
}

bool OpenFheCkksContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return pf.encrypt() && pf.conjugate() != CONJUGATION_SUPPORT_TRUE;
}

const MultiPartyBackend& OpenFheCkksContext::getMultiParty() const
{
  static const OpenFheCkksMultiParty backend;
  return backend;
}

// -------------------------------------------------------------- feasibility

bool OpenFheCkksContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return infeasibility(req).empty();
}

std::string OpenFheCkksContext::infeasibility(const HeConfigRequirement& req) const
{
  const int i = req.integerPartPrecision;
  const int f = req.fractionalPartPrecision;
  const int d = req.multiplicationDepth;
  const std::string minPrime = std::to_string(openfheMinPrimeSize);
  const std::string maxPrime = std::to_string(openfheMaxPrimeSize);
  // The ring dimension is twice the slot count, and OpenFHE takes only powers of two.
  const int s = req.numSlots;
  if (s < 1 || s > getMaxSupportedNumSlots() || (s & (s - 1)) != 0)
    return "OpenFHE takes a number of slots that is a power of two up to " +
           std::to_string(getMaxSupportedNumSlots()) + ", not " + std::to_string(s);
  if (f < openfheMinPrimeSize || f > openfheMaxPrimeSize)
    return "the " + std::to_string(f) + " fractional bits are the size of OpenFHE's scaling "
           "primes, which lies between " + minPrime + " and " + maxPrime + " bits";
  // Summed wide: the integer bits may be any int that a user set.
  const int64_t first = static_cast<int64_t>(i) + f;
  if (first < openfheMinPrimeSize || first > openfheMaxPrimeSize)
    return "the integer and fractional bits together (" + std::to_string(i) + " + " +
           std::to_string(f) + ") are the size of OpenFHE's first prime, which lies between " +
           minPrime + " and " + maxPrime + " bits";
  // An unset or negative depth would reach OpenFHE as a huge unsigned depth.
  if (d < 0 || d > MAX_MUL_DEPTH)
    return "the multiplication depth " + std::to_string(d) + " lies outside the 0 to " +
           std::to_string(MAX_MUL_DEPTH) + " that OpenFHE contexts take here";
  if (req.bootstrappable) {
    const int after = getExpectedChainIndexAfterBootstrapping(d);
    if (!(after > getMinChainIndexForBootstrapping()))
      return "a bootstrap on OpenFHE at depth " + std::to_string(d) + " leaves chain index " +
             std::to_string(after) + ", and computing after it needs more than " +
             std::to_string(getMinChainIndexForBootstrapping()) + ": raise the depth";
    const double slots = req.numSlots;
    int t = static_cast<int>(std::round(19.1 - 0.265 * (2 * std::log2(2 * slots) + std::log2(slots))));
    t = std::min(13, std::max(7, t));
    if (i > t)
      return "bootstrapping on OpenFHE with " + std::to_string(s) + " slots keeps at most " +
             std::to_string(t) + " integer bits, not " + std::to_string(i);
    const double bits = bootstrappedPrecisionBits(f);
    if (!meetsBootstrappedPrecision(bits))
      return bootstrappedPrecisionShortfall(OPENFHE_LIBRARY_NAME, req, bits);
  }
  if (req.securityLevel == 0)
    return std::string();
  int64_t needed;
  if (req.bootstrappable) {
    uint32_t numPartQ = d == 0 ? 1 : (d <= 3 ? 2 : 3);
    double logP = lbcrypto::CryptoParametersRNS::EstimateLogP(numPartQ, i + f, f, 0, d + 1, AUX_PRIME_BITS).first;
    needed = static_cast<int64_t>(i + static_cast<double>(f) * (d + 1) + logP);
  } else {
    needed = static_cast<int64_t>(i) + static_cast<int64_t>(f) * (d + 1) + KEY_SWITCH_BITS;
  }
  const int allowed = getMaxPolyModulusLength(req.securityLevel, req.numSlots);
  if (allowed >= needed)
    return std::string();
  return "the modulus chain needs " + std::to_string(needed) + " bits (" + std::to_string(i) +
         " integer bits, " + std::to_string(f) + " fractional bits for each of " +
         std::to_string(d + 1) + " levels at depth " + std::to_string(d) +
         ", and the key-switching primes), more than the " + std::to_string(allowed) +
         " OpenFHE allows at ring dimension " + std::to_string(2 * static_cast<int64_t>(s)) +
         " for security level " + std::to_string(req.securityLevel) +
         ": lower the depth or the fractional bits, or take more slots";
}

double OpenFheCkksContext::getBootstrapError(const HeConfigRequirement& req, double magnitude) const
{
  if (!req.bootstrappable || !(std::abs(magnitude) <= getBootstrapRange(req)) ||
      !isConfigRequirementFeasible(req))
    return std::numeric_limits<double>::quiet_NaN();
  return std::exp2(-bootstrappedPrecisionBits(req.fractionalPartPrecision));
}

double OpenFheCkksContext::getOperationNoise(const HeConfigRequirement& req, bool) const
{
  // Two products and two rotations of values in [-1, 1] erred by up to 2^(b - f), the
  // worst slot of three runs, with b from 14.0 bits at 512 slots to 15.2 at 1024, 17.6
  // at 4096, 19.6 at 16384 and 20.2 at 32768, and the products alone as much, whatever
  // the depth and the bits (30 to 42 fractional, 10 and 18 integer): one bit more is
  // stated.
  return measuredOperationNoise(req, 16.2, 1.05);
}

int OpenFheCkksContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  int bound = getMaxPolyModulusLength(req.securityLevel, req.numSlots);
  if (!req.bootstrappable) {
    int64_t r = static_cast<int64_t>(bound) - req.integerPartPrecision - KEY_SWITCH_BITS;
    if (r < 0)
      return -1;
    double q = std::floor(static_cast<double>(r) / req.fractionalPartPrecision) - 1;
    return static_cast<int>(std::min(q, static_cast<double>(MAX_MUL_DEPTH)));
  }
  int res = 0;
  HeConfigRequirement copy = req;
  for (int d = MAX_MUL_DEPTH; d >= 1; --d) {
    copy.multiplicationDepth = d;
    if (isConfigRequirementFeasible(copy)) {
      res = d;
      break;
    }
  }
  return getMinChainIndexForBootstrapping() < getExpectedChainIndexAfterBootstrapping(res) ? res : -1;
}

int OpenFheCkksContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  int bound = getMaxPolyModulusLength(req.securityLevel, req.numSlots);
  int e = openfheMaxPrimeSize - req.integerPartPrecision;
  if (!req.bootstrappable) {
    int64_t r = static_cast<int64_t>(bound) - req.integerPartPrecision - KEY_SWITCH_BITS;
    if (r < 0)
      return -1;
    int64_t q = r / (static_cast<int64_t>(req.multiplicationDepth) + 1);
    return static_cast<int>(std::min<int64_t>(q, e));
  }
  if (e <= 0)
    return e;
  HeConfigRequirement copy = req;
  for (int f = e; f >= 1; --f) {
    copy.fractionalPartPrecision = f;
    if (isConfigRequirementFeasible(copy))
      return f;
  }
  return 0;
}

int OpenFheCkksContext::getBestFractionalPartPrecisionAtSameCost(const HeConfigRequirement& req) const
{
  const int best = getBestFeasibleFractionalPartPrecision(req);
  if (req.bootstrappable || !isConfigRequirementFeasible(req))
    return best;
  const KeySwitchShape shape = keySwitchShape(req);
  HeConfigRequirement raised = req;
  for (int f = best; f > req.fractionalPartPrecision; --f) {
    raised.fractionalPartPrecision = f;
    if (isConfigRequirementFeasible(raised) && keySwitchShape(raised) == shape)
      return f;
  }
  return req.fractionalPartPrecision;
}

int OpenFheCkksContext::getMinChainIndexForBootstrapping() const { return 2; }

BootstrapConfig OpenFheCkksContext::getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const
{
  validateNotInit();
  req.assertComplete();
  const int depth = req.multiplicationDepth;
  const int after = getExpectedChainIndexAfterBootstrapping(depth);
  const std::string asked = getContextFileHeaderCode() + " cannot bootstrap with " +
                            std::to_string(req.numSlots) + " slots at depth " +
                            std::to_string(depth) + " and security level " +
                            std::to_string(req.securityLevel) + ": ";
  if (!isConfigRequirementFeasible(req)) {
    const double bits = bootstrappedPrecisionBits(req.fractionalPartPrecision);
    std::string reason;
    if (!(after > getMinChainIndexForBootstrapping()))
      reason = "a bootstrap takes " + std::to_string(getBootstrapDepth()) +
               " chain indexes and must land above chain index " +
               std::to_string(getMinChainIndexForBootstrapping());
    else if (!meetsBootstrappedPrecision(bits))
      reason = bootstrappedPrecisionShortfall(OPENFHE_LIBRARY_NAME, req, bits);
    else
      reason = "the slot count, the precisions or the modulus chain are out of what the "
               "security level allows";
    throw std::runtime_error(asked + reason);
  }
  // OpenFHE's level budget fixes where a bootstrap lands; init keeps no other target.
  BootstrapConfig res = req.bootstrapConfig.value_or(BootstrapConfig());
  if (res.targetChainIndex != -1 && res.targetChainIndex != after)
    throw std::runtime_error(asked + "its bootstraps land on chain index " +
                             std::to_string(after) + ", the configuration asks for " +
                             std::to_string(res.targetChainIndex));
  res.targetChainIndex = after;
  res.minChainIndexForBootstrapping = getMinChainIndexForBootstrapping();
  return res;
}

std::vector<double> OpenFheCkksContext::getMaxAllowedValues() const
{
  validateInit();
  int b = static_cast<int>(std::round(std::log2(getDefaultScale())));
  int i = getHeConfigRequirement().integerPartPrecision;
  int top = getTopChainIndex();
  std::vector<double> res(top + 1);
  // In floating point: the exponent passes 63 at larger depths and scales.
  for (int c = 0; c <= top; ++c)
    res[c] = std::ldexp(1.0, i - 2 + c * b) - 1;
  return res;
}

std::map<std::string, int64_t> OpenFheCkksContext::getEstimatedMeasures() const
{
  std::string path = getResourcesDir() + "/optimizer/openfhe-ckks.json";
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("OpenFHE CKKS measures file not found at: " + path);
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::in | std::ios_base::binary,
                                             std::ios_base::badbit);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

namespace {

// The number of large digits init gives a requirement that does not bootstrap: as many
// as leave each digit within the bits the security level spares for the special
// primes, each digit a whole number of primes; 0 leaves OpenFHE's own choice.
int numLargeDigits(const HeConfigRequirement& req)
{
  const int d = req.multiplicationDepth;
  const int spare = getMaxPolyModulusLength(req.securityLevel, req.numSlots) -
                    req.integerPartPrecision - (d + 1) * req.fractionalPartPrecision;
  if (spare < LARGE_DIGIT_BITS)
    return 0;
  // No a above d + 1 divides d + 1: start there (the bound is INT_MAX at level 0).
  int a = std::min(spare / LARGE_DIGIT_BITS, d + 1);
  while ((d + 1) % a != 0)
    --a;
  return (d + 1) / a;
}

} // namespace

OpenFheCkksContext::KeySwitchShape OpenFheCkksContext::keySwitchShape(const HeConfigRequirement& req)
{
  OpenFheCkksContext probe;
  if (req.bootstrappable || !probe.isConfigRequirementFeasible(req))
    throw std::runtime_error("OpenFheCkksContext::keySwitchShape: the requirement is not a "
                             "feasible one that does not bootstrap");
  const auto primes = static_cast<uint32_t>(req.multiplicationDepth + 1);
  uint32_t digits = static_cast<uint32_t>(numLargeDigits(req));
  if (digits == 0)
    digits = primes > 4 ? 3 : primes > 1 ? 2 : 1;
  const uint32_t perDigit = (primes + digits - 1) / digits;
  const auto p = lbcrypto::CryptoParametersRNS::EstimateLogP(
      digits, req.integerPartPrecision + req.fractionalPartPrecision, req.fractionalPartPrecision,
      0, primes, AUX_PRIME_BITS, true);
  return {static_cast<int>(perDigit), static_cast<int>(p.second)};
}

OpenFheCkksContext::KeySwitchShape OpenFheCkksContext::getKeySwitchShape() const
{
  validateInit();
  const auto params = std::dynamic_pointer_cast<lbcrypto::CryptoParametersRNS>(
      getFields().cryptoContext->GetCryptoParameters());
  always_assert(params != nullptr);
  return {static_cast<int>(params->GetNumPerPartQ()),
          static_cast<int>(params->GetParamsP()->GetParams().size())};
}

std::string OpenFheCkksContext::shapeKey(const std::string& what, int slots, int index)
{
  return "shape." + what + "." + std::to_string(slots) + "." + std::to_string(index);
}

std::map<std::string, int64_t>
OpenFheCkksContext::adjustEstimatedMeasures(const HeConfigRequirement& req,
                                            std::map<std::string, int64_t> measures) const
{
  if (req.bootstrappable || req.multiplicationDepth < 0)
    return measures;
  KeySwitchShape target;
  try {
    target = keySwitchShape(req);
  } catch (const std::exception&) {
    return measures;
  }
  const int slots = req.numSlots;
  const auto shapeAt = [&](const std::string& digits, const std::string& special, int index,
                           KeySwitchShape& out) {
    auto a = measures.find(shapeKey(digits, slots, index));
    auto b = measures.find(shapeKey(special, slots, index));
    if (a == measures.end() || b == measures.end() || a->second <= 0 || b->second < 0)
      return false;
    out = {static_cast<int>(a->second), static_cast<int>(b->second)};
    return true;
  };
  // Raising each digit to the primes and the special primes, and bringing the
  // result down, at chain index c.
  const auto units = [](int c, const KeySwitchShape& s) {
    const double primes = c + 1;
    const double all = primes + s.specialPrimes;
    return std::ceil(primes / s.digitPrimes) * all + 3.5 * all;
  };
  for (RunStats::OperationType op : {RunStats::RELINEARIZE, RunStats::ROTATE})
    for (int c = 0; c <= req.multiplicationDepth; ++c) {
      auto it = measures.find(RunStats::getTimeKey(op, c, slots, DEVICE_CPU));
      KeySwitchShape measured;
      if (it == measures.end() || it->second < 0 ||
          !shapeAt("timeDigitPrimes", "timeSpecialPrimes", c, measured))
        continue;
      it->second = std::llround(static_cast<double>(it->second) * units(c, target) /
                                units(c, measured));
    }
  if (req.multiPartyConfig.has_value())
    return measures;
  const int d = req.multiplicationDepth;
  const uint64_t primes = static_cast<uint64_t>(d) + 1;
  const uint64_t perDigit = std::max(target.digitPrimes, 1);
  const uint64_t digits = (primes + perDigit - 1) / perDigit;
  const uint64_t special = static_cast<uint64_t>(target.specialPrimes);
  const uint64_t n = 2 * static_cast<uint64_t>(slots);
  const PublicFunctions& pf = req.publicFunctions;
  const size_t rotations = pf.rotate() == DEFAULT_ROTATIONS
                               ? HeUtils::getPowerOf2Rotations(slots).size()
                           : pf.rotate() == CUSTOM_ROTATIONS ? pf.getRotationSteps().size()
                                                             : 0;
  const auto all = static_cast<int64_t>(estimateResidentBytes(
      n, primes, digits, special, (pf.relinearize() ? 1 : 0) + rotations));
  const auto key = static_cast<int64_t>(estimateResidentBytes(n, primes, digits, special, 1) -
                                        estimateResidentBytes(n, primes, digits, special, 0));
  measures[RunStats::getSizeKey(RunStats::OBJ_CONTEXT, d, slots)] =
      std::max<int64_t>(all - key * req.getNumRotationKeys(), 1);
  measures[RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY, d, slots)] = key;
  // A thread that switches keys raises each digit to the primes and the special primes
  // and sums the products into two polynomials there. Measured with four threads at
  // 8192 and 16384 slots, beside the ciphertexts the thread works on (counted with the
  // tiles): within a sixth of that.
  measures[RunStats::getSizeKey(RunStats::OBJ_THREAD_WORKSPACE, d, slots)] =
      static_cast<int64_t>((digits + 2) * (primes + special) * n * sizeof(uint64_t));
  return measures;
}

// --------------------------------------------------------------------- init

void OpenFheCkksContext::generateCryptoContext(const HeConfigRequirement& req, OpenFheFields& out) const
{
  if (const std::string why = infeasibility(req); !why.empty())
    throw std::runtime_error("Given configuration requirement is not feasible: " + why);
  const int s = req.numSlots;
  const int d = req.multiplicationDepth;
  const int f = req.fractionalPartPrecision;
  const int i = req.integerPartPrecision;
  lbcrypto::CCParams<lbcrypto::CryptoContextCKKSRNS> params;
  params.SetScalingTechnique(lbcrypto::FLEXIBLEAUTO);
  params.SetMultiplicativeDepth(d);
  params.SetScalingModSize(f);
  params.SetSecurityLevel(OpenFheTypesMain::intSecurityToOpenFheSecurity(req.securityLevel));
  params.SetKeySwitchTechnique(lbcrypto::HYBRID);
  params.SetRingDim(static_cast<uint32_t>(2 * s));
  params.SetFirstModSize(i + f);
  if (req.bootstrappable) {
    params.SetSecretKeyDist(lbcrypto::SPARSE_TERNARY);
  } else if (const int digits = numLargeDigits(req); digits > 0) {
    params.SetNumLargeDigits(static_cast<uint32_t>(digits));
  }
  OpenFheCryptoContext cc;
  try {
    cc = lbcrypto::GenCryptoContext(params);
  } catch (const std::exception& e) {
    // OpenFHE's text leads with the path and line of its own source: its last part
    // is the reason.
    std::string why = e.what();
    const auto at = why.rfind("): ");
    if (at != std::string::npos)
      why = why.substr(at + 3);
    throw std::runtime_error("Given configuration requirement is not feasible: OpenFHE "
                             "refuses the parameters of " + std::to_string(s) + " slots, depth " +
                             std::to_string(d) + ", " + std::to_string(f) + " fractional and " +
                             std::to_string(i) + " integer bits: " + why);
  }
  cc->Enable(lbcrypto::PKE);
  cc->Enable(lbcrypto::KEYSWITCH);
  cc->Enable(lbcrypto::LEVELEDSHE);
  if (req.bootstrappable) {
    cc->Enable(lbcrypto::FHE);
    cc->Enable(lbcrypto::ADVANCEDSHE);
  }
  // OpenFHE finds a loaded context among equal ones by its parameters alone: the
  // reference that loading generates carries every feature the saved one has.
  if (req.multiPartyConfig.has_value())
    cc->Enable(lbcrypto::MULTIPARTY);
  out.cryptoContext = std::move(cc);
}

void OpenFheCkksContext::checkInitRequirement(const HeConfigRequirement& req) const
{
  if (const std::string why = infeasibility(req); !why.empty())
    throw std::runtime_error("Given configuration requirement is not feasible: " + why);
}

int32_t OpenFheCkksContext::prepareBootstrapping(OpenFheFields& generated, const HeConfigRequirement& req) const
{
  if (!req.bootstrappable)
    return -1;
  generated.cryptoContext->EvalBootstrapSetup(bootstrapLevelBudget, bootstrapDim1, 0, 0, true);
  generated.cryptoContext->EvalBootstrapKeyGen(generated.keys.secretKey, static_cast<uint32_t>(req.numSlots));
  return getExpectedChainIndexAfterBootstrapping(req.multiplicationDepth);
}

// ------------------------------------------------------------------ loading

void OpenFheCkksContext::prepareLoaded(OpenFheFields& loaded, int32_t ciab) const
{
  if (!getBootstrappable()) {
    OpenFheContext::prepareLoaded(loaded, ciab);
    return;
  }
  int expected = getExpectedChainIndexAfterBootstrapping(getTopChainIndex());
  if (ciab != expected)
    throw std::runtime_error("Invalid chain index after bootstrapping " + std::to_string(ciab) +
                             " in a saved OpenFHE context: expected " + std::to_string(expected));
  // OpenFHE saves no bootstrapping precomputation; without it EvalBootstrap finds
  // no transform plaintexts.
  loaded.cryptoContext->EvalBootstrapPrecompute(static_cast<uint32_t>(getHeConfigRequirement().numSlots));
}

void OpenFheCkksContext::loadImpl(std::istream& in)
{
  OpenFheContext::loadImpl(in);
  if (getPublicFunctions().rotate() == DEFAULT_ROTATIONS)
    initRotateDependencyMapper(HeUtils::getPowerOf2Rotations(slotCount()));
}

} // namespace norvanta
