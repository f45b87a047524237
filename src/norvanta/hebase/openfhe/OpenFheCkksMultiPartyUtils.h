#pragma once

#include "norvanta/math/protocol/impl/MultiPartyUtils.h"

namespace norvanta {

/// The OpenFHE CKKS context's factory of multi-party objects: threshold key
/// generation, threshold decryption and their messages.
class OpenFheCkksMultiPartyUtils : public MultiPartyUtils
{
public:
  /// Utilities with read-only access to `he`: they create decryption protocols and
  /// messages.
  explicit OpenFheCkksMultiPartyUtils(const HeContext& he);

  /// Utilities with changeable access to `he`: they create key-generation
  /// protocols as well.
  explicit OpenFheCkksMultiPartyUtils(HeContext* he);

  ~OpenFheCkksMultiPartyUtils() override;

  /// A new OpenFheCkksInitProtocol over the context.
  /// @throws std::runtime_error if these utilities have read-only access.
  /// @throws as the OpenFheCkksInitProtocol constructor.
  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;

  /// A new OpenFheCkksDecryptProtocol over the context.
  /// @throws as the OpenFheCkksDecryptProtocol constructor.
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const override;

  /// A new, empty OpenFheDcrtProtocolMessage over the context.
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const override;
};

} // namespace norvanta
