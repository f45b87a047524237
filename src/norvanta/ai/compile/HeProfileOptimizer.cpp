// Set-up of the profile optimiser and its search driver: the modes of the model's
// family, their checks, the strategy per mode and the dry runs of candidate layouts.

#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/IntegerBitsChoice.h"
#include "norvanta/ai/compile/ProfileSearcher.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/FeasibleDepths.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/MeasuresCalibration.h"
#include "norvanta/hebase/MeasuresCompletion.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/counting/LiveTileMemory.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/OmpThreadCountGuard.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/base/Progress.h"

#include <omp.h>

#include <algorithm>
#include <sys/resource.h>
#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// A recommended profile expected to run longer than this (microseconds) is warned of.
constexpr int64_t LONG_COMPUTATION_WARNING_THRESHOLD = 60000000;

} // namespace

// The plan is made of the optimiser's own requirements and model, and validates them.
HeProfileOptimizer::HeProfileOptimizer(const PlainModel& plain, const HeRunRequirements& req)
    : plain(plain), heRunReq(req), plan(BatchPlan::of(plain, heRunReq))
{
  verbose = plain.isVerbose();
  always_assert(heRunReq.getHeContextOptions().size() == 1);
  he = heRunReq.getHeContextOptions().at(0);
  // An explicit requirement must come back from the backend unchanged. Otherwise the profiles
  // would be priced for one configuration and the context made with another.
  if (heRunReq.explicitHeConfReq.has_value()) {
    always_assert(he->getActualConfigRequirement(*heRunReq.explicitHeConfReq) ==
                  *heRunReq.explicitHeConfReq);
    validateExplicitHeConfReqPublicFunctions();
  }
  // Every context the option can make is priced, measured or not: the figures its
  // file lacks are estimated from the nearest ones it holds, and the profile says which.
  std::vector<int> slotCounts;
  try {
    // The range is walked by doubling, so a range of 512 to 4096 gives 512, 1024, 2048 and 4096.
    // The 64-bit counter keeps the last doubling from overflowing.
    for (int64_t s = he->getMinSupportedNumSlots(); s <= he->getMaxSupportedNumSlots(); s *= 2)
      slotCounts.push_back(static_cast<int>(s));
  } catch (const std::exception&) {
    // A context that states no range of slot counts prices none by estimate.
  }
  // A fixed slot count may be missing from the list, for one because the range could not be read.
  // It is added so that the search has prices at the one count it will use.
  if (heRunReq.hasFixedNumSlots() &&
      std::find(slotCounts.begin(), slotCounts.end(), heRunReq.getFixedNumSlots()) ==
          slotCounts.end())
    slotCounts.push_back(heRunReq.getFixedNumSlots());
  // Priced at this machine's speed: the measures were taken on another machine, or on
  // this one under another load, and a user's time limits are checked against these prices.
  std::map<std::string, int64_t> measures = he->getEstimatedMeasures();
  // The scale is optional: without one the measures stay as the context gave them and the
  // calibration text is not set here.
  if (const std::optional<MeasuresCalibration::Scale> scale =
          MeasuresCalibration::of(contextCode(), measures)) {
    measures = MeasuresCalibration::scaled(measures, scale->factor);
    measuresCalibrationText = scale->describe();
  }
  // The completion must see the scaled measures, since the figures it estimates are derived from
  // the ones passed in. Scaling after this point would leave the two kinds at different speeds.
  completion = std::make_shared<const MeasuresCompletion>(measures, slotCounts,
                                                          RunStats::MAX_CHAIN_INDEX);
  estimatedMeasures = completion->getMeasures();
  runThreads = std::max(1, omp_get_max_threads());
  // This has to run before the fractional precision is settled below, because
  // leastOfferedFractionalPrecision asks the backend with the integerPrecision set here.
  takeValueBounds();
  fractionalPrecision = heRunReq.getFractionalPartPrecision();
  // The bits to keep past the noise are recorded only for a fractional precision that the user set
  // to something other than the default, and not beside an explicit requirement. The methods below
  // read a negative keptBitsAsked as no such wish.
  if (!heRunReq.explicitHeConfReq.has_value() && heRunReq.fractionalPartPrecision >= 0 &&
      heRunReq.fractionalPartPrecision != heRunReq.defaultFractionalPartPrecision)
    keptBitsAsked = heRunReq.fractionalPartPrecision;
  if (!heRunReq.explicitHeConfReq.has_value()) {
    // If 25 bits are asked and the backend's first feasible count is 30, the search goes on with
    // 30 and the raised text tells the user so.
    const int least = leastOfferedFractionalPrecision(fractionalPrecision);
    if (least != fractionalPrecision)
      fractionalRaisedText = contextCode() + " offers no context that keeps as few as " +
                             std::to_string(fractionalPrecision) +
                             " fractional bits; compile asks it for " + std::to_string(least) +
                             ", the fewest it keeps, which are more precise than asked";
    fractionalPrecision = least;
  }
  // The limit and the text naming it are set as a pair, here and below, so that a refusal names
  // the limit that was really broken.
  if (heRunReq.maxInferenceMemory != HeRunRequirements::NO_LIMIT) {
    inferenceMemoryLimit = heRunReq.maxInferenceMemory;
    inferenceMemoryLimitText =
        "the limit on inference memory (" + callName("setMaxInferenceMemory") + ")";
  }
  if (he->getOperationCounter() == nullptr) {
    // The run must also fit where it will run: here, whatever the user allows. A
    // simulator's tiles hold values, not ciphertexts, so its run is not held to the
    // sizes it estimates for the context it imitates. The resident peak against the
    // machine's and the cgroup's memory, the peak address space against the address
    // space left under a limit, each against its own. What the process holds counts as
    // taken, but what this backend's runtime or pool keeps for reuse: another backend's
    // (Go's heap after lattigo, SEAL's pool) is not this run's to take.
    MemoryBudget::Sources residentOnly;
    residentOnly.idle = MemoryBudget::idleBytes(he->getLibraryName());
    // With the address space limit lifted, this query answers for resident memory alone. The
    // second query below covers the address space, which is checked against a limit of its own.
    residentOnly.addressSpaceLimit = static_cast<uint64_t>(RLIM_INFINITY);
    const AvailableMemory resident = MemoryBudget::available(residentOnly);
    // The machine's memory replaces the user's limit only when it is the smaller, so the tighter
    // of the two applies.
    if (resident.known() && resident.bytes < static_cast<uint64_t>(inferenceMemoryLimit)) {
      inferenceMemoryLimit = static_cast<int64_t>(resident.bytes);
      inferenceMemoryLimitText = "the memory available (" + resident.limit + ")";
    }
    const AvailableMemory have = MemoryBudget::available(he->getLibraryName());
    // UINT64_MAX stands for no address space limit and leaves the member untouched. Other values
    // are capped at NO_LIMIT before the cast, so they cannot turn negative as a signed number.
    if (have.addressSpace != UINT64_MAX)
      addressSpaceLimit = static_cast<int64_t>(
          std::min<uint64_t>(have.addressSpace, static_cast<uint64_t>(HeRunRequirements::NO_LIMIT)));
  }
}

HeProfileOptimizer::~HeProfileOptimizer() = default;

// One IntegerBitsChoice derives the integer precision to compile with, the bits the model's
// outputs need and the texts explaining them. The object is kept because run() asks it again about
// the context finally chosen.
void HeProfileOptimizer::takeValueBounds()
{
  integerBits = std::make_shared<const IntegerBitsChoice>(
      plain, heRunReq.getIntegerPartPrecision(), heRunReq.explicitHeConfReq.has_value(),
      contextCode());
  integerPrecision = integerBits->getPrecision();
  integerBitsNeeded = integerBits->getNeeded();
  integerRaisedText = integerBits->getRaisedText();
  outputRangeText = integerBits->getBoundsText();
  integerShortText = integerBits->getShortText();
}

// Counts up from the bits asked until the backend has a feasible context at depth 0 for some slot
// count. If 20 to 23 bits are refused everywhere and 24 is met at one slot count, the result is
// 24. When nothing up to 60 is met the asked value comes back unchanged, and the search itself
// then reports the refusal.
int HeProfileOptimizer::leastOfferedFractionalPrecision(int asked) const
{
  const int level = heRunReq.getSecurityLevel();
  const int integer = integerPrecision;
  const auto offered = [&](int fractional) {
    try {
      for (int64_t s = he->getMinSupportedNumSlots(); s <= he->getMaxSupportedNumSlots(); s *= 2) {
        const auto slots = static_cast<int>(s);
        // Security level 0 has to go through the insecure factory; the ordinary constructor is
        // used for levels above it.
        const HeConfigRequirement req =
            level == 0 ? HeConfigRequirement::insecure(slots, 0, fractional, integer)
                       : HeConfigRequirement(slots, 0, fractional, integer, level);
        if (FeasibleDepths::feasible(*he, req))
          return true;
      }
    } catch (const std::exception&) {
      // A context that states no range of slot counts is asked as the user asked it.
      return true;
    }
    return false;
  };
  // A prime holds at most 60 bits on every backend.
  constexpr int MOST_FRACTIONAL_BITS = 60;
  for (int f = asked; f <= MOST_FRACTIONAL_BITS; ++f)
    if (offered(f))
      return f;
  return asked;
}

std::string HeProfileOptimizer::contextCode() const { return he->getContextFileHeaderCode(); }

std::string HeProfileOptimizer::describeRequirement(const HeConfigRequirement& req) const
{
  return "(with " + std::to_string(req.numSlots) + " slots, security level " +
         std::to_string(req.securityLevel) + ", fractional precision " +
         std::to_string(req.fractionalPartPrecision) + " and integer precision " +
         std::to_string(req.integerPartPrecision) + ")";
}

