#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/hebase/lattigo/impl/LattigoContextState.h"
#include "norvanta/hebase/BootstrapPrecision.h"
#include "norvanta/hebase/lattigo/LattigoSecurity.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

// What every preset states: the published sets are all 128-bit secure.
LattigoPreset preset(const std::string& name, int slots, int depth, double frac, int integer)
{
  LattigoPreset p;
  p.name = name;
  p.numSlots = slots;
  p.multiplicationDepth = depth;
  p.securityLevel = LattigoPreset::SECURE_LEVEL;
  p.fractionalPartPrecision = frac;
  p.integerPartPrecision = integer;
  return p;
}

LattigoPreset classical(const std::string& name, uint8_t index, int slots, int depth,
                        double frac, int integer)
{
  LattigoPreset p = preset(name, slots, depth, frac, integer);
  p.classicalParams = index;
  return p;
}

LattigoPreset bootstrapping(const std::string& name, uint8_t index, int slots, int depth,
                            double frac, int integer, int after)
{
  LattigoPreset p = preset(name, slots, depth, frac, integer);
  p.bootstrapParams = index;
  p.bootstrappable = true;
  p.chainIndexAfterBootstrapping = after;
  return p;
}

// A bootstrapping set of the interface library on a ring far below 128-bit security,
// for tests: security level 0, so that only a requirement of level 0 gets it.
LattigoPreset insecureBootstrapping(const std::string& name, uint8_t index, int slots, int depth,
                                    double frac, int integer, int after)
{
  LattigoPreset p = bootstrapping(name, index, slots, depth, frac, integer, after);
  p.securityLevel = 0;
  return p;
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
// The insecure sets for tests were measured as set 3, over more bootstraps (their
// keys take seconds), and count 0.3 bits below the worst, so that a test holding one
// bootstrap to the figure does not fail on an unlucky draw of the noise:
//   5 N12QP880H2048H32    set 3 on the ring 2^12: 16.8 bits at 2^11 slots (8.9e-6,
//                         the worst of 40 bootstraps, peak 0.46 GB) -> 16.5
//   6 N13QP1793H4096H32   set 2 on the ring 2^13: 16.3 bits at 2^12 slots (1.3e-5,
//                         the worst of 20, peak 1.5 GB) -> 16.0
//   7 hierarchical        set 4 on the ring 2^12, with its derived keys: 22.56 bits at
//                         2^11 slots (1.62e-7, the worst of 28, peak 2.3 GB) -> 22.2
double bootstrappedPrecisionBits(uint8_t bootstrapSet)
{
  static const double bits[] = {21.6, 27.6, 15.6, 15.1, 21.6, 16.5, 16.0, 22.2};
  return bootstrapSet < std::size(bits) ? bits[bootstrapSet] : 0;
}

// How the largest error of a bootstrap grows with the range of the values, measured on
// set 3 with bench/bench_bootstrap_precision (16384 values uniform in [-r, r], one
// bootstrap from chain index 1): 2.8e-5 at r = 1, 3.3e-4 at 16, 2.4e-3 at 64; at
// r = 1000 values wrap. The factors are the errors over the one at r = 1.
struct RangeFactor
{
  double range;
  double factor;
};
constexpr RangeFactor bootstrapRangeFactors[] = {{1, 1}, {16, 3.3e-4 / 2.8e-5}, {64, 2.4e-3 / 2.8e-5}};
constexpr double largestKeptBootstrapRange = 64;

// The factor at `magnitude`, linear between the measured ranges; NaN beyond the last.
double bootstrapRangeFactor(double magnitude)
{
  const double m = std::abs(magnitude);
  if (!(m <= largestKeptBootstrapRange))
    return std::numeric_limits<double>::quiet_NaN();
  const RangeFactor* prev = &bootstrapRangeFactors[0];
  if (m <= prev->range)
    return prev->factor;
  for (const RangeFactor& r : bootstrapRangeFactors) {
    if (m <= r.range)
      return prev->factor + (r.factor - prev->factor) * (m - prev->range) / (r.range - prev->range);
    prev = &r;
  }
  return prev->factor;
}

// A preset serves a requirement when it satisfies it and, if it bootstraps, keeps
// the precision every backend must keep after a bootstrap.
bool serves(const LattigoPreset& p, const HeConfigRequirement& req)
{
  return p.satisfiesRequirement(req) &&
         (!p.bootstrappable ||
          meetsBootstrappedPrecision(bootstrappedPrecisionBits(p.bootstrapParams.value_or(255))));
}

// The sizes a parameter set is built from.
struct Moduli
{
  uint64_t logN = 0;
  std::vector<uint8_t> logQ, logP;
  uint8_t logScale = 0;

  bool operator<(const Moduli& o) const
  {
    return std::tie(logN, logQ, logP, logScale) < std::tie(o.logN, o.logQ, o.logP, o.logScale);
  }
};

// A ring that cannot fit is refused before it is built: built, it would end the process
// in the Go runtime's "out of memory" under an address-space limit. Building it takes the
// primes' tables of the ring of each modulus, about four words a coefficient, beside the
// runtime's guard band, which the check counts once the runtime runs.
void requireRingMemory(const Moduli& m)
{
  latticpp::startGoRuntime();
  MemoryBudget::require(
      "The rings of lattigo parameters of degree 2^" + std::to_string(m.logN) + " with " +
          std::to_string(m.logQ.size() + m.logP.size()) + " primes",
      4 * (uint64_t(1) << m.logN) * (m.logQ.size() + m.logP.size()) * sizeof(uint64_t),
      MemoryBudget::available(LATTIGO_LIBRARY_NAME));
}

latticpp::Parameters build(const Moduli& m)
{
  return latticpp::newParametersFromLogModuli(m.logN, m.logQ, m.logP, m.logScale);
}

// What the profile search asks of a set: the count of its special primes, none where the
// library builds no set of these sizes or, when asked, it fails the security check.
// Remembered for the process: a search asks about hundreds of candidates, and building a
// set makes its ring's tables, tens of milliseconds at 16384 and 32768 slots. A build that
// throws is not remembered: the library may have refused it for want of memory.
std::optional<int64_t> specialPrimesOf(const Moduli& m, bool secure)
{
  static std::mutex mutex;
  static std::map<std::pair<Moduli, bool>, std::optional<int64_t>> known;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = known.find({m, secure}); it != known.end())
      return it->second;
  }
  requireRingMemory(m);
  std::optional<int64_t> res;
  try {
    const latticpp::Parameters p = build(m);
    if (!secure || LattigoSecurity::meets128Bits(p))
      res = latticpp::piCount(p);
  } catch (const std::exception&) {
    return std::nullopt; // no primes of these sizes for the ring degree, or no memory
  }
  std::lock_guard<std::mutex> lock(mutex);
  known.emplace(std::make_pair(m, secure), res);
  return res;
}

