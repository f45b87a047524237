#pragma once

#include "norvanta/math/protocol/impl/MultiPartyUtils.h"

namespace norvanta {

/// The clear-value simulator's factory of multi-party protocols and messages. The
/// simulated protocols exchange the messages of the real ones, round by round and
/// role by role, but carry no key material.
class MockupMultiPartyUtils : public MultiPartyUtils
{
public:
  /// Utilities with read-only access to `he`: they create decryption protocols and
  /// messages.
  explicit MockupMultiPartyUtils(const HeContext& he);

  /// Utilities with changeable access to `he`: they create every protocol and
  /// message.
  explicit MockupMultiPartyUtils(HeContext* he);

  ~MockupMultiPartyUtils() override;

  /// A new MockupInitProtocol over the context.
  /// @throws std::runtime_error if these utilities have read-only access.
  /// @throws as the MockupInitProtocol constructor.
  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;

  /// A new MockupDecryptProtocol over the context.
  /// @throws as the MockupDecryptProtocol constructor.
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const override;

  /// A new, empty MockupProtocolMessage over the context.
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const override;
};

} // namespace norvanta
