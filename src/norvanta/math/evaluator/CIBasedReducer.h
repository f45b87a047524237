#pragma once

#include "norvanta/math/evaluator/CTileReducer.h"

#include <functional>
#include <map>

namespace norvanta {

/// A reducer that keeps its pending tiles keyed by chain index and combines
/// two tiles only when they stand at the same chain index, like the carries
/// of a binary counter; what is left at the end is combined from the highest
/// chain index down. For multiplications of tiles arriving at different chain
/// indices this keeps the depth of the product low. Call order: any number of
/// push calls, then one flush; the result tile is written only by flush.
class CIBasedReducer : public CTileReducer
{
public:
  CIBasedReducer(CTile& res, ReduceMethod reduceMethod);
  CIBasedReducer(CTile& res, ReduceFunc reduceFunc);
  ~CIBasedReducer() override;

  /// Adds a copy of `c` under its chain index and merges equal chain indices.
  /// @throws whatever the operation throws.
  void push(const CTile& c) override;

  /// Combines everything pending, highest chain indices first, and assigns the
  /// outcome to the result tile.
  /// @throws std::runtime_error when nothing was pushed; the result tile is unchanged.
  /// @throws whatever the operation throws.
  void flush() override;

  /// Combines the first two entries under `chainIndex`, if there are two.
  /// Returns the chain index of the combined tile, or -1 when nothing was combined.
  int reduceLevel(int chainIndex);

  /// Calls reduceLevel from `chainIndex` on, following the returned indices,
  /// until nothing is combined. Returns -1.
  int mergeLevels(int chainIndex);

  /// The number of pending tiles.
  size_t getNumPending() const { return cIToCTile.size(); }

  /// The chain indices of the pending tiles, highest first.
  std::vector<int> getPendingChainIndices() const;

private:
  // Highest chain index first; equal keys keep their insertion order.
  std::multimap<int32_t, CTile, std::greater<int32_t>> cIToCTile;
};

} // namespace norvanta