// The count of special primes of classical preset i, remembered as above.
int64_t classicalSpecialPrimes(uint8_t i)
{
  static std::mutex mutex;
  static std::map<uint8_t, int64_t> known;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = known.find(i); it != known.end())
      return it->second;
  }
  // Read from the set's definition: its rings are not built, tens of megabytes for the
  // largest.
  const int64_t count = latticpp::defaultClassicalParamsPCount(i);
  std::lock_guard<std::mutex> lock(mutex);
  known.emplace(i, count);
  return count;
}

// The Go collector's growth target in force: the environment's GOGC where it names
// one ("off" or a value it cannot read: counted as Go's default), else the library's.
int64_t collectedHeapGrowthPercent()
{
  constexpr int64_t LIBRARY_TARGET = 25;
  constexpr int64_t GO_DEFAULT = 100;
  const char* gogc = std::getenv("GOGC");
  if (gogc == nullptr || *gogc == '\0')
    return LIBRARY_TARGET;
  char* end = nullptr;
  const long long percent = std::strtoll(gogc, &end, 10);
  if (end == gogc || *end != '\0' || percent < 0)
    return GO_DEFAULT;
  return percent;
}

} // namespace

// ------------------------------------------------------------- parameters

double LattigoContext::getBootstrapRange(const HeConfigRequirement&) const
{
  return largestKeptBootstrapRange;
}

