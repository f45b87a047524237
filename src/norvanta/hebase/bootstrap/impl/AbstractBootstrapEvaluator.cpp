/*
 * Supplies what a backend evaluator inherits: optional operations that throw until overridden, and
 * two helpers that bracket work on a CPU tile. The device returned by moveToGpuIfHybrid is what
 * switchBackFromGpuIfHybrid needs afterwards.
 */
#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"

#include <stdexcept>

namespace norvanta {

AbstractBootstrapEvaluator::~AbstractBootstrapEvaluator() = default;

void AbstractBootstrapEvaluator::bootstrapReal(CTile&, CTile&) const
{
  throw std::runtime_error("bootstrapReal not implemented");
}

void AbstractBootstrapEvaluator::bootstrapMockup(CTile&) const
{
  throw std::runtime_error("bootstrapMockup not implemented");
}

int AbstractBootstrapEvaluator::getMinChainIndexForBootstrapping() const
{
  return he.getMinChainIndexForBootstrapping();
}

Device AbstractBootstrapEvaluator::moveToGpuIfHybrid(CTile& c) const
{
  // Read before the move, because toDevice changes what the tile reports.
  Device previous = c.getCurrentDevice();
  if (previous.first == DEVICE_CPU && he.getHybridDeviceUtilization()) {
    int numGpus = he.getNumDevicesOfType(DEVICE_GPU);
    if (numGpus < 1)
      throw std::runtime_error("Hybrid device utilization is on, but the HE context has no GPU");
    c.toDevice(DEVICE_GPU, MathUtils::randInt(0, numGpus - 1));
  }
  return previous;
}

void AbstractBootstrapEvaluator::switchBackFromGpuIfHybrid(CTile& c, const Device& previous) const
{
  // Only the device type is compared, so a tile that went from one GPU to another stays where it
  // is.
  if (c.getCurrentDevice().first == previous.first)
    return;
  always_assert(he.getHybridDeviceUtilization());
  c.toDevice(previous.first, previous.second);
}

} // namespace norvanta
