// Finalisation of a simulated profile and the feasibility checks around it.

#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/ProfileSearcher.h"

#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/MeasuresCompletion.h"
#include "norvanta/hebase/RotateDependencyMapper.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/AlwaysAssert.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

std::optional<HeProfile> ProfileSearcher::finalizeProfile(HeProfile& profile)
{
  return finalizeProfile(profile, RunShape());
}

std::optional<HeProfile> ProfileSearcher::finalizeProfile(HeProfile& profile, const RunShape& shape)
{
  HeConfigRequirement& req = profile.heConfReq;
  const ModelMeasures& m = profile.measures;
  if (heRunReq.explicitHeConfReq.has_value()) {
    req.multiplicationDepth = heRunReq.explicitHeConfReq->multiplicationDepth;
    if (!req.automaticBootstrapping)
      profile.baseChainIndex = m.chainIndexConsumedByModel;
  } else {
    if (!req.automaticBootstrapping) {
      req.multiplicationDepth = m.chainIndexConsumedTotal;
      profile.baseChainIndex = m.chainIndexConsumedByModel;
    }
    // Keys only for the rotations the model uses. A bootstrappable requirement too,
    // where the backend's bootstrap brings keys of its own (lattigo, OpenFHE): each
    // unused power-of-two key of lattigo's bootstrappable set took 40 MB. One whose
    // bootstrap rotates with the context's keys (SEAL) refuses the smaller set and
    // keeps its rotation settings.
    HeConfigRequirement used = req;
    used.publicFunctions.validateKeyInScheme("rotate", true);
    used.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    used.publicFunctions.validateKeyInScheme("rotationSteps", true);
    used.publicFunctions.setRotationSteps(
        RotateDependencyMapper::getUsedPowersOfTwoRotations(req.numSlots, m.usedRotations));
    if (!req.bootstrappable || he->isConfigRequirementFeasible(used))
      req = used;
    // Raised no further than the context the profile was priced for: a backend may
    // shape its context by the bits (OpenFHE's key-switching digits).
    if (heRunReq.useMaxFeasibleFractionalPartPrecision) {
      const int bestFracPrec = he->getBestFractionalPartPrecisionAtSameCost(req);
      always_assert(profile.heConfReq.fractionalPartPrecision <= bestFracPrec);
      req.fractionalPartPrecision = bestFracPrec;
    }
    const HeConfigRequirement currHeConfReq = req;
    const HeConfigRequirement actual = he->getActualConfigRequirement(currHeConfReq);
    always_assert(he->isConfigRequirementFeasible(actual));
    always_assert(actual.numSlots == currHeConfReq.numSlots);
    if (actual.securityLevel < currHeConfReq.securityLevel)
      throw std::runtime_error("Requested config requirement has security level " +
                               std::to_string(currHeConfReq.securityLevel) +
                               " whereas the actual config requirement has a lower security "
                               "level " +
                               std::to_string(actual.securityLevel));
    always_assert(actual.multiplicationDepth >= currHeConfReq.multiplicationDepth);
    always_assert(actual.fractionalPartPrecision >= currHeConfReq.fractionalPartPrecision);
    always_assert(actual.integerPartPrecision >= currHeConfReq.integerPartPrecision);
    req = actual;
  }
  // A context the backend's measures never sized cannot be priced: a reason, as for
  // a depth beyond the measures, rather than the end of the whole search.
  try {
    ModelMeasures& m = profile.measures;
    m.contextMemory = opt.getContextMemory(profile);
    const bool bs = req.bootstrappable;
    for (const std::string& line : opt.describeEstimated(
             {RunStats::getSizeKey(bs ? RunStats::OBJ_CONTEXT_BS : RunStats::OBJ_CONTEXT,
                                   req.multiplicationDepth, req.numSlots),
              RunStats::getSizeKey(bs ? RunStats::OBJ_ROTATION_KEY_BS : RunStats::OBJ_ROTATION_KEY,
                                   req.multiplicationDepth, req.numSlots)}))
      profile.estimatedFigures.push_back(line);
    // The dry run left the tiles' high-water mark here (-1 where a size was missing).
    m.peakMemory = m.peakMemory < 0 ? -1
                                    : m.peakMemory + m.contextMemory +
                                          opt.getThreadsMemory(profile, shape.parallelItems,
                                                               shape.workLevels);
    // A backend whose objects live in a collected heap (lattigo's Go runtime) states how
    // far the heap grows above its live bytes before it collects: the process holds that
    // too.
    const std::map<std::string, int64_t> adjusted =
        he->adjustEstimatedMeasures(req, opt.estimatedMeasures);
    const auto growth = adjusted.find("collected_heap_growth_percent");
    if (m.peakMemory > 0 && growth != adjusted.end() && growth->second > 0)
      m.peakMemory += m.peakMemory * growth->second / 100;
    // Such a heap also maps its address space in arenas, the last of them reserved whole,
    // and its runtime may map a guard band between two checks, which each check of the
    // run under an address-space limit keeps free: neither is resident, so they are the
    // peak address space's alone, which a limit just above it holds.
    int64_t unresident = 0;
    for (const char* key : {"collected_heap_arena_bytes", "collected_heap_guard_bytes"}) {
      const auto it = adjusted.find(key);
      if (it != adjusted.end() && it->second > 0)
        unresident += it->second;
    }
    m.peakAddressSpace = m.peakMemory > 0 && unresident > 0 ? m.peakMemory + unresident : -1;
  } catch (const std::out_of_range& e) {
    storeReason(opt.contextCode() + "'s measures on this machine hold no size of its context " +
                    opt.describeRequirement(req) + ": " +
                    MeasuresCompletion::keysInWords(e.what()),
                profile.tileLayout);
    return std::nullopt;
  }
  return profile;
}

