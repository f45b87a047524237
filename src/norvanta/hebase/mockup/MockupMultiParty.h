#pragma once

#include "norvanta/hebase/MultiPartyBackend.h"

namespace norvanta {

/// The clear-value simulator's multi-party protocols (MockupContext::getMultiParty). The
/// simulated protocols exchange the messages of the real ones, round by round and role
/// by role, but carry no key material.
class MockupMultiParty : public MultiPartyBackend
{
public:
  /// A new, empty MockupProtocolMessage over `he`.
  std::shared_ptr<AbstractProtocolMessage> createMessage(const HeContext& he) const override;

  /// A new MockupInitProtocol.
  std::unique_ptr<MultiPartyKeyGeneration> createKeyGeneration(HeContext& he) const override;

  /// A new MockupDecryptProtocol over `he`.
  std::unique_ptr<MultiPartyDecryption> createDecryption(const HeContext& he) const override;
};

} // namespace norvanta
