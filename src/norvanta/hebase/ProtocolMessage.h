#pragma once

#include "norvanta/hebase/ProtocolType.h"
#include "norvanta/base/Saveable.h"

#include <memory>
#include <string>

namespace norvanta {

class HeContext;
class AbstractProtocolMessage;

/// A message of a multi-party protocol, as participants and applications handle it:
/// a saved object (class name "ProtocolMessage", no metadata section) that can be
/// carried between participants as bytes, files or named storage. It holds one
/// backend message, created by the context's multi-party backend
/// (HeContext::getMultiParty). Copies are deep.
///
/// A loaded message says who sent it, but nothing in it proves that: the protocols
/// accept a message only from a participant the configuration expects, and
/// authenticating the transport between participants is the application's job.
class ProtocolMessage : public Saveable
{
public:
  /// An empty message of context `he`, to be loaded.
  /// @throws std::runtime_error as HeContext::getMultiParty if the backend has no
  ///         multi-party protocols.
  explicit ProtocolMessage(const HeContext& he);

  /// A message of protocol `type` from this participant (the participant id of the
  /// context's multi-party configuration, -1 without one) to every participant in
  /// `destinationRole`, to be received on round `toBeReceivedOnRound`.
  /// @throws std::runtime_error as ProtocolMessage(he).
  ProtocolMessage(const HeContext& he, ProtocolType type, MultiPartyRole destinationRole,
                  int toBeReceivedOnRound);

  /// A deep copy of `src`, payloads included.
  ProtocolMessage(const ProtocolMessage& src);

  /// Replaces this message by a deep copy of `src`.
  ProtocolMessage& operator=(const ProtocolMessage& src);

  /// Takes over `src`'s backend message; `src` may afterwards only be assigned to
  /// or destroyed.
  ProtocolMessage(ProtocolMessage&& src) noexcept;

  /// Takes over `src`'s backend message.
  ProtocolMessage& operator=(ProtocolMessage&& src) noexcept;

  ~ProtocolMessage() override;

  /// The backend message's print.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The id of the context the message belongs to (written into its saved header);
  /// not the context id carried in its body.
  int32_t getContextId() const override;

  /// "ProtocolMessage".
  std::string getClassNameImpl() const override;

  ProtocolType getProtocolType() const;
  int getSourceParticipantId() const;
  MultiPartyRole getDestinationRole() const;
  int getToBeReceivedOnRound() const;

  /// The header fields as text (see AbstractProtocolMessage::getMetadataAsString).
  std::string getMetadataAsString(bool singleLine) const;

  /// The context the message belongs to.
  const HeContext& getHeContext() const;

  /// The backend message, for protocols and backends.
  /// @throws assert_error if this message was moved from.
  AbstractProtocolMessage& getImpl();

  /// The backend message, read-only.
  /// @throws assert_error if this message was moved from.
  const AbstractProtocolMessage& getImpl() const;

protected:
  /// Writes the backend message.
  /// @throws std::runtime_error if the stream fails.
  void saveImpl(std::ostream& out) const override;

  /// Reads a new backend message and takes it only when it loaded completely, so a
  /// refused load leaves this message as it was.
  /// @throws std::runtime_error as AbstractProtocolMessage::load.
  void loadImpl(std::istream& in) override;

private:
  std::shared_ptr<AbstractProtocolMessage> impl;
};

/// Refuses `message` as an input of a protocol round: throws std::invalid_argument
/// "The given message is invalid: <reason>" ("The given message is invalid." when
/// `reason` is empty), then the message's multi-line metadata.
[[noreturn]] void refuseProtocolMessage(const ProtocolMessage& message, const std::string& reason);

} // namespace norvanta
