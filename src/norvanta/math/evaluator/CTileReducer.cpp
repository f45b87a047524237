/*
 * Folds pushed tiles into a result tile owned by the caller, through either a plain function or a
 * CTile member. The simple reducer combines each tile into the result at once. The leveled one
 * treats the result tile as the bottom of a stack of partial results, merges entries of equal
 * height as tiles arrive, and needs flush to collapse what remains.
 */
#include "norvanta/math/evaluator/CTileReducer.h"
#include "norvanta/base/AlwaysAssert.h"

#include <stdexcept>
#include <string>

namespace norvanta {

CTileReducer::CTileReducer(CTile& res, ReduceMethod reduceMethod)
    : res(&res), reduceMethod(reduceMethod)
{}

CTileReducer::CTileReducer(CTile& res, ReduceFunc reduceFunc) : res(&res), reduceFunc(reduceFunc)
{}

CTileReducer::~CTileReducer() = default;

void CTileReducer::flush() {}

void CTileReducer::checkContext(const CTile& tile) const
{
  if (tile.getContextId() != res->getContextId())
    throw std::invalid_argument("CTileReducer: the pushed tile belongs to context " +
                                std::to_string(tile.getContextId()) +
                                ", while the result tile belongs to context " +
                                std::to_string(res->getContextId()));
}

void CTileReducer::runReduce(CTile& acc, const CTile& other) const
{
  if (reduceFunc != nullptr)
    reduceFunc(acc, other);
  else
    (acc.*reduceMethod)(other);
}

SimpleCTileReducer::SimpleCTileReducer(CTile& res, ReduceMethod reduceMethod)
    : CTileReducer(res, reduceMethod)
{}

SimpleCTileReducer::SimpleCTileReducer(CTile& res, ReduceFunc reduceFunc)
    : CTileReducer(res, reduceFunc)
{}

SimpleCTileReducer::~SimpleCTileReducer() = default;

void SimpleCTileReducer::push(const CTile& tile)
{
  checkContext(tile);
  // The first tile replaces whatever the result tile held, so the operation needs no neutral
  // starting value.
  if (count == 0)
    *res = tile;
  else
    runReduce(*res, tile);
  ++count;
}

LeveledCTileReducer::LeveledCTileReducer(CTile& res, ReduceMethod reduceMethod)
    : CTileReducer(res, reduceMethod)
{}

LeveledCTileReducer::LeveledCTileReducer(CTile& res, ReduceFunc reduceFunc)
    : CTileReducer(res, reduceFunc)
{}

LeveledCTileReducer::~LeveledCTileReducer() = default;

CTile& LeveledCTileReducer::getCTileAt(int i)
{
  if (i == 0)
    return *res;
  // Partial result 0 lives in the result tile, so levelTiles has one entry fewer than levels, and
  // an index equal to its size is still valid.
  if (i < 0 || i > static_cast<int>(levelTiles.size()))
    throw std::out_of_range("LeveledCTileReducer::getCTileAt: index " + std::to_string(i) +
                            " is beyond the " + std::to_string(levelTiles.size() + 1) +
                            " partial results");
  return levelTiles[i - 1];
}

void LeveledCTileReducer::push(const CTile& tile)
{
  checkContext(tile);
  if (count == 0) {
    always_assert(levels.size() == 0);
    *res = tile;
    levels.push_back(0);
  } else if (levels.back() != 0) {
    levelTiles.push_back(tile);
    levels.push_back(0);
  } else {
    // The operation runs before any bookkeeping changes, so a refused
    // operand leaves the stack and the count as they were.
    runReduce(getCTileAt(static_cast<int>(levels.size()) - 1), tile);
    levels.back() = 1;
    mergeLevels(false);
  }
  ++count;
}

void LeveledCTileReducer::mergeLevels(bool force)
{
  // Between pushes the heights fall strictly towards the top: after 7 tiles they are 2, 1, 0, for
  // groups of 4, 2 and 1. Forced merging makes this 2, 2 and then 3, the depth of a product of 7
  // tiles.
  while (levels.size() >= 2 && (force || levels[levels.size() - 1] == levels[levels.size() - 2])) {
    int k = static_cast<int>(levels.size());
    // The lower entry holds the earlier tiles and stays on the left, so operands keep their push
    // order.
    runReduce(getCTileAt(k - 2), getCTileAt(k - 1));
    levelTiles.pop_back();
    levels.pop_back();
    levels.back() += 1;
  }
}

void LeveledCTileReducer::flush() { mergeLevels(true); }

} // namespace norvanta
