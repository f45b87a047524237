// Ranking of candidate profiles against the run requirements' limits and target,
// and the collected reasons why candidates were rejected.

#include "norvanta/ai/HeProfileOptimizer.h"

#include <iostream>

namespace norvanta {

// Divides each measure, or sum of measures, by its limit and returns the largest quotient, so one
// number tells how near the profile comes to its tightest limit. With 150 measured against 100 and
// 40 against 80, the ratios are 1.5 and 0.5 and the result is 1.5.
double HeProfileOptimizer::getMaxMeasuredToRequiredRatio(const HeProfile& profile) const
{
  const ModelMeasures& m = profile.measures;
  const HeRunRequirements& r = heRunReq;
  const int64_t batch = m.inputMemory + m.outputMemory;
  const int64_t clientMem = batch + m.contextMemory;
  const int64_t clientCpu = m.encryptInputCpuTime + m.decryptOutputCpuTime;
  const std::pair<int64_t, int64_t> pairs[] = {
      {m.modelMemory, r.maxModelMemory},
      {m.inputMemory, r.maxInputMemory},
      {m.outputMemory, r.maxOutputMemory},
      {m.contextMemory, r.maxContextMemory},
      {batch, r.maxBatchMemory},
      {clientMem, r.maxClientInferenceMemory},
      {clientMem + m.modelMemory, r.maxInferenceMemory},
      {m.predictCpuTime, r.maxPredictCpuTime},
      {m.fitCpuTime, r.maxFitCpuTime},
      {m.initModelCpuTime, r.maxInitModelCpuTime},
      {m.encryptInputCpuTime, r.maxEncryptInputCpuTime},
      {m.decryptOutputCpuTime, r.maxDecryptOutputCpuTime},
      {clientCpu, r.maxClientInferenceCpuTime},
      {clientCpu + m.predictCpuTime, r.maxInferenceCpuTime},
  };
  double acc = 0;
  bool first = true;
  for (const auto& [measured, limit] : pairs) {
    const double ratio = static_cast<double>(measured) / static_cast<double>(limit);
    // The first ratio seeds the maximum. Starting from 0 instead would hide the true maximum when
    // the ratios are negative, as they are for measures still at -1 under positive limits.
    if (first || ratio > acc)
      acc = ratio;
    first = false;
  }
  return acc;
}

bool HeProfileOptimizer::doesProfileSatisfiesLimitations(const HeProfile& profile) const
{
  // A measure exactly at its limit gives 1.0 and still passes.
  return 1.0 >= getMaxMeasuredToRequiredRatio(profile);
}

// A strict order for keeping the best candidate: ties return false, so the incumbent stays, and a
// missing candidate loses even to a missing incumbent.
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
  // Both are feasible here, so the smaller target value wins. The call throws for targets it
  // refuses, and that exception leaves this method.
  if (a)
    return candidate->getOptimizationTargetValue(heRunReq.optimizationTarget) <
           incumbent->getOptimizationTargetValue(heRunReq.optimizationTarget);
  // Neither is feasible, so the one whose worst excess is smaller wins: 1.2 beats 1.5.
  return getMaxMeasuredToRequiredRatio(*candidate) < getMaxMeasuredToRequiredRatio(*incumbent);
}

void HeProfileOptimizer::storeReason(const std::string& reason, const std::optional<TTShape>& layout,
                                     const std::optional<HeConfigRequirement>& req,
                                     const std::optional<int>& depth) const
{
  std::string details;
  if (layout.has_value())
    details += "Tile layout:\n" + layout->toString(VERBOSITY_REGULAR) + "\n";
  if (req.has_value())
    details += req->toString(VERBOSITY_REGULAR);
  if (depth.has_value())
    details += "Multiplication depth required: " + std::to_string(*depth) + "\n";
#pragma omp critical(updateErrors)
  {
    // Keeps one example per reason text, the one with the smallest depth: depths 12, 9 and 11
    // leave 9. An entry first stored without a depth holds -1, which no depth of 0 or more
    // replaces.
    auto it = reasons.find(reason);
    if (it == reasons.end())
      reasons.emplace(reason, std::make_pair(details, depth.value_or(-1)));
    else if (depth.has_value() && *depth < it->second.second)
      it->second = std::make_pair(details, *depth);
  }
}

// Reads the map outside the critical section, so call it once the threads that store reasons have
// finished.
void HeProfileOptimizer::printReasons() const
{
  std::cout << "Printing representative reasons for not finding a feasible HE profile:" << std::endl
            << std::endl;
  for (const auto& [reason, entry] : reasons) {
    std::cout << "**********" << std::endl;
    std::cout << reason << std::endl;
    std::cout << entry.first << std::endl;
  }
}

} // namespace norvanta
