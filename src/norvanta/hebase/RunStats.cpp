/*
 * Tallies simulated operations in one flat array of counts and turns the tallies into time and
 * size estimates by looking up text keys in a measures map supplied by the caller. Rotations first
 * pass through the rotation mapper, so one requested offset can add several key rotations. The
 * constructor prepares the mapper and then sizes the array, and both must be done before anything
 * is counted. The mutex is not recursive: methods that hold it call only the static helpers, while
 * printing and the grand total take no lock themselves and rely on the per-operation methods they
 * call.
 */
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/StringUtils.h"

#include <algorithm>
#include <iomanip>
#include <iterator>
#include <stdexcept>

namespace norvanta {

// Copied in catalogue order, so an operation's numeric value is also the position of its text.
const std::vector<std::string> RunStats::operationTypeStrs(std::begin(heop::COUNTER_TEXTS),
                                                            std::end(heop::COUNTER_TEXTS));

// The order must follow the ObjectType values, and the length must match NUM_OBJECT_TYPES, because
// getSizeKey checks against that constant and then indexes here.
const std::vector<std::string> RunStats::objectTypeStrs = {
    "context", "contextBs", "contextBsDefaultRot", "rotationKey", "rotationKeyBs", "ctile", "ptile",
    "threadWorkspace"};

namespace {
// Chain indexes run from 0 to MAX_CHAIN_INDEX inclusive, hence the extra one: 101 slots for a
// maximum of 100.
constexpr int NUM_CHAIN_INDEXES = RunStats::MAX_CHAIN_INDEX + 1;
} // namespace

RunStats::RunStats(int slotCount, const std::vector<int>& rotationSteps)
    : slotCount(slotCount)
{
  rotateMapper.init(slotCount, rotationSteps);
  resetAll();
}

RunStats::~RunStats() = default;

void RunStats::resetAll()
{
  std::lock_guard<std::mutex> lock(mutex);
  // This also gives the array its size when the constructor calls it; index() relies on that size.
  // The mapper is left alone, so the available rotation steps survive a reset.
  counters.assign(size_t(NUM_DEVICE_TYPES) * NUM_OPERATION_TYPES * NUM_CHAIN_INDEXES, 0);
  rotationOffsets.clear();
  minChainIndex = -1;
  maxChainIndex = -1;
}

// Guards both the counter array and the text table. Without it an operation number one past the
// end would silently land in the next device's block.
void RunStats::checkOp(int op)
{
  if (op < 0 || op >= NUM_OPERATION_TYPES)
    throw std::out_of_range("RunStats: operation type " + std::to_string(op) +
                            " is out of range [0, " + std::to_string(NUM_OPERATION_TYPES - 1) +
                            "]");
}

void RunStats::checkIndex(int device, int op, int chainIndex)
{
  if (device < 0 || device >= NUM_DEVICE_TYPES)
    throw std::out_of_range("RunStats: device type " + std::to_string(device) +
                            " is neither CPU (0) nor GPU (1)");
  checkOp(op);
  if (chainIndex < 0 || chainIndex > MAX_CHAIN_INDEX)
    throw std::out_of_range("RunStats: chain index " + std::to_string(chainIndex) +
                            " is out of range [0, " + std::to_string(MAX_CHAIN_INDEX) + "]");
}

// Flattens the three coordinates with the chain index varying fastest. With 25 operation types,
// device 1, operation 2 and chain index 3 give (1 * 25 + 2) * 101 + 3 = 2730. It checks nothing,
// so callers validate or loop within the bounds.
size_t RunStats::index(int device, int op, int chainIndex)
{
  return (size_t(device) * NUM_OPERATION_TYPES + size_t(op)) * NUM_CHAIN_INDEXES +
         size_t(chainIndex);
}

void RunStats::increaseOpCounter(OperationType op, int chainIndex, DeviceType device, int count)
{
  std::lock_guard<std::mutex> lock(mutex);
  checkIndex(device, op, chainIndex);
  counters[index(device, op, chainIndex)] += count;
}

// For 16 slots and steps 1 and 4, an offset of 6 adds 3, for 4 + 1 + 1. An offset that is a
// multiple of the slot count adds 0 but is still recorded.
void RunStats::increaseRotationCounter(int offset, int chainIndex, DeviceType device)
{
  // The mapper is only read after construction, so it needs no lock.
  int n = rotateMapper.getNumComposedRotations(offset);
  std::lock_guard<std::mutex> lock(mutex);
  checkIndex(device, ROTATE, chainIndex);
  counters[index(device, ROTATE, chainIndex)] += n;
  // The offset is stored as given, not reduced modulo the slot count, so with 16 slots 3 and 19
  // are two entries.
  rotationOffsets.insert(offset);
}

// Counting an operation does not widen this range; callers report chain indexes here separately.
// Recording 5 and then 3 gives the range 3 to 5.
void RunStats::addChainIndex(int chainIndex)
{
  std::lock_guard<std::mutex> lock(mutex);
  // -1 means nothing is recorded yet, so the first value has to be taken regardless of the
  // comparison.
  if (minChainIndex == -1 || chainIndex < minChainIndex)
    minChainIndex = chainIndex;
  if (maxChainIndex == -1 || chainIndex > maxChainIndex)
    maxChainIndex = chainIndex;
}

int RunStats::getMinChainIndex() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return minChainIndex;
}