std::vector<std::string> HeProfileOptimizer::describeEstimated(const std::set<std::string>& keys) const
{
  return completion ? completion->describe(keys) : std::vector<std::string>();
}

int64_t HeProfileOptimizer::getContextMemory(const HeProfile& profile) const
{
  const HeConfigRequirement& req = profile.heConfReq;
  const int depth = req.multiplicationDepth;
  const int slots = req.numSlots;
  // Sized as the backend makes the context of this requirement, whose keys may be
  // shaped otherwise than those measured.
  const std::map<std::string, int64_t> estimatedMeasures =
      he->adjustEstimatedMeasures(req, this->estimatedMeasures);
  if (req.bootstrappable && he->getTraits().bsRequiresExtraRotationKeys()) {
    always_assert(profile.heConfReq.publicFunctions.rotate() == DEFAULT_ROTATIONS);
    return RunStats::getObjectSize(estimatedMeasures, RunStats::OBJ_CONTEXT_BS_DEFAULT_ROT, depth,
                                   slots);
  }
  const int64_t context = RunStats::getObjectSize(
      estimatedMeasures, req.bootstrappable ? RunStats::OBJ_CONTEXT_BS : RunStats::OBJ_CONTEXT,
      depth, slots);
  const int64_t key = RunStats::getObjectSize(
      estimatedMeasures,
      req.bootstrappable ? RunStats::OBJ_ROTATION_KEY_BS : RunStats::OBJ_ROTATION_KEY, depth,
      slots);
  return context + key * req.getNumRotationKeys();
}

const char* const HeProfileOptimizer::POOL_BY_SIZE_KEY = "memory_pool_keeps_sizes";

bool HeProfileOptimizer::keepsPoolBySize(const HeConfigRequirement& req) const
{
  return he->adjustEstimatedMeasures(req, {}).count(POOL_BY_SIZE_KEY) != 0;
}