// A non-empty answer begins with a colon and a space, ready to be appended to a sentence. Callers
// that place the text elsewhere drop those two characters with substr(2), so the prefix must keep
// its length.
std::string HeProfileOptimizer::because(const HeConfigRequirement& req) const
{
  // A requirement the search could not complete (no depth fits, say) has nothing for the
  // backend to explain: the reason already says what is missing.
  std::string why;
  try {
    why = he->explainInfeasibility(req);
  } catch (const std::invalid_argument&) {
    return "";
  }
  return why.empty() ? "" : ": " + why;
}

// Notices come first and the refusal last; print and report both rely on this order.
std::vector<std::string> ProfileSearch::messages() const
{
  std::vector<std::string> res = notices;
  if (!refusal.empty())
    res.push_back(refusal);
  return res;
}

void ProfileSearch::print(std::ostream& out) const
{
  for (const std::string& m : messages())
    out << m << std::endl;
}

// The memory verdict goes out as a warning of its own kind, apart from the refusal. Anything that
// edits the refusal, such as addWaysOut, has to run before this.
void ProfileSearch::report() const
{
  for (const Warning& w : profileWarnings)
    warn(w.kind, w.site, w.message);
  if (!memoryVerdict.empty())
    warn(WarningKind::MEMORY, "HeModel.compile", memoryVerdict);
  for (const std::string& m : messages())
    warn(WarningKind::COMPILE, "HeModel.compile", m);
}

// Does nothing when a profile was found. Otherwise it throws a chain of nested errors: outer on
// the outside, the refusal within it, and the memory verdict innermost when there is one. A caller
// that unwraps the chain reads from the general to the particular.
void ProfileSearch::refuse(const std::string& outer) const
{
  if (profile.has_value())
    return;
  try {
    if (memoryVerdict.empty())
      throw std::runtime_error(refusal);
    try {
      throw std::runtime_error(memoryVerdict);
    } catch (...) {
      // The verdict is thrown first and caught here because throw_with_nested captures the
      // exception being handled at that moment.
      std::throw_with_nested(std::runtime_error(refusal));
    }
  } catch (...) {
    std::throw_with_nested(std::runtime_error(outer));
  }
}

ProfileSearch HeProfileOptimizer::search(ProgressTracker* progress) const
{
  if (keptBitsAsked < 0)
    return ProfileSearcher(*this, progress).run();
  // The contexts whose values keep the bits asked come first: a profile of one, or a
  // refusal for the limits that names it.
  ProfileSearch keeping = ProfileSearcher(*this, progress, FractionalBits::KEEP_ASKED).run();
  // A search that found feasible profiles, all of them over the limits, is also returned here.
  // Giving up precision is tried only when no context could hold the model at all.
  if (!keeping.noneFeasible)
    return keeping;
  // None of them holds the model: the values keep as much as the default's bits leave
  // them, or, where no context of those bits holds the model either, the bits asked
  // (lattigo's bootstrappable sets keep 31), and the profile says what they keep.
  ProfileSearch res = ProfileSearcher(*this, progress, FractionalBits::NO_FEWER_THAN_DEFAULT,
                                      keeping.profilesTried)
                          .run();
  // This third pass makes sense only where the user asked for fewer bits than the default.
  // Otherwise the pass before has already tried the asked bits, as it takes the larger of the two.
  if (!res.profile.has_value() && fractionalPrecision < heRunReq.defaultFractionalPartPrecision)
    res = ProfileSearcher(*this, progress, FractionalBits::AS_ASKED, res.profilesTried).run();
  if (res.profile.has_value())
    if (const std::string fewer = keepsFewerBits(res.profile->getHeConfigRequirement());
        !fewer.empty())
      res.profileWarnings.push_back({WarningKind::PRECISION, "HeProfileOptimizer", fewer});
  return res;
}

// Converts the backend's noise figure into whole bits that survive it. A noise of 0.001 gives
// -log2 of about 9.97, hence 9 bits. A figure that is zero, negative, infinite or not a number
// counts as no known noise and gives the largest int, so every comparison with the bits asked
// passes.
int HeProfileOptimizer::keptFractionalBits(const HeConfigRequirement& req) const
{
  // The fractional bits are the scale: the noise of each product and rotation takes a
  // number of them that grows with the ring, and the values keep the rest.
  const double noise = he->getOperationNoise(req, true);
  if (!(noise > 0) || !std::isfinite(noise))
    return std::numeric_limits<int>::max();
  return static_cast<int>(std::floor(-std::log2(noise)));
}

// Finds the smallest scale at which the asked bits outlast the noise. If the noise takes 8 bits at
// each scale, 30 bits asked need a scale of 38. The result is -1 both when no bits were asked to
// be kept and when even 60 are too few, so callers that must tell these apart check keptBitsAsked
// first.
int HeProfileOptimizer::keepingBitsAt(int slots) const
{
  if (keptBitsAsked < 0)
    return -1;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 0, keptBitsAsked, integerPrecision);
  // A prime holds at most 60 bits on every backend.
  for (; req.fractionalPartPrecision <= 60; ++req.fractionalPartPrecision)
    if (keptFractionalBits(req) >= keptBitsAsked)
      return req.fractionalPartPrecision;
  return -1;
}

// Chooses the fractional bits for a slot count under the current pass of search(). When 38 bits
// would keep those asked but the backend offers no fewer than 40, the answer is 40. A result of -1
// means that this slot count cannot keep them, and evaluateLayoutHelper then refuses the layout.
int HeProfileOptimizer::fractionalBitsAt(int slots, FractionalBits how) const
{
  if (how == FractionalBits::NO_FEWER_THAN_DEFAULT)
    return std::max(fractionalPrecision, heRunReq.defaultFractionalPartPrecision);
  if (how == FractionalBits::AS_ASKED || keptBitsAsked < 0)
    return fractionalPrecision;
  const int keeping = keepingBitsAt(slots);
  return keeping < 0 ? -1 : std::max(keeping, fractionalPrecision);
}

std::string HeProfileOptimizer::keepsFewerBits(const HeConfigRequirement& chosen) const
{
  const int kept = keptFractionalBits(chosen);
  // An unknown noise makes kept the largest int and leaves here, so the subtraction below works on
  // real figures. With 40 bits of scale and 28 kept, it reports 12 taken.
  if (kept >= keptBitsAsked)
    return "";
  const double noise = he->getOperationNoise(chosen, true);
  const int taken = chosen.fractionalPartPrecision - kept;
  std::ostringstream text;
  text << contextCode() << "'s context of " << chosen.numSlots << " slots keeps "
       << chosen.fractionalPartPrecision << " fractional bits, of which the noise of a product "
       << "or rotation, up to " << noise << ", takes about " << taken
       << ": values of magnitude up to 1 keep ";
  if (kept > 0)
    text << "about " << kept << " fractional bits";
  else
    text << "none of their fractional bits";
  text << ", fewer than the " << keptBitsAsked << " asked (" << callName("setFractionalPartPrecision")
       << "), and a model's outputs keep fewer still where its layers amplify the error. No "
       << "context of " << contextCode() << " that holds this model keeps them: ";
  // The two endings tell a model that is too deep for the scale it needs from a noise that no
  // scale up to 60 bits can outweigh.
  const int needed = keepingBitsAt(chosen.numSlots);
  if (needed > 0)
    text << "at " << chosen.numSlots << " slots they take " << needed << " fractional bits, "
         << "and none of its contexts of that many slots holds the model's depth at those bits";
  else
    text << "at " << chosen.numSlots << " slots the noise takes more than a prime of 60 bits "
         << "leaves them";
  return text.str();
}

void ProfileSearch::addWaysOut(const std::vector<std::string>& ways)
{
  if (ways.empty())
    return;
  std::string text;
  for (const std::string& way : ways)
    text += (text.empty() ? "" : "; ") + way;
  // The text goes in before the first line break, so it joins the summary sentence and not the
  // profile or the reasons printed after it. Without a line break, find returns npos and min turns
  // that into the end of the string.
  refusal.insert(std::min(refusal.find('\n'), refusal.size()), " What would meet them: " + text + ".");
}

// Ways out are worked out only for a batch that compile could not shrink and a memory limit that
// was broken, since each of them costs a whole search. They must be added before printing and
// reporting, or neither would show them.
ProfileSearch HeProfileOptimizer::searchAndReport(ProgressTracker* progress,
                                                  PlainModel* adjustable) const
{
  ProfileSearch res = search(progress);
  if (res.batchFixed && !res.memoryVerdict.empty())
    res.addWaysOut(waysOutOfMemory(adjustable));
  if (verbose)
    res.print(std::cout);
  res.report();
  return res;
}

std::optional<HeProfile> HeProfileOptimizer::getOptimizedProfile() const
{
  return searchAndReport().profile;
}

// Describes the nearest profile by the first broken memory check, so it relies on
// getBrokenMemoryChecks putting the worst one in front. An empty result means that memory is not
// what stands in the way, and callers test for that.
std::string HeProfileOptimizer::memoryVerdict(const HeProfile& best) const
{
  const std::vector<MemoryCheck> broken = getBrokenMemoryChecks(best);
  if (broken.empty())
    return "";
  const MemoryCheck& worst = broken.front();
  std::ostringstream nearest;
  nearest << best.heConfReq.numSlots << " slots, tile layout "
          << best.tileLayout.tileLayoutToString();
  // A batch size of -1 is no size to print.
  if (best.optimalBatchSize != -1)
    nearest << ", batch size " << best.optimalBatchSize;
  nearest << (best.heConfReq.bootstrappable ? ", bootstrappable" : "") << ", estimated peak memory "
          << worst.valueText(getInferenceMemory(best.measures));
  return "no profile fits the memory: the " + worst.what + " of the nearest feasible profile, " +
         worst.valueText(worst.measured) + ", is above " + worst.limitText + ", " +
         worst.valueText(worst.limit) + ". The nearest feasible profile: " + nearest.str() + ".";
}

