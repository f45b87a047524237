#pragma once

#include "norvanta/base/DeviceType.h"

#include <utility>

namespace norvanta {

/// A compute device: its type (`first`) and its id (`second`). Devices compare as
/// pairs, type first, so they can key ordered maps. The process's CPU is
/// (DEVICE_CPU, 0); PrintUtils::deviceToString gives the text form ("CPU0", "GPU1").
using Device = std::pair<DeviceType, int>;

} // namespace norvanta