int64_t HeProfileOptimizer::getThreadsMemory(const HeProfile& profile, int parallelItems,
                                             const std::vector<int>& workLevels) const
{
  const HeConfigRequirement& req = profile.heConfReq;
  try {
    // A thread holds its workspace only while it works on an item of a parallel loop
    // (a marked loop of the dry run: a tree's comparisons, a product's rotations): no
    // more threads work at once than the widest such loop has items. A model whose
    // tensors' loops run over tiles without switching keys, or on one tile, keeps one
    // workspace however many threads there are (a logistic regression's resident growth
    // stayed within a tenth from 1 to 8 threads, where each thread's was counted); each
    // of the backend's own threads inside an operation shares it.
    const int64_t workers = std::clamp<int64_t>(parallelItems, 1, runThreads);
    // As the backend sizes a thread's work for this requirement: SEAL's and OpenFHE's
    // key switching grows with the primes and digits of the context.
    const std::map<std::string, int64_t> adjusted =
        he->adjustEstimatedMeasures(req, estimatedMeasures);
    // A pool that keeps each size holds a thread's temporaries of every level it
    // worked at: the products and key switches of a level take buffers over that
    // level's primes, which no other level's fit.
    // Without the levels of the run, a thread may have worked at every level.
    if (adjusted.count(POOL_BY_SIZE_KEY) != 0) {
      std::vector<int> levels = workLevels;
      if (levels.empty())
        for (int c = 0; c <= req.multiplicationDepth; ++c)
          levels.push_back(c);
      int64_t each = 0;
      for (int c : levels)
        each += RunStats::getObjectSize(adjusted, RunStats::OBJ_THREAD_WORKSPACE,
                                        std::min(c, req.multiplicationDepth), req.numSlots);
      return workers * each;
    }
    return workers * RunStats::getObjectSize(adjusted, RunStats::OBJ_THREAD_WORKSPACE,
                                             req.multiplicationDepth, req.numSlots);
  } catch (const std::out_of_range&) {
    return 0;
  }
}

int64_t HeProfileOptimizer::getCTilesMemory(int numTiles, int chainIndex, int numSlots) const
{
  return numTiles *
         RunStats::getObjectSize(estimatedMeasures, RunStats::OBJ_CTILE, chainIndex, numSlots);
}

int64_t HeProfileOptimizer::getPTilesMemory(int numTiles, int chainIndex, int numSlots) const
{
  return numTiles *
         RunStats::getObjectSize(estimatedMeasures, RunStats::OBJ_PTILE, chainIndex, numSlots);
}

bool ProfileSearcher::validateMeasures(const HeProfile& profile)
{
  const ModelMeasures& m = profile.measures;
  bool known = m.initModelCpuTime != -1;
  if (heRunReq.useAesInputs)
    known = known && m.decryptAesInputCpuTime != -1 && m.packAesInputCpuTime != -1;
  else
    known = known && m.encryptInputCpuTime != -1;
  if (heRunReq.useGenericPackingInputs)
    known = known && m.adjustGenericInputCpuTime != -1;
  if (plain.isFitMode())
    known = known && m.fitCpuTime != -1 && m.decryptModelCpuTime != -1;
  else
    known = known && m.predictCpuTime != -1 && m.decryptOutputCpuTime != -1;
  if (known)
    return true;
  const HeConfigRequirement& req = profile.heConfReq;
  always_assert(!req.automaticBootstrapping);
  always_assert(m.chainIndexConsumedTotal != -1);
  storeReason(opt.contextCode() + "'s measures on this machine do not price every operation "
                  "of the model at multiplication depth " +
                  std::to_string(m.chainIndexConsumedTotal) + " " + opt.describeRequirement(req),
              profile.tileLayout, std::nullopt, m.chainIndexConsumedTotal);
  return false;
}

bool HeProfileOptimizer::isConfigRequirementFeasibleWithDepth(const HeConfigRequirement& req,
                                                              int depth) const
{
  if (heRunReq.explicitHeConfReq.has_value())
    return heRunReq.explicitHeConfReq->multiplicationDepth >= depth;
  HeConfigRequirement copy = req;
  copy.multiplicationDepth = depth;
  return he->isConfigRequirementFeasible(copy);
}