// ------------------------------------------------------------------ one search

ProfileSearcher::ProfileSearcher(const HeProfileOptimizer& opt, ProgressTracker* progress,
                                 FractionalBits bits, int64_t triedBefore)
    : opt(opt), plain(opt.plain), heRunReq(opt.heRunReq), he(opt.he), verbose(opt.verbose),
      progress(progress), bits(bits), profilesTried(triedBefore)
{
}

// A failure is recorded twice: for the short summary through noteNoBootstrap, and as a full reason
// with the requirement's figures. The caller has only to give up the layout.
bool ProfileSearcher::completeBootstrapConfig(HeConfigRequirement& req)
{
  try {
    // The backend answers for requirements of contexts still to be made: an option
    // already initialised asks a fresh context of its backend.
    req.bootstrapConfig = he->isInitialized() ? he->clone()->getBootstrapChainIndexes(req)
                                              : he->getBootstrapChainIndexes(req);
  } catch (const std::exception& e) {
    noteNoBootstrap(e.what());
    storeReason("A bootstrappable HE config requirement " + opt.describeRequirement(req) +
                " cannot be planned for " + opt.contextCode() + ": " + e.what());
    return false;
  }
  return true;
}

// Keeps the first explanation and drops later ones, so the summary names a single cause. Layouts
// are evaluated in parallel, hence the critical section. OpenMP critical sections are not
// reentrant, so this must not be called from within another one named updateErrors.
void ProfileSearcher::noteNoBootstrap(const std::string& why)
{
#pragma omp critical(updateErrors)
  {
    if (noBootstrap.empty())
      noBootstrap = why;
  }
}

namespace {

std::string joined(const std::vector<std::string>& items, const std::string& glue)
{
  std::string res;
  for (const std::string& item : items)
    res += (res.empty() ? "" : glue) + item;
  return res;
}

// The backends registered beside `code` whose contexts compile prices by their measures.
std::vector<std::shared_ptr<HeContext>> otherBackends(const std::string& code)
{
  std::vector<std::shared_ptr<HeContext>> res;
  // The prototypes in the registry are shared, so each candidate is a clone.
  for (const auto& [name, prototype] : HeContext::getRegisteredHeContextMap()) {
    if (name == code)
      continue;
    std::shared_ptr<HeContext> he = prototype->clone();
    try {
      if (he->getEstimatedMeasures().empty())
        continue;
      // Called for its exception alone: a backend that cannot state its largest slot count is left
      // out here, because the callers loop up to that count.
      he->getMaxSupportedNumSlots();
    } catch (const std::exception&) {
      continue;
    }
    res.push_back(he);
  }
  return res;
}

// A precision below this keeps too little of a value for compile to offer it.
constexpr int LEAST_OFFERED_FRACTIONAL_BITS = 20;

} // namespace

// Names changes that would make the model fit, each one confirmed by a full search. First come
// smaller settings of the model itself, if the caller allows it to be adjusted, then the same
// model on the other backends. This is costly, as every suggestion builds a new optimiser and
// simulates its layouts.
std::vector<std::string> HeProfileOptimizer::waysOutOfMemory(PlainModel* adjustable) const
{
  std::vector<std::string> res;
  // The peak of a quiet search of `plain` under `req` that meets every limit.
  const auto peakOf = [](const PlainModel& plain, const HeRunRequirements& req) {
    std::optional<int64_t> peak;
    try {
      // Calling search and not searchAndReport keeps these trials silent. It also keeps them from
      // looking for ways out of their own, which would recurse.
      const ProfileSearch found = HeProfileOptimizer(plain, req).search();
      if (found.profile.has_value())
        peak = getInferenceMemory(found.profile->measures);
    } catch (const std::exception&) {
      // A way that cannot be searched is no way out to name.
    }
    return peak;
  };
  const auto peakText = [](int64_t peak) {
    return peak < 0 ? std::string("an unknown peak")
                    : "estimated peak " + MemoryBudget::sizeText(static_cast<uint64_t>(peak));
  };
  if (adjustable != nullptr) {
    // trySmallerSettings works on the adjustable model, and the trial searches read that same
    // object. A different object would yield suggestions about a model other than the one being
    // compiled.
    always_assert(adjustable == &plain);
    adjustable->trySmallerSettings([&](const std::string& setting) {
      if (const std::optional<int64_t> peak = peakOf(*adjustable, heRunReq))
        res.push_back(setting + ", " + peakText(*peak));
    });
  }
  for (const std::shared_ptr<HeContext>& other : otherBackends(contextCode())) {
    HeRunRequirements req = heRunReq;
    // The other run requirements stay as they are, so a backend that cannot accept them is passed
    // over.
    try {
      req.setHeContextOptions({other});
    } catch (const std::exception&) {
      continue;
    }
    if (const std::optional<int64_t> peak = peakOf(plain, req))
      res.push_back("another backend: " + other->getContextFileHeaderCode() + ", " +
                    peakText(*peak) + " (" + callName("setHeContextOptions") + ")");
  }
  return res;
}

std::shared_ptr<const HeContext> ProfileSearcher::freshContext() const
{
  // The backend answers for contexts still to be made: an initialised option asks a
  // fresh context of its backend.
  return he->isInitialized() ? std::shared_ptr<const HeContext>(he->clone()) : he;
}

// emplace keeps the first requirement stored for a pair of kind and slot count, so many layouts of
// 4096 slots leave one entry. The entries are ordered without bootstrapping first, then by rising
// slot count. getReasons and summarizeInfeasible both depend on that order.
void ProfileSearcher::storeInfeasibleRequirement(const HeConfigRequirement& req)
{
#pragma omp critical(updateErrors)
  infeasible.emplace(std::make_pair(req.bootstrappable, req.numSlots), req);
}

namespace {

// Whether `he` meets `req` at some depth: at depth 0 without bootstrapping, above 0
// with it (a bootstrap that leaves no depth computes nothing).
bool metAtSomeDepth(const HeContext& he, HeConfigRequirement req)
{
  if (!req.bootstrappable) {
    req.multiplicationDepth = 0;
    return FeasibleDepths::feasible(he, req);
  }
  // A depth of -1 leaves the depth open, so that the backend can fill in the largest one it can
  // offer.
  req.multiplicationDepth = -1;
  try {
    req.multiplicationDepth = he.getBestFeasibleMulDepth(req);
  } catch (const std::exception&) {
    return false;
  }
  return req.multiplicationDepth > 0 && FeasibleDepths::feasible(he, req);
}

// "512", "512 or 1024", "512, 1024 or 2048" (with `last` as the last glue), and a
// run of three or more doublings as "512 to 4096".
std::string slotCountsText(const std::set<int>& slots, const std::string& last)
{
  bool doubling = slots.size() >= 3;
  for (auto it = slots.begin(); doubling && std::next(it) != slots.end(); ++it)
    doubling = *std::next(it) == 2 * *it;
  // The set 512, 1024, 2048 reads "512 to 2048", while 512, 1024, 4096 has a gap and is listed as
  // "512, 1024 or 4096". The size test above also keeps an empty or short set away from the
  // iterator arithmetic.
  if (doubling)
    return std::to_string(*slots.begin()) + " to " + std::to_string(*slots.rbegin());
  std::string res;
  size_t i = 0;
  for (int s : slots) {
    res += (i == 0 ? "" : i + 1 == slots.size() ? " " + last + " " : ", ") + std::to_string(s);
    ++i;
  }
  return res;
}

} // namespace

// Finds what has to give for a refused requirement to be met, by relaxing one thing at a time and
// asking the backend again. The order decides the answer: a lower security level, fewer fractional
// bits, fewer integer bits, both together, then a lower level with fewer bits. If none helps, the
// slot count or the bootstrapping is the cause.
ProfileSearcher::RequirementShortfall
ProfileSearcher::shortfallOf(const HeConfigRequirement& req) const
{
  // Answers are cached by kind and slot count, as one refusal asks for them several times. The
  // cache has no lock, so this belongs after the parallel evaluation, on one thread.
  const auto known = shortfalls.find({req.bootstrappable, req.numSlots});
  if (known != shortfalls.end())
    return known->second;
  const std::shared_ptr<const HeContext> fresh = freshContext();
  // Whether some value of a field, the others as asked, is met.
  const auto metWith = [&](int HeConfigRequirement::*field, const std::vector<int>& values,
                           HeConfigRequirement q) {
    for (int v : values) {
      q.*field = v;
      if (metAtSomeDepth(*fresh, q))
        return true;
    }
    return false;
  };
  // Lists values downwards: from 23 with a least of 20 it gives 22, 21, 20. When from is not above
  // least the list is empty, and metWith then answers false.
  const auto below = [](int from, int least) {
    std::vector<int> res;
    for (int v = from - 1; v >= least; --v)
      res.push_back(v);
    return res;
  };
  // A secure request is answered with the secure levels below it, the highest first.
  std::vector<int> levels;
  for (int level : FeasibleDepths::securityLevels())
    if (level > 0 && level < req.securityLevel)
      levels.insert(levels.begin(), level);
  const std::vector<int> fractional =
      below(req.fractionalPartPrecision, LEAST_OFFERED_FRACTIONAL_BITS);
  // Zero integer bits is the weakest demand on that side. If fewer fractional bits still fail with
  // it, no combination of smaller precisions tried here would help.
  HeConfigRequirement noInteger = req;
  noInteger.integerPartPrecision = 0;
  RequirementShortfall res;
  // The levels are tried one by one so that the level which succeeds can be reported, not merely
  // that one did.
  const auto firstLevel = std::find_if(levels.begin(), levels.end(), [&](int level) {
    return metWith(&HeConfigRequirement::securityLevel, {level}, req);
  });
  if (firstLevel != levels.end()) {
    res.limit = RequirementShortfall::SECURITY;
    res.level = *firstLevel;
  } else if (metWith(&HeConfigRequirement::fractionalPartPrecision, fractional, req)) {
    res.limit = RequirementShortfall::FRACTIONAL;
  } else if (metWith(&HeConfigRequirement::integerPartPrecision,
                     below(req.integerPartPrecision, 0), req)) {
    res.limit = RequirementShortfall::INTEGER;
  } else if (metWith(&HeConfigRequirement::fractionalPartPrecision, fractional, noInteger)) {
    res.limit = RequirementShortfall::PRECISION;
  } else {
    // A level below, with fewer bits too: the level is still the first thing to give.
    for (int level : levels) {
      HeConfigRequirement q = noInteger;
      q.securityLevel = level;
      if (metWith(&HeConfigRequirement::fractionalPartPrecision, fractional, q)) {
        res.limit = RequirementShortfall::SECURITY;
        res.level = level;
        break;
      }
    }
    HeConfigRequirement q = req;
    q.multiplicationDepth = 0;
    // Reached with the limit unchanged when nothing above helped. If the same request is feasible
    // at depth 0, the context exists and the bootstrap uses up its whole depth, which is a
    // different message from having no such context.
    if (res.limit == RequirementShortfall::SLOTS && req.bootstrappable &&
        FeasibleDepths::feasible(*fresh, q))
      res.limit = RequirementShortfall::NO_DEPTH_LEFT;
  }
  shortfalls.emplace(std::make_pair(req.bootstrappable, req.numSlots), res);
  return res;
}

