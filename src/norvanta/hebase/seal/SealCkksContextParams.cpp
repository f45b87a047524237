#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/BootstrapPrecision.h"
#include "norvanta/hebase/seal/impl/SealCkksState.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include <seal/seal.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <cmath>
#include <numeric>
#include <sstream>

namespace norvanta {

// -------------------------------------------------------------- parameters

int SealCkksContext::getMaxPolyModulusLength(int securityLevel, int degree)
{
  if (securityLevel == 0)
    return INT_MAX;
  // SEAL's own table: the bound its context checks the parameters against.
  seal::sec_level_type level;
  if (securityLevel <= 128)
    level = seal::sec_level_type::tc128;
  else if (securityLevel <= 192)
    level = seal::sec_level_type::tc192;
  else if (securityLevel <= 256)
    level = seal::sec_level_type::tc256;
  else
    throw std::runtime_error("Security level above 256 not supported");
  if (degree <= 0)
    return 0;
  return seal::CoeffModulus::MaxBitCount(static_cast<size_t>(degree), level);
}

bool SealCkksContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return infeasibilityReason(req).empty();
}

namespace {

// How many primes of `bits` bits that are 1 modulo 2 `degree` SEAL's search finds, up to
// `wanted`: it walks down from 2^bits in steps of 2 `degree` to 2^(bits - 1). Small
// primes are scarce at a large degree: 20 bits hold 8 candidates at degree 2^15.
int primesOfBits(int degree, int bits, int wanted)
{
  static std::mutex lock;
  // The most found for a (degree, bits), and whether the search ran out below them.
  static std::map<std::pair<int, int>, std::pair<int, bool>> known;
  const std::lock_guard<std::mutex> guard(lock);
  auto& [found, exhausted] = known[{degree, bits}];
  if (exhausted || found >= wanted)
    return std::min(found, wanted);
  const uint64_t factor = 2 * static_cast<uint64_t>(degree);
  const uint64_t lower = uint64_t(1) << (bits - 1);
  uint64_t value = ((uint64_t(1) << bits) / factor) * factor + 1;
  int count = 0;
  while (count < wanted && value > lower) {
    if (value < (uint64_t(1) << bits) && seal::Modulus(value).is_prime())
      ++count;
    value -= factor;
  }
  found = std::max(found, count);
  exhausted = count < wanted;
  return count;
}

// Whether SEAL finds primes of every size in `bits` at `degree`, as CoeffModulus::Create
// asks: as many of each size as `bits` holds.
bool primesSuffice(int degree, const std::vector<int>& bits)
{
  std::map<int, int> counts;
  for (int b : bits)
    ++counts[b];
  for (const auto& [b, n] : counts)
    if (b < SEAL_USER_MOD_BIT_COUNT_MIN || b > SEAL_USER_MOD_BIT_COUNT_MAX ||
        primesOfBits(degree, b, n) < n)
      return false;
  return true;
}

} // namespace

std::optional<int> SealCkksContext::fractionalWithPrimes(const HeConfigRequirement& req) const
{
  const int f = req.fractionalPartPrecision;
  const int i = req.integerPartPrecision;
  // Precisions beyond a prime's 60 bits are left for infeasibilityReason to name: summed
  // as ints they would wrap and the search below would not end.
  if (req.multiplicationDepth < 0 || req.multiplicationDepth > 1000 || f < 1 || i < 0 ||
      f > 60 || i > 60 || req.numSlots < 1 || req.numSlots > SEAL_POLY_MOD_DEGREE_MAX / 2)
    return f;
  const int64_t budget = modulusBudget(req);
  // The fractional precision is the least the user keeps: more bits keep more, and
  // larger primes are more plentiful, until the chain outgrows the modulus allowed.
  for (int g = f; g + i <= 60; ++g) {
    HeConfigRequirement q = req;
    q.fractionalPartPrecision = g;
    const std::vector<int> bits =
        chainBits(g, q.multiplicationDepth, i, getBootstrapPrimesFrom(q), getBootstrapScaleBits(q));
    if (g > f && std::accumulate(bits.begin(), bits.end(), int64_t(0)) > budget)
      return std::nullopt;
    if (primesSuffice(2 * req.numSlots, bits))
      return g;
  }
  return std::nullopt;
}

