// Ranking of candidate profiles against the run requirements' limits and target,
// and the collected reasons why candidates were rejected.

#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/ProfileSearcher.h"
#include "norvanta/base/CallNames.h"

#include <algorithm>

namespace norvanta {

int64_t HeProfileOptimizer::getInferenceMemory(const ModelMeasures& m)
{
  if (m.peakMemory >= 0)
    return m.peakMemory;
  return m.inputMemory + m.outputMemory + m.contextMemory + m.modelMemory;
}

std::vector<HeProfileOptimizer::MemoryCheck>
HeProfileOptimizer::getMemoryChecks(const ModelMeasures& m) const
{
  const HeRunRequirements& r = heRunReq;
  const int64_t batch = m.inputMemory + m.outputMemory;
  const int64_t clientMem = batch + m.contextMemory;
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
       inferenceMemoryLimitText},
  };
}

std::vector<HeProfileOptimizer::MemoryCheck>
HeProfileOptimizer::getBrokenMemoryChecks(const HeProfile& profile) const
{
  std::vector<MemoryCheck> res;
  for (MemoryCheck& c : getMemoryChecks(profile.measures))
    if (!(static_cast<double>(c.measured) <= static_cast<double>(c.limit)))
      res.push_back(std::move(c));
  std::stable_sort(res.begin(), res.end(), [](const MemoryCheck& a, const MemoryCheck& b) {
    return static_cast<double>(a.measured) / static_cast<double>(a.limit) >
           static_cast<double>(b.measured) / static_cast<double>(b.limit);
  });
  return res;
}

double HeProfileOptimizer::getMaxMeasuredToRequiredRatio(const HeProfile& profile) const
{
  const ModelMeasures& m = profile.measures;
  const HeRunRequirements& r = heRunReq;
  const int64_t clientCpu = m.encryptInputCpuTime + m.decryptOutputCpuTime;
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (const MemoryCheck& c : getMemoryChecks(m))
    pairs.emplace_back(c.measured, c.limit);
  for (const std::pair<int64_t, int64_t>& p : {
           std::pair<int64_t, int64_t>{m.predictCpuTime, r.maxPredictCpuTime},
           {m.fitCpuTime, r.maxFitCpuTime},
           {m.initModelCpuTime, r.maxInitModelCpuTime},
           {m.encryptInputCpuTime, r.maxEncryptInputCpuTime},
           {m.decryptOutputCpuTime, r.maxDecryptOutputCpuTime},
           {clientCpu, r.maxClientInferenceCpuTime},
           {clientCpu + m.predictCpuTime, r.maxInferenceCpuTime},
       })
    pairs.push_back(p);
  double acc = 0;
  bool first = true;
  for (const auto& [measured, limit] : pairs) {
    const double ratio = static_cast<double>(measured) / static_cast<double>(limit);
    if (first || ratio > acc)
      acc = ratio;
    first = false;
  }
  return acc;
}

bool HeProfileOptimizer::doesProfileSatisfiesLimitations(const HeProfile& profile) const
{
  return 1.0 >= getMaxMeasuredToRequiredRatio(profile);
}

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

void ProfileSearcher::storeReason(const std::string& reason, const std::optional<TTShape>& layout,
                                  const std::optional<HeConfigRequirement>& req,
                                  const std::optional<int>& depth, const std::string& note,
                                  std::optional<int> slots)
{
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
