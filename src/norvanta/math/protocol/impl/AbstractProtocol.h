#pragma once

#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/hebase/ProtocolType.h"
#include "norvanta/hebase/impl/RunBinding.h"
#include "norvanta/base/Printable.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class ProtocolMessage;

/// The base of every backend's multi-party protocol. Each participant runs its own
/// protocol object over its own context; the protocol proceeds in rounds numbered
/// from 1, and in each round the participant passes the messages it received for
/// that round and gets the messages to send. This base keeps the round counter, the
/// participant's roles and the messages it addresses to itself, checks every
/// incoming message before a round runs, and leaves each round's work to the
/// backend's executeRound.
///
/// Incoming messages are accepted only when they come from a participant the
/// multi-party configuration expects on the round for the receiving role, and only
/// once per participant and round. Each run has its own random id, drawn by the
/// participant that starts it; this base stamps the run binding (RunBinding) on
/// every message it sends and accepts only messages bound to its own run, group,
/// round and sender. A participant that did not start the run takes the run id
/// from the first message it receives. The source id is what the sender wrote in
/// the message: authenticating the transport that carries messages between
/// participants is the application's job.
class AbstractProtocol : public Printable
{
public:
  /// Stores the context and takes the roles MP_KEY_OWNER and MP_INITIATOR as the
  /// context's multi-party configuration gives them; current round 1.
  /// @throws std::runtime_error "This HE context is not multi-party" if the context
  ///         has no multi-party configuration.
  explicit AbstractProtocol(const HeContext& he);

  AbstractProtocol(const AbstractProtocol&) = delete;
  AbstractProtocol& operator=(const AbstractProtocol&) = delete;

  ~AbstractProtocol() override;

  /// Prints nothing at VERBOSITY_NONE; otherwise the title (or "Protocol:") and the
  /// current round, and from VERBOSITY_REGULAR up the protocol type, the roles and
  /// the participant id.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Runs the current round: reports the state (at the protocol's verbosity) on the
  /// standard output, checks the round number and every input message, runs the
  /// backend's round, stamps the run binding (runBindingFor) on every output
  /// message and moves to the next round. Returns whether all the messages
  /// the round needed were received: when some are missing the round does not
  /// advance and keeps the messages it got, and a later call with the rest completes
  /// it. A failed check leaves the protocol as it was.
  /// @throws std::runtime_error if the protocol has finished.
  /// @throws std::invalid_argument if an input message is invalid (see
  ///         validateInputMessages), or as the backend's round throws.
  virtual bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages);

  /// Whether `message` passes validateInputMessage on the current round; never
  /// throws.
  virtual bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;

  /// Returns to round 1 for another run and forgets the messages the participant
  /// stored for itself.
  virtual void resetProtocol();

  /// Whether the current round is not past the last round.
  bool needsAnotherRound() const { return currentRound <= totalNumberOfRounds; }

  /// The current round (the total plus one once the protocol has finished).
  int getCurrentRound() const { return currentRound; }

  /// The number of rounds of the protocol.
  int getTotalNumberOfRounds() const { return totalNumberOfRounds; }

  /// The participant's roles in this protocol.
  std::set<MultiPartyRole> getRoles() const { return roles; }

  /// Whether the participant holds `role`.
  bool isRole(MultiPartyRole role) const { return roles.count(role) > 0; }

  /// The kind of this protocol.
  ProtocolType getProtocolType() const { return protocolType; }

  /// The context of this participant.
  const HeContext& getHeContext() const { return he; }

  /// The context's multi-party configuration.
  /// @throws std::runtime_error "This HE context is not multi-party" if it has none.
  const MultiPartyConfig& getMultiPartyConfig() const;

  /// Sets the verbosity of the state reports of executeNextRound.
  void setVerbosity(Verbosity v) { verbosity = v; }

  /// debugPrint with an empty title at the protocol's verbosity.
  void reportCurrentState(std::ostream& out) const;

  /// @throws std::runtime_error "The current round number is out of range. ..."
  ///         unless 1 <= current round <= total number of rounds.
  void validateRoundNumber() const;

  /// Checks each message with validateInputMessage, in order, and refuses a second
  /// message from the same source participant.
  /// @throws std::invalid_argument for the first invalid message (see
  ///         invalidMessage).
  void validateInputMessages(const std::vector<ProtocolMessage>& messages) const;

  /// Checks, in this order, that the message does not come from this participant,
  /// is of this protocol's type, is addressed to a role this participant holds, is
  /// for the current round, comes from a participant that the configuration
  /// expects to send to that role on that round, and is bound to this run (see
  /// validateRunBinding).
  /// @throws std::invalid_argument naming the first failed check (see
  ///         invalidMessage).
  void validateInputMessage(const ProtocolMessage& message) const;

  /// Never returns: refuses `message` as refuseProtocolMessage does.
  [[noreturn]] void invalidMessage(const ProtocolMessage& message,
                                   const std::string& errorText) const;

  /// False when fewer than `expected` messages were received (the round cannot
  /// complete), true when exactly `expected`.
  /// @throws std::invalid_argument when more than `expected` were received.
  bool validateNumMessages(int expected, const std::vector<ProtocolMessage>& messages) const;

  /// Checks that the messages come from every key owner (every other key owner when
  /// this participant is one).
  /// @throws std::invalid_argument naming the missing key owners.
  void validateMessagesFromAllKeyOwners(const std::vector<ProtocolMessage>& messages) const;

  /// Whether a message to itself is stored for `round`.
  bool existsMessageFromMyself(int round) const;

  /// The message this participant stored for itself for `round` (-1: the current
  /// round).
  /// @throws std::runtime_error if none is stored for that round.
  const ProtocolMessage& receiveMessageFromMyself(int round = -1) const;

  /// The id of the current run; 0 until the run has started here or its first
  /// message has been taken.
  uint64_t getRunId() const { return runId; }

