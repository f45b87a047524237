#pragma once

#include "norvanta/hebase/CTile.h"

#include <cstdint>
#include <vector>

namespace norvanta {

/// Folds a stream of ciphertext tiles into one result tile with a binary
/// operation fixed at construction (typically addition or multiplication).
/// Callers push tiles as they compute them and call flush() once at the end;
/// the result is then in the tile given at construction. A reducer is not
/// guarded: one thread pushes into it at a time.
class CTileReducer
{
public:
  /// acc = acc op other, as a plain function.
  using ReduceFunc = void (*)(CTile& acc, const CTile& other);
  /// acc = acc op other, as a member of CTile such as &CTile::add.
  using ReduceMethod = void (CTile::*)(const CTile& other);

  virtual ~CTileReducer();

  CTileReducer(const CTileReducer&) = delete;
  CTileReducer& operator=(const CTileReducer&) = delete;

  /// Adds one tile to the reduction.
  /// @throws std::invalid_argument for a tile of another context than the result tile's.
  /// @throws whatever the operation throws; a failed push leaves the count unchanged.
  virtual void push(const CTile& tile) = 0;

  /// Completes the reduction into the result tile. Does nothing here.
  virtual void flush();

  /// The number of tiles pushed so far.
  int32_t getCount() const { return count; }

protected:
  /// `res` must outlive the reducer; it is overwritten by the first push.
  CTileReducer(CTile& res, ReduceMethod reduceMethod);
  CTileReducer(CTile& res, ReduceFunc reduceFunc);

  /// Refuses a tile of another context than the result tile's.
  /// @throws std::invalid_argument naming both context ids.
  void checkContext(const CTile& tile) const;

  /// acc = acc op other: reduceFunc when set, else reduceMethod.
  void runReduce(CTile& acc, const CTile& other) const;

  CTile* res;
  ReduceFunc reduceFunc = nullptr;
  ReduceMethod reduceMethod = nullptr;
  int32_t count = 0;
};

/// Keeps a running result (((t1 op t2) op t3) ...): for multiplication the
/// depth of the result grows by one per pushed tile.
class SimpleCTileReducer : public CTileReducer
{
public:
  SimpleCTileReducer(CTile& res, ReduceMethod reduceMethod);
  SimpleCTileReducer(CTile& res, ReduceFunc reduceFunc);
  ~SimpleCTileReducer() override;

  /// The first push copies the tile into the result; later ones combine.
  /// @throws whatever the operation throws.
  void push(const CTile& tile) override;
};

/// Combines the pushed tiles as a balanced binary tree, kept as a stack of
/// partial results whose sizes are powers of two (the set bits of the count),
/// so a product of n tiles has depth ceil(log2 n) and at most floor(log2 n)
/// tiles are held beside the result. flush() must be called after the last push.
class LeveledCTileReducer : public CTileReducer
{
public:
  LeveledCTileReducer(CTile& res, ReduceMethod reduceMethod);
  LeveledCTileReducer(CTile& res, ReduceFunc reduceFunc);
  ~LeveledCTileReducer() override;

  /// @throws whatever the operation throws.
  void push(const CTile& tile) override;

  /// Folds the whole stack into the result tile, combining from the top.
  /// @throws whatever the operation throws.
  void flush() override;

  /// Partial result i: the result tile for 0, a held tile otherwise.
  /// @throws std::out_of_range for an index beyond the partial results.
  CTile& getCTileAt(int i);

  /// The heights of the partial results: entry i reduces 2^levels[i] tiles.
  const std::vector<int32_t>& getLevels() const { return levels; }

  /// Merges partial results from the top of the stack while the last two
  /// heights are equal, or, with `force`, until one is left.
  void mergeLevels(bool force);

private:
  std::vector<CTile> levelTiles;
  std::vector<int32_t> levels;
};

} // namespace norvanta