int RunStats::getMaxChainIndex() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return maxChainIndex;
}

int RunStats::getOperationCount(OperationType op, int chainIndex) const
{
  std::lock_guard<std::mutex> lock(mutex);
  // Device 0 is passed only to satisfy the device check; the sum covers every device.
  checkIndex(0, op, chainIndex);
  int sum = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    sum += counters[index(d, op, chainIndex)];
  return sum;
}

int RunStats::getOperationCount(OperationType op) const
{
  std::lock_guard<std::mutex> lock(mutex);
  checkOp(op);
  int sum = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    for (int c = 0; c < NUM_CHAIN_INDEXES; ++c)
      sum += counters[index(d, op, c)];
  return sum;
}

std::vector<int> RunStats::getRotations() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return std::vector<int>(rotationOffsets.begin(), rotationOffsets.end());
}

void RunStats::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Run stats", title);
  out << std::endl;
  for (int op = 0; op < NUM_OPERATION_TYPES; ++op) {
    // Takes the lock anew for each operation, so counts added while printing may show up in some
    // lines and not in others.
    int count = getOperationCount(OperationType(op));
    if (count == 0)
      continue;
    std::string name = operationTypeStrs[op];
    // Drops the three-letter suffix for display only; the measures keys keep the full text.
    if (StringUtils::endsWith(name, "Raw"))
      name = name.substr(0, name.size() - 3);
    if (op == C_COPY)
      name = "copy";
    out << std::left << std::setw(15) << name << ": " << std::right << std::setw(4) << count
        << std::endl;
  }
}

std::string RunStats::getTimeKey(OperationType op, int chainIndex, int slotCount,
                                 DeviceType device)
{
  checkOp(op);
  return heop::timeKey(op, chainIndex, slotCount, device);
}

std::string RunStats::getSizeKey(ObjectType type, int chainIndex, int slotCount)
{
  if (type < 0 || type >= NUM_OBJECT_TYPES)
    throw std::out_of_range("RunStats: object type " + std::to_string(int(type)) +
                            " is out of range [0, " + std::to_string(NUM_OBJECT_TYPES - 1) +
                            "]");
  return "size." + objectTypeStrs[type] + "." + std::to_string(slotCount) + "." +
         std::to_string(chainIndex);
}

