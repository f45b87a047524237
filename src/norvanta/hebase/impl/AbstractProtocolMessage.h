#pragma once

#include "norvanta/hebase/ProtocolType.h"
#include "norvanta/hebase/impl/RunBinding.h"
#include "norvanta/base/Printable.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace norvanta {

class HeContext;
class CTile;
class CTileTensor;
class EncryptedData;
class Saveable;

/// The backend part of a multi-party protocol message. This base holds what every
/// protocol needs: which protocol the message belongs to, who sent it, which role
/// receives it and on which round, an optional encrypted payload, and the context
/// id that key generation distributes. A backend derives its own message class and
/// adds its key or decryption shares; messages are created by the backend's
/// MultiPartyBackend.
///
/// The payload is a complete saved object of its class. A tile tensor or an encrypted
/// data set stands above the core: their accessors are typed where they are called (the
/// caller includes the class), and the protocols' layer registers how each is copied
/// (registerPayloadCopy).
///
/// Every message also carries its run binding (see RunBinding): the protocol that
/// sends it stamps the run, group, sender and round on it, and the receiving
/// protocol refuses a message whose binding does not fit its own run.
///
/// Nothing in a message proves who sent it: the source id is what the sender wrote.
/// The protocols check that it names a participant expected in the round, but
/// authenticating the transport that carries messages is the application's job.
class AbstractProtocolMessage : public Printable
{
  // Keeps a payload's class out of deduction: the accessors take their class's pointer.
  template <typename T>
  struct Payload
  {
    using type = T;
  };

public:
  /// An empty message of context `he`: no payload, context id 0. The header fields
  /// are set by the ProtocolMessage constructor or by load.
  explicit AbstractProtocolMessage(const HeContext& he);

  /// Copies the header fields, the context id and the run binding; present payloads
  /// are deep-copied, so the copy shares nothing with `src`.
  AbstractProtocolMessage(const AbstractProtocolMessage& src);

  AbstractProtocolMessage& operator=(const AbstractProtocolMessage&) = delete;

  ~AbstractProtocolMessage() override;

  /// Prints nothing at VERBOSITY_NONE; otherwise the title line of a
  /// "ProtocolMessage" and the multi-line metadata text.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A new message of the backend's class with a copy of everything this one holds.
  virtual std::shared_ptr<AbstractProtocolMessage> doClone() const = 0;

  /// The version of the saved form that save writes. Version 1 had no version
  /// field and no run binding; its first field, the protocol type, is 0 or 1.
  /// Version 2 lacked the key check's fields that a backend appends.
  static constexpr int32_t FORMAT_VERSION = 3;

  /// Writes the common part: the format version, protocol type, source id,
  /// destination role, round, then for each payload (encrypted data, tile tensor,
  /// tile) a presence flag and the payload as a complete saved object, then the
  /// context id and the run binding (run id, group context id, maker, round, the
  /// 32 digest bytes). Returns the number of bytes written. A backend that adds data
  /// calls this first.
  /// @throws std::runtime_error if the stream fails.
  virtual std::streamoff save(std::ostream& out) const;

  /// Reads what save wrote and returns the number of bytes read. Every field is
  /// read and checked before any is stored, so a refused load leaves the message as
  /// it was.
  /// @throws std::runtime_error on a short read, a message of the earlier format
  ///         (saved before messages carried their run binding) or of an unknown
  ///         format version, a protocol type or role outside its enumeration, or a
  ///         payload that fails to load (wrong class, version or context id).
  virtual std::streamoff load(std::istream& in);

  /// The context this message belongs to.
  const HeContext& getHeContext() const { return he; }

  /// @throws std::invalid_argument for a value outside the members.
  void setProtocolType(ProtocolType type);
  ProtocolType getProtocolType() const { return protocolType; }

  void setSourceParticipantId(int id) { sourceParticipantId = id; }
  int getSourceParticipantId() const { return sourceParticipantId; }

  /// @throws std::invalid_argument for a value outside the members.
  void setDestinationRole(MultiPartyRole role);
  MultiPartyRole getDestinationRole() const { return destinationRole; }

