#pragma once

#include <cstdint>

/// How a tile tensor holds its tiles: encoded at once, kept as raw values and encoded on
/// demand, or kept in a file while the tensor sleeps. Declared outside the library's
/// namespace and unscoped, so bindings and callers compare its members with plain ints.
enum LazyMode : int32_t
{
  NONE = 0,
  LAZY_ENCODING = 1,
  LAZY_LOADING = 2
};
