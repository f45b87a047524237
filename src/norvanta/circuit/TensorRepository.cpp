/*
 * Keeps plain tensors by id and unpacks single tiles of them on request. An entry's tile mapping
 * is either taken from the shared cache when the entry is created or left null, in which case each
 * extraction builds a temporary one. The mapping is never saved; loading derives it again from the
 * shape.
 */
#include "norvanta/circuit/TensorRepository.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace norvanta {
namespace circuit {

namespace {

// A null result is a valid answer meaning that the cache is off; fill() then builds the table
// itself.
std::shared_ptr<const TTTileMapping> mappingOf(const TTShape& shape)
{
  if (!TTTileMappingRepository::isEnabled())
    return nullptr;
  return TTTileMappingRepository::get().getTileMapping(shape);
}

// Fills values through the entry's shared table, or through one built for the call.
template <typename V, typename T>
void fill(V& values, const T& tensor, const TensorRepositoryEntry& data, int tileIndex)
{
  // Without a shared table the whole mapping is built anew for each tile, so extracting many tiles
  // of one tensor repeats that work.
  if (data.tileMapping)
    data.tileMapping->fillTile(values, tensor, tileIndex);
  else
    TTTileMapping(data.shape).fillTile(values, tensor, tileIndex);
}

} // namespace

TensorRepository::TensorRepository() = default;
TensorRepository::~TensorRepository() = default;

// fetch_add() returns the value before the increment, so a new repository hands out 1, then 2.
int TensorRepository::allocateTensorId() { return nextTensorId.fetch_add(1); }

void TensorRepository::add(int tensorId, const DoubleTensor& tensor, const TTShape& shape)
{
  std::lock_guard<std::mutex> lock(mutex);
  // The lookup and the insertion happen under one lock, so of two threads adding the same id the
  // first wins and the second changes nothing.
  if (entries.count(tensorId))
    return;
  TensorRepositoryEntry& e = entries[tensorId];
  e.doubleTensor = tensor;
  e.shape = shape;
  e.tileMapping = mappingOf(shape);
}

void TensorRepository::add(int tensorId, const ComplexTensor& tensor, const TTShape& shape)
{
  std::lock_guard<std::mutex> lock(mutex);
  if (entries.count(tensorId))
    return;
  TensorRepositoryEntry& e = entries[tensorId];
  e.complexTensor = tensor;
  e.shape = shape;
  e.tileMapping = mappingOf(shape);
}

// The reference points into a std::map: adding other ids leaves it valid, but removing this id or
// loading the repository ends its life.
const TensorRepositoryEntry& TensorRepository::findEntry(int tensorId) const
{
  auto it = entries.find(tensorId);
  if (it == entries.end())
    throw std::runtime_error("Tensor " + std::to_string(tensorId) + " does not exist in repository");
  return it->second;
}

void TensorRepository::extractTileValues(std::vector<double>& values, int tensorId,
                                         int tileIndex) const
{
  const TensorRepositoryEntry& data = findEntry(tensorId);
  // Only a complex tensor that has elements is refused here. An entry with both tensors empty
  // passes this check and the one in the complex overload.
  always_assert(data.complexTensor.size() == 0);
  fill(values, data.doubleTensor, data, tileIndex);
}

void TensorRepository::extractTileValues(std::vector<std::complex<double>>& values,
                                         int tensorId, int tileIndex) const
{
  const TensorRepositoryEntry& data = findEntry(tensorId);
  always_assert(data.doubleTensor.size() == 0);
  fill(values, data.complexTensor, data, tileIndex);
}

void TensorRepository::remove(int tensorId)
{
  std::lock_guard<std::mutex> lock(mutex);
  // nextTensorId is not lowered, so removing an entry does not make allocateTensorId() hand out
  // its id again.
  entries.erase(tensorId);
}

bool TensorRepository::has(int tensorId) const
{
  std::lock_guard<std::mutex> lock(mutex);
  return entries.count(tensorId) != 0;
}

const TensorRepositoryEntry& TensorRepository::getEntry(int tensorId) const
{
  return findEntry(tensorId);
}

size_t TensorRepository::size() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return entries.size();
}

std::streamoff TensorRepository::save(std::ostream& out) const
{
  // The byte count is the difference of two stream positions, so it is meaningful only on a stream
  // that can report its position.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, nextTensorId.load());
  BinIoUtils::writeSizeT(out, entries.size());
  for (const auto& [id, e] : entries) {
    BinIoUtils::writeInt32(out, id);
    e.doubleTensor.save(out);
    e.complexTensor.save(out);
    e.shape.save(out);
  }
  BinIoUtils::checkStream(out, "TensorRepository::save");
  return out.tellp() - start;
}

std::streamoff TensorRepository::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const int32_t next = BinIoUtils::readInt32(in);
  const uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  // Entries are collected in a local map, so an exception while reading leaves the stored ones
  // alone and the lock is needed only for the final exchange.
  std::map<int, TensorRepositoryEntry> loaded;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t id = BinIoUtils::readInt32(in);
    DoubleTensor doubleTensor;
    ComplexTensor complexTensor;
    TTShape shape;
    doubleTensor.load(in);
    complexTensor.load(in);
    shape.load(in);
    if (doubleTensor.size() > 0)
      always_assert(complexTensor.size() == 0);
    // Whether a table is attached depends on the cache setting at load time, not on the setting
    // when the repository was saved.
    std::shared_ptr<const TTTileMapping> mapping = mappingOf(shape);
    TensorRepositoryEntry e{std::move(doubleTensor), std::move(complexTensor), std::move(shape),
                            std::move(mapping)};
    // An entry added from an empty real tensor saves both tensors empty; it loads
    // back as the same empty real entry. The first entry of an id stays.
    loaded.emplace(id, std::move(e));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    entries = std::move(loaded);
  }
  // The counter is replaced along with the entries: after loading a saved value of 7, the next
  // allocated id is 7.
  nextTensorId.store(next);
  return in.tellg() - start;
}

} // namespace circuit
} // namespace norvanta
