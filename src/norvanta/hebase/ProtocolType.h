#pragma once

#include "norvanta/hebase/MultiPartyConfig.h"

#include <cstdint>
#include <string>

namespace norvanta {

/// The kinds of multi-party protocol; stored as int32 in saved messages.
enum ProtocolType : int32_t
{
  /// Joint key generation, which also agrees on one context id.
  PROTOCOL_INIT = 0,
  /// Joint decryption of a ciphertext by the key owners.
  PROTOCOL_DECRYPT = 1
};

/// "INIT", "DECRYPT", or "INVALID-PROTOCOL-TYPE" for any other value.
std::string protocolTypeToString(ProtocolType type);

/// "KEY-OWNER", "INITIATOR", "AGGREGATOR", "CIPHERTEXT-HOLDER",
/// "PLAINTEXT-AGGREGATOR", or "INVALID-ROLE-TYPE" for any other value.
std::string protocolRoleToString(MultiPartyRole role);

} // namespace norvanta
