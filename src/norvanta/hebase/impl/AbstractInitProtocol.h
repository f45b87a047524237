#pragma once

#include "norvanta/hebase/impl/AbstractProtocol.h"

namespace norvanta {

/// The base of every backend's multi-party key-generation protocol
/// (PROTOCOL_INIT). Besides the backend's rounds, which create and combine the key
/// owners' shares, it makes all participants agree on one context id: the
/// initiator draws a new id in round 1 and sends it with its round-1 message, and
/// every participant adopts it at the start of round 2. From then on objects saved
/// by one participant load in the context of every other.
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

  /// The key-generation rounds of every backend follow one table: round 2 comes
  /// from the initiator, rounds 3 and 5 from the key owners, rounds 4 and 6 from
  /// the aggregator.
  std::optional<MultiPartyRole> expectedSourceRole(int round,
                                                   MultiPartyRole destinationRole) const override;

protected:
  /// The number of messages the aggregator waits for: one from each other key owner.
  int numSharesForAggregator() const;

  /// Runs a round as the base does, and distributes the common context id:
  /// after round 1 the initiator stamps a newly drawn id on its round-1 message and
  /// on its own copy for round 2 (and sends one more message with it to an
  /// aggregator that is not a key owner); at the start of round 2 every participant
  /// adopts the id.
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
