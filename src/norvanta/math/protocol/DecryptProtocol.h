#pragma once

#include "norvanta/math/protocol/Protocol.h"

#include <memory>
#include <vector>

namespace norvanta {

class AbstractDecryptProtocol;
class CTile;
class CTileTensor;
class DoubleTensor;
class EncryptedData;

/// Multi-party decryption. Every participant constructs one over its own context
/// and calls setPlaintextAggregatorId with the same id; the ciphertext holder calls
/// setInput; then the rounds run as for every protocol, and the plaintext
/// aggregator reads the output. resetProtocol prepares another run.
class DecryptProtocol : public Protocol
{
public:
  /// The backend's decryption protocol over `he`.
  /// @throws std::runtime_error as HeContext::getMultiParty if the backend has no
  ///         multi-party protocols, or "This HE context is not multi-party" if `he`
  ///         has no multi-party configuration.
  explicit DecryptProtocol(const HeContext& he);

  ~DecryptProtocol() override;

  /// Returns to round 1, releases the input and output, forgets the run and gives up
  /// the ciphertext holder and plaintext aggregator roles; the plaintext aggregator id stays, but
  /// the role comes back only with a new setPlaintextAggregatorId.
  void resetProtocol() override;

  /// The backend protocol.
  AbstractDecryptProtocol& getImpl() const;

  /// Sets the id of the participant that obtains the plaintext; this participant
  /// becomes the plaintext aggregator when the id is its own.
  /// @throws std::invalid_argument if `id` is this participant's and it is not a
  ///         key owner; the id is then not stored.
  void setPlaintextAggregatorId(int id);

  /// The plaintext aggregator id, -1 when not set.
  int getPlaintextAggregatorId() const;

  /// Makes this participant the ciphertext holder of a copy of `input`.
  /// @throws std::runtime_error if an input was set in this run.
  /// @throws std::invalid_argument "AbstractDecryptProtocol::setInput - input is
  ///         empty" if nothing is encrypted in `input`, or if `input` belongs to
  ///         another context than the protocol.
  void setInput(const CTile& input);
  /// As setInput(CTile) for a ciphertext tile tensor (empty: not packed).
  void setInput(const CTileTensor& input);
  /// As setInput(CTile) for an encrypted data set (empty: no batches).
  void setInput(const EncryptedData& input);

  /// The decrypted slot values of a tile input, on the plaintext aggregator once
  /// the last round has run; empty before, and on other participants.
  /// @throws std::runtime_error unless the input is a ciphertext tile.
  std::vector<double> getOutputVectorDouble() const;
  /// The decrypted tensor of a tile-tensor input. @throws std::runtime_error unless
  /// the input is a ciphertext tile tensor.
  DoubleTensor getOutputDoubleTensor() const;
  /// One decrypted tensor per tile tensor of a data-set input, batch by batch.
  /// @throws std::runtime_error unless the input is an encrypted data set.
  std::vector<std::shared_ptr<const DoubleTensor>> getOutputVectorDoubleTensorCPtr() const;
};

} // namespace norvanta
