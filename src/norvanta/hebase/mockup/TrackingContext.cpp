/*
 * Provides the bookkeeping of simulation contexts: operation statistics, estimated measures and
 * bootstrapping chain indexes. Starting a count builds a fresh RunStats, to which the counter
 * methods forward while counting is on; stopping and resuming only flip the flag, so the counts
 * survive a pause. The measures are saved and loaded after the base context's data. The
 * bootstrapping part replaces unset chain indexes by defaults and checks them against the
 * multiplication depth.
 */
#include "norvanta/hebase/mockup/TrackingContext.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <stdexcept>

namespace norvanta {

namespace {
// Length limit that loadImpl passes to readString for each measure's key.
constexpr int64_t MAX_MEASURE_KEY_LENGTH = 10240;
} // namespace

TrackingContext::TrackingContext() = default;

TrackingContext::~TrackingContext() = default;

void TrackingContext::startOperationCountTrack()
{
  // The slot count and rotation settings below come from the requirement, so the context must be
  // initialized first.
  validateInit();
  int slots = heConfigRequirement.numSlots;
  std::vector<int> steps;
  const PublicFunctions& pf = heConfigRequirement.publicFunctions;
  // RunStats is built with the rotation steps the context offers: powers of two by default, or the
  // custom list. Any other setting leaves the list empty.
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
  auto stats = std::make_shared<RunStats>(slots, steps);
  // Starting again drops the statistics of an earlier start, whereas resumeOperationCountTrack
  // continues with them.
  runStats = std::move(stats);
  counting.store(true, std::memory_order_relaxed);
}

void TrackingContext::stopOperationCountTrack()
{
  counting.store(false, std::memory_order_relaxed);
}

void TrackingContext::resumeOperationCountTrack()
{
  // Without an earlier start there is no runStats, and the counter methods test for it as well as
  // for the flag, so resuming alone counts nothing.
  counting.store(true, std::memory_order_relaxed);
}

void TrackingContext::increaseOpCounter(RunStats::OperationType op, int chainIndex,
                                        DeviceType device, int count) const
{
  if (counting.load(std::memory_order_relaxed) && runStats)
    runStats->increaseOpCounter(op, chainIndex, device, count);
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
  // A CPU or GPU device is kept; any other device type is replaced by the context's default
  // device.
  if (current.first == DEVICE_CPU || current.first == DEVICE_GPU)
    return current;
  return getDefaultDevice();
}

void TrackingContext::printStatsAndClear(std::ostream& out) const
{
  // Tests for statistics and not for the counting flag, so results can still be printed after a
  // stop. The reset keeps the RunStats object and the flag, so counting that is on carries on
  // afterwards.
  if (runStats) {
    runStats->debugPrint("", VERBOSITY_LOW, out);
    runStats->resetAll();
    return;
  }
  out << "Performance tracking is disabled." << std::endl;
  out << "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable "
         "tracking."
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
  // Simulated devices need no hardware, so one is reported for whatever type is asked.
  return 1;
}

void TrackingContext::imitateTraits(const HeTraits& other)
{
  // The copy must come first, since it would overwrite the two traits that are then forced to
  // false.
  traits = other;
  traits.setIsCircuit(false);
  traits.setSupportsGetSize(false);
}

void TrackingContext::validateSimulatable(const HeConfigRequirement& req,
                                          const std::string& contextName)
{
  // A depth of 0 is accepted, but 0 slots are not.
  if (req.numSlots < 1 || req.multiplicationDepth < 0)
    throw std::invalid_argument(contextName +
                                " requires a positive number of slots and a non-negative "
                                "multiplication depth. Given numSlots=" +
                                std::to_string(req.numSlots) +
                                ", multiplicationDepth=" + std::to_string(req.multiplicationDepth));
}

void TrackingContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  // The order is the stored format, which loadImpl follows: base data, number of measures, then
  // each key with its value.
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
  // Filled locally so that a failed read leaves the previous measures in place, although the base
  // data has been loaded by then. If a key repeats, its last value wins.
  std::map<std::string, int64_t> measures;
  for (uint64_t i = 0; i < n; ++i) {
    std::string key = BinIoUtils::readString(in, MAX_MEASURE_KEY_LENGTH);
    int64_t value = BinIoUtils::readInt64(in);
    measures[key] = value;
  }
  estimatedMeasures = std::move(measures);
}

// ------------------------------------------------------------ bootstrapping

int TrackingContext::minChainIndexForBootstrappingOf(const BootstrapConfig& config)
{
  // The value -1 means unset and becomes 0, the lowest chain index.
  return config.minChainIndexForBootstrapping == -1 ? 0 : config.minChainIndexForBootstrapping;
}

int TrackingContext::chainIndexAfterBootstrappingOf(const BootstrapConfig& config)
{
  return config.targetChainIndex == -1 ? 4 : config.targetChainIndex;
}

int TrackingContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  // Both getters require a bootstrappable context, so the defaults are not handed out for one that
  // cannot bootstrap.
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
  // Defaults are filled in before the checks, which therefore judge the indexes that will be used.
  // With both fields at -1 the plan runs from 0 to 4: a multiplication depth of 4 passes, and a
  // depth of 3 is refused because 4 exceeds it. A target equal to the minimum is refused too, as
  // bootstrapping would gain nothing.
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
