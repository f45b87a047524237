#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace norvanta {

class HeContext;

/// The address of one slot in a tile tensor: the flat tile index (the index that
/// CTileTensor::getTileByFlatIndex takes, or an index into a list of tiles) and the
/// slot index inside that tile. Ordered by tile index, then slot index.
struct FlatIndexDetails
{
  int32_t tileIndex = 0;
  int32_t indexInTile = 0;

  FlatIndexDetails() = default;
  FlatIndexDetails(int tile, int slot) : tileIndex(tile), indexInTile(slot) {}

  bool operator<(const FlatIndexDetails& o) const
  {
    return tileIndex != o.tileIndex ? tileIndex < o.tileIndex : indexInTile < o.indexInTile;
  }
  bool operator==(const FlatIndexDetails& o) const
  {
    return tileIndex == o.tileIndex && indexInTile == o.indexInTile;
  }
  bool operator!=(const FlatIndexDetails& o) const { return !(*this == o); }
};

/// "Tile index: <t>, index in tile: <s>".
std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& d);

/// A slot permutation in flat form: pairs of (target slot, source slot).
using FlatPermutation = std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>>;

/// The key of one group of slot moves that share a single left rotation of one source
/// tile.
struct RotationDetails
{
  int32_t tileIndex = 0;
  int32_t rotation = 0;

  RotationDetails(int tile, int rot) : tileIndex(tile), rotation(rot) {}
  bool operator<(const RotationDetails& o) const
  {
    return tileIndex != o.tileIndex ? tileIndex < o.tileIndex : rotation < o.rotation;
  }
};

/// Moves the slots of ciphertext tiles into a new tile layout with rotations, plaintext
/// masks, additions and one rescale per target tile, so a whole change of layout costs
/// at most one chain index. Every moved value is multiplied by `scale`; a target slot
/// that receives nothing holds 0.
///
/// The constructor plans (validation, grouping of the moves by source tile and
/// rotation, the bootstrap decision, the encrypted zero tile); getPermutation carries
/// the plan out and may be called any number of times. Coordinates are expanded
/// original coordinates (TTShape::getOriginalSizes(true)), so a coordinate in a
/// duplicated dimension names the copy.
///
/// Every constructor checks every move before anything is built: coordinates must not
/// be negative, source tiles and slots must exist, and a target slot may be fed once.
/// The source tile tensor is referred to, not copied: it must outlive the permutator
/// (unless the permutator bootstrapped its own copy).
class TTPermutator
{
public:
  /// Coordinate form: target coordinates to source coordinates.
  /// @throws std::invalid_argument for shape and permutation errors (see validation),
  ///         a negative coordinate; assert_error "cords.at(dim) < dimSizes.at(dim)" for
  ///         a coordinate beyond its dimension; std::out_of_range for too few
  ///         coordinates; std::runtime_error for an unpacked source.
  TTPermutator(const CTileTensor& src, const std::map<std::vector<int>, std::vector<int>>& perm,
               const TTShape& targetShape, double scale);
  /// Flat form: (target slot, source slot) pairs.
  /// @throws std::invalid_argument for the shape errors, an address outside the source or
  ///         the target, and a target slot fed twice.
  TTPermutator(const CTileTensor& src, const FlatPermutation& perm, const TTShape& targetShape,
               double scale);
  /// Slot-address form over a list of source tiles (not empty, all of one context).
  /// @throws std::out_of_range for an empty list; std::invalid_argument for the shape and
  ///         permutation errors, and a source address outside the list.
  TTPermutator(const std::vector<std::shared_ptr<CTile>>& srcTiles,
               const std::map<std::vector<int>, FlatIndexDetails>& perm, const TTShape& targetShape,
               double scale);

  TTPermutator(const TTPermutator&) = delete;
  TTPermutator& operator=(const TTPermutator&) = delete;

  /// Replaces res by the permuted, packed tile tensor of the target shape.
  /// @throws std::invalid_argument when res belongs to another context (res unchanged).
  void getPermutation(CTileTensor& res) const;

  /// The slot address of every element of the shape, indexed by the flat number
  /// (first dimension fastest) of its expanded coordinates; each copy of a duplicated
  /// dimension is an element of its own.
  static std::vector<FlatIndexDetails> mapFlatToDetails(const TTShape& shape);

  /// The number of rotations the plan performs (one per source tile and rotation).
  int getNumRotationGroups() const { return static_cast<int>(rotationDetailsMap.size()); }
  /// Whether the plan multiplies a mask, and so lowers the chain index by one.
  bool consumesChainIndex() const;

private:
  void validateShapes() const;
  bool hasPartiallyDuplicatedDims() const;
  template <typename T>
  bool hasMappingToDuplicatedSlots(const std::map<std::vector<int>, T>& perm) const;
  template <typename T>
  void validatePermutation(const std::map<std::vector<int>, T>& perm);
  template <typename T>
  void validateCoordinates(const std::map<std::vector<int>, T>& perm) const;
  std::vector<int> getOrigSrcElement(const std::vector<int>& srcCords) const;
  FlatIndexDetails getOrigSrcElement(const FlatIndexDetails& src) const { return src; }
  void updateRotationDetailsMap(const std::map<std::vector<int>, std::vector<int>>& perm);
  void updateRotationDetailsMap(const FlatPermutation& perm);
  void updateRotationDetailsMap(const std::map<std::vector<int>, FlatIndexDetails>& perm);
  void updateRotationDetailsMapForGivenSlot(int srcTile, int srcSlot, int targetTile,
                                            int targetSlot);
  void checkSourceAddress(const FlatIndexDetails& src) const;
  int numSourceTiles() const;
  const CTile& sourceTile(int index) const;
  int sourceChainIndex() const;
  void bootstrapIfNeeded();
  void initZeroes(int chainIndex);
  bool applyMask(CTile& res, const std::set<int>& indexes) const;
  static void addIntermediateValues(CTile& res, const CTile& intermediate, bool isResUnrescaled,
                                    bool isIntermediateUnrescaled);

  const HeContext& he;
  const CTileTensor* src = nullptr;
  std::shared_ptr<CTileTensor> bootstrappedSrc;
  std::vector<std::shared_ptr<CTile>> srcTiles;
  TTShape targetShape;
  std::vector<int> targetOriginalSizes;
  std::vector<FlatIndexDetails> targetFlatToDetails;
  double scale;
  bool duplicateAfterPermutation = false;
  CTile zeroTile;
  std::map<RotationDetails, std::map<int, std::set<int>>> rotationDetailsMap;
};

} // namespace norvanta
