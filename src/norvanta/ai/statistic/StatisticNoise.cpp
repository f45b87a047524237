#include "norvanta/ai/statistic/StatisticNoise.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvanta {

double StatisticNoise::slotNoise(const std::vector<double>& slots)
{
  double squares = 0;
  size_t negatives = 0;
  for (double v : slots)
    if (v < 0) {
      squares += v * v;
      ++negatives;
    }
  return negatives == 0 ? 0 : std::sqrt(squares / negatives);
}

double StatisticNoise::encodingNoise(const HeContext& he, int chainIndex)
{
  std::vector<double> pattern(he.slotCount());
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = i % 3 == 0 ? 0 : 1;
  const Encoder enc(he);
  PTile plain(he);
  enc.encode(plain, pattern, chainIndex);
  const std::vector<double> decoded = enc.decodeDouble(plain);
  double squares = 0;
  for (size_t i = 0; i < pattern.size(); ++i)
    squares += (decoded[i] - pattern[i]) * (decoded[i] - pattern[i]);
  return std::sqrt(squares / static_cast<double>(pattern.size()));
}

double StatisticNoise::centredRounding(double mean, int slots)
{
  // Four units of the last place: the value, the limits, the sum and the product by
  // 1 / n; the encoder's transform adds about one per doubling of the slots.
  const double depth = 1 + std::log2(std::max(slots, 1));
  return 4 * depth * std::numeric_limits<double>::epsilon() * std::fabs(mean);
}

} // namespace norvanta
