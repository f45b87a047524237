#pragma once

// What a caller can see of a context's own state, for tests that check that a
// refused operation left a context as it was.

#include "norvanta/hebase/HeContext.h"

namespace norvanta::testutil {

struct SeenContext
{
  bool initialized;
  int contextId;
  HeConfigRequirement req;
  Device device;
  bool hybrid;
  double scale;
  bool operator==(const SeenContext& o) const
  {
    return initialized == o.initialized && contextId == o.contextId && req == o.req &&
           device == o.device && hybrid == o.hybrid && scale == o.scale;
  }
};

inline SeenContext seenContext(const HeContext& he)
{
  return {he.isInitialized(),        he.getContextId(),
          he.getHeConfigRequirement(), he.getDefaultDevice(),
          he.getHybridDeviceUtilization(), he.getDefaultScale()};
}

} // namespace norvanta::testutil
