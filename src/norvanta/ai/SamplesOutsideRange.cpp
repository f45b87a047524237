/*
 * Scans a tensor once for values beyond a symmetric bound, gathers counts, the largest magnitude
 * and the affected samples, and words those samples for a message.
 */
#include "norvanta/ai/SamplesOutsideRange.h"

#include "norvanta/math/DoubleTensor.h"

#include <cmath>

namespace norvanta {

SamplesOutsideRange SamplesOutsideRange::find(const DoubleTensor& values, double bound)
{
  SamplesOutsideRange res;
  res.numTotalValues = values.size();
  res.batchSize = values.order() == 0 ? 1 : values.getDimSize(0);
  // One flag per sample lists a sample once however many of its values are outside; with a batch
  // of 4, value 6 marks sample 2.
  std::vector<char> hit(res.batchSize, 0);
  const double* v = values.data();
  for (int i = 0; i < values.size(); ++i) {
    const double a = std::abs(v[i]);
    // A NaN fails this comparison and so goes on to be counted.
    if (a <= bound)
      continue;
    ++res.numValues;
    // Once a NaN is seen it is what the report shows: no magnitude says more.
    if (std::isnan(a) || a > res.largest)
      res.largest = std::isnan(res.largest) ? res.largest : a;
    // The storage runs with the first index fastest.
    hit[i % res.batchSize] = 1;
  }
  for (int s = 0; s < res.batchSize; ++s)
    if (hit[s])
      res.samples.push_back(s);
  return res;
}

std::string SamplesOutsideRange::describeSamples() const
{
  constexpr size_t shown = 10;
  if (samples.empty())
    return "no sample of the batch of " + std::to_string(batchSize);
  std::string res = samples.size() == 1 ? "sample " : "samples ";
  for (size_t i = 0; i < samples.size() && i < shown; ++i) {
    // With 12 samples, i + 1 stops at 10, so only commas appear here and the tail adds " and 2
    // more".
    if (i > 0)
      res += i + 1 == samples.size() ? " and " : ", ";
    res += std::to_string(samples[i]);
  }
  if (samples.size() > shown)
    res += " and " + std::to_string(samples.size() - shown) + " more";
  return res + " of the batch of " + std::to_string(batchSize);
}

} // namespace norvanta
