/*
 * Keeps the statistics, the on/off flag and the estimated measures of a simulated HE context.
 * Starting builds fresh statistics from the slot count and rotation steps; the counting calls then
 * feed them while the flag is on, and the time estimates read them back, priced with measures the
 * caller passes. Starting must come before resuming or estimating, because only a start creates
 * statistics. The estimated measures are independent of the counts and are saved and loaded after
 * the base context's data. The bootstrap functions share one pair of defaults for unset chain
 * indexes.
 */
#include "norvanta/hebase/counting/TrackingContext.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>

namespace norvanta {

namespace {
// Limit that loadImpl hands to readString for each key; a longer key in the stream makes the load
// fail.
constexpr int64_t MAX_MEASURE_KEY_LENGTH = 10240;
} // namespace

TrackingContext::TrackingContext() = default;

double TrackingContext::getBootstrapRange(const HeConfigRequirement&) const
{
  return static_cast<double>(1 << 20);
}

double TrackingContext::getBootstrapError(const HeConfigRequirement& req, double magnitude) const
{
  // The bound is inclusive and ignores the sign: -1048576 gives 0, while 1048577 gives NaN. A NaN
  // magnitude fails the comparison and so gives NaN as well.
  return std::abs(magnitude) <= getBootstrapRange(req) ? 0.0
                                                       : std::numeric_limits<double>::quiet_NaN();
}

double TrackingContext::getOperationNoise(const HeConfigRequirement&, bool) const { return 0; }

TrackingContext::~TrackingContext() = default;

void TrackingContext::startOperationCountTrack() const
{
  validateInit();
  int slots = heConfigRequirement.numSlots;
  std::vector<int> steps;
  const PublicFunctions& pf = heConfigRequirement.publicFunctions;
  // Any other rotation setting leaves the steps empty, so the statistics are then built without
  // rotation steps.
  switch (pf.rotate()) {
  case DEFAULT_ROTATIONS:
    steps = HeUtils::getPowerOf2Rotations(slots);
    break;
  case CUSTOM_ROTATIONS:
    steps = pf.getRotationSteps();
    break;
  default:
    break;
  }
  // Built before any member changes: if the constructor throws, the earlier statistics and the
  // flag stay as they were.
  auto stats = std::make_shared<RunStats>(slots, steps);
  // Replaces the pointer rather than clearing the object, so a caller that kept the result of
  // getRunStats still holds the earlier counts.
  runStats = std::move(stats);
  counting.store(true, std::memory_order_relaxed);
}

void TrackingContext::stopOperationCountTrack() const
{
  counting.store(false, std::memory_order_relaxed);
}

void TrackingContext::resumeOperationCountTrack() const
{
  counting.store(true, std::memory_order_relaxed);
}

void TrackingContext::increaseOpCounter(RunStats::OperationType op, int chainIndex,
                                        DeviceType device, int count) const
{
  // Both tests are needed: resuming before any start turns the flag on while there are still no
  // statistics.
  if (counting.load(std::memory_order_relaxed) && runStats)
    runStats->increaseOpCounter(op, chainIndex, device, count);
}

const RunStats& TrackingContext::countedStats() const
{
  // Tests for statistics, not for the flag, so estimates remain available while counting is
  // paused.
  if (!runStats)
    throw std::runtime_error("No operations were counted on this " + getLibraryName() +
                             " context: call startOperationCountTrack() first");
  return *runStats;
}

int64_t TrackingContext::getEstimatedTime(const std::map<std::string, int64_t>& measures) const
{
  return countedStats().getTotalCpuTime(measures, 0);
}

int64_t TrackingContext::getEstimatedTime(const std::map<std::string, int64_t>& measures,
                                          RunStats::OperationType op) const
{
  return countedStats().getOperationTotalCpuTime(measures, op, 0);
}

int64_t TrackingContext::getEstimatedObjectSize(ObjectType, int) const
{
  throw std::bad_cast();
}

void TrackingContext::increaseRotationCounter(int offset, int chainIndex, DeviceType device) const
{
  if (counting.load(std::memory_order_relaxed) && runStats)
    runStats->increaseRotationCounter(offset, chainIndex, device);
}

void TrackingContext::addChainIndex(int chainIndex) const
{
  if (counting.load(std::memory_order_relaxed) && runStats)
    runStats->addChainIndex(chainIndex);
}

Device TrackingContext::loadedDevice(const Device& current) const
{
  // Only the device type is tested; a CPU or GPU device keeps its id, and any other type counts as
  // not yet placed.
  if (current.first == DEVICE_CPU || current.first == DEVICE_GPU)
    return current;
  return getDefaultDevice();
}

void TrackingContext::printStatsAndClear(std::ostream& out) const
{
  // Statistics that are merely paused are printed too; the message below appears only before the
  // first start.
  if (runStats) {
    runStats->debugPrint("", VERBOSITY_LOW, out);
    // Clears the object in place and leaves the flag alone, so counting that was on continues into
    // the same statistics.
    runStats->resetAll();
    return;
  }
  out << "Performance tracking is disabled." << std::endl;
  out << "Call " << callName("startOperationCountTrack") << "() to enable tracking."
      << std::endl;
}

void TrackingContext::setEstimatedMeasures(const std::map<std::string, int64_t>& measures)
{
  estimatedMeasures = measures;
}

std::map<std::string, int64_t> TrackingContext::getEstimatedMeasures() const
{
  return estimatedMeasures;
}

int TrackingContext::getNumDevicesOfType(DeviceType) const
{
  return 1;
}

void TrackingContext::imitateTraits(const HeTraits& other)
{
  traits = other;
  // These overrides must follow the assignment, which would otherwise overwrite them with the
  // other context's values.
  traits.setIsCircuit(false);
  traits.setSupportsGetSize(false);
}

void TrackingContext::validateSimulatable(const HeConfigRequirement& req,
                                          const std::string& contextName)
{
  // The smallest requirement accepted is one slot with depth 0.
  if (req.numSlots < 1 || req.multiplicationDepth < 0)
    throw std::invalid_argument(contextName +
                                " requires a positive number of slots and a non-negative "
                                "multiplication depth. Given numSlots=" +
                                std::to_string(req.numSlots) +
                                ", multiplicationDepth=" + std::to_string(req.multiplicationDepth));
}

void TrackingContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  // The base part goes first because loadImpl reads it first; the count must likewise precede the
  // records it announces.
  HeContext::saveImpl(out, pf);
  BinIoUtils::writeSizeT(out, estimatedMeasures.size());
  for (const auto& [key, value] : estimatedMeasures) {
    BinIoUtils::writeString(out, key);
    BinIoUtils::writeInt64(out, value);
  }
}

void TrackingContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  // Read exactly the stored number of records: counting distinct keys instead
  // would never end on a stream that repeats a key. Nothing is allocated from the
  // count, so a corrupt count ends in a short read.
  uint64_t n = BinIoUtils::readSizeT(in);
  // Filled locally and moved into place at the end, so a read that throws midway leaves the
  // previous measures intact.
  std::map<std::string, int64_t> measures;
  for (uint64_t i = 0; i < n; ++i) {
    std::string key = BinIoUtils::readString(in, MAX_MEASURE_KEY_LENGTH);
    int64_t value = BinIoUtils::readInt64(in);
    // On a repeated key the later value wins: three records with keys a, b, a leave two entries,
    // and a holds the third value.
    measures[key] = value;
  }
  estimatedMeasures = std::move(measures);
}

// ------------------------------------------------------------ bootstrapping

int TrackingContext::minChainIndexForBootstrappingOf(const BootstrapConfig& config)
{
  // Only -1 means unset. Other negative values pass through, and getBootstrapChainIndexesImpl
  // refuses them.
  return config.minChainIndexForBootstrapping == -1 ? 0 : config.minChainIndexForBootstrapping;
}

int TrackingContext::chainIndexAfterBootstrappingOf(const BootstrapConfig& config)
{
  return config.targetChainIndex == -1 ? 4 : config.targetChainIndex;
}

int TrackingContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return minChainIndexForBootstrappingOf(getBootstrapConfig());
}

int TrackingContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return chainIndexAfterBootstrappingOf(getBootstrapConfig());
}

BootstrapConfig TrackingContext::getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const
{
  BootstrapConfig res = req.bootstrapConfig.value_or(BootstrapConfig());
  // Both defaults are filled in before the check, so it judges the indexes that will really be
  // used. With both unset the result is 0 and 4, which passes at depth 4 and is refused at depth
  // 3. Equal indexes, such as 3 and 3, are refused at any depth.
  res.minChainIndexForBootstrapping = minChainIndexForBootstrappingOf(res);
  res.targetChainIndex = chainIndexAfterBootstrappingOf(res);
  // A plan from these would bootstrap to a chain index the context does not have, or
  // to one no higher than where it bootstraps.
  if (res.minChainIndexForBootstrapping < 0 ||
      res.targetChainIndex <= res.minChainIndexForBootstrapping ||
      res.targetChainIndex > req.multiplicationDepth)
    throw std::invalid_argument(
        getContextFileHeaderCode() + " cannot bootstrap from chain index " +
        std::to_string(res.minChainIndexForBootstrapping) + " to " +
        std::to_string(res.targetChainIndex) + " with multiplication depth " +
        std::to_string(req.multiplicationDepth) +
        ": the target must lie above the lowest chain index and within the depth");
  return res;
}

} // namespace norvanta