HeConfigRequirement
SealCkksContext::getActualConfigRequirement(const HeConfigRequirement& req) const
{
  HeConfigRequirement res = req;
  res.fractionalPartPrecision = fractionalWithPrimes(req).value_or(req.fractionalPartPrecision);
  return HeContext::getActualConfigRequirement(res);
}

std::string SealCkksContext::infeasibilityReason(const HeConfigRequirement& given) const
{
  given.assertComplete();
  // Fewer primes of the bits asked than the chain needs are met with larger ones.
  HeConfigRequirement req = given;
  req.fractionalPartPrecision = fractionalWithPrimes(given).value_or(given.fractionalPartPrecision);
  if (req.numSlots < 1 || req.numSlots > SEAL_POLY_MOD_DEGREE_MAX / 2 ||
      !MathUtils::isPowerOf2(static_cast<uint64_t>(req.numSlots)))
    return "the number of slots must be a power of two from 1 to " +
           std::to_string(SEAL_POLY_MOD_DEGREE_MAX / 2) + ", got " + std::to_string(req.numSlots);
  // Summed wide: either may be any int that a user set.
  if (static_cast<int64_t>(req.integerPartPrecision) + req.fractionalPartPrecision > 60)
    return "the integer and fractional precisions exceed 60 bits";
  if (req.fractionalPartPrecision < SEAL_USER_MOD_BIT_COUNT_MIN ||
      req.integerPartPrecision < 0)
    return "the fractional part precision must be at least " +
           std::to_string(SEAL_USER_MOD_BIT_COUNT_MIN) +
           " bits and the integer part precision not negative, got " +
           std::to_string(req.fractionalPartPrecision) + " and " +
           std::to_string(req.integerPartPrecision);
  const int degree = 2 * req.numSlots;
  // 64-bit: a large depth must not overflow into a small, feasible-looking total.
  int64_t total = int64_t(req.fractionalPartPrecision) * (int64_t(req.multiplicationDepth) + 2) +
                  2 * int64_t(req.integerPartPrecision);
  const int bootstrapFrom = getBootstrapPrimesFrom(req);
  const int bootstrapScale = getBootstrapScaleBits(req);
  if (bootstrapScale > req.fractionalPartPrecision) {
    std::vector<int> bits = chainBits(req.fractionalPartPrecision, req.multiplicationDepth,
                                      req.integerPartPrecision, bootstrapFrom, bootstrapScale);
    total = std::accumulate(bits.begin(), bits.end(), int64_t(0));
  }
  const int64_t budget = modulusBudget(req);
  if (req.bootstrappable && req.securityLevel != 0) {
    // Nothing is claimed for sparse keys at smaller degrees or higher levels.
    if (req.securityLevel > 128)
      return "bootstrappable SEAL contexts support at most 128-bit security";
    if (degree < 32768)
      return "bootstrappable SEAL contexts of a degree below 32768 are feasible only at security "
             "level 0";
  }
  if (total > budget) {
    const int sealBound = getMaxPolyModulusLength(req.securityLevel, degree);
    if (budget < sealBound)
      return "the modulus chain needs " + std::to_string(total) + " bits, more than the " +
             std::to_string(budget) + " this library allows a bootstrappable context at degree " +
             std::to_string(degree) + ": SEAL allows " + std::to_string(sealBound) +
             " bits for security level " + std::to_string(req.securityLevel) +
             ", and the library keeps " + std::to_string(sealBound - budget) +
             " of them back for bootstrapping, whose sparse secret key is estimated secure "
             "only up to " + std::to_string(budget) + " bits";
    return "the modulus chain needs " + std::to_string(total) + " bits, more than the " +
           std::to_string(budget) + " SEAL allows at degree " + std::to_string(degree) +
           " for security level " + std::to_string(req.securityLevel);
  }
  // The sums above do not promise that SEAL finds primes of those sizes for the
  // degree, nor that it accepts that many: ask it, as init will. A negative depth
  // is left to init, which names it.
  if (req.multiplicationDepth >= 0) {
    try {
      genParams(degree, req.fractionalPartPrecision, req.multiplicationDepth,
                req.integerPartPrecision, bootstrapFrom, bootstrapScale);
    } catch (const std::exception& e) {
      return std::string("SEAL cannot build the modulus chain of ") +
             std::to_string(req.multiplicationDepth + 2) + " primes of " +
             std::to_string(req.fractionalPartPrecision) + " to " +
             std::to_string(req.integerPartPrecision + req.fractionalPartPrecision) +
             " bits for " + std::to_string(req.numSlots) + " slots (" + e.what() + ")";
    }
  }
  if (!req.bootstrappable)
    return "";
  if (!traits.supportsCKKSBootstrapping())
    return "the context does not support bootstrapping";
  BootstrapConfig config =
      req.bootstrapConfig.has_value() ? *req.bootstrapConfig : defaultBootstrapConfig(req);
  if (config.range != DEFAULT_RANGE)
    return "SEAL bootstrapping supports only the default range";
  if (!useAccurateScaling)
    return "bootstrapping needs accurate scaling";
  const PublicFunctions& pf = req.publicFunctions;
  if (pf.conjugate() == CONJUGATION_SUPPORT_FALSE)
    return "bootstrapping needs the conjugation key";
  if (pf.rotate() != DEFAULT_ROTATIONS) {
    std::vector<int> steps = pf.rotate() == CUSTOM_ROTATIONS ? pf.getRotationSteps()
                                                             : std::vector<int>();
    for (int k = 1; k < req.numSlots; k *= 2)
      for (int step : {k, -k})
        if (std::find(steps.begin(), steps.end(), step) == steps.end())
          return "bootstrapping needs the rotation keys of every power of two and its "
                 "negative, " + std::to_string(step) + " is missing";
  }
  int target = config.targetChainIndex == -1 ? 1 : config.targetChainIndex;
  int cost = getExpectedBootstrapCost(config, req.numSlots);
  if (req.multiplicationDepth - cost < target)
    return "a bootstrap needs " + std::to_string(cost + target) +
           " chain indexes, the multiplication depth is " +
           std::to_string(req.multiplicationDepth);
  // A series length outside the tables is the evaluator's to refuse, by name.
  if (config.nT >= 13 && config.nT <= 50) {
    const double bits = SealBootstrapUtils::getExpectedPrecisionBits(
        config, req.numSlots, bootstrapScale, req.integerPartPrecision);
    if (!meetsBootstrappedPrecision(bits))
      return bootstrappedPrecisionShortfall(getLibraryName(), req, bits);
  }
  return "";
}

