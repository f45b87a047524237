#pragma once

#include "norvanta/hebase/impl/AbstractProtocolMessage.h"

#include <vector>

namespace norvanta {

/// The clear-value simulator's protocol message. Its decryption shares are copies
/// of the ciphertext tiles to decrypt; they are not part of the saved form, which
/// is exactly the common part of every message.
class MockupProtocolMessage : public AbstractProtocolMessage
{
public:
  /// An empty message of `he`: no payload, no shares.
  explicit MockupProtocolMessage(const HeContext& he);

  /// A copy of the common part and of every share.
  MockupProtocolMessage(const MockupProtocolMessage& src);

  ~MockupProtocolMessage() override;

  /// A new MockupProtocolMessage copied from this one.
  std::shared_ptr<AbstractProtocolMessage> doClone() const override;

  /// The decryption shares.
  const std::vector<CTile>& getCiphertextsShares() const { return ciphertextsShares; }

  /// Replaces the shares by copies of `shares`.
  void setCiphertextsShares(const std::vector<CTile>& shares);

private:
  std::vector<CTile> ciphertextsShares;
};

} // namespace norvanta
