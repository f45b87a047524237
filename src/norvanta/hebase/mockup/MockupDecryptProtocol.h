#pragma once

#include "norvanta/math/protocol/impl/AbstractDecryptProtocol.h"

namespace norvanta {

/// The clear-value simulator's decryption, in three rounds: the ciphertext holder
/// sends its input to the key owners, each key owner sends its share (here a copy
/// of the ciphertext tiles) to the plaintext aggregator, and the plaintext
/// aggregator decrypts. The plaintext aggregator must be a key owner.
class MockupDecryptProtocol : public AbstractDecryptProtocol
{
public:
  /// The base construction, then three rounds.
  /// @throws as AbstractDecryptProtocol(he).
  explicit MockupDecryptProtocol(const HeContext& he);

  ~MockupDecryptProtocol() override;

protected:
  /// "Mockup::executeRound - Invalid round number."
  std::string invalidRoundNumberText() const override;

  /// Copies of the tiles, as the share's ciphertextsShares.
  /// @throws std::bad_cast if the message is not a MockupProtocolMessage.
  void makeShare(const std::vector<CTile>& tiles, ProtocolMessage& share) override;

  /// The plaintext aggregator sends its share as well as keeping it.
  bool sendsOwnShare() const override { return true; }

  /// Simulated shares are the ciphertexts themselves: the own share alone is
  /// decrypted, the others were checked as messages only.
  /// @throws std::bad_cast if the own share is not a MockupProtocolMessage.
  std::vector<PTile> combineShares(const std::vector<const ProtocolMessage*>& shares) override;
};

} // namespace norvanta
