#include "norvanta/circuit/TensorRepository.h"

#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace norvanta {
namespace circuit {

TensorRepository::TensorRepository() = default;
TensorRepository::~TensorRepository() = default;

int TensorRepository::allocateTensorId() { return nextTensorId.fetch_add(1); }

void TensorRepository::add(int tensorId, const DoubleTensor& tensor, const TTShapeStandIn& shape)
{
  std::lock_guard<std::mutex> lock(mutex);
  if (entries.count(tensorId))
    return;
  TensorRepositoryEntry& e = entries[tensorId];
  e.doubleTensor = tensor;
  e.shape = shape;
}

void TensorRepository::add(int tensorId, const ComplexTensor& tensor, const TTShapeStandIn& shape)
{
  std::lock_guard<std::mutex> lock(mutex);
  if (entries.count(tensorId))
    return;
  TensorRepositoryEntry& e = entries[tensorId];
  e.complexTensor = tensor;
  e.shape = shape;
}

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
  always_assert(data.complexTensor.size() == 0);
  throw std::runtime_error("TensorRepository::extractTileValues not implemented");
}

void TensorRepository::extractTileValues(std::vector<std::complex<double>>& values,
                                         int tensorId, int tileIndex) const
{
  const TensorRepositoryEntry& data = findEntry(tensorId);
  always_assert(data.doubleTensor.size() == 0);
  throw std::runtime_error("TensorRepository::extractTileValues not implemented");
}

void TensorRepository::remove(int tensorId)
{
  std::lock_guard<std::mutex> lock(mutex);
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
  std::map<int, TensorRepositoryEntry> loaded;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t id = BinIoUtils::readInt32(in);
    DoubleTensor doubleTensor;
    ComplexTensor complexTensor;
    TTShapeStandIn shape;
    doubleTensor.load(in);
    complexTensor.load(in);
    shape.load(in);
    if (doubleTensor.size() > 0)
      always_assert(complexTensor.size() == 0);
    TensorRepositoryEntry e{std::move(doubleTensor), std::move(complexTensor), std::move(shape)};
    // An entry added from an empty real tensor saves both tensors empty; it loads
    // back as the same empty real entry. The first entry of an id stays.
    loaded.emplace(id, std::move(e));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    entries = std::move(loaded);
  }
  nextTensorId.store(next);
  return in.tellg() - start;
}

} // namespace circuit
} // namespace norvanta
