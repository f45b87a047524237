#pragma once

#include "norvanta/hebase/HeOperations.h"
#include "norvanta/hebase/OperationCounter.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

/// A backend's measures (its measures file) with every figure it lacks estimated from
/// the nearest one it holds, so that a context the backend can make is priced even
/// where the file measured nothing.
///
/// A time missing at a chain index is the time of the same operation at the nearest
/// measured chain index of the same slot count, scaled by the number of primes (key
/// switching, relinearize, rotate and conjugate, by the primes times the primes of
/// the key); where the slot count has no time of the operation, the nearest measured
/// slot count's, scaled by N log N of the ring degree. An operation without a time at
/// any slot count takes that of the operation that costs as much (conjugate: rotate,
/// bootstrapReal: bootstrap, multiplyImaginaryUnit: negate). A bootstrap's time is
/// scaled by the slots alone.
///
/// A tile's size is scaled by the primes and the ring degree the same way. A context
/// or key missing at a depth takes the size measured at the nearest depth above (one
/// sized for a smaller depth holds fewer primes, so it bounds it), else the nearest
/// depth below scaled by the primes of the keys times their count, which grow
/// together with the depth.
class MeasuresCompletion
{
public:
  /// Completes `measured` for the slot counts given (powers of two) at chain indexes
  /// 0 to maxChainIndex.
  /// @throws std::invalid_argument for a slot count below 1 or a negative
  ///         maxChainIndex.
  MeasuresCompletion(const std::map<std::string, int64_t>& measured,
                     const std::vector<int>& slotCounts, int maxChainIndex);

  /// The measures and the estimates beside them.
  const std::map<std::string, int64_t>& getMeasures() const { return measures; }

  /// Whether the figure under `key` was estimated (false for a measured or unknown one).
  bool isEstimated(const std::string& key) const { return sources.count(key) != 0; }

  /// The measured key an estimated figure was derived from; empty for any other key.
  std::string getSource(const std::string& key) const;

  /// The figures among `keys` that were estimated, in words that name no key: one
  /// line per operation or object and slot count, with the chain indexes estimated
  /// and the one they were derived from, e.g. "the time of rotate at chain indexes 20
  /// to 22 of 16384 slots, from the time at chain index 19". Empty when none was.
  std::vector<std::string> describe(const std::set<std::string>& keys) const;

  /// A measures key in words ("the time of rotate at chain index 3 of 16384 slots"); the
  /// key itself when it is not one.
  static std::string keyInWords(const std::string& key);

  /// `text` with every measures key in it put in words (keyInWords).
  static std::string keysInWords(const std::string& text);

private:
  struct Parsed
  {
    std::string prefix; // "time", "time_gpu" or "size"
    std::string name;   // the operation's or object's text
    int slots = 0;
    int chainIndex = 0;
  };
  static bool parse(const std::string& key, Parsed& out);
  static std::string keyOf(const Parsed& p);

  void completeTimes(const std::string& prefix, heop::Counter op);
  void completeSizes(OperationCounter::ObjectType type);

  std::map<std::string, int64_t> measures;
  std::map<std::string, std::string> sources;
  std::vector<int> slotCounts;
  int maxChainIndex;
  // Measured figures by prefix and name: slot count -> chain index -> value.
  std::map<std::pair<std::string, std::string>, std::map<int, std::map<int, int64_t>>> measured;
};

} // namespace norvanta
