#pragma once

#include "norvanta/hebase/MultiPartyBackend.h"

namespace norvanta {

/// The OpenFHE CKKS backend's part of threshold decryption (the protocol,
/// AbstractDecryptProtocol, runs the rounds around it), in three rounds: the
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
class OpenFheCkksDecryptProtocol : public MultiPartyDecryption
{
public:
  /// Decryption over `he` (an OpenFHE CKKS context), which must outlive it.
  explicit OpenFheCkksDecryptProtocol(const HeContext& he);

  ~OpenFheCkksDecryptProtocol() override;

  /// "OpenFheCkksDecryptProtocol".
  std::string name() const override;

  /// The partial decryption of each tile with this key owner's secret-key share:
  /// the lead share when `lead`, the main share otherwise.
  /// @throws std::bad_cast for a context, message or tile of another backend.
  void makeShare(const std::vector<CTile>& tiles, bool lead, ProtocolMessage& share) const override;

  /// Fuses the shares of each tile into its plaintext; every share is checked
  /// before any is fused.
  /// @throws std::out_of_range if a message carries fewer ciphertext shares than
  ///         the first; std::invalid_argument for a null share or a share of
  ///         another crypto context.
  /// @throws std::runtime_error when the fused shares of a tile cannot be decoded:
  ///         they do not fit together (keys that are not one joint key, or a share
  ///         that was altered).
  std::vector<PTile> combineShares(const std::vector<const ProtocolMessage*>& shares) const override;

private:
  const HeContext& he;
};

} // namespace norvanta
