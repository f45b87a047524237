/*
 * Carries the common part of a protocol message through copying, saving and loading. Payloads sit
 * in a fixed array of slots, and a slot's index picks the class name by which its copy function
 * and its loader are looked up. Copy functions come from a registry here that static initialisers
 * fill, while loaders come from the one in Saveable. Saving and loading walk the same field order,
 * so a change to one must be made in the other together with the format version. Loading gathers
 * everything in locals and assigns the members last.
 */
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/base/SaveableHeader.h"

#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

AbstractProtocolMessage::AbstractProtocolMessage(const HeContext& he) : he(he) {}

namespace {

// The class of each payload slot, in the order of the saved form.
const char* const PAYLOAD_CLASSES[] = {"EncryptedData", "CTileTensor", "CTile"};

// A function-local static is built on the first call, so static initialisers in other source files
// can register copies whatever order the files are initialised in; a namespace-scope map could
// still be unconstructed then.
std::map<std::string, AbstractProtocolMessage::PayloadCopy>& payloadCopies()
{
  static std::map<std::string, AbstractProtocolMessage::PayloadCopy> copies;
  return copies;
}

// The downcast is unchecked: it relies on being registered under "CTile" alone, and on that slot
// holding nothing but tiles.
std::shared_ptr<const Saveable> copyTile(const Saveable& src)
{
  return std::make_shared<const CTile>(static_cast<const CTile&>(src));
}

// The value itself is not read; its initialiser is what performs the registration.
const bool tileCopyRegistered = AbstractProtocolMessage::registerPayloadCopy("CTile", copyTile);

// The copy function is chosen by the slot, not by the object's own type, so a slot must hold its
// own class. An empty slot stays empty and needs no registered function.
std::shared_ptr<const Saveable> deepCopy(const std::shared_ptr<const Saveable>& src, int slot)
{
  if (!src)
    return nullptr;
  const auto& copies = payloadCopies();
  const auto it = copies.find(PAYLOAD_CLASSES[slot]);
  // Copying a message with a tile tensor or an encrypted data set stops here until the layer that
  // owns those classes has registered their copies; the registration above covers CTile alone.
  always_assert_msg(it != copies.end(), std::string("no copy registered for a payload of class ") +
                                            PAYLOAD_CLASSES[slot]);
  return it->second(*src);
}

// A payload as its class's own checked loader reads it (class, version, context id,
// counts, lazy-load paths), into a fresh object.
std::shared_ptr<const Saveable> loadPayload(const HeContext& he, std::istream& in, int slot)
{
  const std::string expected = PAYLOAD_CLASSES[slot];
  // Reading the header consumes it from the stream, so it is handed on to the loader, which
  // continues with the bytes after it.
  const SaveableHeader header(in);
  if (header.getClassName() != expected)
    header.reportClassNameError(expected);
  const auto& loaders = Saveable::getRegisteredSaveableMap();
  const auto it = loaders.find(expected);
  if (it == loaders.end())
    throw std::runtime_error("AbstractProtocolMessage::load - no loader of the payload class " +
                             expected + " is registered");
  return it->second(he, header, in);
}

} // namespace

bool AbstractProtocolMessage::registerPayloadCopy(const std::string& className, PayloadCopy copy)
{
  // Registering a class name again replaces the earlier function.
  payloadCopies()[className] = copy;
  return true;
}

AbstractProtocolMessage::AbstractProtocolMessage(const AbstractProtocolMessage& src)
    : Printable(), he(src.he), protocolType(src.protocolType),
      sourceParticipantId(src.sourceParticipantId), destinationRole(src.destinationRole),
      toBeReceivedOnRound(src.toBeReceivedOnRound), contextId(src.contextId),
      runBinding(src.runBinding)
{
  for (int slot = 0; slot < NUM_PAYLOAD_SLOTS; ++slot)
    payloads[slot] = deepCopy(src.payloads[slot], slot);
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
  payloads[CTILE] = std::move(tile);
}

std::shared_ptr<const CTile> AbstractProtocolMessage::getCTile() const
{
  // No type check happens at run time: the cast holds because setCTile takes only tiles and load
  // accepts only the class name CTile for this slot.
  return std::static_pointer_cast<const CTile>(payloads[CTILE]);
}

bool AbstractProtocolMessage::hasPayload() const
{
  for (const auto& p : payloads)
    if (p)
      return true;
  return false;
}

// The payload pointers are copied, not the objects, which both messages can share since they are
// const.
void AbstractProtocolMessage::takeCommonPart(const AbstractProtocolMessage& loaded)
{
  protocolType = loaded.protocolType;
  sourceParticipantId = loaded.sourceParticipantId;
  destinationRole = loaded.destinationRole;
  toBeReceivedOnRound = loaded.toBeReceivedOnRound;
  payloads = loaded.payloads;
  contextId = loaded.contextId;
  runBinding = loaded.runBinding;
}

