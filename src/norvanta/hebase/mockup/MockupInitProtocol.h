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
  /// "MockupInitProtocol::executeRound - Invalid round number."
  std::string invalidRoundNumberText() const override;

  /// Nothing: the simulator's messages carry no shares.
  void fillRound(int round, const std::vector<const ProtocolMessage*>& received,
                 ProtocolMessage* outgoing) override;
};

} // namespace norvanta