double LattigoContext::getOperationNoise(const HeConfigRequirement& req, bool rotations) const
{
  // Two products of values in [-1, 1] erred by up to 2^(b - f), the worst slot of three
  // runs, with b 11.6 bits at 1024 slots, 14.5 at 4096 and 16.4 at 16384; two products
  // and two rotations from 11.7 bits at 512 slots to 12.7 at 1024, 15.1 at 4096, 16.9
  // at 16384 and 18.1 at 32768; whatever the depth and the bits (24 to 42 fractional,
  // 10 and 18 integer). One bit more is stated (at least 0.5 for the products).
  return rotations ? measuredOperationNoise(req, 13.7, 1.1) : measuredOperationNoise(req, 12.8, 1.2);
}

double LattigoContext::getBootstrapError(const HeConfigRequirement& req, double magnitude) const
{
  if (!req.bootstrappable)
    return std::numeric_limits<double>::quiet_NaN();
  uint8_t set = 0;
  if (req.publicFunctions.hierarchicalKeys()) {
    const LattigoUtils::BootstrapSet* h =
        LattigoUtils::hierarchicalBootstrapSet(req.numSlots, req.securityLevel);
    if (!h)
      return std::numeric_limits<double>::quiet_NaN();
    set = h->bootstrapSet;
  } else {
    const std::optional<LattigoPreset> p = getMostSuitablePreset(req);
    if (!p || !p->bootstrapParams)
      return std::numeric_limits<double>::quiet_NaN();
    set = *p->bootstrapParams;
  }
  return std::exp2(-bootstrappedPrecisionBits(set)) * bootstrapRangeFactor(magnitude);
}

