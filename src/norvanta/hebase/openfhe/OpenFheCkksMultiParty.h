#pragma once

#include "norvanta/hebase/MultiPartyBackend.h"

namespace norvanta {

/// The OpenFHE CKKS context's multi-party protocols (OpenFheCkksContext::getMultiParty):
/// threshold key generation, threshold decryption and their messages.
class OpenFheCkksMultiParty : public MultiPartyBackend
{
public:
  /// A new, empty OpenFheDcrtProtocolMessage over `he`.
  std::shared_ptr<AbstractProtocolMessage> createMessage(const HeContext& he) const override;

  /// A new OpenFheCkksInitProtocol over `he`.
  std::unique_ptr<MultiPartyKeyGeneration> createKeyGeneration(HeContext& he) const override;

  /// A new OpenFheCkksDecryptProtocol over `he`.
  std::unique_ptr<MultiPartyDecryption> createDecryption(const HeContext& he) const override;
};

} // namespace norvanta
