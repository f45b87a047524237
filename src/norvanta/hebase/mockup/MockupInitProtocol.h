#pragma once

#include "norvanta/hebase/MultiPartyBackend.h"

namespace norvanta {

/// The clear-value simulator's part of key generation: the protocol runs the rounds of
/// the real one (initiator to key owners, then key owners to the aggregator and back
/// three times, the last exchange being the key check) with empty messages, since the
/// simulator needs no keys.
class MockupInitProtocol : public MultiPartyKeyGeneration
{
public:
  /// "MockupInitProtocol".
  std::string name() const override;

  /// Nothing: the simulator's messages carry no shares.
  void fillRound(const KeyGenerationRound& round) override;
};

} // namespace norvanta
