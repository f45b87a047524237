#include "norvanta/ai/statistic/StatisticMemory.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace norvanta {

int64_t StatisticMemory::tileBytes(const HeContext& he, const CTile& sample)
{
  const auto floor = static_cast<int64_t>(MemoryBudget::ciphertextFloorBytes(he.slotCount()));
  return std::max(sample.getEstimatedMemoryUsageBytes(), floor);
}

int64_t StatisticMemory::tileBytes(const HeContext& he)
{
  CTile probe(he);
  Encoder(he).encodeEncrypt(probe, std::vector<double>{0.0}, -1);
  return tileBytes(he, probe);
}

void StatisticMemory::verifyFits(const std::string& operation, const std::string& what,
                                 uint64_t tiles, int64_t tileBytes, const AvailableMemory& have)
{
  if (!have.known() || tileBytes <= 0)
    return;
  const double neededMb =
      static_cast<double>(tiles) * static_cast<double>(tileBytes) / (1024.0 * 1024.0);
  const uint64_t availableMb = have.bytes >> 20;
  if (neededMb <= static_cast<double>(availableMb))
    return;
  throw std::runtime_error(operation + " failed: " + what + " need about " +
                           std::to_string(std::llround(std::ceil(neededMb))) + " MB (" +
                           std::to_string(tiles) + " ciphertext tiles of " +
                           std::to_string(tileBytes) + " bytes), while only " +
                           std::to_string(availableMb) + " MB of memory are available (" +
                           have.limit + ").");
}

} // namespace norvanta