// Merges two sources into one map from text to details: the reasons stored during the search, and
// the infeasible requirements grouped by their cause. It works on a copy, so the stored reasons do
// not grow with each call.
ProfileSearcher::Reasons ProfileSearcher::getReasons() const
{
  Reasons res = reasons;
  for (auto& [text, entry] : res)
    if (const auto it = reasonSlots.find(text); it != reasonSlots.end())
      entry.first += "Refused at " + slotCountsText(it->second, "and") + " slots\n";
  // One reason per limit that the requirements met at no depth break, over their kinds
  // and slot counts: the same shortfall at seven slot counts is one cause, not seven.
  struct Group
  {
    std::set<int> slots[2]; // without bootstrapping, with it
    HeConfigRequirement representative;
  };
  std::map<std::pair<int, int>, Group> groups;
  for (const auto& [key, req] : infeasible) {
    const RequirementShortfall shortfall = shortfallOf(req);
    // The level is part of the key, so slot counts that offer different security levels get
    // separate sentences.
    Group& g = groups[{shortfall.limit, shortfall.level}];
    // Met at no depth without bootstrapping says the most; then the most slots, the
    // nearest to being met (the requirements come by kind, then by slot count).
    if (!key.first || g.slots[0].empty())
      g.representative = req;
    g.slots[key.first].insert(key.second);
  }
  const std::string k = opt.contextCode();
  for (const auto& [limit, g] : groups) {
    const HeConfigRequirement& r = g.representative;
    std::string text = "An HE config requirement (security level " +
                       std::to_string(r.securityLevel) + ", fractional precision " +
                       std::to_string(r.fractionalPartPrecision) + " and integer precision " +
                       std::to_string(r.integerPartPrecision) + ") is not feasible for " + k;
    if (!g.slots[0].empty())
      text += " at " + slotCountsText(g.slots[0], "or") + " slots at any multiplication depth";
    // With both kinds present the sentence goes on with "nor"; with bootstrapping alone it starts
    // directly with that part.
    if (!g.slots[1].empty())
      text += std::string(g.slots[0].empty() ? "" : ", nor") + " with bootstrapping at " +
              slotCountsText(g.slots[1], "or") + " slots";
    text += ": ";
    switch (limit.first) {
    case RequirementShortfall::SECURITY:
      text += "it offers security level " + std::to_string(limit.second) + " at most there";
      break;
    case RequirementShortfall::FRACTIONAL:
      text += "it holds fewer than the " + std::to_string(r.fractionalPartPrecision) +
              " fractional bits asked";
      break;
    case RequirementShortfall::INTEGER:
      text += "it holds fewer than the " + std::to_string(r.integerPartPrecision) +
              " integer bits asked";
      break;
    case RequirementShortfall::PRECISION:
      text += "it holds fewer than the " + std::to_string(r.fractionalPartPrecision) +
              " fractional and " + std::to_string(r.integerPartPrecision) + " integer bits asked";
      break;
    case RequirementShortfall::NO_DEPTH_LEFT:
      text += "bootstrapping leaves no multiplication depth with these precisions";
      break;
    // The remaining case is the slot count itself. The word "bootstrappable" is added only when
    // contexts without bootstrapping were not refused as well.
    default:
      text += std::string("it has no ") + (g.slots[0].empty() ? "bootstrappable " : "") +
              "context of that many slots for these precisions at this security level";
    }
    const std::string why = opt.because(r);
    // The backend's own explanation holds for one slot count, so it is kept in the details and
    // labelled with that count, apart from the text that speaks for the whole group.
    res.emplace(text, std::make_pair(why.empty() ? std::string()
                                                 : "At " + std::to_string(r.numSlots) +
                                                       " slots" +
                                                       (r.bootstrappable ? ", bootstrapping" : "") +
                                                       ": " + why.substr(2) + "\n",
                                     -1));
  }
  return res;
}

// Adds one unmet demand and the settings that would meet it. Each suggestion changes a single
// setting and has been checked with the backend before it is named. The caller must make sure that
// at least one requirement without bootstrapping was refused, which the assertion below checks.
void ProfileSearcher::summarizeInfeasible(std::vector<std::string>& unmet,
                                          std::vector<std::string>& settings) const
{
  const std::shared_ptr<const HeContext> fresh = freshContext();
  // The requirements without bootstrapping, by slot count: the last has the most slots,
  // the nearest to being met, and speaks for them.
  std::vector<HeConfigRequirement> tried;
  for (const auto& [key, req] : infeasible)
    if (!key.first)
      tried.push_back(req);
  always_assert(!tried.empty());
  const HeConfigRequirement& r = tried.back();
  // Each change is applied to a fresh copy of a stored requirement, so changes do not add up from
  // one question to the next. One slot count that accepts the change is enough.
  const auto metAtSome = [&](const auto& change) {
    for (HeConfigRequirement q : tried) {
      change(q);
      if (FeasibleDepths::feasible(*fresh, q))
        return true;
    }
    return false;
  };
  const std::string at =
      tried.size() == 1 ? "at " + std::to_string(r.numSlots) + " slots"
                        : "at any slot count from " + std::to_string(tried.front().numSlots) +
                              " to " + std::to_string(r.numSlots);
  const std::string bits = std::to_string(r.fractionalPartPrecision) + " fractional and " +
                           std::to_string(r.integerPartPrecision) + " integer bits";
  const std::string why = opt.because(r);
  const std::string because = why.empty() ? std::string() : " (" + why.substr(2) + ")";
  // The security level is the cause where no slot count falls short in bits alone.
  int offered = -1;
  for (const HeConfigRequirement& q : tried) {
    const RequirementShortfall s = shortfallOf(q);
    if (s.limit == RequirementShortfall::SECURITY) {
      offered = std::max(offered, s.level);
    } else if (s.limit != RequirementShortfall::SLOTS) {
      offered = -1;
      break;
    }
  }
  if (offered > 0) {
    unmet.push_back("security level " + std::to_string(r.securityLevel) +
                    " is more than it offers for " + bits + " " + at + ": " +
                    std::to_string(offered) + " at most" + because);
    settings.push_back("security level " + std::to_string(offered) + " (set_security_level)");
  } else {
    // When the integer bits are exactly what the outputs need, the text about the output range is
    // added. It tells the user why that precision was required.
    unmet.push_back("no context of it " + at + " holds " + bits + " at security level " +
                    std::to_string(r.securityLevel) + because +
                    (r.integerPartPrecision == opt.integerBitsNeeded ? ", and " + opt.outputRangeText
                                                                     : std::string()));
    // Counting down from just below the asked bits means that the first success gives up the least
    // precision.
    for (int f = r.fractionalPartPrecision - 1; f >= LEAST_OFFERED_FRACTIONAL_BITS; --f)
      if (metAtSome([&](HeConfigRequirement& q) { q.fractionalPartPrecision = f; })) {
        settings.push_back("fewer fractional bits: " + std::to_string(f) +
                           " (set_fractional_part_precision)");
        break;
      }
    // Never fewer than the model's outputs need: those would come back wrong.
    for (int i = r.integerPartPrecision - 1; i >= std::max(0, opt.integerBitsNeeded); --i)
      if (metAtSome([&](HeConfigRequirement& q) { q.integerPartPrecision = i; })) {
        settings.push_back("fewer integer bits: " + std::to_string(i) +
                           " (set_integer_part_precision)");
        break;
      }
    // The levels are walked from the back, and the loop stops at the first one below the request
    // that is met.
    const std::vector<int>& levels = FeasibleDepths::securityLevels();
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
      if (*level > 0 && *level < r.securityLevel &&
          metAtSome([&](HeConfigRequirement& q) { q.securityLevel = *level; })) {
        settings.push_back("security level " + std::to_string(*level) + " (set_security_level)");
        break;
      }
  }
  // More slots are suggested only when the user fixed the count; otherwise it is not a setting
  // holding the search back. Starting from 2048 it tries 4096, 8192 and so on, up to the backend's
  // largest.
  if (heRunReq.hasFixedNumSlots())
    for (int s = 2 * r.numSlots; s <= fresh->getMaxSupportedNumSlots(); s *= 2) {
      HeConfigRequirement q = r;
      q.numSlots = s;
      if (FeasibleDepths::feasible(*fresh, q)) {
        settings.push_back("more slots: " + std::to_string(s) + " hold them (set_fixed_num_slots)");
        break;
      }
    }
  for (const std::shared_ptr<HeContext>& other : otherBackends(opt.contextCode())) {
    // A slot count that the user fixed is kept for the other backend too, which makes the loop run
    // once. Otherwise the backend's whole range is tried, and the first count that works is named.
    const int from = heRunReq.hasFixedNumSlots() ? r.numSlots : other->getMinSupportedNumSlots();
    const int to = heRunReq.hasFixedNumSlots() ? r.numSlots : other->getMaxSupportedNumSlots();
    for (int s = from; s <= to; s *= 2) {
      HeConfigRequirement q = r;
      q.numSlots = s;
      if (FeasibleDepths::feasible(*other, q)) {
        settings.push_back("another backend: " + other->getContextFileHeaderCode() +
                           (offered > 0 ? " offers security level " +
                                              std::to_string(r.securityLevel) + " for them at "
                                        : " holds them at ") +
                           std::to_string(s) + " slots (set_he_context_options)");
        break;
      }
    }
  }
}

