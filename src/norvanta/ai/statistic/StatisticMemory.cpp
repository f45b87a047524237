/*
 * Estimates the bytes of one ciphertext tile and checks a planned number of such tiles against the
 * available memory before they are allocated.
 */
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
  const auto floor = static_cast<int64_t>(he.getCiphertextFloorBytes());
  return std::max(sample.getEstimatedMemoryUsageBytes(), floor);
}

int64_t StatisticMemory::tileBytes(const HeContext& he)
{
  // Encrypts a single zero merely to have a real tile to measure.
  CTile probe(he);
  Encoder(he).encodeEncrypt(probe, std::vector<double>{0.0}, -1);
  return tileBytes(he, probe);
}

void StatisticMemory::verifyFits(const std::string& operation, const std::string& what,
                                 uint64_t tiles, int64_t tileBytes, const AvailableMemory& have)
{
  // Without a positive size there is nothing to multiply or divide by.
  if (tileBytes <= 0)
    return;
  const uint64_t each = static_cast<uint64_t>(tileBytes);
  // Saturates instead of wrapping: 2^44 tiles of 2^20 bytes would wrap to 0 and seem to fit.
  const uint64_t total = tiles > UINT64_MAX / each ? UINT64_MAX : tiles * each;
  MemoryBudget::require(operation + " failed: " + what + " (" + std::to_string(tiles) +
                            " ciphertext tiles of " + std::to_string(tileBytes) + " bytes)",
                        total, have);
}

} // namespace norvanta
