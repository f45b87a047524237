#pragma once

#include <cstdint>
#include <iosfwd>

namespace norvanta {

/// One stored threshold of a tree feature: its value and its 1-based position among
/// the distinct stored thresholds of the feature. Ordered by value alone.
struct Threshold
{
  double val = 0;
  int32_t ordinal = 0;

  bool operator<(const Threshold& other) const { return val < other.val; }

  /// Writes val (8-byte double) and ordinal (int32).
  void save(std::ostream& out) const;

  /// Reads the form written by save. @throws std::runtime_error on a short read.
  void load(std::istream& in);
};

} // namespace norvanta
