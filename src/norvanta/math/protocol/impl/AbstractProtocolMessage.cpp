/*
 * Holds one multi-party protocol message in memory and converts it to and from a binary stream. A
 * message pairs routing metadata and a run binding with optional encrypted payloads, held through
 * shared pointers to const objects. The sender fills it through the setters and writes it with
 * save; the receiver rebuilds it with load, which reads the fields in exactly the order save wrote
 * them. AbstractProtocol then judges whether the message belongs to the current round and run,
 * since load checks the format and not the message's place in a protocol.
 */
#include "norvanta/math/protocol/impl/AbstractProtocolMessage.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/protocol/impl/AbstractProtocol.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

AbstractProtocolMessage::AbstractProtocolMessage(const HeContext& he) : he(he) {}

namespace {

// A copy that shares no tile tensor with the source.
std::shared_ptr<const EncryptedData> deepCopy(const EncryptedData& src)
{
  // Copying the EncryptedData through its shared pointers could leave both messages pointing at
  // the same tensors, so the structure is rebuilt batch by batch and each item is
  // copy-constructed. Two batches of three items give six new CTileTensor objects, in the source's
  // order.
  auto res = std::make_shared<EncryptedData>(src.getHeContext());
  for (uint64_t b = 0; b < src.getNumBatches(); ++b) {
    const EncryptedBatch batch = src.getBatch(b);
    EncryptedBatch copy(src.getHeContext());
    for (uint64_t i = 0; i < batch.getNumItems(); ++i)
      copy.addItem(std::make_shared<const CTileTensor>(*batch.getItem(i)));
    // The batch is filled before it is added, so the result holds every item even if addBatch
    // stores a copy.
    res->addBatch(copy);
  }
  return res;
}

} // namespace

// Copies each payload that is present into a new object and keeps absent ones null. The context id
// and run binding are carried over unchanged, so the copy is bound to the same run, sender and
// round as the source.
AbstractProtocolMessage::AbstractProtocolMessage(const AbstractProtocolMessage& src)
    : Printable(), he(src.he), protocolType(src.protocolType),
      sourceParticipantId(src.sourceParticipantId), destinationRole(src.destinationRole),
      toBeReceivedOnRound(src.toBeReceivedOnRound),
      encryptedData(src.encryptedData ? deepCopy(*src.encryptedData) : nullptr),
      ctileTensor(src.ctileTensor ? std::make_shared<const CTileTensor>(*src.ctileTensor)
                                  : nullptr),
      ctile(src.ctile ? std::make_shared<const CTile>(*src.ctile) : nullptr),
      contextId(src.contextId), runBinding(src.runBinding)
{
}

AbstractProtocolMessage::~AbstractProtocolMessage() = default;

void AbstractProtocolMessage::debugPrint(const std::string& title, Verbosity verbosity,
                                         std::ostream& out) const
{
  // Any verbosity other than VERBOSITY_NONE prints the same metadata; payload contents are not
  // printed.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ProtocolMessage", title);
  out << getMetadataAsString(false) << std::endl;
}

// Shares ownership of the data with the caller instead of copying it. Null removes the payload,
// and a tensor or tile set earlier stays in place.
void AbstractProtocolMessage::setEncryptedData(std::shared_ptr<const EncryptedData> data)
{
  encryptedData = std::move(data);
}

void AbstractProtocolMessage::setCTileTensor(std::shared_ptr<const CTileTensor> tensor)
{
  ctileTensor = std::move(tensor);
}

void AbstractProtocolMessage::setCTile(std::shared_ptr<const CTile> tile)
{
  ctile = std::move(tile);
}

// The order of writes is the file format: a change here needs the same change in load and a new
// FORMAT_VERSION. The result is the difference of two stream positions, so it is meaningful only
// for a stream that can report its position.
std::streamoff AbstractProtocolMessage::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, FORMAT_VERSION);
  BinIoUtils::writeInt32(out, protocolType);
  BinIoUtils::writeInt32(out, sourceParticipantId);
  BinIoUtils::writeInt32(out, destinationRole);
  BinIoUtils::writeInt32(out, toBeReceivedOnRound);
  // Each payload is preceded by a presence flag, which tells load whether to run that payload's
  // loader. A message with just a tile writes false, false, true and then the tile.
  BinIoUtils::writeBool(out, encryptedData != nullptr);
  if (encryptedData)
    encryptedData->save(out);
  BinIoUtils::writeBool(out, ctileTensor != nullptr);
  if (ctileTensor)
    ctileTensor->save(out);
  BinIoUtils::writeBool(out, ctile != nullptr);
  if (ctile)
    ctile->save(out);
  BinIoUtils::writeInt32(out, contextId);
  BinIoUtils::writeUint64(out, runBinding.runId);
  BinIoUtils::writeInt32(out, runBinding.groupContextId);
  BinIoUtils::writeInt32(out, runBinding.madeBy);
  BinIoUtils::writeInt32(out, runBinding.madeForRound);
  // The digest is written raw with no length before it, so reader and writer must agree on its
  // size.
  out.write(reinterpret_cast<const char*>(runBinding.ciphertextDigest.data()),
            static_cast<std::streamsize>(runBinding.ciphertextDigest.size()));
  // One check at the end covers the writes above because a stream's failure state persists until
  // cleared. Bytes already written stay in the stream when this throws.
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
  // The range test relies on the roles being numbered contiguously from 0 to 4. A role added
  // beyond MP_PLAINTEXT_AGGREGATOR needs this bound and the one in load raised together.
  if (role < MP_KEY_OWNER || role > MP_PLAINTEXT_AGGREGATOR)
    throw std::invalid_argument("Invalid MultiPartyRole " + std::to_string(role) +
                                ": expected a value from MP_KEY_OWNER (0) to "
                                "MP_PLAINTEXT_AGGREGATOR (4)");
  destinationRole = role;
}

