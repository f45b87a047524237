// Ranking of candidate profiles against the run requirements' limits and target,
// and the collected reasons why candidates were rejected.

#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/ProfileSearcher.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/MemoryBudget.h"

#include <algorithm>
#include <cstdio>

namespace norvanta {

// Turns the measures of a simulated profile into pairs of measured value and limit, and derives
// from them which limits are broken, how far the worst one is exceeded, and which of two profiles
// ranks higher. getMemoryChecks builds the memory rows and getLimitChecks adds the CPU times; the
// rejection messages and the ranking read that same list, so a limit added there reaches both. The
// remaining code keeps details of one representative candidate per rejection reason, guarded
// against concurrent callers, and renders them as text.
int64_t HeProfileOptimizer::getInferenceMemory(const ModelMeasures& m)
{
  // A negative peak means that none is known, and the sum of the parts stands in: input 10, output
  // 5, context 20 and model 100 give 135.
  if (m.peakMemory >= 0)
    return m.peakMemory;
  return m.inputMemory + m.outputMemory + m.contextMemory + m.modelMemory;
}

int64_t HeProfileOptimizer::getInferenceAddressSpace(const ModelMeasures& m)
{
  // Without a peak of its own, the address space falls back on the inference memory, which may
  // itself be a peak or a sum of parts.
  return m.peakAddressSpace >= 0 ? m.peakAddressSpace : getInferenceMemory(m);
}

std::vector<HeProfileOptimizer::MemoryCheck>
HeProfileOptimizer::getMemoryChecks(const ModelMeasures& m) const
{
  const HeRunRequirements& r = heRunReq;
  const int64_t batch = m.inputMemory + m.outputMemory;
  const int64_t clientMem = batch + m.contextMemory;
  // The last two rows choose their wording by the same tests that choose their value, so a message
  // does not call a sum of parts a peak.
  return {
      {m.modelMemory, r.maxModelMemory, "estimated model memory",
       "the limit on model memory (" + callName("setMaxModelMemory") + ")"},
      {m.inputMemory, r.maxInputMemory, "estimated input memory",
       "the limit on input memory (" + callName("setMaxInputMemory") + ")"},
      {m.outputMemory, r.maxOutputMemory, "estimated output memory",
       "the limit on output memory (" + callName("setMaxOutputMemory") + ")"},
      {m.contextMemory, r.maxContextMemory, "estimated context memory",
       "the limit on context memory (" + callName("setMaxContextMemory") + ")"},
      {batch, r.maxBatchMemory, "estimated batch memory",
       "the limit on batch memory (" + callName("setMaxBatchMemory") + ")"},
      {clientMem, r.maxClientInferenceMemory, "estimated client inference memory",
       "the limit on client inference memory (" + callName("setMaxClientInferenceMemory") + ")"},
      {getInferenceMemory(m), inferenceMemoryLimit,
       m.peakMemory >= 0 ? "estimated peak memory" : "estimated inference memory",
       inferenceMemoryLimitText, true, inferenceMemoryLimit != r.maxInferenceMemory},
      {getInferenceAddressSpace(m), addressSpaceLimit,
       m.peakAddressSpace >= 0 ? "estimated peak address space"
       : m.peakMemory >= 0     ? "estimated peak memory"
                               : "estimated inference memory",
       "the memory available (" + std::string(MemoryBudget::addressSpaceLimitText()) + ")", true,
       true},
  };
}

std::vector<HeProfileOptimizer::LimitCheck>
HeProfileOptimizer::getLimitChecks(const ModelMeasures& m) const
{
  const HeRunRequirements& r = heRunReq;
  const int64_t clientCpu = m.encryptInputCpuTime + m.decryptOutputCpuTime;
  std::vector<LimitCheck> res = getMemoryChecks(m);
  // Each setter is named where it is called, so that a sweep of the messages finds it.
  const auto time = [&](int64_t measured, int64_t limit, const std::string& what,
                        const std::string& setter) {
    // The false marks the value as a time, so that valueText prints it as a duration and not as a
    // size.
    res.push_back({measured, limit, "estimated " + what,
                   "the limit on " + what + " (" + setter + ")", false});
  };
  time(m.predictCpuTime, r.maxPredictCpuTime, "predict CPU time",
       callName("setMaxPredictCpuTime"));
  time(m.fitCpuTime, r.maxFitCpuTime, "fit CPU time", callName("setMaxFitCpuTime"));
  time(m.initModelCpuTime, r.maxInitModelCpuTime, "model initialisation CPU time",
       callName("setMaxInitModelCpuTime"));
  time(m.encryptInputCpuTime, r.maxEncryptInputCpuTime, "input encryption CPU time",
       callName("setMaxEncryptInputCpuTime"));
  time(m.decryptOutputCpuTime, r.maxDecryptOutputCpuTime, "output decryption CPU time",
       callName("setMaxDecryptOutputCpuTime"));
  // The combined limits hold sums: encryption 300 and decryption 200 count as 500 for the client,
  // and with a predict time of 1500 as 2000 for the whole inference.
  time(clientCpu, r.maxClientInferenceCpuTime, "client inference CPU time",
       callName("setMaxClientInferenceCpuTime"));
  time(clientCpu + m.predictCpuTime, r.maxInferenceCpuTime, "inference CPU time",
       callName("setMaxInferenceCpuTime"));
  return res;
}

namespace {

double ratioOf(const HeProfileOptimizer::LimitCheck& c)
{
  // Converted before dividing, so that the fraction survives: 150 against a limit of 100 gives
  // 1.5, where integer division would give 1.
  return static_cast<double>(c.measured) / static_cast<double>(c.limit);
}

// The checks of `all` that break their limit (a NaN ratio breaks it), worst first.
std::vector<HeProfileOptimizer::LimitCheck> broken(std::vector<HeProfileOptimizer::LimitCheck> all)
{
  std::vector<HeProfileOptimizer::LimitCheck> res;
  // `all` is this function's own copy, so its checks can be moved out.
  for (HeProfileOptimizer::LimitCheck& c : all)
    if (!(static_cast<double>(c.measured) <= static_cast<double>(c.limit)))
      res.push_back(std::move(c));
  // Stable, so checks with equal ratios keep the order in which the list was built, memory before
  // time.
  std::stable_sort(res.begin(), res.end(),
                   [](const auto& a, const auto& b) { return ratioOf(a) > ratioOf(b); });
  return res;
}

} // namespace

std::vector<HeProfileOptimizer::MemoryCheck>
HeProfileOptimizer::getBrokenMemoryChecks(const HeProfile& profile) const
{
  return broken(getMemoryChecks(profile.measures));
}

std::vector<HeProfileOptimizer::LimitCheck>
HeProfileOptimizer::getBrokenLimits(const HeProfile& profile) const
{
  return broken(getLimitChecks(profile.measures));
}

// A negative value is unknown for sizes and times alike. Times are in microseconds and the unit
// follows the magnitude: 1 gives "1 microsecond", 1500 gives "1.5 ms" and 2500000 gives "2.5 s".
std::string HeProfileOptimizer::LimitCheck::valueText(int64_t value) const
{
  if (memory)
    return value < 0 ? std::string("unknown") : MemoryBudget::exactSizeText(static_cast<uint64_t>(value));
  if (value < 0)
    return "unknown";
  char text[48];
  if (value < 1000)
    std::snprintf(text, sizeof text, "%lld microsecond%s", static_cast<long long>(value),
                  value == 1 ? "" : "s");
  else if (value < 1000000)
    std::snprintf(text, sizeof text, "%.3g ms", static_cast<double>(value) / 1e3);
  else
    std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(value) / 1e6);
  return text;
}

