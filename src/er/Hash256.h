#pragma once

#include <cstdint>
#include <string>

namespace norvanta {
namespace er {

/// A SHA-256 digest, bytes in digest order (byte 0 is the first output byte).
struct Hash256
{
  uint8_t data[32] = {};

  /// Writes to standard output the title, ": ", the 32 bytes as 64 lowercase
  /// hexadecimal digits, and a line end.
  void print(const std::string& title) const;

  /// Returns the 64 lowercase hexadecimal digits of the digest.
  std::string toHex() const;
};

/// All 32 bytes equal.
bool operator==(const Hash256& a, const Hash256& b);
bool operator!=(const Hash256& a, const Hash256& b);
/// Lexicographic order over the bytes read as unsigned values.
bool operator<(const Hash256& a, const Hash256& b);
bool operator>(const Hash256& a, const Hash256& b);
bool operator<=(const Hash256& a, const Hash256& b);
bool operator>=(const Hash256& a, const Hash256& b);

} // namespace er
} // namespace norvanta