// The library's sets behind the names. "N15QP880H16384H32" encodes at 2^31:
// no 128-bit set at ring degree 2^15 holds 40-bit levels at depth 15, so it
// offers 31 fractional bits.
// A value at chain index 0 comes back modulo the first prime over the scale, so a
// classical set keeps the bits of its first prime above those of its scale as integer
// bits: PN12QP109 37 - 32, PN13QP218 33 - 30, PN14QP438 45 - 34, PN15QP880 50 - 40,
// PN16QP1761 55 - 45 (lattigo_interface/params.go). A bootstrapping set never holds a
// value at chain index 0 (getMinChainIndexForBootstrapping is 1, and a bootstrap's own
// values stay within its range): at chain index 1 the first two primes over the scale
// hold more than the integer bits each set was published with (N15QP880H16384H32: 40
// + 31 - 31 bits, against its 20).
const std::vector<LattigoPreset>& LattigoContext::presets()
{
  static const std::vector<LattigoPreset> table = {
      classical("PN12QP109", 0, 2048, 1, 32, 5),
      classical("PN13QP218", 1, 4096, 5, 30, 3),
      classical("PN14QP438", 2, 8192, 9, 34, 11),
      classical("PN15QP880", 3, 16384, 17, 40, 10),
      classical("PN16QP1761", 4, 32768, 33, 45, 10),
      bootstrapping("N16QP1767H32768H32", 0, 32768, 28, 40, 60, 13),
      bootstrapping("N16QP1788H32768H32", 1, 32768, 27, 45, 60, 9),
      bootstrapping("N16QP1793H32768H32", 2, 32768, 25, 30, 55, 12),
      bootstrapping("N15QP880H16384H32", 3, 16384, 15, 31, 20, 4),
      // The chains of the two above on rings of an eighth of the degree, insecure: for
      // tests, whose plans then bootstrap where the secure sets' do.
      insecureBootstrapping("N12QP880H2048H32", 5, 2048, 15, 31, 20, 4),
      insecureBootstrapping("N13QP1793H4096H32", 6, 4096, 25, 30, 55, 12),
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

std::optional<LattigoPreset> LattigoContext::getMostSuitablePreset(const HeConfigRequirement& req)
{
  std::optional<LattigoPreset> best;
  for (const LattigoPreset& p : presets())
    if (serves(p, req) && (!best || p.multiplicationDepth < best->multiplicationDepth))
      best = p;
  return best;
}

std::optional<LattigoPreset> LattigoContext::getPresetOfRing(const HeConfigRequirement& req)
{
  if (std::optional<LattigoPreset> p = getMostSuitablePreset(req))
    return p;
  HeConfigRequirement anyInteger = req;
  anyInteger.integerPartPrecision = 0;
  return getMostSuitablePreset(anyInteger);
}

namespace {

Moduli insecureModuli(const HeConfigRequirement& req)
{
  Moduli m;
  m.logN = static_cast<uint64_t>(std::ceil(std::log2(req.numSlots))) + 1;
  m.logScale = static_cast<uint8_t>(req.fractionalPartPrecision);
  m.logQ.assign(1, static_cast<uint8_t>(req.integerPartPrecision + req.fractionalPartPrecision));
  m.logQ.insert(m.logQ.end(), static_cast<size_t>(req.multiplicationDepth), m.logScale);
  // Key switching adds noise of about N * sigma * q / P for each prime q: a
  // special prime above every Q prime keeps it far below the scale, as in the
  // presets. The library's primes reach 61 bits.
  m.logP.assign(1, static_cast<uint8_t>(std::min(61, static_cast<int>(m.logQ[0]) + 1)));
  return m;
}

// The sizes of a set of a secure requirement's own depth and precision, where its
// preset's chain is much longer than it needs; none where the preset serves it closely
// enough.
std::optional<Moduli> sizedModuli(const HeConfigRequirement& req, int maxFirstModulusBits,
                                  int minFractionalPartPrecision)
{
  if (req.bootstrappable || isInsecureLattigoRequirement(req) ||
      req.publicFunctions.hierarchicalKeys())
    return std::nullopt;
  // A preset whose first prime holds fewer integer bits than asked lends its ring: a set
  // of the requirement's own first prime may hold them within the ring's security.
  const bool integerShort = !LattigoContext::getMostSuitablePreset(req).has_value();
  std::optional<LattigoPreset> preset = LattigoContext::getPresetOfRing(req);
  if (!preset || req.multiplicationDepth < 0)
    return std::nullopt;
  // A preset whose chain is at most half again as long as the requirement's
  // costs little more than a set of its own and keeps its published primes.
  if (!integerShort && 2 * (preset->multiplicationDepth + 1) <= 3 * (req.multiplicationDepth + 1))
    return std::nullopt;
  int first = req.integerPartPrecision + req.fractionalPartPrecision;
  if (first > maxFirstModulusBits || req.fractionalPartPrecision < minFractionalPartPrecision)
    return std::nullopt;
  Moduli m;
  m.logN = static_cast<uint64_t>(std::log2(preset->numSlots)) + 1;
  m.logScale = static_cast<uint8_t>(req.fractionalPartPrecision);
  m.logQ.assign(1, static_cast<uint8_t>(first));
  m.logQ.insert(m.logQ.end(), static_cast<size_t>(req.multiplicationDepth), m.logScale);
  // One special prime above the first: key switching then divides the noise
  // of every digit by more than the digit itself.
  m.logP.assign(1, static_cast<uint8_t>(first + 1));
  return m;
}

} // namespace

latticpp::Parameters LattigoContext::insecureParameters(const HeConfigRequirement& req)
{
  const Moduli m = insecureModuli(req);
  requireRingMemory(m);
  return build(m);
}

std::optional<latticpp::Parameters>
LattigoContext::sizedParameters(const HeConfigRequirement& req) const
{
  const std::optional<Moduli> m = sizedModuli(req, maxFirstModulusBits, minFractionalPartPrecision);
  if (!m)
    return std::nullopt;
  requireRingMemory(*m);
  latticpp::Parameters p;
  try {
    p = build(*m);
  } catch (const std::exception&) {
    // No primes of these sizes for the ring degree: the preset serves.
    return std::nullopt;
  }
  if (!LattigoSecurity::meets128Bits(p))
    return std::nullopt;
  return p;
}

std::optional<int64_t> LattigoContext::sizedSpecialPrimes(const HeConfigRequirement& req) const
{
  if (isInsecureLattigoRequirement(req))
    return specialPrimesOf(insecureModuli(req), false);
  const std::optional<Moduli> m = sizedModuli(req, maxFirstModulusBits, minFractionalPartPrecision);
  return m ? specialPrimesOf(*m, true) : std::nullopt;
}

bool LattigoContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  req.assertComplete();
  // A negative depth or precision asks for nothing a parameter set could serve.
  if (req.multiplicationDepth < 0 || req.fractionalPartPrecision < 0 || req.integerPartPrecision < 0)
    return false;
  if (req.publicFunctions.hierarchicalKeys()) {
    // The bootstrapping sets have 32768 and 2048 slots, but the requirement names
    // twice that, as the sets of hierarchical bootstrapping always have.
    if (req.bootstrappable) {
      const LattigoUtils::BootstrapSet* set =
          LattigoUtils::hierarchicalBootstrapSet(req.numSlots, req.securityLevel);
      return set && req.fractionalPartPrecision <= 40 && req.integerPartPrecision <= 20 &&
             meetsBootstrappedPrecision(bootstrappedPrecisionBits(set->bootstrapSet));
    }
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
    // A value at chain index 0 comes back modulo the first prime over the scale.
    return latticpp::maxLevel(p) >= req.multiplicationDepth &&
           latticpp::paramsScale(p) >= req.fractionalPartPrecision &&
           latticpp::getQi(p, 0) - static_cast<int64_t>(latticpp::paramsScale(p)) >=
               req.integerPartPrecision;
  }
  if (!isInsecureLattigoRequirement(req))
    return getMostSuitablePreset(req).has_value() ||
           (!req.bootstrappable && sizedSpecialPrimes(req).has_value());
  if (req.numSlots > getMaxSupportedNumSlots() || req.numSlots < getMinSupportedNumSlots() ||
      !MathUtils::isPowerOf2(static_cast<uint64_t>(req.numSlots)) ||
      static_cast<int64_t>(req.fractionalPartPrecision) + req.integerPartPrecision >
          maxFirstModulusBits ||
      req.fractionalPartPrecision < minFractionalPartPrecision ||
      req.multiplicationDepth > maxMulDepth || req.multiplicationDepth < 0 ||
      req.integerPartPrecision < 0)
    return false;
  // The limits above do not promise primes of those sizes for the ring degree
  // (16-bit primes at 32768 slots do not exist): ask the library.
  return specialPrimesOf(insecureModuli(req), false).has_value();
}

std::string LattigoContext::explainInfeasibility(const HeConfigRequirement& req) const
{
  // A depth left unset is refused by the feasibility test; the reason names it too.
  if (const std::string limit = fractionalLimit(req); !limit.empty() || req.multiplicationDepth < 0)
    return limit.empty() ? infeasibilityReason(req) : limit;
  return isConfigRequirementFeasible(req) ? "" : infeasibilityReason(req);
}

std::string LattigoContext::fractionalLimit(const HeConfigRequirement& req) const
{
  if (!req.bootstrappable || isInsecureLattigoRequirement(req) || req.publicFunctions.hierarchicalKeys())
    return "";
  double most = -1;
  for (const LattigoPreset& p : presets())
    if (p.bootstrappable == req.bootstrappable && p.numSlots == req.numSlots &&
        p.securityLevel >= req.securityLevel)
      most = std::max(most, p.fractionalPartPrecision);
  if (most < 0 || req.fractionalPartPrecision <= most)
    return "";
  return "lattigo's bootstrappable sets of " +
         std::to_string(req.numSlots) + " slots keep at most " +
         std::to_string(static_cast<int>(most)) + " fractional bits, below the " +
         std::to_string(req.fractionalPartPrecision) + " asked: ask for " +
         std::to_string(static_cast<int>(most)) + " or fewer";
}

std::string LattigoContext::infeasibilityReason(const HeConfigRequirement& req) const
{
  // Named first: an optimiser that found no depth for the precision asks with depth -1.
  if (const std::string limit = fractionalLimit(req); !limit.empty())
    return limit;
  auto below = [](const char* what, int v, int limit) {
    return std::string(what) + " " + std::to_string(v) + " is below " + std::to_string(limit);
  };
  auto above = [](const char* what, int64_t v, int limit) {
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
      return "hierarchical bootstrapping serves 65536 slots at security level 128 (and 4096 "
             "at level 0, insecure, for tests) with at most 40 fractional and 20 integer bits; "
             "asked " +
             asked;
    if (req.securityLevel > 128)
      return above("the security level", req.securityLevel, 128) +
             " (the hierarchical-key sets are 128-bit secure)";
    return "no hierarchical-key set offers " + asked;
  }
  if (!isInsecureLattigoRequirement(req)) {
    int mostSecure = 0;
    for (const LattigoPreset& p : presets())
      mostSecure = std::max(mostSecure, p.securityLevel);
    if (req.securityLevel > mostSecure)
      return "lattigo's parameter sets are " + std::to_string(mostSecure) +
             "-bit secure: none offers security level " + std::to_string(req.securityLevel);
    int deepest = -1, maxSlots = 0, maxInteger = -1;
    double maxFractional = -1;
    std::string insecureOnly;
    for (const LattigoPreset& p : presets()) {
      if (p.bootstrappable != req.bootstrappable)
        continue;
      maxSlots = std::max(maxSlots, p.numSlots);
      if (p.numSlots == req.numSlots && p.securityLevel < req.securityLevel && insecureOnly.empty())
        insecureOnly = p.name;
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
    else if (!insecureOnly.empty())
      res += " (the set of " + std::to_string(req.numSlots) + " slots, " + insecureOnly +
             ", is insecure, for tests: it serves security level 0 only)";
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
  // Summed wide: either may be any int that a user set.
  const int64_t firstBits =
      static_cast<int64_t>(req.fractionalPartPrecision) + req.integerPartPrecision;
  if (firstBits > maxFirstModulusBits)
    return above("the sum of fractional and integer bits", firstBits, maxFirstModulusBits);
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
    throw std::runtime_error("Given configuration requirement is not feasible: " +
                             infeasibilityReason(req));
  HeConfigRequirement res = req;
  if (req.publicFunctions.hierarchicalKeys() || isInsecureLattigoRequirement(req))
    return res;
  LattigoPreset p = *getPresetOfRing(req);
  res.securityLevel = p.securityLevel;
  // Parameters sized to the requirement serve its own depth and precisions.
  if (!sizedSpecialPrimes(req)) {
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
  // Integer bits beyond every preset's: the deepest set of the requirement's own first
  // prime that a preset's ring holds.
  if (best == -1 && !req.bootstrappable && !req.publicFunctions.hierarchicalKeys() &&
      !isInsecureLattigoRequirement(req)) {
    HeConfigRequirement q = req;
    for (const LattigoPreset& p : presets()) {
      q.multiplicationDepth = p.multiplicationDepth;
      if (!p.classicalParams || !getPresetOfRing(q))
        continue;
      for (int d = p.multiplicationDepth; d > best; --d) {
        q.multiplicationDepth = d;
        if (sizedSpecialPrimes(q)) {
          best = d;
          break;
        }
      }
    }
  }
  return best;
}

int LattigoContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    return -1;
  if (isInsecureLattigoRequirement(req))
    return maxFirstModulusBits - req.integerPartPrecision;
  // The preset serves its own precision whether or not this requirement gets
  // parameters sized to it.
  if (!req.bootstrappable && !req.publicFunctions.hierarchicalKeys()) {
    const std::optional<LattigoPreset> p = getMostSuitablePreset(req);
    // A set of the requirement's own first prime keeps the fractional bits asked.
    return p ? static_cast<int>(p->fractionalPartPrecision) : req.fractionalPartPrecision;
  }
  return getActualConfigRequirement(req).fractionalPartPrecision;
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
  // Compile asks for the measures before it reads the memory available, and sizes
  // parameters in Go as it searches: the Go runtime starts here, refused with its
  // estimate where it cannot, so that its reservation is counted as taken by then
  // rather than found missing when the context is made.
  (void)classicalSpecialPrimes(0);
  std::string path = getResourcesDir() + "/optimizer/lattigo.json";
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("Lattigo's measures file not found at: " + path);
  std::ifstream in = FileUtils::openIfstream(path, std::ios::in | std::ios::binary,
                                             std::ios::failbit | std::ios::badbit);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

std::map<std::string, int64_t>
LattigoContext::adjustEstimatedMeasures(const HeConfigRequirement& req,
                                        std::map<std::string, int64_t> measures) const
{
  std::map<std::string, int64_t>& res = measures;
  // Everything a run holds here sits in the Go heap, which grows to its collector's
  // target above what is live before it collects: the library's target of 25 % unless
  // the environment's GOGC sets another. Compile's peak adds that growth (the key is
  // read there). Measured on an xgboost model of 10 trees of depth 3 at 16384 slots on
  // one thread, the resident growth came to 1.50 times the live bytes counted: the
  // runtime also returns freed pages to the system late.
  res["collected_heap_growth_percent"] = collectedHeapGrowthPercent();
  // The heap maps its address space an arena at a time and the part of its last arena
  // that holds nothing yet is neither live nor idle, nor resident: an address-space limit
  // counts it all the same, so compile's peak address space adds it (not its resident
  // peak). Left out, predict's own check found a megabyte too few under a limit of 1.05
  // times the peak, and tens of megabytes too few once the runtime had made a few more
  // threads on a loaded machine.
  res["collected_heap_arena_bytes"] = static_cast<int64_t>(latticpp::GO_HEAP_ARENA_BYTES);
  // And the runtime may map its guard band beyond what is counted between two checks,
  // which every check under an address-space limit keeps free: the peak address space
  // holds it too (the key is read there).
  res["collected_heap_guard_bytes"] = static_cast<int64_t>(latticpp::GO_GUARD_BAND_BYTES);
  if (req.bootstrappable || req.multiplicationDepth < 0)
    return measures;
  const std::optional<int64_t> sized = sizedSpecialPrimes(req);
  HeConfigRequirement secure = req;
  secure.securityLevel = std::max(req.securityLevel, 128);
  const std::optional<LattigoPreset> preset = getPresetOfRing(secure);
  if (!sized || !preset || !preset->classicalParams)
    return measures;
  const auto measuredP = static_cast<double>(classicalSpecialPrimes(*preset->classicalParams));
  const auto sizedP = static_cast<double>(*sized);
  const auto units = [](double primes, double special) {
    return std::ceil(primes / special) * (primes + special) + 3.5 * (primes + special);
  };
  for (RunStats::OperationType op : {RunStats::RELINEARIZE, RunStats::ROTATE, RunStats::CONJUGATE})
    for (int ci = 0; ci <= req.multiplicationDepth; ++ci) {
      const auto it = res.find(RunStats::getTimeKey(op, ci, req.numSlots, DEVICE_CPU));
      if (it == res.end() || it->second < 0)
        continue;
      const double primes = ci + 1;
      it->second = static_cast<int64_t>(std::llround(static_cast<double>(it->second) *
                                                     units(primes, sizedP) /
                                                     units(primes, measuredP)));
    }
  return measures;
}

int LattigoContext::getMinSupportedNumSlots() const { return 512; }

int LattigoContext::getMaxSupportedNumSlots() const { return 32768; }

} // namespace norvanta
