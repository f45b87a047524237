/*
 * Pairs up pending tiles of equal chain index and holds the others back until the end. push stores
 * a copy and lets mergeLevels follow each combined tile to its new index, where it may pair again.
 * flush folds the leftovers and alone writes the result tile, so it has to come last.
 */
#include "norvanta/math/evaluator/CIBasedReducer.h"
#include "norvanta/base/AlwaysAssert.h"

#include <iterator>
#include <stdexcept>

namespace norvanta {

CIBasedReducer::CIBasedReducer(CTile& res, ReduceMethod reduceMethod)
    : CTileReducer(res, reduceMethod)
{}

CIBasedReducer::CIBasedReducer(CTile& res, ReduceFunc reduceFunc) : CTileReducer(res, reduceFunc)
{}

CIBasedReducer::~CIBasedReducer() = default;

void CIBasedReducer::push(const CTile& c)
{
  checkContext(c);
  int ci = c.getChainIndex();
  cIToCTile.emplace(ci, c);
  ++count;
  mergeLevels(ci);
}

int CIBasedReducer::reduceLevel(int chainIndex)
{
  auto a = cIToCTile.find(chainIndex);
  always_assert(a != cIToCTile.end());
  auto b = std::next(a);
  if (b == cIToCTile.end() || b->first != chainIndex)
    return -1;
  // Work on a copy so that a refused operation leaves both entries in place.
  CTile combined(b->second);
  runReduce(combined, a->second);
  int nci = combined.getChainIndex();
  // Emplacing into a multimap leaves a and b valid, so the operands are removed only once the new
  // entry is in.
  cIToCTile.emplace(nci, std::move(combined));
  cIToCTile.erase(a);
  cIToCTile.erase(b);
  return nci;
}

int CIBasedReducer::mergeLevels(int chainIndex)
{
  int ci = chainIndex;
  // If each product drops one index, pushes at 5 and 5 leave a tile at 4, and a further push at 4
  // pairs with it to give 3.
  while (ci != -1)
    ci = reduceLevel(ci);
  return -1;
}

void CIBasedReducer::flush()
{
  if (cIToCTile.empty())
    throw std::runtime_error("CIBasedReducer::flush: nothing was pushed");
  while (cIToCTile.size() > 1) {
    auto first = cIToCTile.begin();
    auto second = std::next(first);
    CTile combined(first->second);
    runReduce(combined, second->second);
    int nci = combined.getChainIndex();
    cIToCTile.erase(first);
    cIToCTile.erase(second);
    cIToCTile.emplace(nci, std::move(combined));
  }
  *res = cIToCTile.begin()->second;
}

std::vector<int> CIBasedReducer::getPendingChainIndices() const
{
  std::vector<int> res;
  for (const auto& e : cIToCTile)
    res.push_back(e.first);
  return res;
}

} // namespace norvanta
