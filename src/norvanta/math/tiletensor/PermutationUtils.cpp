/*
 * Treats a slot permutation as a list of (target, source) address pairs and inverts or chains such
 * lists, next to two helpers for coordinates. Composition joins two lists through a dense table
 * keyed by slot address, so its memory grows with the largest tile and slot index, not with the
 * number of pairs. No state is kept between calls.
 */
#include "norvanta/math/tiletensor/PermutationUtils.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/TensorIterator.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace norvanta {

FlatPermutation PermutationUtils::getReversedPermutation(const FlatPermutation& perm)
{
  FlatPermutation res;
  res.reserve(perm.size());
  for (const auto& p : perm)
    res.emplace_back(p.second, p.first);
  return res;
}

namespace {

void checkNotNegative(const FlatIndexDetails& d)
{
  if (d.tileIndex < 0 || d.indexInTile < 0)
    throw std::out_of_range("Negative slot address in a permutation: tile " +
                            std::to_string(d.tileIndex) + ", slot " +
                            std::to_string(d.indexInTile));
}

} // namespace

FlatPermutation PermutationUtils::composePermutations(const FlatPermutation& first,
                                                      const FlatPermutation& second)
{
  // Without this return the table would hold no entries and every pair of second would be dropped.
  if (first.empty())
    return second;
  int maxTile = -1;
  int maxSlot = -1;
  for (const auto& p : first) {
    checkNotNegative(p.first);
    maxTile = std::max(maxTile, p.first.tileIndex);
    maxSlot = std::max(maxSlot, p.first.indexInTile);
  }
  // The sources of second count towards the maxima too, so the lookup below stays inside the table
  // even for a slot that first never targets.
  for (const auto& p : second) {
    checkNotNegative(p.second);
    maxTile = std::max(maxTile, p.second.tileIndex);
    maxSlot = std::max(maxSlot, p.second.indexInTile);
  }
  const size_t cols = static_cast<size_t>(maxSlot) + 1;
  std::vector<std::optional<FlatIndexDetails>> table((static_cast<size_t>(maxTile) + 1) * cols);
  for (const auto& p : first)
    table[p.first.tileIndex * cols + p.first.indexInTile] = p.second;
  FlatPermutation res;
  res.reserve(second.size());
  for (const auto& p : second) {
    const auto& entry = table[p.second.tileIndex * cols + p.second.indexInTile];
    // For example, first (0,3) from (0,1) and second (1,0) from (0,3) join into (1,0) from (0,1).
    if (entry)
      res.emplace_back(p.first, *entry);
  }
  return res;
}

// Walks from the fastest dimension to the slowest, with mult as the product of the sizes passed.
// Sizes {2, 3} and cords {1, 0} give 1 with the first dimension fastest, and 0 + 1 * 3 = 3 with
// the last.
int PermutationUtils::cordsToFlat(const std::vector<int>& dimSizes, const std::vector<int>& cords,
                                  bool firstDimFastest)
{
  const int n = static_cast<int>(dimSizes.size());
  int res = 0;
  int mult = 1;
  for (int k = 0; k < n; ++k) {
    const int dim = firstDimFastest ? k : n - 1 - k;
    const int c = cords.at(dim);
    if (c < 0)
      throw std::invalid_argument("Negative coordinate " + std::to_string(c) + " in dimension " +
                                  std::to_string(dim));
    always_assert(cords.at(dim) < dimSizes.at(dim));
    res += c * mult;
    mult *= dimSizes[dim];
  }
  return res;
}

std::map<std::vector<int>, std::vector<int>> PermutationUtils::getIdentityPermutation(
    const std::vector<int>& dimSizes)
{
  std::map<std::vector<int>, std::vector<int>> res;
  TensorIterator it(dimSizes, true);
  do {
    res.emplace(it.getIndices(), it.getIndices());
  } while (it.next());
  return res;
}

} // namespace norvanta