double SealCkksContext::getBootstrapError(const HeConfigRequirement& req, double magnitude) const
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!req.bootstrappable || !(std::abs(magnitude) <= getBootstrapRange(req)) ||
      !infeasibilityReason(req).empty())
    return nan;
  const BootstrapConfig config =
      req.bootstrapConfig.has_value() ? *req.bootstrapConfig : defaultBootstrapConfig(req);
  if (config.nT < 13 || config.nT > 50)
    return nan;
  return std::exp2(-SealBootstrapUtils::getExpectedPrecisionBits(
      config, req.numSlots, getBootstrapScaleBits(req), req.integerPartPrecision));
}

double SealCkksContext::getOperationNoise(const HeConfigRequirement& req, bool rotations) const
{
  // Two products of values in [-1, 1] erred by up to 2^(b - f), the worst slot of three
  // runs, with b 11.8 bits at 1024 slots, 14.3 at 4096 and 16.6 at 16384; two products
  // and two rotations from 15.6 bits at 512 slots to 17.6 at 1024, 20.8 at 4096, 21.9
  // at 8192, 23.7 at 16384 and 25.0 at 32768; whatever the depth and the bits (24 to 42
  // fractional, 10 and 18 integer). One bit more is stated.
  return rotations ? measuredOperationNoise(req, 18.6, 1.6) : measuredOperationNoise(req, 12.8, 1.2);
}

int SealCkksContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  int budget = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  if (req.securityLevel == 0)
    return 30;
  // The bits are divided among the middle primes.
  if (req.fractionalPartPrecision <= 0)
    throw std::invalid_argument("The fractional part precision must be positive, got " +
                                std::to_string(req.fractionalPartPrecision));
  int d = (budget - 2 * req.integerPartPrecision) / req.fractionalPartPrecision - 2;
  // The bits are not all: SEAL must find that many primes of their sizes for the degree.
  for (HeConfigRequirement q = req; d >= 0; --d) {
    q.multiplicationDepth = d;
    if (fractionalWithPrimes(q).has_value())
      break;
  }
  return d < 0 ? -1 : d;
}

int SealCkksContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  // The bits are divided among depth + 2 primes.
  if (req.multiplicationDepth < 0)
    throw std::invalid_argument("The multiplication depth must not be negative, got " +
                                std::to_string(req.multiplicationDepth));
  int64_t budget = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  int64_t p = (budget - 2 * int64_t(req.integerPartPrecision)) / (req.multiplicationDepth + 2);
  return static_cast<int>(std::min<int64_t>(p, 60 - req.integerPartPrecision));
}

int SealCkksContext::getExpectedBootstrapCost(const BootstrapConfig& config, int numSlots) const
{
  // As the evaluator adjusts it: complex data takes the coefficient-to-slot matrix.
  BootstrapConfig c = config;
  if (c.supportComplexData)
    c.useCoef2SlotFft = false;
  return SealBootstrapUtils::getExpectedBSCost(c, numSlots);
}

BootstrapConfig SealCkksContext::defaultBootstrapConfig(const HeConfigRequirement& req) const
{
  // The default series is the precise one; where its extra chain index or the larger
  // primes do not fit (128-bit security at 2^15), the shorter series of one index less
  // still bootstraps, at the precision the feasibility check states for it.
  HeConfigRequirement r = req;
  r.bootstrapConfig = BootstrapConfig();
  if (!r.bootstrappable || infeasibilityReason(r).empty())
    return *r.bootstrapConfig;
  BootstrapConfig shorter;
  shorter.nT = SHORTER_SINE_SERIES;
  r.bootstrapConfig = shorter;
  return infeasibilityReason(r).empty() ? shorter : BootstrapConfig();
}

BootstrapConfig SealCkksContext::getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const
{
  validateNotInit();
  req.assertComplete();
  BootstrapConfig res =
      req.bootstrapConfig.has_value() ? *req.bootstrapConfig : defaultBootstrapConfig(req);
  HeConfigRequirement r = req;
  r.bootstrapConfig = res;
  const std::string reason = infeasibilityReason(r);
  if (!reason.empty())
    throw std::runtime_error(getContextFileHeaderCode() + " cannot bootstrap with " +
                             std::to_string(req.numSlots) + " slots at depth " +
                             std::to_string(req.multiplicationDepth) + " and security level " +
                             std::to_string(req.securityLevel) + ": " + reason);
  // As init leaves them: the given target, else what the modulus chain leaves above
  // one bootstrap; bootstrapping always starts at the bottom of the chain.
  if (res.targetChainIndex == -1)
    res.targetChainIndex = req.multiplicationDepth - getExpectedBootstrapCost(res, req.numSlots);
  res.minChainIndexForBootstrapping = 0;
  return res;
}

int SealCkksContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return 0;
}

int SealCkksContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const BootstrapConfig& config = getBootstrapConfig();
  if (config.targetChainIndex != -1)
    return config.targetChainIndex;
  return getTopChainIndex() - getExpectedBootstrapCost(config, slotCount());
}

seal::EncryptionParameters SealCkksContext::genParams(int degree, int fractional, int depth,
                                                      int integer)
{
  return genParams(degree, fractional, depth, integer, 0, fractional);
}

seal::EncryptionParameters SealCkksContext::genParams(int degree, int fractional, int depth,
                                                      int integer, int bootstrapFrom,
                                                      int bootstrapScale)
{
  if (depth < 0)
    throw std::invalid_argument("Multiplication depth must not be negative, got " +
                                std::to_string(depth));
  seal::EncryptionParameters parms(seal::scheme_type::ckks);
  parms.set_poly_modulus_degree(degree);
  parms.set_coeff_modulus(seal::CoeffModulus::Create(
      degree, chainBits(fractional, depth, integer, bootstrapFrom, bootstrapScale)));
  return parms;
}

std::vector<int> SealCkksContext::chainBits(int fractional, int depth, int integer,
                                            int bootstrapFrom, int bootstrapScale)
{
  const bool lifted = bootstrapFrom >= 1 && bootstrapFrom <= depth && bootstrapScale > fractional;
  std::vector<int> bits;
  bits.push_back(integer + fractional);
  // The accurate scale of chain index c is sqrt(scale(c - 1) q_c) (a product of two
  // ciphertexts at c, rescaled, lands on scale(c - 1)): a prime of 2 t - s bits takes
  // a scale of s bits to t, at most 60 bits a step.
  double scaleBits = fractional;
  for (int c = 1; c <= depth; ++c) {
    if (!lifted || c < bootstrapFrom) {
      bits.push_back(fractional);
      continue;
    }
    int b = std::min(60, (int)std::ceil(2.0 * bootstrapScale - scaleBits));
    bits.push_back(b);
    scaleBits = (scaleBits + b) / 2;
  }
  bits.push_back(lifted ? 60 : integer + fractional);
  return bits;
}

