/*
 * Merges one accuracy record into another, as when per-comparison records are folded into a
 * running one.
 */
#include "norvanta/ai/tc/AccuracyMetrics.h"

namespace norvanta {

void AccuracyMetrics::aggregate(const AccuracyMetrics& other)
{
  if (maxAbsError < other.maxAbsError)
    maxAbsError = other.maxAbsError;
  // Takes the other's maximum, not its list: folding in 0.2 and then 0.1 leaves [0.2, 0.1] and a
  // maximum of 0.2.
  absErrors.push_back(other.maxAbsError);
  if (maxRelError < other.maxRelError)
    maxRelError = other.maxRelError;
  relErrors.push_back(other.maxRelError);
  totalNormalizedMse += other.totalNormalizedMse;
  normalizedMses.push_back(other.totalNormalizedMse);
  argmaxRanks.insert(argmaxRanks.end(), other.argmaxRanks.begin(), other.argmaxRanks.end());
}

} // namespace norvanta
