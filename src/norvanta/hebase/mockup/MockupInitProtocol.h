#pragma once

#include "norvanta/hebase/impl/AbstractInitProtocol.h"

namespace norvanta {

/// The clear-value simulator's key generation: the six rounds of the real
/// protocol (initiator to key owners, key owners to the aggregator and back, twice)
/// with empty messages, since the simulator needs no keys.
class MockupInitProtocol : public AbstractInitProtocol
{
public:
  /// The base construction, then six rounds.
  /// @throws as AbstractInitProtocol(he).
  explicit MockupInitProtocol(HeContext& he);

  ~MockupInitProtocol() override;

protected:
  /// Runs round `round` (1 to 6).
  /// @throws std::runtime_error "MockupInitProtocol::executeRound - Invalid round
  ///         number." for any other round.
  /// @throws std::invalid_argument if too many messages arrived, or the messages of
  ///         the aggregator's rounds do not come from every key owner.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;


private:
  ProtocolMessage newMessage(MultiPartyRole destinationRole) const;
};

} // namespace norvanta