bool ProfileSearcher::isModelDepthFeasible(const HeProfile& profile)
{
  always_assert(!profile.heConfReq.bootstrappable);
  const bool feasible = opt.isConfigRequirementFeasibleWithDepth(
      profile.heConfReq, profile.measures.chainIndexConsumedTotal);
  if (!feasible)
    storeTooDeepModelReason(profile);
  return feasible;
}

void ProfileSearcher::storeTooDeepModelReason(const HeProfile& profile)
{
  const HeConfigRequirement& req = profile.heConfReq;
  // Said once for every slot count it holds at: the depth each allows is a detail.
  std::string reason = "Model's multiplication depth is too high for non-bootstrappable "
                       "computation (at security level " +
                       std::to_string(req.securityLevel) + ", fractional precision " +
                       std::to_string(req.fractionalPartPrecision) + " and integer precision " +
                       std::to_string(req.integerPartPrecision) + ")";
  std::string note;
  if (heRunReq.explicitHeConfReq.has_value()) {
    reason += ". Multiplication depth of the explicit HE config requirement is " +
              std::to_string(heRunReq.explicitHeConfReq->multiplicationDepth);
  } else {
    HeConfigRequirement deepest = req;
    deepest.multiplicationDepth = -1;
    int most = -1;
    try {
      most = he->getBestFeasibleMulDepth(deepest);
    } catch (const std::exception&) {
    }
    note = most < 0 ? opt.contextCode() + " has no context of " + std::to_string(req.numSlots) +
                          " slots for these precisions"
                    : "The deepest context of " + opt.contextCode() + " at " +
                          std::to_string(req.numSlots) + " slots allows depth " +
                          std::to_string(most);
  }
  const int consumed = profile.measures.chainIndexConsumedTotal;
  if (consumed != -1 && !heRunReq.explicitHeConfReq.has_value()) {
#pragma omp critical(updateErrors)
    {
      if (!tooDeep.has_value() || consumed < tooDeep->first ||
          (consumed == tooDeep->first && req.numSlots > tooDeep->second.numSlots))
        tooDeep = std::make_pair(consumed, req);
    }
  }
  storeReason(reason, profile.tileLayout, std::nullopt,
              consumed == -1 ? std::nullopt : std::optional<int>(consumed), note,
              req.numSlots);
}

void HeProfileOptimizer::validateMaxChainIndex(int maxChainIndex, int baseChainIndex)
{
  if (maxChainIndex != baseChainIndex)
    throw std::runtime_error("The maximal chain index used by the HE model is " +
                             std::to_string(maxChainIndex) + " while the base chain index is " +
                             std::to_string(baseChainIndex) + ". This is a bug in the HE model.");
}

void HeProfileOptimizer::validateExplicitHeConfReqPublicFunctions() const
{
  always_assert(heRunReq.explicitHeConfReq.has_value());
  const HeConfigRequirement& req = *heRunReq.explicitHeConfReq;
  const PublicFunctions& pf = req.publicFunctions;
  const std::string prefix = "Explicit HE config requirement in HE run requirements ";
  if (!pf.encrypt())
    throw std::runtime_error(prefix + "must contain encrypt key");
  if (!pf.relinearize())
    throw std::runtime_error(prefix + "must contain relinearize key");
  if (pf.conjugate() != CONJUGATION_SUPPORT_DEFAULT)
    throw std::runtime_error(prefix + "must contain conjugate key");
  if (req.bootstrappable && he->getTraits().bsRequiresExtraRotationKeys() &&
      pf.rotate() != DEFAULT_ROTATIONS)
    throw std::runtime_error(prefix +
                             "that is bootstrappable must contain default rotations for HE "
                             "context of type " +
                             contextCode());
}

} // namespace norvanta
