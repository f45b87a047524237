#pragma once

#include "norvanta/hebase/DeviceType.h"
#include "norvanta/hebase/mockup/RunStats.h"

namespace norvanta {

/// The capability of the simulation contexts that count what a computation would
/// cost (HeContext::getOperationCounter): code above the HE layer that does work the
/// context never sees (a tile tensor imitating a file, a filter dropping a decode)
/// reports it here, so the counts match a run on a real backend.
class OperationCounter
{
public:
  virtual ~OperationCounter() = default;

  /// Counts `count` operations of type `op` at `chainIndex` on `device` while
  /// counting is on; does nothing otherwise.
  /// @throws std::out_of_range while counting is on, for a chain index or device the
  ///         statistics do not hold.
  virtual void increaseOpCounter(RunStats::OperationType op, int chainIndex, DeviceType device,
                                 int count = 1) const = 0;
};

} // namespace norvanta