// Boils the failed search down to what was not met and what would meet it. A model that is too
// deep is reported ahead of refused requirements, since then some context did accept the
// precisions. Missing slots and missing measures are added in either case.
std::string ProfileSearcher::summarizeRefusal() const
{
  const std::string k = opt.contextCode();
  std::vector<std::string> unmet, settings;
  if (tooDeep.has_value()) {
    const int depth = tooDeep->first;
    const HeConfigRequirement& r = tooDeep->second;
    // The backend answers for contexts still to be made: an initialised option asks a
    // fresh context of its backend.
    const std::shared_ptr<const HeContext> fresh = he->isInitialized() ? he->clone() : he;
    // Stays at -1 when the backend throws. The message raises it to 0, so the reader sees "more
    // than the 0 it allows" and no negative depth.
    int most = -1;
    try {
      HeConfigRequirement q = r;
      q.multiplicationDepth = -1;
      most = fresh->getBestFeasibleMulDepth(q);
    } catch (const std::exception&) {
    }
    const std::string at = " at " + std::to_string(r.numSlots) + " slots with security level " +
                           std::to_string(r.securityLevel) + ", " +
                           std::to_string(r.fractionalPartPrecision) + " fractional and " +
                           std::to_string(r.integerPartPrecision) + " integer bits";
    HeConfigRequirement atDepthAsked = r;
    atDepthAsked.multiplicationDepth = depth;
    // A depth within the backend's bound that it still refuses is refused for its
    // own reason, which then says more than a comparison of depths.
    const std::string why = most >= depth ? opt.because(atDepthAsked) : "";
    std::string s = "the model needs multiplication depth " + std::to_string(depth) +
                    " without bootstrapping, " +
                    (most >= depth ? "which it does not offer" + at + why
                                   : "more than the " + std::to_string(std::max(most, 0)) +
                                         " it allows" + at);
    if (!noBootstrap.empty())
      s += ", and it offers no bootstrapping for it: " + noBootstrap;
    unmet.push_back(s);
    for (const std::string& setting : plain.getShallowerSettings())
      settings.push_back(setting);
    HeConfigRequirement atDepth = r;
    atDepth.multiplicationDepth = depth;
    try {
      // Trades precision for depth: the backend says how many fractional bits are left at the
      // depth needed. The answer is offered only if it is below the present setting, not under the
      // least worth offering, and feasible when asked again.
      const int f = fresh->getBestFeasibleFractionalPartPrecision(atDepth);
      atDepth.fractionalPartPrecision = f;
      if (f >= LEAST_OFFERED_FRACTIONAL_BITS && f < r.fractionalPartPrecision &&
          fresh->isConfigRequirementFeasible(atDepth))
        settings.push_back("fewer fractional bits: " + std::to_string(f) + " allow depth " +
                           std::to_string(depth) + " (set_fractional_part_precision)");
    } catch (const std::exception&) {
    }
    if (heRunReq.hasFixedNumSlots())
      for (int s = 2 * r.numSlots; s <= fresh->getMaxSupportedNumSlots(); s *= 2) {
        HeConfigRequirement q = atDepth;
        q.numSlots = s;
        // atDepth may have had its fractional bits lowered just above. They are put back so that
        // this suggestion changes the slot count alone.
        q.fractionalPartPrecision = r.fractionalPartPrecision;
        if (FeasibleDepths::feasible(*fresh, q)) {
          settings.push_back("more slots: " + std::to_string(s) + " allow depth " +
                             std::to_string(depth) + " (set_fixed_num_slots)");
          break;
        }
      }
    for (const std::shared_ptr<HeContext>& other : otherBackends(k)) {
      // Smaller tiles than those already tried are not considered. The first count that reaches
      // the depth ends the loop, so each backend is named once at most.
      for (int s = std::max(r.numSlots, other->getMinSupportedNumSlots());
           s <= other->getMaxSupportedNumSlots(); s *= 2) {
        HeConfigRequirement q = r;
        q.numSlots = s;
        q.multiplicationDepth = depth;
        bool fits = false;
        try {
          fits = other->isConfigRequirementFeasible(q);
        } catch (const std::exception&) {
        }
        if (fits) {
          settings.push_back("another backend: " + other->getContextFileHeaderCode() +
                             " allows depth " + std::to_string(depth) + " at " +
                             std::to_string(s) + " slots (set_he_context_options)");
          break;
        }
      }
    }
  }
  const bool noneWithoutBootstrapping = std::any_of(
      infeasible.begin(), infeasible.end(), [](const auto& e) { return !e.first.first; });
  // With a depth problem already reported, the refused requirements would only add a second and
  // less direct cause.
  if (noneWithoutBootstrapping && !tooDeep.has_value())
    summarizeInfeasible(unmet, settings);
  // slotsNeeded is raised by searchProfilesForMode when a mode's minimum is above what the backend
  // supports, and holds the largest such minimum.
  if (slotsNeeded > 0) {
    unmet.push_back("a mode of the model needs " + std::to_string(slotsNeeded) +
                    " slots in a tile, more than the " +
                    std::to_string(he->getMaxSupportedNumSlots()) + " it offers");
    for (const std::shared_ptr<HeContext>& other : otherBackends(k))
      if (other->getMaxSupportedNumSlots() >= slotsNeeded)
        settings.push_back("another backend: " + other->getContextFileHeaderCode() +
                           " offers " + std::to_string(other->getMaxSupportedNumSlots()) +
                           " slots (set_he_context_options)");
  }
  if (!unmeasured.empty()) {
    std::string library = he->getLibraryName();
    // The library name becomes part of a script name, which is in lower case. Going through
    // unsigned char matters because tolower is undefined for negative values.
    std::transform(library.begin(), library.end(), library.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    unmet.push_back("its measures on this machine hold no cost of " +
                    joined(std::vector<std::string>(unmeasured.begin(), unmeasured.end()), ", "));
    settings.push_back("measuring it (bench/write_" + library + "_measures.sh)");
    // Skipping bootstrapping is no remedy when the model is too deep to run without it.
    if (unmeasured.count("bootstrap") != 0 && !tooDeep.has_value())
      settings.push_back("a profile that does not bootstrap, which needs no such cost");
  }
  if (unmet.empty())
    return "none of its contexts fits the model and the run requirements; the reasons below "
           "name the limit each candidate broke";
  std::string res = joined(unmet, "; ") + ".";
  if (!settings.empty())
    res += " What would meet it: " + joined(settings, "; ") + ".";
  return res;
}

void ProfileSearcher::notice(const std::string& text)
{
  // Several modes can give the same notice; it is said once, in the order first met.
  if (std::find(notices.begin(), notices.end(), text) == notices.end())
    notices.push_back(text);
}

// Adds the surviving bits to the closing notice, but only in the pass that set out to keep them
// and only if the backend gave a usable noise figure.
std::string ProfileSearcher::keptText(const HeConfigRequirement& chosen) const
{
  const int kept = opt.keptFractionalBits(chosen);
  if (bits != FractionalBits::KEEP_ASKED || kept == std::numeric_limits<int>::max())
    return "";
  return ", where values of magnitude up to 1 keep " + std::to_string(kept) +
         " of them past the noise of its products and rotations (up to " +
         MathUtils::toString(he->getOperationNoise(chosen, true), 6) + ")";
}

// Searches every mode of the model, keeps the best profile and words the outcome. There are three:
// nothing feasible, feasible but over the limits, and a recommended profile. Only the last one
// sets the profile of the result. The method can be called on a temporary only, as a searcher
// gathers state during its run and serves one search.
ProfileSearch ProfileSearcher::run() &&
{
  ProfileSearch res;
  if (!opt.integerRaisedText.empty())
    notice(opt.integerRaisedText);
  // Where the candidates keep the bits asked, the fewest bits the option offers matter
  // only where fewer keep them at the slots of the profile: said below.
  if (!opt.fractionalRaisedText.empty() && bits == FractionalBits::AS_ASKED)
    notice(opt.fractionalRaisedText);
  // The empty model is made just to list its modes; the layouts are simulated later with profiles
  // of their own.
  const std::shared_ptr<HeModel> heModel = plain.getEmptyHeModel(*he);
  const std::vector<ModelMode> modes = heModel->getModelModes(plain);
  for (size_t i = 0; i < modes.size(); ++i) {
    std::optional<HeProfile> candidate = searchProfilesForMode(modes[i]);
    // The first mode's result is taken even if it is empty, and later ones must be better to
    // replace it.
    if (i == 0 || opt.isBetter(candidate, bestProfile))
      bestProfile = std::move(candidate);
  }
  res.notices = notices;
  res.profilesTried = profilesTried.load();
  if (!bestProfile.has_value()) {
    res.refusal = "Couldn't find any feasible HE profile for " + opt.contextCode() + ": " +
                  summarizeRefusal() + "\n" + reasonsText();
    res.reasons = getReasons();
    // This flag separates a model that no context can hold from one that is merely over the
    // limits. search() moves on to other fractional bits only for the former.
    res.noneFeasible = true;
    return res;
  }
  if (!opt.doesProfileSatisfiesLimitations(*bestProfile)) {
    res.memoryVerdict = opt.memoryVerdict(*bestProfile);
    const std::string advice = batchAdvice(*bestProfile);
    // The advice on batch sizes is joined to the memory verdict, so both travel in the same
    // warning. A profile that breaks only a time limit has no verdict and gets no advice here.
    if (!res.memoryVerdict.empty() && !advice.empty())
      res.memoryVerdict += " " + advice;
    // searchAndReport looks for ways out of the memory limit only when this is set.
    res.batchFixed = fixedBatchModes.count(bestProfile->modeName) != 0;
    const int batch = bestProfile->optimalBatchSize;
    std::ostringstream text;
    text << "Couldn't find any HE profile that meets the HE run requirements with respect to "
            "memory and/or timing. ";
    // A smaller batch is no way out of a batch the search could not make smaller.
    if (res.batchFixed)
      text << "The model fixes its batch"
           << (batch > 0 ? " of " + std::to_string(batch) + (batch == 1 ? " sample" : " samples")
                         : std::string(" size"))
           << ", which compile cannot make smaller: consider relaxing your memory and/or timing "
              "HE run requirements.\n";
    else
      text << "Consider optimizing for a smaller batch size or relaxing your memory and/or "
              "timing HE run requirements.\n";
    text << "Found the following feasible profile that does not meet the HE run requirements:\n"
         << *bestProfile;
    const std::string byBatch = limitsByBatch();
    if (!byBatch.empty())
      text << byBatch;
    res.refusal = text.str();
    return res;
  }
  HeProfile& best = *bestProfile;
  // The scale that keeps the asked bits can be below what the backend offers at all. With 34
  // enough and 40 the least offered, the notice explains why 40 was taken.
  if (const int keeping = opt.keepingBitsAt(best.heConfReq.numSlots);
      bits == FractionalBits::KEEP_ASKED && keeping < opt.fractionalPrecision)
    res.notices.push_back(opt.contextCode() + " offers no context of as few as " +
                          std::to_string(keeping) + " fractional bits, which keep the " +
                          std::to_string(opt.keptBitsAsked) + " asked at " +
                          std::to_string(best.heConfReq.numSlots) + " slots; compile asks it " +
                          "for " + std::to_string(opt.fractionalPrecision) +
                          ", the fewest it keeps, which keep more than asked");
  // The dry runs are made with circuit optimisation switched off, so the user's circuit settings
  // are put into the winning profile only now.
  best.circuitOptimization = heRunReq.circuitOptimization;
  best.circuitSchedulingStrategy = heRunReq.circuitSchedulingStrategy;
  best.circuitNumThreads = heRunReq.circuitNumThreads;
  best.circuitMemoryLimit = heRunReq.circuitMemoryLimit;
  best.circuitGpuWorkers = heRunReq.circuitGpuWorkers;
  best.circuitGpuMemoryLimit = heRunReq.circuitGpuMemoryLimit;
  if (verbose) {
    std::cout << "Recommending the following HE profile:" << std::endl;
    std::cout << best << std::flush;
  }
  const ModelMeasures& m = best.measures;
  // Training is judged by its own time, and prediction by the whole round trip including
  // encryption and decryption. The unit is microseconds: 90000000 is over the threshold and is
  // reported as 90 seconds.
  const int64_t t = plain.isFitMode()
                        ? m.fitCpuTime
                        : m.predictCpuTime + m.encryptInputCpuTime + m.decryptOutputCpuTime;
  if (t > LONG_COMPUTATION_WARNING_THRESHOLD)
    res.profileWarnings.push_back(
        {WarningKind::PERFORMANCE, "HeProfileOptimizer",
         "the recommended profile computation time is expected to be long (" +
             std::to_string(t / 1000000) + " seconds)"});
  // Bootstraps that start above chain index 0 keep every value above it, where the
  // modulus holds far more than the integer bits say.
  const HeConfigRequirement& taken = best.heConfReq;
  const bool aboveChainIndexZero = taken.bootstrappable && taken.bootstrapConfig.has_value() &&
                                   taken.bootstrapConfig->minChainIndexForBootstrapping > 0;
  if (!opt.integerShortText.empty() && !aboveChainIndexZero)
    res.profileWarnings.push_back({WarningKind::PRECISION, "HeProfileOptimizer", opt.integerShortText});
  // What the integer bits can hold matters only if values may reach chain index 0. The held inputs
  // are recorded under the same condition as the warnings.
  if (!aboveChainIndexZero) {
    const std::string unbounded = opt.integerBits->unboundedText(taken.integerPartPrecision);
    if (!unbounded.empty())
      res.profileWarnings.push_back({WarningKind::PRECISION, "HeProfileOptimizer", unbounded});
    best.heldInputs = opt.integerBits->heldInputs(taken.integerPartPrecision);
  }
  if (m.bootstrapRange == ModelMeasures::BOOTSTRAP_RANGE_UNCHECKED)
    res.profileWarnings.push_back(
        {WarningKind::PRECISION, "HeProfileOptimizer",
         "the recommended profile bootstraps values that were not checked against the range " +
             opt.contextCode() + "'s bootstrap keeps, and states no precision: values beyond it "
             "come out wrong without a word. Record a sample batch's ranges on the plain network "
             "before compiling (" + callName("recordValueRanges") + "), or compile "
             "without bootstrapping"});
  // Where the user asked a precision, say which context it chose: fewer bits may take
  // a smaller ring or a shorter chain, or, where the model's depth holds the ring, none.
  if (!heRunReq.explicitHeConfReq.has_value() &&
      (heRunReq.fractionalPartPrecision >= 0 || heRunReq.integerPartPrecision >= 0)) {
    const HeConfigRequirement& chosen = best.heConfReq;
    res.notices.push_back(
        "At the precision asked, " + std::to_string(heRunReq.getFractionalPartPrecision()) +
        " fractional and " + std::to_string(heRunReq.getIntegerPartPrecision()) +
        " integer bits (" + std::to_string(heRunReq.defaultFractionalPartPrecision) + " and " +
        std::to_string(heRunReq.defaultIntegerPartPrecision) + " unless set), compile chose " +
        opt.contextCode() + "'s context of " + std::to_string(chosen.numSlots) +
        " slots at multiplication depth " + std::to_string(chosen.multiplicationDepth) +
        ", which keeps " + std::to_string(chosen.fractionalPartPrecision) + " fractional and " +
        std::to_string(chosen.integerPartPrecision) + " integer bits" + keptText(chosen));
  }
  res.profile = best;
  return res;
}

// A batch that breaks nothing but time limits counts as fitting, because the advice on batch sizes
// is about memory.
bool ProfileSearcher::BatchOutcome::fitsMemory() const
{
  return std::none_of(broken.begin(), broken.end(), [](const auto& c) { return c.memory; });
}

namespace {

std::string samples(int batch) { return std::to_string(batch) + (batch == 1 ? " sample" : " samples"); }

} // namespace

// Needs at least two batch sizes to compare. It names the largest tried batch that fits the memory
// or, when none fits, what stands in the way at the smallest one.
std::string ProfileSearcher::batchAdvice(const HeProfile& best) const
{
  if (batchesTried.size() < 2)
    return "";
  const auto size = [](int64_t bytes) {
    return bytes < 0 ? std::string("an unknown size")
                     : MemoryBudget::sizeText(static_cast<uint64_t>(bytes));
  };
  // The largest batch whose profile fits, below the nearest profile's.
  for (auto it = batchesTried.rbegin(); it != batchesTried.rend(); ++it) {
    const auto& [batch, outcome] = *it;
    // With 64 as the nearest profile's batch and 32 and 16 tried below it, 16 is named if 32 still
    // breaks the memory. Such a batch can exist and yet not have won, for instance when it breaks
    // a time limit.
    if (outcome.fitsMemory() && batch < best.optimalBatchSize)
      return "A batch of " + std::to_string(batch) + " samples fits the memory (estimated peak " +
             size(outcome.peak) + ", where the batch of " + std::to_string(best.optimalBatchSize) +
             " breaks it): ask for it with " + callName("optimizeForBatchSize") + "(" +
             std::to_string(batch) + "), or raise the limit.";
  }
  // The memory that breaks its limit at the smallest batch, as its own figure: an
  // input's limit is not a peak's, nor is a limit the user set the machine's.
  const auto& [smallest, outcome] = *batchesTried.begin();
  const auto worst = std::find_if(outcome.broken.begin(), outcome.broken.end(),
                                  [](const auto& c) { return c.memory; });
  if (worst == outcome.broken.end())
    return "";
  const HeProfileOptimizer::LimitCheck& c = *worst;
  std::string res = "No batch size fits: at the smallest tried, " + samples(smallest) + ", " +
                    c.brokenText();
  // A memory the batch does not shrink is the same at the largest batch tried.
  const auto& largest = batchesTried.rbegin()->second.broken;
  // Equal figures at the smallest and largest batch show that the batch has no influence on this
  // memory, which tells the user that asking for a smaller one is pointless.
  const bool same = std::any_of(largest.begin(), largest.end(), [&](const auto& l) {
    return l.what == c.what && l.measured == c.measured;
  });
  if (same)
    res += ", the same at every batch tried";
  // Memory that the machine lacks cannot be raised by a setting, so the two kinds of limit get
  // different advice.
  return res + "; " + (c.available ? "run on a machine with more memory available"
                                   : "raise " + c.limitText) + ".";
}

// Lists what each tried batch breaks, largest first, and ends with the largest one that fits the
// memory. The result starts with a line break because the caller appends it straight after the
// printed profile.
std::string ProfileSearcher::limitsByBatch() const
{
  if (batchesTried.empty())
    return "";
  // From the largest batch down.
  std::vector<std::string> batches;
  std::vector<int> sizes;
  std::optional<int> fits;
  bool memoryBroken = false;
  for (auto it = batchesTried.rbegin(); it != batchesTried.rend(); ++it) {
    const auto& [batch, outcome] = *it;
    // The worst memory, then the worst time (broken holds them worst first).
    std::vector<std::string> limits;
    bool memorySaid = false;
    // Memory is looked up before time, so a batch that breaks both reads in that order. At most
    // one limit of each kind is named.
    for (bool memory : {true, false}) {
      const auto worst = std::find_if(outcome.broken.begin(), outcome.broken.end(),
                                      [&](const auto& c) { return c.memory == memory; });
      if (worst != outcome.broken.end())
        limits.push_back(worst->brokenText());
      memorySaid = memorySaid || (memory && worst != outcome.broken.end());
    }
    memoryBroken = memoryBroken || memorySaid;
    // The batches come in falling order, so the first one without a broken memory limit is the
    // largest that fits.
    if (!fits.has_value() && !memorySaid)
      fits = batch;
    batches.push_back(limits.empty() ? std::string("no limit") : joined(limits, ", and "));
    sizes.push_back(batch);
  }
  // Batches that break the same limits by the same figures are said once.
  std::vector<std::string> said;
  // Joins neighbours with the same text: if 64 and 32 break the same limit and 16 breaks none,
  // this gives "32 to 64 samples" and then "16 samples". Since sizes fall, the entry before j is
  // the smallest of its run.
  for (size_t i = 0; i < batches.size();) {
    size_t j = i + 1;
    while (j < batches.size() && batches[j] == batches[i])
      ++j;
    said.push_back((j == i + 1 ? samples(sizes[i])
                               : std::to_string(sizes[j - 1]) + " to " + samples(sizes[i])) +
                   ": " + batches[i]);
    i = j;
  }
  std::string res = "\nThe limits each batch size tried breaks: " + joined(said, "; ") + ".";
  if (memoryBroken)
    res += fits.has_value() ? " The largest batch that fits the memory: " + samples(*fits) +
                                  " (" + callName("optimizeForBatchSize") + ")."
                            : " No batch tried fits the memory.";
  return res;
}

// First rules out a mode that clashes with the backend, the batch settings or a fixed tile layout,
// storing a reason each time, and then searches its layouts. An empty result is therefore
// explained by the stored reasons and does not end the search of the other modes.
std::optional<HeProfile> ProfileSearcher::searchProfilesForMode(const ModelMode& mode)
{
  const std::string& n = mode.name;
  if (verbose)
    std::cout << "*** Searching profiles for mode " << n << " ***" << std::endl;
  if (mode.tileDims == static_cast<int>(mode.degenerateDims.size()))
    throw std::runtime_error("Internal error: " + plain.getClassName() + " defines mode " + n +
                             " with degenerate tile dimensions only.");
  const BatchPlan& plan = opt.getBatchPlan();
  const int m = mode.minNumSlots;
  if (m != -1) {
    // A minimum of 3000 slots really needs a tile of 4096, and it is this rounded figure that is
    // compared with the limits and reported.
    const auto t = static_cast<int64_t>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(m)));
    if (he->getMaxSupportedNumSlots() < t) {
      slotsNeeded = std::max<int>(slotsNeeded, static_cast<int>(t));
      storeReason("Model defines mode " + n + " that requires minimal number of slots in a tile (" +
                  std::to_string(t) + ") that is not supported by " + opt.contextCode());
      return std::nullopt;
    }
    if (heRunReq.hasFixedNumSlots() && heRunReq.getFixedNumSlots() < t) {
      storeReason("Model defines mode " + n + " that requires minimal number of slots in a tile (" +
                  std::to_string(t) + ") that is higher than the requested fixed number of slots (" +
                  std::to_string(heRunReq.getFixedNumSlots()) + ")");
      return std::nullopt;
    }
  }
  if (!mode.hasInputsBatchDim() && plan.getRequested().has_value()) {
    storeReason("Model defines mode " + n +
                " with no batch dimension, cannot include a requirement for batch size");
    return std::nullopt;
  }
  const std::optional<int> modelFixed = plan.getModelFixed();
  // A fixed batch of one sample is let through, because a mode without a batch dimension handles
  // exactly that.
  if (!mode.hasInputsBatchDim() && modelFixed.has_value() && *modelFixed != 1) {
    storeReason("Model defines mode " + n +
                " with no batch dimension, cannot include fixed batch size (fit batch size or "
                "model-specified fixed batch size) for a value other than 1 as a parameter of "
                "the plain model. Given batch size is " +
                std::to_string(*modelFixed));
    return std::nullopt;
  }
  const std::string mismatch =
      mode.batchDimMismatch(plain.getInputsBatchDim(), plain.getRequirementForFixedBatchSize());
  if (!mismatch.empty()) {
    storeReason("Model defines " + mismatch);
    return std::nullopt;
  }
  for (const std::string& text : plan.getNotices(mode))
    notice(text);
  if (heRunReq.fixedTileLayout.has_value()) {
    const TTShape& fixed = *heRunReq.fixedTileLayout;
    const std::string text = fixed.toString(VERBOSITY_REGULAR);
    if (fixed.getNumDims() != mode.tileDims) {
      storeReason("Model defines mode " + n + " that requires " + std::to_string(mode.tileDims) +
                  "D tiles, which are not compatible with a fixed tile layout of " + text);
      return std::nullopt;
    }
    if (m != -1 && m > fixed.getNumSlotsInTile()) {
      storeReason("Model defines mode " + n + " that requires a minimal number of slots in tile of " +
                  std::to_string(m) + ", which is not compatible with a fixed tile layout of " +
                  text);
      return std::nullopt;
    }
    for (int d : mode.degenerateDims) {
      // The dimension is checked before its tile size is read, so a bad index in the mode fails
      // with its own error.
      fixed.validateDimExists(d);
      if (fixed.getDim(d).getTileSize() != 1) {
        storeReason("Model defines mode " + n + " that requires dimension " + std::to_string(d) +
                    " to be degenerate, which is not compatible with a fixed tile layout of " +
                    text);
        return std::nullopt;
      }
    }
  }

  numEvaluatedProfiles = 0;
  // Each batch tile size is a round of its own: a smaller batch is tried only while the
  // memory cannot hold the best profile so far, until one fits or the batch is a
  // single sample.
  const std::vector<int> tiles = plan.getTilesToTry(mode);
  // A single tile size that is not searched leaves no smaller batch to try, and neither does a
  // batch fixed by the model. run() uses this to choose its advice.
  if (tiles.size() == 1 && (tiles[0] != -1 || plan.getModelFixed().has_value()))
    fixedBatchModes.insert(n);
  std::optional<HeProfile> result;
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (i > 0) {
      // Smaller batches are tried for the sake of memory alone. If nothing was feasible or only a
      // time limit is broken, the remaining sizes are skipped.
      if (!result.has_value() || opt.getBrokenMemoryChecks(*result).empty())
        break;
      if (verbose)
        std::cout << "The best profile of mode " << n << " breaks a memory limit; trying a batch "
                  << "tile size of " << tiles[i] << std::endl;
    }
    // The keys hold the layout and not the mode. Without clearing them, a layout already simulated
    // for another mode would be skipped in this one.
    visitedLayouts.clear();
    std::optional<HeProfile> found = runStrategy(mode, tiles[i]);
    // Recorded even when the profile breaks limits, since batchAdvice and limitsByBatch compare
    // these outcomes afterwards. A later mode with the same batch size overwrites the entry.
    if (found.has_value() && found->optimalBatchSize > 0)
      batchesTried[found->optimalBatchSize] = {
          opt.getBrokenLimits(*found), HeProfileOptimizer::getInferenceMemory(found->measures)};
    if (i == 0 || opt.isBetter(found, result))
      result = std::move(found);
  }

  if (verbose) {
    std::cout << "*** Search summary for mode " << n << " ***" << std::endl;
    std::cout << "Profiles evaluated: " << numEvaluatedProfiles.load() << std::endl;
    if (result.has_value()) {
      if (opt.doesProfileSatisfiesLimitations(*result))
        std::cout << "Best profile:" << std::endl;
      else
        std::cout << "No profiles found to meet the HE run requirements, found the following "
                     "feasible profile that does not meet the HE run requirements:"
                  << std::endl;
      std::cout << *result << std::endl;
    } else {
      std::cout << "No feasible profiles found" << std::endl;
    }
  }
  return result;
}

