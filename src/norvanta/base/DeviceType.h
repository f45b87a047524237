#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace norvanta {

/// The kind of compute device an object lives on. Saved forms store it as a 32-bit
/// integer.
enum DeviceType : int32_t
{
  DEVICE_CPU = 0,
  DEVICE_GPU = 1,
};

/// Refuses a value outside the members: it arrives through casts, saved forms and
/// Python, and would make a context that cannot be saved and loaded again.
/// @throws std::invalid_argument naming the value.
inline void validateDeviceType(int64_t type)
{
  if (type != DEVICE_CPU && type != DEVICE_GPU)
    throw std::invalid_argument("Invalid DeviceType " + std::to_string(type) +
                                ": expected DEVICE_CPU (0) or DEVICE_GPU (1)");
}

} // namespace norvanta
