#pragma once

#include "norvanta/hebase/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace norvanta {

class OpenFheContext;

/// The encoder of the OpenFHE backends: CKKS packing (integer packing of truncated
/// values for any other scheme) at a chain index, and encryption and decryption
/// with the context's keys. OpenFHE chooses each plaintext's scale, so the
/// encoder's default scale has no effect, and decrypt adds no noise.
///
/// Every operation checks its arguments first: another backend's object gets
/// std::bad_cast (the ciphertext tested first), another context's object
/// std::invalid_argument, before OpenFHE is called; a refused call changes nothing.
class OpenFheDcrtEncoder : public AbstractEncoder
{
public:
  explicit OpenFheDcrtEncoder(const OpenFheContext& he);
  ~OpenFheDcrtEncoder() override;

  using AbstractEncoder::encode;

  /// Packs `values` at `chainIndex`. Under BGV each value is truncated toward zero
  /// (2.9 packs 2, -2.9 packs -2) and OpenFHE reduces it modulo the plaintext
  /// modulus.
  /// @throws std::invalid_argument for no values, more values than slots, a
  ///         non-finite value, under BGV a value outside [-2^63, 2^63) (named in the
  ///         message), or a chain index outside 0 ... top; OpenFHE's error for an
  ///         integer it cannot pack.
  void encode(AbstractPlaintext& p, const std::vector<double>& values, int chainIndex) const override;

  /// Packs complex `values` at `chainIndex` (CKKS only).
  /// @throws assert_error "he.getSchemeName() == CKKS_SCHEME_NAME" under another
  ///         scheme; std::invalid_argument as the real encode.
  void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  /// The real parts of the packed values; under BGV the packed integers (residues
  /// centred on zero), at most slotCount() of them.
  /// @throws std::runtime_error for an empty plaintext.
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;

  /// The packed values.
  /// @throws std::runtime_error for an empty plaintext.
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;

  /// Encrypts `p` with the public key: the ciphertext takes its chain index.
  /// @throws std::runtime_error for an empty plaintext or without a public key.
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;

  /// Decrypts `c` with the secret key into `p`. Under CKKS the real parts of the slots,
  /// with nothing added (decryptCkks): values past what the modulus at the chain index
  /// holds come back wrapped, as on every backend.
  /// @throws std::runtime_error for an empty ciphertext or without a secret key.
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;

  /// The context.
  const HeContext& getHeContext() const override;

private:
  const OpenFheContext& he;
};

} // namespace norvanta