// The order of the tests sets the precedence: the transformer search comes before a fixed tile
// layout, and that before the choice between exhaustive and local search. The thread guard lasts
// until the chosen search returns, so it must stay a named local.
std::optional<HeProfile> ProfileSearcher::runStrategy(const ModelMode& mode, int batchTile)
{
  const OmpThreadCountGuard threads(heRunReq.parallelSearch ? -1 : 1);
  if (ModelMode::isTransformerFamily(mode.name))
    return runTransformerSearch(mode);
  if (heRunReq.fixedTileLayout.has_value())
    return evaluateLayout(*heRunReq.fixedTileLayout, mode);
  if (BatchPlan::isOneDimensional(mode))
    return run1DModeSearch(mode, batchTile);
  if (heRunReq.exhaustiveSearch)
    return runExhaustiveSearch(mode, batchTile);
  return runLocalSearch(mode, batchTile);
}

// Returns the best of the given layouts only. Layouts that were already evaluated are skipped and
// contribute nothing, so a caller that works in steps must hold on to its earlier best.
std::optional<HeProfile> ProfileSearcher::evaluateLayouts(const std::vector<TTShape>& layouts,
                                                          const ModelMode& mode)
{
  std::optional<HeProfile> result;
  OmpExceptionCatcher catcher;
  const int size = static_cast<int>(layouts.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < size; ++i) {
    // An exception must not leave an OpenMP loop body, so it is caught here and thrown again after
    // the loop.
    catcher.run([&] {
      const TTShape& layout = layouts[static_cast<size_t>(i)];
      const std::string key = layout.tileLayoutToString();
      bool visited = false;
#pragma omp critical(checkVisited)
      {
        // The first sight of a layout stores false, and true is set once its evaluation is done.
        // Only finished layouts are skipped here.
        visited = visitedLayouts.emplace(key, false).first->second;
      }
      if (visited)
        return;
      // The simulation stays outside the critical sections; within one, the layouts would run one
      // after another.
      std::optional<HeProfile> candidate = evaluateLayout(layout, mode);
#pragma omp critical(updateBestProfile)
      {
        visitedLayouts[key] = true;
        if (opt.isBetter(candidate, result))
          result = std::move(candidate);
      }
    });
  }
  catcher.rethrow();
  if (progress != nullptr)
    progress->setDone(profilesTried.load());
  return result;
}