int64_t RunStats::getObjectSize(const std::map<std::string, int64_t>& measures, ObjectType type,
                                int chainIndex, int slotCount)
{
  // Built first because the exact depth is preferred, and the final error names this key even
  // after deeper ones were tried.
  const std::string key = getSizeKey(type, chainIndex, slotCount);
  auto it = measures.find(key);
  if (it != measures.end())
    return it->second;
  // Contexts and keys are measured at the depths of the backend's parameter sets; one
  // sized for a smaller depth holds fewer primes, so the next measured depth above
  // bounds its size.
  if (type != OBJ_CTILE && type != OBJ_PTILE)
    for (int depth = chainIndex + 1; depth <= MAX_CHAIN_INDEX; ++depth) {
      auto above = measures.find(getSizeKey(type, depth, slotCount));
      if (above != measures.end())
        return above->second;
    }
  throw std::out_of_range("RunStats: no measured size under " + key);
}

int64_t RunStats::getOperationTime(const std::map<std::string, int64_t>& measures,
                                   OperationType op, int chainIndex, int slotCount,
                                   DeviceType device)
{
  checkOp(op);
  return heop::measuredTime(measures, op, chainIndex, slotCount, device);
}

// Walks the nonzero counts of one operation and adds count times measured time for each device and
// chain index.
int64_t RunStats::getOperationTotalCpuTime(const std::map<std::string, int64_t>& measures,
                                           OperationType op, int chainIndexOffset) const
{
  checkOp(op);
  std::lock_guard<std::mutex> lock(mutex);
  int64_t total = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d) {
    for (int c = 0; c < NUM_CHAIN_INDEXES; ++c) {
      int32_t count = counters[index(d, op, c)];
      if (count <= 0)
        continue;
      // Shifting such a count would give a negative chain index, for which no time can be looked
      // up.
      if (c < chainIndexOffset)
        throw std::runtime_error("The given chain index offset " +
                                 std::to_string(chainIndexOffset) +
                                 " is too large. Some operations have been executed with a "
                                 "chain index " +
                                 std::to_string(c) +
                                 " which is smaller than this chain index offset.");
      // With an offset of 2, operations counted at chain index 5 are priced at 3.
      int relative = c - chainIndexOffset;
      std::string key = getTimeKey(op, relative, slotCount, DeviceType(d));
      auto it = measures.find(key);
      if (it != measures.end()) {
        // Widened before multiplying so that the product is computed in 64 bits.
        total += int64_t(count) * it->second;
        continue;
      }
      // Bootstrapping gets neither the fallback price nor the -1 result: a missing time is always
      // an error.
      if (op == BOOTSTRAP || op == BOOTSTRAP_REAL)
        throw std::runtime_error("Error retrieving time for key " + key);
      // A time at chain index 1 shows that the operation was measured on this device, which
      // separates "not available here" from "not measured at all".
      auto atOne = measures.find(getTimeKey(op, 1, slotCount, DeviceType(d)));
      if (atOne == measures.end())
        throw std::runtime_error("Error retrieving time for key " + key);
      // A plaintext product at the lowest chain index is priced like one a chain
      // index higher; any other operation missing here is not available at this
      // chain index, which makes the whole estimate unavailable.
      if (op == MULTIPLY_PLAIN_RAW && relative == 0) {
        total += int64_t(count) * atOne->second;
        continue;
      }
      return -1;
    }
  }
  return total;
}

std::set<std::string> RunStats::getTimeKeys(int chainIndexOffset) const
{
  std::lock_guard<std::mutex> lock(mutex);
  std::set<std::string> res;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    for (int op = 0; op < NUM_OPERATION_TYPES; ++op)
      for (int c = std::max(0, chainIndexOffset); c < NUM_CHAIN_INDEXES; ++c)
        if (counters[index(d, op, c)] > 0)
          res.insert(getTimeKey(OperationType(op), c - chainIndexOffset, slotCount, DeviceType(d)));
  return res;
}

int64_t RunStats::getTotalCpuTime(const std::map<std::string, int64_t>& measures,
                                  int chainIndexOffset) const
{
  int64_t total = 0;
  for (int op = 0; op < NUM_OPERATION_TYPES; ++op) {
    int64_t t = getOperationTotalCpuTime(measures, OperationType(op), chainIndexOffset);
    // -1 is a marker and not a time, so it must be passed on and never added to the sum.
    if (t == -1)
      return -1;
    total += t;
  }
  return total;
}

} // namespace norvanta