// Reads everything into locals first and assigns the members at the end, so an exception part way
// leaves this message unchanged, though the stream has already advanced.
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
  // The raw integer is checked before it is cast to the enum below, so no unlisted value reaches
  // the member.
  if (type != PROTOCOL_INIT && type != PROTOCOL_DECRYPT)
    throw std::runtime_error("AbstractProtocolMessage::load - invalid protocol type " +
                             std::to_string(type) + " in the saved message");
  const int32_t source = BinIoUtils::readInt32(in);
  const int32_t role = BinIoUtils::readInt32(in);
  if (role < MP_KEY_OWNER || role > MP_PLAINTEXT_AGGREGATOR)
    throw std::runtime_error("AbstractProtocolMessage::load - invalid destination role " +
                             std::to_string(role) + " in the saved message");
  const int32_t round = BinIoUtils::readInt32(in);
  // Payloads load through their own checked loaders (class, version, context id,
  // counts, lazy-load paths) into fresh objects.
  std::shared_ptr<const EncryptedData> data;
  if (BinIoUtils::readBool(in)) {
    auto loaded = std::make_shared<EncryptedData>(he);
    loaded->load(in);
    data = std::move(loaded);
  }
  std::shared_ptr<const CTileTensor> tensor;
  if (BinIoUtils::readBool(in)) {
    auto loaded = std::make_shared<CTileTensor>(he);
    loaded->load(in);
    tensor = std::move(loaded);
  }
  std::shared_ptr<const CTile> tile;
  if (BinIoUtils::readBool(in)) {
    CTile loaded(he);
    loaded.load(in);
    tile = std::make_shared<const CTile>(std::move(loaded));
  }
  const int32_t id = BinIoUtils::readInt32(in);
  RunBinding binding;
  binding.runId = BinIoUtils::readUint64(in);
  binding.groupContextId = BinIoUtils::readInt32(in);
  binding.madeBy = BinIoUtils::readInt32(in);
  binding.madeForRound = BinIoUtils::readInt32(in);
  in.read(reinterpret_cast<char*>(binding.ciphertextDigest.data()),
          static_cast<std::streamsize>(binding.ciphertextDigest.size()));
  // A short read does not throw by default, so the byte count is compared with the digest's size
  // to detect a truncated message.
  if (in.gcount() != static_cast<std::streamsize>(binding.ciphertextDigest.size()))
    throw std::runtime_error(
        "AbstractProtocolMessage::load - the saved message ends inside its ciphertext digest");

  // From here on nothing is parsed; payloads the message held before are replaced, or become null
  // where the saved message had none.
  protocolType = static_cast<ProtocolType>(type);
  sourceParticipantId = source;
  destinationRole = static_cast<MultiPartyRole>(role);
  toBeReceivedOnRound = round;
  encryptedData = std::move(data);
  ctileTensor = std::move(tensor);
  ctile = std::move(tile);
  contextId = id;
  runBinding = binding;
  return in.tellg() - start;
}

// Digests the serialized bytes of the first payload present, trying encrypted data, then tensor,
// then tile. The metadata is not included, so changing the round or role leaves the result the
// same, while a change in how a payload is saved alters it.
RunBinding::Digest AbstractProtocolMessage::payloadDigest() const
{
  // Without a payload the result is a value-initialized digest, not the digest of an empty string.
  // This return also protects the last branch below, which dereferences ctile without testing it.
  if (!hasPayload())
    return RunBinding::Digest{};
  std::ostringstream bytes(std::ios::out | std::ios::binary);
  if (encryptedData)
    encryptedData->save(bytes);
  else if (ctileTensor)
    ctileTensor->save(bytes);
  else
    ctile->save(bytes);
  return digestOf(bytes.str());
}

// The single-line form has no line breaks of its own and ends with an underscore; source 2 on
// round 1 starts with "source_id_2_" and ends with "_for_round_1_". The other form starts with a
// newline and ends without one. Neither shows the context id or run binding.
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
