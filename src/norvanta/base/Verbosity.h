#pragma once

#include <cstdint>

namespace norvanta {

/// How much an object's debugPrint writes, from nothing to everything.
enum Verbosity : int32_t
{
  VERBOSITY_NONE = 0,
  VERBOSITY_LOW = 1,
  VERBOSITY_REGULAR = 2,
  VERBOSITY_DETAILED = 3,
  VERBOSITY_EXTRA_DETAILED = 4,
};

} // namespace norvanta
