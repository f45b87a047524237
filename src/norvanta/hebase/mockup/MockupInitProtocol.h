#pragma once

#include "norvanta/math/protocol/impl/AbstractInitProtocol.h"

namespace norvanta {

/// The clear-value simulator's key generation: the rounds of the real protocol
/// (initiator to key owners, then key owners to the aggregator and back three
/// times, the last exchange being the key check) with empty messages, since the
/// simulator needs no keys.
class MockupInitProtocol : public AbstractInitProtocol
{
public:
  /// The base construction, then NUM_ROUNDS rounds.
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
