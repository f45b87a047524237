#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace norvanta {
namespace circuit {

/// The tile shape of a tensor as the circuit keeps it, until the tile-tensor layer
/// provides its own shape class. It holds every field of the shape's binary form
/// (so saved circuits keep the same bytes) and compares and prints them; it does
/// not compute layouts.
struct TTShapeStandIn
{
  struct Dim
  {
    int32_t originalSize = 1;
    int32_t tileSize = 1;
    int32_t numDuplicated = 1;
    bool unknownUnusedSlots = false;
    bool complexPacked = false;
    bool interleaved = false;
    int32_t externalSize = 1;
    bool diagonalized = false;
    int32_t blockSize = 0;
    int32_t dimIndex = 0;
    bool operator==(const Dim& o) const;
  };

  std::vector<Dim> dims;
  bool diagonalized = false;

  /// Largest number of dimensions a load accepts.
  static constexpr int32_t MAX_DIMS = 1000;

  /// int32 number of dimensions, bool diagonalized, then each dimension.
  void save(std::ostream& out) const;
  /// Reads what save wrote; a refused load leaves the shape as it was.
  /// @throws std::runtime_error on a short read or a dimension count outside
  ///         [0, 1000].
  void load(std::istream& in);
  /// "[" then " (d)" when diagonalized, then "original/tile" per dimension
  /// separated by ", ", then "]".
  void debugPrint(std::ostream& out) const;

  bool operator==(const TTShapeStandIn& o) const { return diagonalized == o.diagonalized && dims == o.dims; }
};

} // namespace circuit
} // namespace norvanta