  void setToBeReceivedOnRound(int round) { toBeReceivedOnRound = round; }
  int getToBeReceivedOnRound() const { return toBeReceivedOnRound; }

  /// Attaches a ciphertext tile, shared with the caller (not copied).
  void setCTile(std::shared_ptr<const CTile> tile);

  /// The attached ciphertext tile; empty when there is none.
  std::shared_ptr<const CTile> getCTile() const;

  /// Attaches an encrypted data set, shared with the caller (not copied).
  template <typename Data = EncryptedData>
  void setEncryptedData(std::shared_ptr<const typename Payload<Data>::type> data)
  {
    payloads[ENCRYPTED_DATA] = std::move(data);
  }
  /// The attached encrypted data set; empty when there is none.
  template <typename Data = EncryptedData>
  std::shared_ptr<const Data> getEncryptedData() const
  {
    return std::static_pointer_cast<const Data>(payloads[ENCRYPTED_DATA]);
  }

  /// Attaches a ciphertext tile tensor, shared with the caller (not copied).
  template <typename Tensor = CTileTensor>
  void setCTileTensor(std::shared_ptr<const typename Payload<Tensor>::type> tensor)
  {
    payloads[CTILE_TENSOR] = std::move(tensor);
  }
  /// The attached ciphertext tile tensor; empty when there is none.
  template <typename Tensor = CTileTensor>
  std::shared_ptr<const Tensor> getCTileTensor() const
  {
    return std::static_pointer_cast<const Tensor>(payloads[CTILE_TENSOR]);
  }

  /// Whether any payload is attached.
  bool hasPayload() const;

  /// How a deep copy of a payload is made: a new object sharing nothing with `src`.
  using PayloadCopy = std::shared_ptr<const Saveable> (*)(const Saveable& src);

  /// Registers how a payload of class `className` ("EncryptedData", "CTileTensor") is
  /// copied; called from static initialisers of the layer that sends them. Returns true.
  static bool registerPayloadCopy(const std::string& className, PayloadCopy copy);

  /// Sets the context id carried in the body (written by key generation).
  void setContextId(int id) { contextId = id; }

  /// The context id carried in the body (0 unless key generation wrote one); not
  /// the id of the context the message belongs to.
  int getContextId() const { return contextId; }

  /// The run binding the sending protocol stamped on the message.
  const RunBinding& getRunBinding() const { return runBinding; }
  void setRunBinding(const RunBinding& binding) { runBinding = binding; }

  /// The BLAKE2b-256 digest of the saved form of the attached payload; zero when
  /// there is none.
  /// @throws std::runtime_error if the payload cannot be saved.
  RunBinding::Digest payloadDigest() const;

  /// The header fields as text. Multi-line form ("\nMessage metadata:\nSource ID: "
  /// ...), or with `singleLine` the form "source_id_<id>_dest_role_<role>_
  /// protocol_type_<type>_for_round_<round>_", which suits file names.
  std::string getMetadataAsString(bool singleLine) const;

protected:
  /// Takes over the common part of `loaded` (header fields, payloads shared, context id
  /// and run binding): the last step of a backend's load that read everything into a
  /// fresh message first.
  void takeCommonPart(const AbstractProtocolMessage& loaded);

private:
  /// The payload slots, in the order of the saved form.
  enum PayloadSlot : int
  {
    ENCRYPTED_DATA,
    CTILE_TENSOR,
    CTILE,
    NUM_PAYLOAD_SLOTS
  };

  const HeContext& he;
  ProtocolType protocolType = PROTOCOL_INIT;
  int32_t sourceParticipantId = -1;
  MultiPartyRole destinationRole = MP_KEY_OWNER;
  int32_t toBeReceivedOnRound = -1;
  std::array<std::shared_ptr<const Saveable>, NUM_PAYLOAD_SLOTS> payloads;
  int32_t contextId = 0;
  RunBinding runBinding;
};

} // namespace norvanta
