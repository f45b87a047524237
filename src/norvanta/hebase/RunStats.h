#pragma once

#include "norvanta/base/DeviceType.h"
#include "norvanta/hebase/HeOperations.h"
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/hebase/RotateDependencyMapper.h"
#include "norvanta/base/Printable.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

/// Counts of simulated HE operations by operation type, chain index and device,
/// the rotation offsets used and the range of chain indexes reached; and the cost
/// estimates that turn such counts into times with a measures map.
///
/// Every member function that touches the counts takes the object's mutex, so
/// operations may be counted from parallel loops.
class RunStats : public Printable
{
public:
  /// The counted operation types, those of the catalogue of HE operations. Their
  /// texts (operationTypeStrs) name them in measures keys and in printed statistics.
  using OperationType = heop::Counter;
#define NORVANTA_RUNSTATS_COUNTER(name, text) static constexpr OperationType name = heop::name;
  NORVANTA_HE_COUNTERS(NORVANTA_RUNSTATS_COUNTER)
#undef NORVANTA_RUNSTATS_COUNTER

  /// The object kinds whose sizes are estimated; texts in objectTypeStrs.
  using ObjectType = OperationCounter::ObjectType;
  static constexpr ObjectType OBJ_CONTEXT = OperationCounter::OBJ_CONTEXT;
  static constexpr ObjectType OBJ_CONTEXT_BS = OperationCounter::OBJ_CONTEXT_BS;
  static constexpr ObjectType OBJ_CONTEXT_BS_DEFAULT_ROT =
      OperationCounter::OBJ_CONTEXT_BS_DEFAULT_ROT;
  static constexpr ObjectType OBJ_ROTATION_KEY = OperationCounter::OBJ_ROTATION_KEY;
  static constexpr ObjectType OBJ_ROTATION_KEY_BS = OperationCounter::OBJ_ROTATION_KEY_BS;
  static constexpr ObjectType OBJ_CTILE = OperationCounter::OBJ_CTILE;
  static constexpr ObjectType OBJ_PTILE = OperationCounter::OBJ_PTILE;
  static constexpr ObjectType OBJ_THREAD_WORKSPACE = OperationCounter::OBJ_THREAD_WORKSPACE;

  static constexpr int NUM_OPERATION_TYPES = heop::COUNTER_COUNT;
  static constexpr int NUM_OBJECT_TYPES = 8;
  static constexpr int NUM_DEVICE_TYPES = 2;
  static constexpr int MAX_CHAIN_INDEX = 100;

  /// The texts of the operation types, indexed by OperationType.
  static const std::vector<std::string> operationTypeStrs;

  /// The texts of the object types, indexed by ObjectType.
  static const std::vector<std::string> objectTypeStrs;

  /// Statistics for a context of `slotCount` slots whose rotation keys cover
  /// `rotationSteps`; all counts zero.
  /// @throws std::invalid_argument if slotCount < 1.
  RunStats(int slotCount, const std::vector<int>& rotationSteps);

  ~RunStats() override;

  RunStats(const RunStats&) = delete;
  RunStats& operator=(const RunStats&) = delete;

  /// Clears every count, the recorded rotation offsets and the chain-index range.
  void resetAll();

  /// Adds `count` operations of type `op` at `chainIndex` on `device`.
  /// @throws std::out_of_range if the device is neither CPU nor GPU, the operation
  ///         is not one of the 25 types, or the chain index is outside [0, 100];
  ///         nothing is counted then.
  void increaseOpCounter(OperationType op, int chainIndex, DeviceType device, int count);

  /// Counts a rotation by `offset` as the number of key rotations that compose it,
  /// and records the offset.
  /// @throws std::runtime_error "Insufficient rotation keys..." if the available
  ///         steps cannot compose the offset.
  /// @throws std::out_of_range as increaseOpCounter does.
  void increaseRotationCounter(int offset, int chainIndex, DeviceType device);

