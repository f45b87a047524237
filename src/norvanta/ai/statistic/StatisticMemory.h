#pragma once

#include "norvanta/base/MemoryBudget.h"

#include <cstdint>
#include <string>

namespace norvanta {

class CTile;
class HeContext;

/// The memory that the statistics will spend, known before they spend it: a count of
/// columns from a few kilobytes of CSV can ask for gigabytes of ciphertexts, which are
/// refused with a sentence rather than met by an allocation failure midway.
class StatisticMemory
{
public:
  /// The bytes of one ciphertext tile like `sample`, of context `he`: the backend's
  /// estimate, and never less than HeContext::getCiphertextFloorBytes.
  static int64_t tileBytes(const HeContext& he, const CTile& sample);

  /// As above for a tile encrypted at the top chain index of `he`.
  static int64_t tileBytes(const HeContext& he);

  /// Checks, by MemoryBudget::require, that `tiles` tiles of `tileBytes` bytes each
  /// fit in the memory `have` (by default what MemoryBudget finds available now);
  /// unknown memory passes.
  /// @throws NotEnoughMemory "<operation> failed: <what> (<tiles> ciphertext tiles
  ///         of <bytes> bytes) need about <n> (<total> bytes), more than the <m>
  ///         available (<have.limit>)." otherwise.
  static void verifyFits(const std::string& operation, const std::string& what,
                         uint64_t tiles, int64_t tileBytes,
                         const AvailableMemory& have = MemoryBudget::available());
};

} // namespace norvanta
