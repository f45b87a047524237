#pragma once

#include "norvanta/hebase/impl/AbstractDecryptProtocol.h"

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
  /// Runs round `round` (1 to 3).
  /// @throws std::runtime_error "Mockup::executeRound - Invalid round number." for
  ///         any other round.
  /// @throws std::invalid_argument if too many messages arrived, or the shares do
  ///         not come from every key owner.
  /// @throws std::runtime_error in round 3 of a plaintext aggregator that is not a
  ///         key owner (it has no share of its own).
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;


private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                       const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                         const std::vector<ProtocolMessage>& inputMessages);
};

} // namespace norvanta