int SealCkksContext::getBootstrapPrimesFrom(const HeConfigRequirement& req) const
{
  if (!req.bootstrappable)
    return 0;
  BootstrapConfig config =
      req.bootstrapConfig.has_value() ? *req.bootstrapConfig : defaultBootstrapConfig(req);
  int target = config.targetChainIndex != -1
                   ? config.targetChainIndex
                   : req.multiplicationDepth - getExpectedBootstrapCost(config, req.numSlots);
  return std::max(target + 1, 2);
}

int64_t SealCkksContext::modulusBudget(const HeConfigRequirement& req)
{
  int64_t budget = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  // A bootstrappable key is sparse (weight 192): the security estimates of such keys
  // allow 768 bits at degree 2^15 for 128 bits.
  if (req.bootstrappable && req.securityLevel != 0 && 2 * req.numSlots == 32768)
    budget = std::min<int64_t>(budget, 768);
  return budget;
}

int SealCkksContext::getBootstrapScaleBits(const HeConfigRequirement& req) const
{
  const int from = getBootstrapPrimesFrom(req);
  const int frac = req.fractionalPartPrecision;
  if (from < 1 || req.multiplicationDepth < 0 || req.multiplicationDepth > 1000)
    return frac;
  const int64_t budget = modulusBudget(req);
  for (int t = bootstrapScaleBits; t > frac; --t) {
    std::vector<int> bits = chainBits(frac, req.multiplicationDepth, req.integerPartPrecision,
                                      from, t);
    if (std::accumulate(bits.begin(), bits.end(), int64_t(0)) <= budget)
      return t;
  }
  return frac;
}

std::vector<double> SealCkksContext::computeAccurateScales(const std::vector<uint64_t>& q,
                                                           int top, int balancedTop)
{
  // Chain indexes 0..balancedTop share one scale at both ends; above them each
  // scale is sqrt(scale below * its prime), which follows primes of other sizes.
  balancedTop = std::max(0, std::min(balancedTop, top));
  double scale = 1.0;
  if (balancedTop > 0) {
    double denom = std::pow(2.0, balancedTop) - 1;
    for (int n = balancedTop; n >= 1; --n)
      scale *= std::pow(static_cast<double>(q[n]), std::pow(2.0, n - 1) / denom);
  }
  std::vector<double> table(top + 1, 0.0);
  if (top > maxSquaringChain) {
    // Going down squares the scale at every chain index, and with it the rounding of
    // the scale above: after some 50 chain indexes the bottom scale is off by orders
    // of magnitude. A deeper chain keeps the balanced part within the bound and each
    // scale above it as computed upward, which a rescale meets up to a rounding.
    if (balancedTop > maxSquaringChain)
      return computeAccurateScales(q, top, maxSquaringChain);
    table[balancedTop] = scale;
    for (int c = balancedTop - 1; c >= 0; --c)
      table[c] = table[c + 1] * table[c + 1] / static_cast<double>(q[c + 1]);
    for (int n = balancedTop + 1; n <= top; ++n)
      table[n] = std::sqrt(table[n - 1] * static_cast<double>(q[n]));
    return table;
  }
  for (int n = balancedTop + 1; n <= top; ++n)
    scale = std::sqrt(scale * static_cast<double>(q[n]));
  table[top] = scale;
  for (int c = top - 1; c >= 0; --c)
    table[c] = table[c + 1] * table[c + 1] / static_cast<double>(q[c + 1]);
  return table;
}

std::string SealCkksContext::computeSignature(const seal::EncryptionParameters& p, int secLevel)
{
  const auto& mods = p.coeff_modulus();
  int q0 = mods.size() > 0 ? mods[0].bit_count() : 0;
  int q1 = mods.size() > 1 ? mods[1].bit_count() : 0;
  std::ostringstream s;
  s << "context_SEAL_KEY_DEG" << p.poly_modulus_degree() << "_MID" << q1 << "_EXT" << (q0 - q1)
    << "_D" << (static_cast<int>(mods.size()) - 2) << (secLevel != 0 ? "_SEC" : "_INSEC");
  return s.str();
}

} // namespace norvanta
