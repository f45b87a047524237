#pragma once

#include "norvanta/math/protocol/impl/AbstractProtocol.h"

namespace norvanta {

/// The base of every backend's multi-party key-generation protocol
/// (PROTOCOL_INIT). Besides the backend's rounds, which create and combine the key
/// owners' shares, it makes all participants agree on one context id: the
/// initiator draws a new id in round 1 and sends it with its round-1 message, and
/// every participant adopts it at the start of round 2. From then on objects saved
/// by one participant load in the context of every other.
///
/// This base drives the rounds by one table (who acts, which own copy and how
/// many messages it takes, where its message goes and whether it keeps a copy);
/// a backend fills only the payload of each round's message (fillRound). Every
/// backend runs NUM_ROUNDS rounds: six that make the joint keys, then two in which
/// the participants check them together before anyone keeps them.
///
/// The initiator also draws the run id of key generation in round 1; every
/// participant takes it with the context id in round 2, and from then on accepts
/// only messages of this run (see AbstractProtocol).
///
/// A non-initiator takes the id only from a message of the configured initiator;
/// authenticating the transport that carries it is the application's job.
class AbstractInitProtocol : public AbstractProtocol
{
public:
  /// The base construction, then the protocol type PROTOCOL_INIT and, for the
  /// configured aggregator, the role MP_AGGREGATOR.
  /// @throws std::runtime_error "This HE context is not multi-party".
  /// @throws std::invalid_argument "AbstractInitProtocol::AbstractInitProtocol -
  ///         Initiator must be a key-owner." if the configured initiator is not a
  ///         key owner.
  explicit AbstractInitProtocol(HeContext& he);

  ~AbstractInitProtocol() override;

  /// The number of rounds of every backend's key generation.
  static constexpr int NUM_ROUNDS = 8;

  /// The key-generation rounds of every backend follow one table: round 2 comes
  /// from the initiator, rounds 3, 5 and 7 from the key owners, rounds 4, 6 and 8
  /// from the aggregator.
  std::optional<MultiPartyRole> expectedSourceRole(int round,
                                                   MultiPartyRole destinationRole) const override;

protected:
  /// The number of messages the aggregator waits for: one from each other key owner.
  int numSharesForAggregator() const;

  /// Runs round `round` by the table: a participant that does not act in it does
  /// nothing and returns true; one that acts gathers its own copy (if the table
  /// gives it one) and the messages it waits for, returning false while some are
  /// missing; then fillRound fills the round's message, which is kept and output
  /// as the table says.
  ///  1. the initiator, no messages; to the key owners, keeps a copy;
  ///  2. a key owner: the initiator its copy, another one message; to the
  ///     aggregator, which keeps it instead of sending it;
  ///  3. the aggregator: its copy if it owns a key, and one message from every
  ///     other key owner; to the key owners, keeps a copy if it owns a key;
  ///  4. a key owner: the aggregator its copy, another one message; to the
  ///     aggregator, which keeps a copy;
  ///  5. as round 3;
  ///  6. as round 4;
  ///  7. as round 3, and the aggregator keeps a copy even if it owns no key;
  ///  8. every key owner and the aggregator: the aggregator its copy, another one
  ///     message; sends nothing.
  /// @throws std::runtime_error invalidRoundNumberText() for any other round.
  /// @throws std::invalid_argument for too many messages, or messages that do not
  ///         come from every key owner; otherwise as fillRound.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

  /// The text of the error for a round number outside 1 to NUM_ROUNDS.
  virtual std::string invalidRoundNumberText() const = 0;

  /// The backend's work in `round` for a participant that acts in it: `received`
  /// starts with its own copy when the table gives it one, then the input messages;
  /// `outgoing` is the message the round sends (null in the last round). A refused
  /// round must change nothing.
  virtual void fillRound(int round, const std::vector<const ProtocolMessage*>& received,
                         ProtocolMessage* outgoing) = 0;

  /// Runs a round as the base does, and distributes the common context id and the
  /// run id: after round 1 the initiator stamps a newly drawn context id on its
  /// round-1 message and on its own copy for round 2 (and sends one more message
  /// with it to an aggregator that is not a key owner), and draws the run id; at the
  /// start of round 2 every other participant adopts both from the initiator's
  /// message. A refused round restores both.
  /// @throws std::runtime_error, std::invalid_argument as the base.
  /// @throws std::invalid_argument if a non-initiator's round-2 message does not
  ///         come from the configured initiator.
  /// @throws assert_error if a non-initiator receives other than one message in
  ///         round 2, or the backend's round 1 of the initiator does not output
  ///         exactly one message.
  bool runRound(int round, std::vector<ProtocolMessage>& outputMessages,
                const std::vector<ProtocolMessage>& inputMessages) override;

private:
  // Writes the agreed id into the context.
  void adoptContextId(int id);

  HeContext& changeableHe;
};

} // namespace norvanta
