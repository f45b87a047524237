#pragma once

#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTTileMapping.h"

#include <atomic>
#include <complex>
#include <map>
#include <mutex>
#include <vector>

namespace norvanta {
namespace circuit {

/// One stored tensor: real or complex (the other one has no elements), with the
/// tile shape by which it is packed and, when the mapping cache is on, the shared
/// slot-to-element table of that shape.
struct TensorRepositoryEntry
{
  DoubleTensor doubleTensor;
  ComplexTensor complexTensor;
  TTShape shape;
  std::shared_ptr<const TTTileMapping> tileMapping;
};

/// The plain tensors of a recorded circuit by integer id, each stored once however
/// many of its tiles the circuit encodes. Saved inside the circuit, without a header.
class TensorRepository : public SaveableBasic
{
public:
  /// Largest number of entries a load accepts.
  static constexpr uint64_t MAX_LOADED_ENTRIES = 100000;

  TensorRepository();
  ~TensorRepository() override;

  /// The next tensor id (fetch-and-add); unique across threads.
  int allocateTensorId();

  /// Stores a copy of the tensor and shape under tensorId; an id already present
  /// keeps its first entry. With the developer flag useTTTileMappingRepository on,
  /// the entry takes the shape's table from the process-wide cache.
  /// @throws assert_error for an incomplete shape while the flag is on.
  void add(int tensorId, const DoubleTensor& tensor, const TTShape& shape);
  /// As above, for a complex tensor.
  void add(int tensorId, const ComplexTensor& tensor, const TTShape& shape);

  /// Replaces `values` with the slot values of tile tileIndex of the stored tensor,
  /// one per slot, 0 for slots that hold no element.
  /// @throws std::runtime_error "Tensor <id> does not exist in repository";
  ///         assert_error "data.complexTensor.size() == 0" for a complex entry; the
  ///         tile table's errors (std::out_of_range for a tile outside the shape).
  void extractTileValues(std::vector<double>& values, int tensorId, int tileIndex) const;
  /// As above for complex values; asserts "data.doubleTensor.size() == 0".
  void extractTileValues(std::vector<std::complex<double>>& values, int tensorId,
                         int tileIndex) const;

  /// Drops the entry of tensorId, if there is one.
  void remove(int tensorId);

  /// Whether an entry of that id is stored.
  bool has(int tensorId) const;
  /// The stored entry. @throws std::runtime_error as extractTileValues for a missing id.
  const TensorRepositoryEntry& getEntry(int tensorId) const;
  /// Number of stored entries.
  size_t size() const;
  int getNextTensorId() const { return nextTensorId.load(); }

  /// int32 next id, size_t count, then per entry: int32 id, the real tensor, the
  /// complex tensor and the shape. Returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save wrote. An entry with both tensors empty loads as an empty real
  /// entry. A refused load leaves the repository as it was.
  /// @throws std::runtime_error on a short read or more than 100000 entries;
  ///         assert_error "complexTensor.size() == 0" for an entry with both tensors
  ///         non-empty; the tensor and shape readers' errors.
  std::streamoff load(std::istream& in) override;

private:
  const TensorRepositoryEntry& findEntry(int tensorId) const;

  std::map<int, TensorRepositoryEntry> entries;
  std::atomic<int32_t> nextTensorId{1};
  mutable std::mutex mutex;
};

} // namespace circuit
} // namespace norvanta
