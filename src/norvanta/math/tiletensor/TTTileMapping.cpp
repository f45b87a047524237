/*
 * Turns tensor elements into tile contents by table lookup. Building a TTTileMapping walks its
 * shape once with TTIterator and records which element each slot takes; fillTile then needs only a
 * bounds check and one pass over the tile's table. TTTileMappingRepository hands out these tables
 * keyed by the shape's text, and the mutex guards the map, while the served count of a table is
 * atomic because getNumTileTensors reads it without that lock.
 */
#include "norvanta/math/tiletensor/TTTileMapping.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTIterator.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

TTTileMapping::TTTileMapping(const TTShape& shape) : shape(shape)
{
  // this->shape is the member; the plain name would be the constructor parameter.
  TTIterator it(this->shape);
  const int slots = this->shape.getNumSlotsInTile();
  slotToOriginalIndex.resize(this->shape.getNumUsedTiles());
  int tile = 0;
  do {
    // The counter relies on nextTile() visiting tiles in ascending tile number, since fillTile
    // later indexes the table by that number.
    std::vector<int32_t>& entry = slotToOriginalIndex[tile++];
    entry.assign(slots, -1);
    do {
      if (it.isUsed()) {
        entry[it.getInternalPos()] = it.getOriginalPos();
        requiredSize = std::max(requiredSize, it.getOriginalPos() + 1);
      }
    } while (it.nextInTile());
  } while (it.nextTile());
}

// Both fillTile overloads call this before touching the table or the tensor, because their loops
// index with no checks of their own.
void TTTileMapping::checkFill(int tile, int tensorSize) const
{
  if (tile < 0 || tile >= static_cast<int>(slotToOriginalIndex.size()))
    throw std::out_of_range("TTTileMapping::fillTile: tile " + std::to_string(tile) +
                            " is outside the " + std::to_string(slotToOriginalIndex.size()) +
                            " tiles of shape " + shape.toString(VERBOSITY_REGULAR));
  if (tensorSize < requiredSize)
    throw std::invalid_argument("TTTileMapping::fillTile: a tensor of " +
                                std::to_string(tensorSize) + " elements is shorter than the " +
                                std::to_string(requiredSize) + " that shape " +
                                shape.toString(VERBOSITY_REGULAR) + " holds");
}

void TTTileMapping::fillTile(std::vector<double>& out, const DoubleTensor& tensor, int tile) const
{
  checkFill(tile, tensor.size());
  const std::vector<int32_t>& entry = slotToOriginalIndex[tile];
  const double* src = tensor.data();
  // Every slot is assigned below, so nothing left in out from an earlier tile survives, whatever
  // size it had.
  out.resize(entry.size());
  double* dst = out.data();
  const std::size_t n = entry.size();
  for (std::size_t s = 0; s < n; ++s) {
    const int32_t idx = entry[s];
    dst[s] = idx < 0 ? 0.0 : src[idx];
  }
}

void TTTileMapping::fillTile(std::vector<std::complex<double>>& out, const ComplexTensor& tensor,
                             int tile) const
{
  checkFill(tile, tensor.size());
  const std::vector<int32_t>& entry = slotToOriginalIndex[tile];
  const std::complex<double>* src = tensor.rawData();
  out.resize(entry.size());
  for (std::size_t s = 0; s < entry.size(); ++s) {
    const int32_t idx = entry[s];
    out[s] = idx < 0 ? std::complex<double>(0, 0) : src[idx];
  }
}

int64_t TTTileMapping::getMemoryUsage() const
{
  // The cast comes first so that the product is formed in 64 bits: 6 tiles of 8192 slots give
  // 196608 bytes.
  return static_cast<int64_t>(slotToOriginalIndex.size()) * shape.getNumSlotsInTile() * 4;
}

TTTileMappingRepository& TTTileMappingRepository::get()
{
  static TTTileMappingRepository repository;
  return repository;
}

bool TTTileMappingRepository::isEnabled()
{
  return norvantaInternalFlags().useTTTileMappingRepository();
}

std::shared_ptr<const TTTileMapping> TTTileMappingRepository::getTileMapping(const TTShape& shape)
{
  // The text is built before the lock is taken, which keeps that work out of the critical section.
  const std::string key = shape.toString(VERBOSITY_REGULAR);
  std::lock_guard<std::mutex> lock(mutex);
  auto found = mappings.find(key);
  if (found != mappings.end()) {
    ++found->second->numTileTensors;
    return found->second;
  }
  // A new table starts with a served count of 1, so this request is already counted; three
  // requests for one shape leave it at 3.
  auto mapping = std::make_shared<TTTileMapping>(shape);
  mappings.emplace(key, mapping);
  return mapping;
}

int TTTileMappingRepository::getNumTileTensors() const
{
  std::lock_guard<std::mutex> lock(mutex);
  int total = 0;
  for (const auto& m : mappings)
    total += m.second->numTileTensors;
  return total;
}

void TTTileMappingRepository::clear()
{
  std::lock_guard<std::mutex> lock(mutex);
  mappings.clear();
}

void TTTileMappingRepository::debugPrint(const std::string& title, Verbosity verbosity,
                                         std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  int total = 0;
  int64_t used = 0;
  int64_t unshared = 0;
  std::size_t unique = 0;
  {
    // The totals are gathered under the lock and printed after it is released, so a slow stream
    // does not hold up other threads.
    std::lock_guard<std::mutex> lock(mutex);
    unique = mappings.size();
    for (const auto& m : mappings) {
      total += m.second->numTileTensors;
      used += m.second->getMemoryUsage();
      // One 4 MB table that served 4 tensors gives 4 used against 16 unshared, a reduction of 75.
      unshared += m.second->getMemoryUsage() * m.second->numTileTensors;
    }
  }
  // With nothing cached nothing is saved either.
  const double reduction = unshared == 0 ? 0.0 : 100.0 - used * 100.0 / unshared;
  out << "Serving a total of " << total << " tensors." << std::endl;
  out << unique << " unique shapes." << std::endl;
  // The integer division drops fractions, so less than 1048576 bytes prints as 0 MB.
  out << used / 1048576 << " MB used instead of " << unshared / 1048576 << " MB ( " << reduction
      << " reduction)." << std::endl;
}

} // namespace norvanta