// Simulates the layout with and without bootstrapping and returns the better profile. With
// preferNonBootstrapping set, any profile without bootstrapping wins, even over a better one with
// it. If neither is feasible the result is empty.
std::optional<HeProfile> ProfileSearcher::evaluateLayout(const TTShape& layout,
                                                         const ModelMode& mode)
{
  // Each simulation is held to one thread, as the parallelism lies in the loop over layouts.
  const OmpThreadCountGuard threads(1);
  std::optional<HeProfile> a = evaluateLayoutHelper(layout, mode, true);
  std::optional<HeProfile> b = evaluateLayoutHelper(layout, mode, false);
  // Inside evaluateLayouts the progress is updated after its loop, so only a call from outside a
  // parallel region reports here.
  if (progress != nullptr && !omp_in_parallel())
    progress->setDone(profilesTried.load());
  if (heRunReq.preferNonBootstrapping && b.has_value())
    return b;
  return opt.isBetter(a, b) ? a : b;
}

// Builds the HE requirement for one layout, has the backend confirm it, runs the simulation and
// completes the profile. Each refusal on the way is recorded for the final report and returns an
// empty result. Several threads may run this at once, so what it adds to the searcher's shared
// state must be guarded.
std::optional<HeProfile> ProfileSearcher::evaluateLayoutHelper(const TTShape& layout,
                                                               const ModelMode& mode,
                                                               bool bootstrappable)
{
  const int slots = layout.getNumSlotsInTile();
  const std::string k = opt.contextCode();
  if (heRunReq.useAesInputs && !bootstrappable) {
    storeReason("Using AES inputs requires bootstrappable context");
    return std::nullopt;
  }
  const bool isExplicit = heRunReq.explicitHeConfReq.has_value();
  const int fractional = opt.fractionalBitsAt(slots, bits);
  // An explicit requirement carries its own precision and is not held to this check.
  if (!isExplicit && fractional < 0) {
    storeReason("No context of " + k + " keeps the " + std::to_string(opt.getKeptBitsAsked()) +
                " fractional bits asked: the noise of its products and rotations takes more " +
                "than a prime of 60 bits leaves them",
                std::nullopt, std::nullopt, std::nullopt, "", slots);
    return std::nullopt;
  }
  auto r = std::make_shared<HeConfigRequirement>();
  // The explicit requirement is copied, because its depth and bootstrap configuration may be
  // changed below and other layouts start from the original.
  if (isExplicit)
    *r = *heRunReq.explicitHeConfReq;
  else if (heRunReq.getSecurityLevel() != 0)
    *r = HeConfigRequirement(slots, 100, fractional, opt.integerPrecision,
                             heRunReq.getSecurityLevel());
  else
    *r = HeConfigRequirement::insecure(slots, 100, fractional, opt.integerPrecision);

  if (isExplicit && !bootstrappable) {
    if (r->automaticBootstrapping) {
      storeReason("Non-bootstrappable simulation with an explicit HE config requirement not "
                  "possible, HE config requirement is in automatic bootstrapping mode");
      return std::nullopt;
    }
    r->multiplicationDepth = 100;
  }
  if (isExplicit && bootstrappable) {
    if (!r->bootstrappable || !r->automaticBootstrapping) {
      storeReason("Bootstrappable simulation with an explicit HE config requirement not "
                  "possible, HE config requirement is not bootstrappable or not in automatic "
                  "bootstrapping mode");
      return std::nullopt;
    }
    // The backend completes the configuration (a missing one, or chain indexes left
    // at -1) as the context made from the profile will.
    if (!completeBootstrapConfig(*r))
      return std::nullopt;
  }
  if (!isExplicit && bootstrappable) {
    if (!he->getTraits().supportsCKKSBootstrapping()) {
      noteNoBootstrap(k + " does not bootstrap");
      storeReason("Bootstrappable simulation not possible, HE context " + k +
                  " does not support bootstrap");
      return std::nullopt;
    }
    r->bootstrappable = true;
    r->automaticBootstrapping = true;
    const bool extended = norvantaInternalFlags().extendedBootstrapping();
    // A context whose bootstraps start above chain index 0 never holds a value there,
    // where the integer bits hold the outputs: the bits asked serve it. One that
    // bootstraps from chain index 0 takes the bits the outputs need.
    const int asked = heRunReq.getIntegerPartPrecision();
    // Suppose 10 integer bits are asked and the outputs need 14. The first pass tries 10 and is
    // accepted only if bootstraps start above chain index 0; otherwise the second pass tries 14.
    // When both are equal the first pass decides.
    for (int integer : {asked, opt.integerPrecision}) {
      r->integerPartPrecision = integer;
      // The configuration of the first pass belongs to other integer bits and must not carry over
      // into the second.
      r->bootstrapConfig.reset();
      if (extended) {
        BootstrapConfig config;
        config.range = EXTENDED_RANGE;
        r->bootstrapConfig = config;
      }
      // The depth is opened with -1 before each question, or the figure of the previous pass would
      // be sent along.
      r->multiplicationDepth = -1;
      r->multiplicationDepth = he->getBestFeasibleMulDepth(*r);
      if (r->multiplicationDepth <= 0 || !he->isConfigRequirementFeasible(*r)) {
        // No depth is no depth to explain: the backend says why at depth 0.
        HeConfigRequirement shallowest = *r;
        shallowest.multiplicationDepth = 0;
        const std::string why = opt.because(shallowest);
        noteNoBootstrap(!why.empty() ? why.substr(2)
                        : r->multiplicationDepth == 0
                            ? "bootstrapping leaves no multiplication depth at " +
                                  std::to_string(slots) + " slots with these precisions"
                            : "no bootstrappable context of " + k + " has " +
                                  std::to_string(slots) + " slots and these precisions");
        storeInfeasibleRequirement(shallowest);
        // A refusal at the asked bits still leaves the outputs' bits to try, so only the second
        // value ends the layout.
        if (integer == opt.integerPrecision)
          return std::nullopt;
        continue;
      }
      if (!completeBootstrapConfig(*r))
        return std::nullopt;
      // Completing the configuration replaces it with the backend's, so the extended range has to
      // be set again.
      if (extended)
        r->bootstrapConfig->range = EXTENDED_RANGE;
      if (integer == opt.integerPrecision || r->bootstrapConfig->minChainIndexForBootstrapping > 0)
        break;
    }
  }
  // Being feasible at depth 0 is the least a context must offer. Whether the model's real depth
  // fits shows only in the simulation below.
  if (!isExplicit && !bootstrappable && !opt.isConfigRequirementFeasibleWithDepth(*r, 0)) {
    HeConfigRequirement shallowest = *r;
    shallowest.multiplicationDepth = 0;
    storeInfeasibleRequirement(shallowest);
    return std::nullopt;
  }

  HeProfile p;
  p.heConfReq = *r;
  p.contextName = k;
  p.fitMode = plain.isFitMode();
  p.tileLayout = layout;
  p.modeName = mode.name;
  p.setModel(plain);
  p.isModelEncrypted = heRunReq.modelEncrypted;
  // Simulations leave the circuit settings out; run() fills them in for the profile it recommends.
  p.setNoCircuitOptimization();
  p.lazyMode = heRunReq.lazyMode;
  p.lazyLoadDir = heRunReq.lazyLoadDir;
  p.useAesInputs = heRunReq.useAesInputs;
  p.useGenericPackingInputs = heRunReq.useGenericPackingInputs;
  p.optimizedDevice = heRunReq.optimizedDevice;
  p.hybridDeviceUtilization = heRunReq.hybridDeviceUtilization;
  // Bootstrapping profiles start at the chain index a bootstrap returns to, which
  // completeBootstrapConfig has filled in by now.
  p.baseChainIndex = bootstrappable ? r->bootstrapConfig->targetChainIndex : 99;

  auto context = std::make_shared<EmptyContext>();
  RunShape shape;
  if (verbose)
    std::cout << "*** Runnings simulation with profile: " << p << std::endl;
  bool ok = false;
  try {
    ok = runSimulation(context, p, mode, &shape);
  } catch (...) {
    // The abort flag marks a model that ran out of depth, which is an ordinary refusal. Other
    // exceptions are real errors and go on to the caller.
    if (!context->wasAbortFlagRaised())
      throw;
    // Running out of depth is expected only without bootstrapping, where the chain cannot be
    // renewed.
    always_assert(!bootstrappable);
    storeTooDeepModelReason(p);
    return std::nullopt;
  }
  // Two counts are kept: this one starts again with each mode for its summary, while profilesTried
  // runs on through all modes and passes to drive the progress display. Simulations that end
  // without a profile count in both.
  ++numEvaluatedProfiles;
  ++profilesTried;
  if (!ok)
    return std::nullopt;
  return finalizeProfile(p, shape);
}

} // namespace norvanta
