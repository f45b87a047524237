/*
 * Maps protocol and role values to fixed texts. An enum filled from a stored integer can hold a
 * value that has no name, so the default branches answer with a text instead of failing.
 */
#include "norvanta/hebase/ProtocolType.h"

namespace norvanta {

std::string protocolTypeToString(ProtocolType type)
{
  switch (type) {
  case PROTOCOL_INIT:
    return "INIT";
  case PROTOCOL_DECRYPT:
    return "DECRYPT";
  default:
    return "INVALID-PROTOCOL-TYPE";
  }
}

std::string protocolRoleToString(MultiPartyRole role)
{
  switch (role) {
  case MP_KEY_OWNER:
    return "KEY-OWNER";
  case MP_INITIATOR:
    return "INITIATOR";
  case MP_AGGREGATOR:
    return "AGGREGATOR";
  case MP_CIPHERTEXT_HOLDER:
    return "CIPHERTEXT-HOLDER";
  case MP_PLAINTEXT_AGGREGATOR:
    return "PLAINTEXT-AGGREGATOR";
  default:
    return "INVALID-ROLE-TYPE";
  }
}

} // namespace norvanta