std::string HeProfileOptimizer::LimitCheck::brokenText() const
{
  return "the " + what + ", " + valueText(measured) + ", is above " + limitText + ", " +
         valueText(limit);
}

double HeProfileOptimizer::getMaxMeasuredToRequiredRatio(const HeProfile& profile) const
{
  double acc = 0;
  bool first = true;
  for (const LimitCheck& c : getLimitChecks(profile.measures)) {
    const double ratio = ratioOf(c);
    // The first ratio is taken whatever its sign. Unknown measures of -1 give negative ratios,
    // which a plain maximum starting from 0 would hide.
    if (first || ratio > acc)
      acc = ratio;
    first = false;
  }
  return acc;
}

bool HeProfileOptimizer::doesProfileSatisfiesLimitations(const HeProfile& profile) const
{
  // A measure exactly at its limit passes. Written this way round, a NaN maximum compares false
  // and the profile fails.
  return 1.0 >= getMaxMeasuredToRequiredRatio(profile);
}

// Ranks in steps: a profile beats none, one within the limits beats one outside them, two within
// are compared by the optimisation target, and two outside by their worst ratio, which leads a
// search towards the limits. Ties return false, so an equal candidate does not replace the
// incumbent; runLocalSearch relies on this to stop.
bool HeProfileOptimizer::isBetter(const std::optional<HeProfile>& candidate,
                                  const std::optional<HeProfile>& incumbent) const
{
  if (!candidate.has_value())
    return false;
  if (!incumbent.has_value())
    return true;
  const bool a = doesProfileSatisfiesLimitations(*candidate);
  const bool b = doesProfileSatisfiesLimitations(*incumbent);
  if (a != b)
    return a;
  if (a)
    return candidate->getOptimizationTargetValue(heRunReq.optimizationTarget) <
           incumbent->getOptimizationTargetValue(heRunReq.optimizationTarget);
  return getMaxMeasuredToRequiredRatio(*candidate) < getMaxMeasuredToRequiredRatio(*incumbent);
}

// Keeps one set of details per reason text: the first stored, until a call with a smaller depth
// replaces it. Depths 12, 9 and 10 in turn leave the details of 9. An entry stored without a depth
// holds -1, which no real depth undercuts.
void ProfileSearcher::storeReason(const std::string& reason, const std::optional<TTShape>& layout,
                                  const std::optional<HeConfigRequirement>& req,
                                  const std::optional<int>& depth, const std::string& note,
                                  std::optional<int> slots)
{
  // The text is built before the critical section, so that threads wait for each other only around
  // the shared maps.
  std::string details;
  if (layout.has_value())
    details += "Tile layout:\n" + layout->toString(VERBOSITY_REGULAR) + "\n";
  if (req.has_value())
    details += req->toString(VERBOSITY_REGULAR);
  if (depth.has_value())
    details += "Multiplication depth required: " + std::to_string(*depth) + "\n";
  if (!note.empty())
    details += note + "\n";
#pragma omp critical(updateErrors)
  {
    // Slot counts are collected from each call that gives one, even when its details are not the
    // ones kept.
    if (slots.has_value())
      reasonSlots[reason].insert(*slots);
    auto it = reasons.find(reason);
    if (it == reasons.end())
      reasons.emplace(reason, std::make_pair(details, depth.value_or(-1)));
    else if (depth.has_value() && *depth < it->second.second)
      it->second = std::make_pair(details, *depth);
  }
}

std::string ProfileSearcher::reasonsText() const
{
  std::string res = "Printing representative reasons for not finding a feasible HE profile:\n";
  for (const auto& [reason, entry] : getReasons())
    res += "\n**********\n" + reason + "\n" + entry.first;
  return res;
}

} // namespace norvanta
