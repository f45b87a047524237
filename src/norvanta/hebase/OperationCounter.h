#pragma once

#include "norvanta/base/DeviceType.h"
#include "norvanta/hebase/HeOperations.h"

#include <cstdint>
#include <map>
#include <string>

namespace norvanta {

class HeContext;

/// The capability of the simulation contexts that count what a computation would
/// cost (HeContext::getOperationCounter): code above the HE layer that does work the
/// context never sees (a tile tensor imitating a file, a filter dropping a decode)
/// reports it here, so the counts match a run on a real backend; a model switches
/// counting on and off around its own work and prices what was counted.
///
/// Counting is the context's own bookkeeping, apart from its keys and configuration,
/// so it is switched and read through a const context.
class OperationCounter
{
public:
  /// The object kinds whose sizes the measures hold; their texts in measures keys are
  /// listed in this order.
  enum ObjectType : int
  {
    OBJ_CONTEXT = 0,
    OBJ_CONTEXT_BS = 1,
    OBJ_CONTEXT_BS_DEFAULT_ROT = 2,
    OBJ_ROTATION_KEY = 3,
    OBJ_ROTATION_KEY_BS = 4,
    OBJ_CTILE = 5,
    OBJ_PTILE = 6,
    /// What one thread computing on the context holds beside the tiles: the backend's
    /// evaluator, its buffers and the temporaries of an operation.
    OBJ_THREAD_WORKSPACE = 7,
  };

  /// The kind of a tile: a ciphertext's when `encrypted`, else a plaintext's.
  static constexpr ObjectType tileType(bool encrypted) { return encrypted ? OBJ_CTILE : OBJ_PTILE; }

  virtual ~OperationCounter() = default;

  /// Counts `count` operations of type `op` at `chainIndex` on `device` while
  /// counting is on; does nothing otherwise.
  /// @throws std::out_of_range while counting is on, for a chain index or device the
  ///         statistics do not hold.
  virtual void increaseOpCounter(heop::Counter op, int chainIndex, DeviceType device,
                                 int count = 1) const = 0;

  /// Starts counting into new, empty statistics; earlier counts are dropped.
  /// @throws std::runtime_error unless the context is initialised.
  virtual void startOperationCountTrack() const = 0;

  /// Pauses counting; the counts are kept.
  virtual void stopOperationCountTrack() const = 0;

  /// The estimated time, in microseconds, of every operation counted since the last
  /// start, each priced by `measures` at the chain index it ran at; -1 when an
  /// operation is not available at some chain index.
  /// @throws std::runtime_error before the first start, or when a needed time is
  ///         missing from `measures`.
  virtual int64_t getEstimatedTime(const std::map<std::string, int64_t>& measures) const = 0;

  /// As above, for the operations of type `op` alone.
  /// @throws std::out_of_range if op is out of range; as above.
  virtual int64_t getEstimatedTime(const std::map<std::string, int64_t>& measures,
                                   heop::Counter op) const = 0;

  /// Whether getEstimatedObjectSize answers. Only the dry-run context sizes objects:
  /// its measures are those of the context it imitates, and it keeps the offset
  /// between its chain indexes and that context's.
  virtual bool estimatesObjectSizes() const = 0;

  /// The measured size, in bytes, of one object of kind `type` at `chainIndex` of
  /// this context (the dry run's offset applied), from the context's measures.
  /// @throws std::bad_cast unless estimatesObjectSizes(); std::out_of_range naming
  ///         the key when no such size is measured.
  virtual int64_t getEstimatedObjectSize(ObjectType type, int chainIndex) const = 0;

  /// The counter of `he`, for work that runs only on a counting context.
  /// @throws MissingCapability, a std::bad_cast as a cast to a counting context would
  ///         be, "Counting operations was asked of a context (<library>) that counts
  ///         none; ..." when `he` counts nothing.
  static const OperationCounter& of(const HeContext& he);

  /// The counter of `he` that sizes objects.
  /// @throws MissingCapability (a std::bad_cast) "Sizing objects was asked of a context
  ///         (<library>) that sizes none; ..." unless `he` is the dry-run context; as of.
  static const OperationCounter& sizingOf(const HeContext& he);
};

} // namespace norvanta
