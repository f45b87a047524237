#pragma once

#include <cstdint>

namespace norvanta {

/// The kinds of multi-party protocol; stored as int32 in saved messages.
enum ProtocolType : int32_t
{
  /// Joint key generation, which also agrees on one context id.
  PROTOCOL_INIT = 0,
  /// Joint decryption of a ciphertext by the key owners.
  PROTOCOL_DECRYPT = 1
};

} // namespace norvanta
