#pragma once

#include <cstdint>

namespace norvanta {

/// The kind of compute device an object lives on. Saved forms store it as a 32-bit
/// integer.
enum DeviceType : int32_t
{
  DEVICE_CPU = 0,
  DEVICE_GPU = 1,
};

} // namespace norvanta