protected:
  /// Checks the message's run binding against this participant's state, in this
  /// order: it was made by its source participant, for its round, under this
  /// participant's context id, and for this run (any run id but 0 while this
  /// participant has none). A backend or protocol adds its own checks after these.
  /// @throws std::invalid_argument naming the first failed check (see
  ///         invalidMessage).
  virtual void validateRunBinding(const ProtocolMessage& message) const;

  /// The binding stamped on a message this participant sends for `round`. The
  /// base fills the run id, its context id, its participant id and the round.
  virtual RunBinding runBindingFor(int round) const;

  /// Sets the id of the current run.
  void setRunId(uint64_t id) { runId = id; }

  /// Runs one round with every message received for it so far; returns false when
  /// messages are still missing (the round then stays). The default calls
  /// executeRound.
  virtual bool runRound(int round, std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);

  /// The backend's work for `round`: fills the output messages and returns whether
  /// all messages the round needs were received.
  virtual bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                            const std::vector<ProtocolMessage>& inputMessages) = 0;

  /// The role whose holder sends the messages that a participant in
  /// `destinationRole` receives on `round`, or nothing when no message to that role
  /// is expected on that round. MP_CIPHERTEXT_HOLDER means any participant, since
  /// the configuration does not fix who holds a ciphertext.
  virtual std::optional<MultiPartyRole>
  expectedSourceRole(int round, MultiPartyRole destinationRole) const = 0;

  /// Whether the configuration gives participant `id` the role `role`.
  virtual bool isParticipantInRole(int id, MultiPartyRole role) const;

  /// Adds `role`; nothing when it is held already.
  /// @throws std::invalid_argument for MP_INITIATOR or MP_PLAINTEXT_AGGREGATOR on a
  ///         participant that is not a key owner.
  void addRole(MultiPartyRole role);

  /// Removes `role`; nothing when it is not held.
  /// @throws std::invalid_argument for MP_KEY_OWNER.
  void removeRole(MultiPartyRole role);

  /// Removes the temporary roles MP_AGGREGATOR, MP_CIPHERTEXT_HOLDER and
  /// MP_PLAINTEXT_AGGREGATOR.
  void removeAllTempRoles();

  /// Stores a copy of `message` for `round` (-1: the message's own round), to be
  /// received by this participant then.
  /// @throws std::runtime_error if the round is outside [1, total] or a message is
  ///         stored for it already.
  void sendMessageToMyself(const ProtocolMessage& message, int round = -1);

  /// The stored message for `round`, changeable.
  /// @throws std::runtime_error if none is stored for that round.
  ProtocolMessage& getMessageToMyself(int round);

  void setProtocolType(ProtocolType type) { protocolType = type; }
  void setTotalNumberOfRounds(int total) { totalNumberOfRounds = total; }

  // Advances the round after a round has run.
  void advanceRound() { ++currentRound; }

private:
  void validateMessageSource(const ProtocolMessage& message) const;
  std::string rolesToString(const std::string& separator) const;

  const HeContext& he;
  Verbosity verbosity = VERBOSITY_NONE;
  ProtocolType protocolType = PROTOCOL_INIT;
  int totalNumberOfRounds = 0;
  int currentRound = 1;
  std::set<MultiPartyRole> roles;
  uint64_t runId = 0;
  std::map<int, std::shared_ptr<ProtocolMessage>> messagesToMyself;
  // Messages of the current round received before it could run.
  std::vector<ProtocolMessage> pendingInputs;
};

} // namespace norvanta
