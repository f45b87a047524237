#pragma once

#include "norvanta/hebase/MultiPartyBackend.h"

namespace norvanta {

/// The clear-value simulator's part of decryption: each key owner's share is a copy of
/// the ciphertext tiles, and the plaintext aggregator decrypts its own. The plaintext
/// aggregator must be a key owner.
class MockupDecryptProtocol : public MultiPartyDecryption
{
public:
  /// A decryption over `he`, which must outlive it.
  explicit MockupDecryptProtocol(const HeContext& he);

  /// "Mockup".
  std::string name() const override;

  /// Copies of the tiles, as the share's ciphertextsShares.
  /// @throws std::bad_cast if the message is not a MockupProtocolMessage.
  void makeShare(const std::vector<CTile>& tiles, bool lead, ProtocolMessage& share) const override;

  /// The plaintext aggregator sends its share as well as keeping it.
  bool sendsOwnShare() const override { return true; }

  /// Simulated shares are the ciphertexts themselves: the own share alone is
  /// decrypted, the others were checked as messages only.
  /// @throws std::bad_cast if the own share is not a MockupProtocolMessage.
  std::vector<PTile> combineShares(const std::vector<const ProtocolMessage*>& shares) const override;

private:
  const HeContext& he;
};

} // namespace norvanta
