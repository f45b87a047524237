#pragma once

#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/hebase/ProtocolType.h"
#include "norvanta/base/Printable.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace norvanta {

class HeContext;
class ProtocolMessage;
class AbstractProtocol;

/// A participant's multi-party protocol, as applications use it: created over the
/// participant's own context by InitProtocol or DecryptProtocol, it runs round by
/// round; the application carries the output messages of each round to every
/// participant holding the message's destination role.
///
/// The protocols check that every message comes from a participant the
/// multi-party configuration expects on that round and role, and accept one message
/// per participant and round; the source written in a message is not proof of who
/// sent it, so authenticating the transport between participants is the
/// application's job.
class Protocol : public Printable
{
public:
  ~Protocol() override;

  /// The backend protocol's state report.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns to round 1 for another run.
  virtual void resetProtocol();

  /// Runs the current round with the messages received for it and fills
  /// `outputMessages` with the messages to send; returns whether all the messages
  /// the round needed were received. The round advances either way, except when
  /// an input message is refused.
  /// @throws std::runtime_error if the protocol has finished, or as the round fails.
  /// @throws std::invalid_argument for an invalid input message: sent by this
  ///         participant, of another protocol, for a role this participant does not
  ///         hold, for another round, from a participant not expected on this round
  ///         and role, bound to another sender, round, group or run (and in a
  ///         decryption to another ciphertext, or replaying a run this participant
  ///         took part in), a second message from one participant, or too many
  ///         messages.
  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);

  /// Whether the protocol has rounds left to run.
  bool needsAnotherRound() const;

  /// The current round, from 1.
  int getCurrentRound() const;

  /// The id of the current run: drawn by the participant that starts it, taken by
  /// the others from its first message; 0 before then. Every message of the run
  /// carries it.
  uint64_t getRunId() const;

  /// The number of rounds of the protocol.
  int getTotalNumberOfRounds() const;

  /// The participant's roles in this protocol.
  std::set<MultiPartyRole> getRoles() const;

  /// Whether the participant holds `role`.
  bool isRole(MultiPartyRole role) const;

  /// PROTOCOL_INIT or PROTOCOL_DECRYPT.
  ProtocolType getProtocolType() const;

  /// The participant's context.
  const HeContext& getHeContext() const;

  /// Whether `message` would be accepted as input of the current round (apart from
  /// the count of messages and repeated sources); never throws.
  bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;

  /// Sets the verbosity of the state reports printed on each round.
  void setVerbosity(Verbosity verbosity);

protected:
  explicit Protocol(std::shared_ptr<AbstractProtocol> impl);

  std::shared_ptr<AbstractProtocol> impl;
};

} // namespace norvanta
