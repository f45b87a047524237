#pragma once

#include "norvanta/base/Printable.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;
class ComplexTensor;

/// The slot-to-element table of one complete shape: for every tile and slot, the flat
/// index (first dimension fastest) of the tensor element in it, or -1. Built once with
/// TTIterator, then tiles are filled by lookup. Immutable after construction except for
/// its served count, which only the repository changes; any number of threads may fill
/// tiles from one table.
class TTTileMapping
{
public:
  /// @throws assert_error "!shape.isIncomplete()" for an incomplete shape.
  explicit TTTileMapping(const TTShape& shape);

  /// out becomes one value per slot of the tile: 0 for slots holding no element.
  /// @throws std::out_of_range for a tile outside the table; std::invalid_argument when
  ///         the tensor has fewer elements than the table refers to (nothing is read).
  void fillTile(std::vector<double>& out, const DoubleTensor& tensor, int tile) const;
  void fillTile(std::vector<std::complex<double>>& out, const ComplexTensor& tensor,
                int tile) const;

  /// Bytes of the table: tiles x slots per tile x 4.
  int64_t getMemoryUsage() const;
  /// Tensors served with this table; read safely while the repository raises it.
  int getNumTileTensors() const { return numTileTensors.load(); }
  const TTShape& getShape() const { return shape; }
  /// The table of one tile. @throws std::out_of_range for a tile outside the table.
  const std::vector<int32_t>& getTile(int tile) const { return slotToOriginalIndex.at(tile); }

private:
  friend class TTTileMappingRepository;

  void checkFill(int tile, int tensorSize) const;

  std::atomic<int> numTileTensors{1};
  TTShape shape;
  std::vector<std::vector<int32_t>> slotToOriginalIndex;
  // One more than the largest element index of the table.
  int requiredSize = 0;
};

/// The process-wide cache of slot-to-element tables, one per distinct shape text, so
/// that encoding many tensors of one shape builds its table once. Callers use it when
/// the developer flag useTTTileMappingRepository is on (see isEnabled) and walk the
/// shape with TTIterator otherwise, with the same result. Every operation is guarded by
/// one mutex; a missing table is built while the lock is held.
class TTTileMappingRepository : public Printable
{
public:
  /// The single repository, created on first use.
  static TTTileMappingRepository& get();
  /// The developer flag useTTTileMappingRepository.
  static bool isEnabled();

  /// The shared table of the shape; a cached one has its served count raised.
  /// @throws assert_error for an incomplete shape (nothing is cached).
  std::shared_ptr<const TTTileMapping> getTileMapping(const TTShape& shape);
  /// Sum of the served counts of all cached tables.
  int getNumTileTensors() const;
  /// Empties the cache; tables held by callers stay valid.
  void clear();

  /// "Serving a total of N tensors.", the number of unique shapes, and the memory used
  /// against the memory without sharing (0 % reduction for an empty repository).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  TTTileMappingRepository() = default;

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<TTTileMapping>> mappings;
};

} // namespace norvanta
