#pragma once

#include "norvanta/math/protocol/Protocol.h"

namespace norvanta {

/// Multi-party key generation. Every participant constructs one over its own
/// context (initialised with the same multi-party configuration) and calls
/// executeNextRound while needsAnotherRound() is true, exchanging the messages
/// between rounds. Afterwards the context holds the joint keys and the context id
/// that all participants share.
class InitProtocol : public Protocol
{
public:
  /// The backend's key-generation protocol over `he`.
  /// @throws std::runtime_error as HeContext::getMultiParty if the backend has no
  ///         multi-party protocols, or "This HE context is not multi-party" if `he`
  ///         has no multi-party configuration.
  /// @throws std::invalid_argument if the configured initiator is not a key owner.
  explicit InitProtocol(HeContext& he);

  ~InitProtocol() override;
};

} // namespace norvanta
