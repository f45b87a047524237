#pragma once

#include <cstddef>
#include <cstdint>

namespace norvanta {
namespace er {
namespace impl {

/// Writes the SHA-256 digest of `size` bytes at `data` into `digest` (32 bytes).
/// Safe to call from several threads at once.
/// @throws std::runtime_error "Error calculating sha256" if the digest fails.
void sha256(const void* data, size_t size, uint8_t digest[32]);

} // namespace impl
} // namespace er
} // namespace norvanta
