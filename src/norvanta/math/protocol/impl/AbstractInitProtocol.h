#pragma once

#include "norvanta/hebase/MultiPartyBackend.h"
#include "norvanta/math/protocol/impl/AbstractProtocol.h"

#include <memory>

namespace norvanta {

/// The multi-party key-generation protocol (PROTOCOL_INIT) of every backend, over the
/// backend's part of it (MultiPartyKeyGeneration, from the context's
/// MultiPartyBackend), which creates and combines the key owners' shares. Besides
/// those rounds it makes all participants agree on one context id: the initiator
/// draws a new id in round 1 and sends it with its round-1 message, and every
/// participant adopts it at the start of round 2. From then on objects saved by one
/// participant load in the context of every other.
///
/// It drives the rounds by one table (who acts, which own copy and how many messages
/// it takes, where its message goes and whether it keeps a copy); the backend fills
/// only the payload of each round's message. Every backend runs NUM_ROUNDS rounds:
/// six that make the joint keys, then two in which the participants check them
/// together before anyone keeps them.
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
  /// The backend's key generation over `he`, then the base construction, NUM_ROUNDS
  /// rounds, the protocol type PROTOCOL_INIT and, for the configured aggregator, the
  /// role MP_AGGREGATOR.
  /// @throws std::runtime_error as HeContext::getMultiParty if the backend has no
  ///         multi-party protocols, then "This HE context is not multi-party".
  /// @throws std::invalid_argument "AbstractInitProtocol::AbstractInitProtocol -
  ///         Initiator must be a key-owner." if the configured initiator is not a
  ///         key owner.
  explicit AbstractInitProtocol(HeContext& he);

  ~AbstractInitProtocol() override;

  /// The number of rounds of every backend's key generation.
  static constexpr int NUM_ROUNDS = MultiPartyKeyGeneration::NUM_ROUNDS;

  /// Returns to round 1 for another run; the backend forgets what the run kept.
  void resetProtocol() override;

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
  /// missing; then the backend fills the round's message
  /// (MultiPartyKeyGeneration::fillRound), which is kept and output as the table says.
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
  /// @throws std::runtime_error "<backend's name>::executeRound - Invalid round
  ///         number." for any other round.
  /// @throws std::invalid_argument for too many messages, or messages that do not
  ///         come from every key owner; otherwise as the backend's round.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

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
  AbstractInitProtocol(std::unique_ptr<MultiPartyKeyGeneration> keyGeneration, HeContext& he);

  // Writes the agreed id into the context.
  void adoptContextId(int id);

  HeContext& changeableHe;
  std::unique_ptr<MultiPartyKeyGeneration> keyGeneration;
};

} // namespace norvanta
