#pragma once

#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iosfwd>
#include <set>
#include <vector>

namespace norvanta {

class HeContext;

/// One leaf of an encrypted random tree: the column sets that a sample must meet to reach
/// it and two encrypted counters, of the fitted samples with label 0 and with label 1 that
/// reached it (each count in the first slot of its tile tensor).
class CrfLeaf
{
public:
  /// An empty condition and two empty (not packed) counters of the context.
  explicit CrfLeaf(const HeContext& he);

  /// One set per level on the path from the root, root first.
  std::vector<std::set<int>> condition;
  /// [0]: samples with label 0; [1]: samples with label 1.
  std::vector<CTileTensor> counters;

  /// Adds the samples that reach the leaf (reach: 1 for them, 0 for the others; it is
  /// summed in place) to the counters, split by the 0/1 labels y.
  /// @throws as the tile-tensor operations (different contexts, incompatible shapes).
  void updateSampleCounters(CTileTensor& reach, const CTileTensor& y);

  /// Both counters become new empty tile tensors of the counters' context.
  void clearTrainingData();

  /// Writes the condition (CrfUtils::saveCondition) and the two counters as complete
  /// saved objects.
  void save(std::ostream& out) const;

  /// Reads the form written by save; on a throw the leaf is unchanged.
  /// @throws std::runtime_error when a count exceeds its maximum, on a short read, or as
  ///         Saveable::load for a counter.
  void load(std::istream& in);
};

} // namespace norvanta
