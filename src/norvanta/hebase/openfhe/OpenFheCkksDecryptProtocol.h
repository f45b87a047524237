#pragma once

#include "norvanta/hebase/impl/AbstractDecryptProtocol.h"

namespace norvanta {

/// Threshold decryption over OpenFHE CKKS contexts, in three rounds: the
/// ciphertext holder sends its input to the key owners (round 1); every key owner
/// partially decrypts each ciphertext tile with its secret-key share and sends the
/// shares to the plaintext aggregator (round 2; the plaintext aggregator, or the
/// initiator when the plaintext aggregator owns no key, makes the lead share);
/// the plaintext aggregator fuses the shares of each tile and decodes them into
/// the output (round 3). Only the plaintext aggregator learns the result.
///
/// Every key owner partially decrypts whatever ciphertext reaches it in round 2:
/// deciding which decryption requests to serve (who holds the ciphertext, who
/// receives the plaintext) is the application's duty, as is authenticating the
/// channels that carry the messages.
class OpenFheCkksDecryptProtocol : public AbstractDecryptProtocol
{
public:
  /// The base construction, then three rounds.
  /// @throws as AbstractDecryptProtocol(he).
  explicit OpenFheCkksDecryptProtocol(const HeContext& he);

  ~OpenFheCkksDecryptProtocol() override;

protected:
  /// Runs round `round` (1 to 3); returns false, changing nothing, when messages
  /// are still missing.
  /// @throws std::runtime_error "OpenFheCkksDecryptProtocol::executeRound - Invalid
  ///         round number." for any other round.
  /// @throws std::out_of_range if a round-3 message carries fewer ciphertext shares
  ///         than the first; std::invalid_argument for a null share, a share of
  ///         another crypto context or too many messages (all before any fusion).
  /// @throws std::bad_cast for a context, message or tile of another backend.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;


private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundThree(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  // Whether this participant makes the lead partial decryption.
  bool isLeadKeyOwner() const;
};

} // namespace norvanta
