#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/impl/AbstractProtocol.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/PrintUtils.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

AbstractProtocolMessage::AbstractProtocolMessage(const HeContext& he) : he(he) {}

AbstractProtocolMessage::AbstractProtocolMessage(const AbstractProtocolMessage& src)
    : Printable(), he(src.he), protocolType(src.protocolType),
      sourceParticipantId(src.sourceParticipantId), destinationRole(src.destinationRole),
      toBeReceivedOnRound(src.toBeReceivedOnRound),
      ctile(src.ctile ? std::make_shared<const CTile>(*src.ctile) : nullptr),
      contextId(src.contextId)
{
}

AbstractProtocolMessage::~AbstractProtocolMessage() = default;

void AbstractProtocolMessage::debugPrint(const std::string& title, Verbosity verbosity,
                                         std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ProtocolMessage", title);
  out << getMetadataAsString(false) << std::endl;
}

void AbstractProtocolMessage::setCTile(std::shared_ptr<const CTile> tile)
{
  ctile = std::move(tile);
}

std::streamoff AbstractProtocolMessage::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, protocolType);
  BinIoUtils::writeInt32(out, sourceParticipantId);
  BinIoUtils::writeInt32(out, destinationRole);
  BinIoUtils::writeInt32(out, toBeReceivedOnRound);
  // Encrypted data set and ciphertext tile tensor payloads: never attached yet.
  BinIoUtils::writeBool(out, false);
  BinIoUtils::writeBool(out, false);
  BinIoUtils::writeBool(out, ctile != nullptr);
  if (ctile)
    ctile->save(out);
  BinIoUtils::writeInt32(out, contextId);
  if (!out)
    throw std::runtime_error("AbstractProtocolMessage::save - failed to write the message");
  return out.tellp() - start;
}

void AbstractProtocolMessage::setProtocolType(ProtocolType type)
{
  if (type != PROTOCOL_INIT && type != PROTOCOL_DECRYPT)
    throw std::invalid_argument("Invalid ProtocolType " + std::to_string(type) +
                                ": expected PROTOCOL_INIT (0) or PROTOCOL_DECRYPT (1)");
  protocolType = type;
}

void AbstractProtocolMessage::setDestinationRole(MultiPartyRole role)
{
  if (role < MP_KEY_OWNER || role > MP_PLAINTEXT_AGGREGATOR)
    throw std::invalid_argument("Invalid MultiPartyRole " + std::to_string(role) +
                                ": expected a value from MP_KEY_OWNER (0) to "
                                "MP_PLAINTEXT_AGGREGATOR (4)");
  destinationRole = role;
}

std::streamoff AbstractProtocolMessage::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const int32_t type = BinIoUtils::readInt32(in);
  if (type != PROTOCOL_INIT && type != PROTOCOL_DECRYPT)
    throw std::runtime_error("AbstractProtocolMessage::load - invalid protocol type " +
                             std::to_string(type) + " in the saved message");
  const int32_t source = BinIoUtils::readInt32(in);
  const int32_t role = BinIoUtils::readInt32(in);
  if (role < MP_KEY_OWNER || role > MP_PLAINTEXT_AGGREGATOR)
    throw std::runtime_error("AbstractProtocolMessage::load - invalid destination role " +
                             std::to_string(role) + " in the saved message");
  const int32_t round = BinIoUtils::readInt32(in);
  if (BinIoUtils::readBool(in))
    throw std::runtime_error("AbstractProtocolMessage::load - the saved message carries an "
                             "encrypted data set, which this build cannot read");
  if (BinIoUtils::readBool(in))
    throw std::runtime_error("AbstractProtocolMessage::load - the saved message carries a "
                             "ciphertext tile tensor, which this build cannot read");
  std::shared_ptr<const CTile> tile;
  if (BinIoUtils::readBool(in)) {
    CTile loaded(he);
    loaded.load(in);
    tile = std::make_shared<const CTile>(std::move(loaded));
  }
  const int32_t id = BinIoUtils::readInt32(in);

  protocolType = static_cast<ProtocolType>(type);
  sourceParticipantId = source;
  destinationRole = static_cast<MultiPartyRole>(role);
  toBeReceivedOnRound = round;
  if (tile)
    ctile = std::move(tile);
  contextId = id;
  return in.tellg() - start;
}

std::string AbstractProtocolMessage::getMetadataAsString(bool singleLine) const
{
  const std::string role = AbstractProtocol::protocolRoleToString(destinationRole);
  const std::string type = AbstractProtocol::protocolTypeToString(protocolType);
  std::ostringstream res;
  if (singleLine)
    res << "source_id_" << sourceParticipantId << "_dest_role_" << role << "_protocol_type_"
        << type << "_for_round_" << toBeReceivedOnRound << "_";
  else
    res << "\nMessage metadata:\nSource ID: " << sourceParticipantId
        << "\nDestination role: " << role << "\nProtocol type: " << type
        << "\nTo be received on round #: " << toBeReceivedOnRound;
  return res.str();
}

} // namespace norvanta