std::streamoff AbstractProtocolMessage::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, FORMAT_VERSION);
  BinIoUtils::writeInt32(out, protocolType);
  BinIoUtils::writeInt32(out, sourceParticipantId);
  BinIoUtils::writeInt32(out, destinationRole);
  BinIoUtils::writeInt32(out, toBeReceivedOnRound);
  for (const auto& payload : payloads) {
    // The flag is written for each slot, present or not, so load can tell which loader to call: a
    // message with just a tile gives false, false, true and then the tile.
    BinIoUtils::writeBool(out, payload != nullptr);
    if (payload)
      payload->save(out);
  }
  BinIoUtils::writeInt32(out, contextId);
  BinIoUtils::writeUint64(out, runBinding.runId);
  BinIoUtils::writeInt32(out, runBinding.groupContextId);
  BinIoUtils::writeInt32(out, runBinding.madeBy);
  BinIoUtils::writeInt32(out, runBinding.madeForRound);
  out.write(reinterpret_cast<const char*>(runBinding.ciphertextDigest.data()),
            static_cast<std::streamsize>(runBinding.ciphertextDigest.size()));
  // A failed write leaves the stream's error state set, so one test at the end covers the writes
  // before it.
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
  // The range test needs the role enumerators to stay contiguous from 0 to 4; a role added past
  // the last one is refused until this bound and the one in load are moved.
  if (role < MP_KEY_OWNER || role > MP_PLAINTEXT_AGGREGATOR)
    throw std::invalid_argument("Invalid MultiPartyRole " + std::to_string(role) +
                                ": expected a value from MP_KEY_OWNER (0) to "
                                "MP_PLAINTEXT_AGGREGATOR (4)");
  destinationRole = role;
}

std::streamoff AbstractProtocolMessage::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const int32_t version = BinIoUtils::readInt32(in);
  // The first form began with the protocol type; it carried no run binding, so
  // nothing in it could tell an earlier run's message from this run's.
  if (version == PROTOCOL_INIT || version == PROTOCOL_DECRYPT)
    throw std::runtime_error("AbstractProtocolMessage::load - the message was saved in format "
                             "version 1, which does not bind a message to its protocol run; this "
                             "library reads format version " +
                             std::to_string(FORMAT_VERSION) + " only. Run the protocol again.");
  if (version == 2)
    throw std::runtime_error("AbstractProtocolMessage::load - the message was saved in format "
                             "version 2, which does not carry the key check of threshold key "
                             "generation; this library reads format version " +
                             std::to_string(FORMAT_VERSION) + " only. Run the protocol again.");
  if (version != FORMAT_VERSION)
    throw std::runtime_error("AbstractProtocolMessage::load - unsupported message format version " +
                             std::to_string(version) + "; this library reads format version " +
                             std::to_string(FORMAT_VERSION));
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
  // Payloads collect in a local array, so an exception from a later slot or field drops them and
  // leaves the attached ones in place.
  std::array<std::shared_ptr<const Saveable>, NUM_PAYLOAD_SLOTS> loadedPayloads;
  for (int slot = 0; slot < NUM_PAYLOAD_SLOTS; ++slot)
    if (BinIoUtils::readBool(in))
      loadedPayloads[slot] = loadPayload(he, in, slot);
  const int32_t id = BinIoUtils::readInt32(in);
  RunBinding binding;
  binding.runId = BinIoUtils::readUint64(in);
  binding.groupContextId = BinIoUtils::readInt32(in);
  binding.madeBy = BinIoUtils::readInt32(in);
  binding.madeForRound = BinIoUtils::readInt32(in);
  in.read(reinterpret_cast<char*>(binding.ciphertextDigest.data()),
          static_cast<std::streamsize>(binding.ciphertextDigest.size()));
  // A short read does not throw by default, it sets the stream's state, so the byte count is
  // compared: 20 bytes left for a 32-byte digest are refused.
  if (in.gcount() != static_cast<std::streamsize>(binding.ciphertextDigest.size()))
    throw std::runtime_error(
        "AbstractProtocolMessage::load - the saved message ends inside its ciphertext digest");

  // From here on nothing is refused: the values have been checked, and the members change
  // together.
  protocolType = static_cast<ProtocolType>(type);
  sourceParticipantId = source;
  destinationRole = static_cast<MultiPartyRole>(role);
  toBeReceivedOnRound = round;
  payloads = std::move(loadedPayloads);
  contextId = id;
  runBinding = binding;
  return in.tellg() - start;
}

RunBinding::Digest AbstractProtocolMessage::payloadDigest() const
{
  // An empty message gets a zero digest without hashing, rather than the hash of an empty string.
  if (!hasPayload())
    return RunBinding::Digest{};
  std::ostringstream bytes(std::ios::out | std::ios::binary);
  for (const auto& payload : payloads)
    if (payload) {
      payload->save(bytes);
      break;
    }
  return digestOf(bytes.str());
}

std::string AbstractProtocolMessage::getMetadataAsString(bool singleLine) const
{
  const std::string role = protocolRoleToString(destinationRole);
  const std::string type = protocolTypeToString(protocolType);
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