  /// Widens the recorded chain-index range to include `chainIndex`.
  void addChainIndex(int chainIndex);

  /// The lowest chain index recorded, or -1 when none was.
  int getMinChainIndex() const;

  /// The highest chain index recorded, or -1 when none was.
  int getMaxChainIndex() const;

  /// The count of `op` at `chainIndex`, summed over the devices.
  /// @throws std::out_of_range if op or chainIndex is out of range.
  int getOperationCount(OperationType op, int chainIndex) const;

  /// The count of `op` over all chain indexes and devices.
  /// @throws std::out_of_range if op is out of range.
  int getOperationCount(OperationType op) const;

  /// The rotation offsets counted since the last reset, ascending, each once.
  std::vector<int> getRotations() const;

  /// Prints nothing at VERBOSITY_NONE; otherwise a title line and one line per
  /// operation type with a non-zero count.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The measures key of the time of `op` at `chainIndex` on a `slotCount`-slot
  /// context and `device` ("time" or "time_gpu", operation, slots, chain index,
  /// joined by ".").
  /// @throws std::out_of_range if op is out of range.
  static std::string getTimeKey(OperationType op, int chainIndex, int slotCount,
                                DeviceType device);

  /// The measures key of the size of `type` ("size", object, slots, chain index).
  /// @throws std::out_of_range if type is out of range.
  static std::string getSizeKey(ObjectType type, int chainIndex, int slotCount);

  /// The measured size stored under the size key. A context or key kind missing at this
  /// depth takes the size measured at the next depth above (an upper bound).
  /// @throws std::out_of_range naming the key if no such size is measured.
  static int64_t getObjectSize(const std::map<std::string, int64_t>& measures, ObjectType type,
                               int chainIndex, int slotCount);

  /// The measured time stored under the time key.
  /// @throws std::runtime_error "RunStats::getOperationTime - key doesn't exists.
  ///         Key: <key>" if the key is missing.
  static int64_t getOperationTime(const std::map<std::string, int64_t>& measures,
                                  OperationType op, int chainIndex, int slotCount,
                                  DeviceType device);

  /// The estimated time of every counted operation of type `op`, each priced as if
  /// run `chainIndexOffset` chain indexes lower; -1 when an operation is not
  /// available at some chain index (its time is missing there but present at
  /// chain index 1). multiplyPlainRaw at relative chain index 0 without a time of
  /// its own is priced at the time of chain index 1.
  /// @throws std::runtime_error if an operation ran below the offset, or a needed
  ///         time is missing altogether ("Error retrieving time for key <key>").
  /// @throws std::out_of_range if op is out of range.
  int64_t getOperationTotalCpuTime(const std::map<std::string, int64_t>& measures,
                                   OperationType op, int chainIndexOffset) const;

  /// The sum of getOperationTotalCpuTime over all operation types, or -1 as soon
  /// as one of them is -1.
  /// @throws std::runtime_error as getOperationTotalCpuTime does.
  int64_t getTotalCpuTime(const std::map<std::string, int64_t>& measures,
                          int chainIndexOffset) const;

  /// The measures keys of the times that getTotalCpuTime(measures, chainIndexOffset)
  /// reads: one per operation type, device and chain index counted, that chain index
  /// less the offset (those below the offset left out).
  std::set<std::string> getTimeKeys(int chainIndexOffset) const;

  /// The slot count of the time keys this object builds.
  int getSlotCount() const { return slotCount; }

private:
  static void checkOp(int op);
  static size_t index(int device, int op, int chainIndex);
  static void checkIndex(int device, int op, int chainIndex);

  RotateDependencyMapper rotateMapper;
  int32_t slotCount;
  // One flat array [device][operation][chain index]: counting stays a single
  // indexed add under the lock.
  std::vector<int32_t> counters;
  mutable std::mutex mutex;
  std::set<int32_t> rotationOffsets;
  int32_t minChainIndex = -1;
  int32_t maxChainIndex = -1;
};

} // namespace norvanta
