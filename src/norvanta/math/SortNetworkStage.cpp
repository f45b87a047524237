/*
 * Holds the gates of one network stage and derives 0/1 column masks from them. A stage is first
 * filled, from a text line or by the network generator, then computeMasks must run before a mask
 * getter is called. The getters hand out the stored mask, or compute one of another length
 * directly from the entries. Entries are 1-based while tensor indices are 0-based, which is why i
 * - 1 appears throughout.
 */
#include "norvanta/math/SortNetworkStage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/TextIoUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace norvanta {

int SortNetworkStage::computeLargestEntry() const
{
  // Dereferencing max_element of an empty range would be undefined.
  if (entries.empty())
    return 0;
  return *std::max_element(entries.begin(), entries.end()) + dist;
}

void SortNetworkStage::computeMasks(int size)
{
  // A smaller size would place gates outside the masks.
  if (size < computeLargestEntry() || size < 1)
    throw std::invalid_argument("SortNetworkStage::computeMasks: size " + std::to_string(size) +
                                " is below the stage's largest entry " +
                                std::to_string(computeLargestEntry()));
  // New tensors are built and swapped in rather than written in place, because copies of a stage
  // share their masks through the pointers.
  auto left = std::make_shared<DoubleTensor>(std::vector<int>{size, 1});
  auto right = std::make_shared<DoubleTensor>(std::vector<int>{size, 1});
  auto untouched = std::make_shared<DoubleTensor>(std::vector<int>{size, 1});
  untouched->setVal(1);
  // With dist 2, entries {1, 2} and size 5, left is 1,1,0,0,0, right is 0,0,1,1,0 and untouched is
  // 0,0,0,0,1.
  for (int i : entries) {
    left->at(i - 1) = 1;
    right->at(i - 1 + dist) = 1;
    untouched->at(i - 1) = 0;
    untouched->at(i - 1 + dist) = 0;
  }
  leftEntriesMask = std::move(left);
  rightEntriesMask = std::move(right);
  notTouchedMask = std::move(untouched);
}

// Dereferences the stored mask even when another size is asked for, so each getter asserts
// beforehand that its mask exists.
DoubleTensor SortNetworkStage::getMask(MaskKind kind, std::optional<int> size) const
{
  const std::shared_ptr<DoubleTensor>& stored =
      kind == MaskKind::LEFT ? leftEntriesMask
                             : (kind == MaskKind::RIGHT ? rightEntriesMask : notTouchedMask);
  if (!size || *size == stored->size())
    return *stored;
  if (*size < 1)
    throw std::invalid_argument("SortNetworkStage: illegal mask size " + std::to_string(*size));
  DoubleTensor res({*size, 1});
  if (kind == MaskKind::UNTOUCHED)
    res.setVal(1);
  for (int i : entries) {
    // A gate whose right member falls outside is dropped whole, and its left member then counts as
    // untouched. With dist 2, entries {1, 2} and size 3, the gate 1-3 stays and 2-4 goes, so the
    // untouched mask is 0,1,0.
    if (i - 1 + dist >= *size)
      continue;
    if (kind == MaskKind::LEFT)
      res.at(i - 1) = 1;
    else if (kind == MaskKind::RIGHT)
      res.at(i - 1 + dist) = 1;
    else {
      res.at(i - 1) = 0;
      res.at(i - 1 + dist) = 0;
    }
  }
  return res;
}

DoubleTensor SortNetworkStage::getLeftEntriesMask(std::optional<int> size) const
{
  always_assert(leftEntriesMask != nullptr);
  return getMask(MaskKind::LEFT, size);
}

DoubleTensor SortNetworkStage::getRightEntriesMask(std::optional<int> size) const
{
  always_assert(rightEntriesMask != nullptr);
  return getMask(MaskKind::RIGHT, size);
}

DoubleTensor SortNetworkStage::getNotTouchedMask(std::optional<int> size) const
{
  always_assert(notTouchedMask != nullptr);
  return getMask(MaskKind::UNTOUCHED, size);
}

// Parses and checks everything in locals before assigning, which keeps stage intact on failure.
// The line "2,1,2" gives the gates 1-3 and 2-4. Masks are not built here, so computeMasks has to
// follow.
bool SortNetworkStage::loadFromTxt(SortNetworkStage& stage, std::istream& in)
{
  std::vector<int> row;
  if (!TextIoUtils::parseCsvLine(row, in, ','))
    return false;
  // A distance alone describes no gate, so at least one entry is required.
  if (row.size() < 2)
    throw std::runtime_error(
        "Invalid format for SortNetworkStage. Expected format is: dist, ind_1, ..., ind_m.");
  const int dist = row[0];
  if (dist < 1)
    throw std::runtime_error(
        "Invalid format for SortNetworkStage. A positive distance is expected. The read "
        "distance is " +
        std::to_string(dist) + ".");
  std::vector<int> entries(row.begin() + 1, row.end());
  for (int e : entries)
    if (e < 1)
      throw std::runtime_error("Invalid format for SortNetworkStage. All compare entries must be "
                               "strictly positive, while the following entry has been read: " +
                               std::to_string(e) + ".");
  // The right member of a gate must be a position an int can hold.
  for (int e : entries)
    if (e > std::numeric_limits<int>::max() - dist)
      throw std::runtime_error("Invalid format for SortNetworkStage. The compare entry " +
                               std::to_string(e) + " at distance " + std::to_string(dist) +
                               " lies beyond the largest supported position.");
  stage.dist = dist;
  stage.entries = std::move(entries);
  return true;
}

} // namespace norvanta
